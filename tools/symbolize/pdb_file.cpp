/*
 * Digs the info stream out of a PDB's bytes and turns its GUID and age into a symbol-store key.
 * pdb_store_key drives one Msf reader, whose open must succeed first: it checks the block geometry
 * and assembles the stream directory that stream then walks. Both put scattered blocks together
 * through gather, which relies on open having fitted the block count to the file. The first step
 * that fails puts its reason in the caller's string.
 */
#include "pdb_file.h"

#include <cstring>

#include "pe_file.h"

namespace symbolize {
namespace {

// The literal is split because D is a hex digit: joined, \x1aD would be read as one escape.
constexpr char kMsfMagic[] =
    "Microsoft C/C++ MSF 7.00\r\n\x1a"
    "DS\0\0";  // 32 bytes with its NUL
constexpr uint32_t kNilStream = 0xFFFFFFFFu;
constexpr uint32_t kInfoStream = 1;

uint32_t u32_at(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

std::optional<std::string> fail(std::string* error, const char* reason) {
    if (error) *error = reason;
    return std::nullopt;
}

class Msf {
public:
    explicit Msf(const std::vector<uint8_t>& d) : d_(d) {}

    bool open(std::string* error) {
        if (d_.size() < 56 || std::memcmp(d_.data(), kMsfMagic, 32) != 0)
            return fail(error, "not an MSF 7.00 file"), false;
        block_ = u32_at(&d_[32]);
        blocks_ = u32_at(&d_[40]);
        directory_size_ = u32_at(&d_[44]);
        map_block_ = u32_at(&d_[52]);
        // Keeps out zero too, which the divisions by block_ below could not take.
        if (block_ != 512 && block_ != 1024 && block_ != 2048 && block_ != 4096)
            return fail(error, "a block size no PDB has"), false;
        // Once this holds, a block number below blocks_ names a block wholly inside the file.
        if (uint64_t{blocks_} * block_ > d_.size()) return fail(error, "more blocks than the file holds"), false;
        const uint64_t directory_blocks = (uint64_t{directory_size_} + block_ - 1) / block_;
        // The map must fit in one block of 4-byte numbers: 512-byte blocks allow 128 directory
        // blocks.
        if (map_block_ >= blocks_ || directory_blocks * 4 > block_)
            return fail(error, "the stream directory's block map lies outside the file"), false;
        std::vector<uint32_t> numbers;
        for (uint64_t i = 0; i < directory_blocks; ++i)
            numbers.push_back(u32_at(&d_[map_block_ * uint64_t{block_} + 4 * i]));
        if (!gather(numbers, directory_size_, &directory_))
            return fail(error, "a directory block past the file"), false;
        return true;
    }

    // Stream `index` whole, or false.
    bool stream(uint32_t index, std::vector<uint8_t>* out, std::string* error) const {
        if (directory_.size() < 4) return fail(error, "an empty stream directory"), false;
        const uint32_t count = u32_at(directory_.data());
        if (index >= count || uint64_t{count} * 4 + 4 > directory_.size())
            return fail(error, "no info stream in the stream directory"), false;
        // Block numbers follow the size table, stream after stream, so reaching stream 1 means
        // stepping over stream 0's. With 4096-byte blocks, 3 streams and 5000 bytes in stream 0,
        // `at` starts at 16, skips two numbers and ends at 24.
        uint64_t at = 4 + uint64_t{count} * 4;
        uint32_t size = 0;
        for (uint32_t s = 0; s <= index; ++s) {
            uint32_t bytes = u32_at(&directory_[4 + 4 * uint64_t{s}]);
            if (bytes == kNilStream) bytes = 0;
            const uint64_t own = (uint64_t{bytes} + block_ - 1) / block_;
            if (s < index) at += own * 4;
            else size = bytes;
        }
        const uint64_t own = (uint64_t{size} + block_ - 1) / block_;
        if (at + own * 4 > directory_.size()) return fail(error, "the stream directory ends early"), false;
        std::vector<uint32_t> numbers;
        for (uint64_t i = 0; i < own; ++i) numbers.push_back(u32_at(&directory_[at + 4 * i]));
        if (!gather(numbers, size, out)) return fail(error, "a stream block past the file"), false;
        return true;
    }

private:
    bool gather(const std::vector<uint32_t>& numbers, uint32_t size, std::vector<uint8_t>* out) const {
        out->clear();
        for (uint32_t n : numbers) {
            if (n >= blocks_) return false;
            const uint8_t* from = &d_[uint64_t{n} * block_];
            out->insert(out->end(), from, from + block_);
        }
        // Whole blocks were appended, so this cuts the unused tail of the last one.
        out->resize(size);
        return true;
    }

    // Borrowed: the bytes must outlive the reader.
    const std::vector<uint8_t>& d_;
    uint32_t block_ = 0, blocks_ = 0, directory_size_ = 0, map_block_ = 0;
    std::vector<uint8_t> directory_;
};

}  // namespace

std::optional<std::string> pdb_store_key(const std::vector<uint8_t>& bytes, std::string* error) {
    Msf msf(bytes);
    std::vector<uint8_t> info;
    if (!msf.open(error) || !msf.stream(kInfoStream, &info, error)) return std::nullopt;
    // Version, signature, age, then the GUID.
    if (info.size() < 28) return fail(error, "the PDB info stream is too short");
    return codeview_key(&info[12], u32_at(&info[8]));
}

}  // namespace symbolize
