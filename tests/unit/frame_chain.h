// Synthetic frame-pointer chains in ordinary memory: frame i occupies two
// words, [F] the caller's frame address and [F+8] the return address, and
// frames lie at rising addresses in the order they were added.
#pragma once

#include <stdint.h>

#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

class FrameChain {
public:
    explicit FrameChain(size_t frames) : words_(2 * frames + 2, 0) {}
    ~FrameChain() { unpoison(); }

    uint64_t frame(size_t i) { return reinterpret_cast<uint64_t>(&words_[2 * i]); }
    static uint64_t return_address(size_t i) { return 0x140001000u + 0x10 * i; }

    // Frame i returns to return_address(i) and names `caller` as its caller.
    void set(size_t i, uint64_t caller, uint64_t ret) {
        words_[2 * i] = caller;
        words_[2 * i + 1] = ret;
    }

    // Frames 0 .. n-1, each calling the next, the last with caller 0.
    void link_upwards(size_t n) {
        for (size_t i = 0; i < n; ++i) set(i, i + 1 < n ? frame(i + 1) : 0, return_address(i));
    }

    // Any read of frames `first` to `last` - 1 (by default to the end)
    // fails the test under AddressSanitizer.
    void forbid(size_t first, size_t last = SIZE_MAX) {
#if defined(__SANITIZE_ADDRESS__)
        unpoison();
        const size_t end = last < words_.size() / 2 ? 2 * last : words_.size();
        poisoned_ = &words_[2 * first];
        poisoned_size_ = (end - 2 * first) * sizeof(uint64_t);
        ASAN_POISON_MEMORY_REGION(poisoned_, poisoned_size_);
#else
        (void)first;
        (void)last;
#endif
    }

private:
    void unpoison() {
#if defined(__SANITIZE_ADDRESS__)
        if (poisoned_ != nullptr) ASAN_UNPOISON_MEMORY_REGION(poisoned_, poisoned_size_);
        poisoned_ = nullptr;
#endif
    }

    std::vector<uint64_t> words_;
    void* poisoned_ = nullptr;
    size_t poisoned_size_ = 0;
};
