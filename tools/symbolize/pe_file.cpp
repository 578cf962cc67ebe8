#include "pe_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sha256.h"

namespace symbolize {
namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kPe32Plus = 0x20B;
constexpr uint32_t kDirException = 3;
constexpr uint32_t kDirDebug = 6;
constexpr uint32_t kDebugTypeCodeView = 2;
// Far more than any linker writes; keeps a hostile header from asking for
// gigabytes of tables.
constexpr uint32_t kMaxSections = 96;

bool read_u16(const std::vector<uint8_t>& d, uint64_t at, uint16_t* out) {
    if (at > d.size() || d.size() - at < 2) return false;
    *out = static_cast<uint16_t>(d[at] | d[at + 1] << 8);
    return true;
}

bool read_u32(const std::vector<uint8_t>& d, uint64_t at, uint32_t* out) {
    if (at > d.size() || d.size() - at < 4) return false;
    *out = static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
           static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
    return true;
}

bool read_u64(const std::vector<uint8_t>& d, uint64_t at, uint64_t* out) {
    uint32_t lo = 0, hi = 0;
    if (!read_u32(d, at, &lo) || !read_u32(d, at + 4, &hi)) return false;
    *out = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
}

std::optional<PeFile> fail(std::string* error, const char* reason) {
    if (error) *error = reason;
    return std::nullopt;
}

}  // namespace

std::optional<PeFile> PeFile::parse(std::vector<uint8_t> bytes, std::string* error) {
    PeFile pe;
    pe.data_ = std::move(bytes);
    const std::vector<uint8_t>& d = pe.data_;
    if (d.size() < 0x40 || d[0] != 'M' || d[1] != 'Z') return fail(error, "no MZ header");
    uint32_t at = 0;
    read_u32(d, 0x3C, &at);
    uint32_t signature = 0;
    if (!read_u32(d, at, &signature) || signature != 0x00004550) return fail(error, "no PE signature");
    uint16_t machine = 0, section_count = 0, optional_size = 0;
    read_u32(d, uint64_t{at} + 8, &pe.time_date_stamp_);
    uint32_t symbols_at = 0, symbol_count = 0;
    read_u32(d, uint64_t{at} + 12, &symbols_at);
    read_u32(d, uint64_t{at} + 16, &symbol_count);
    if (!read_u16(d, uint64_t{at} + 4, &machine) || !read_u16(d, uint64_t{at} + 6, &section_count) ||
        !read_u16(d, uint64_t{at} + 20, &optional_size))
        return fail(error, "file header cut short");
    if (machine != kMachineAmd64) return fail(error, "not an x86-64 image");
    const uint64_t opt = uint64_t{at} + 24;
    uint16_t magic = 0;
    if (!read_u16(d, opt, &magic)) return fail(error, "optional header cut short");
    if (magic != kPe32Plus) return fail(error, "not a PE32+ image");
    uint32_t directory_count = 0;
    if (optional_size < 112 || !read_u64(d, opt + 24, &pe.image_base_) || !read_u32(d, opt + 56, &pe.size_of_image_) ||
        !read_u32(d, opt + 108, &directory_count))
        return fail(error, "optional header cut short");
    if (pe.image_base_ % 0x10000 != 0) return fail(error, "image base not 64 KiB aligned");
    if (section_count == 0 || section_count > kMaxSections) return fail(error, "implausible section count");

    const uint64_t table = opt + optional_size;
    for (uint32_t i = 0; i < section_count; ++i) {
        const uint64_t s = table + 40ull * i;
        if (s > d.size() || d.size() - s < 40) return fail(error, "section table cut short");
        PeSection section;
        const char* name = reinterpret_cast<const char*>(&d[s]);
        section.name.assign(name, strnlen(name, 8));
        // A longer name stands in the string table after the symbols: "/OFFSET".
        if (section.name.size() > 1 && section.name[0] == '/' && symbols_at != 0) {
            uint64_t offset = 0;
            for (size_t k = 1; k < section.name.size() && offset < d.size(); ++k)
                offset =
                    section.name[k] >= '0' && section.name[k] <= '9' ? offset * 10 + (section.name[k] - '0') : d.size();
            const uint64_t strings = uint64_t{symbols_at} + 18ull * symbol_count;
            if (strings + offset < d.size()) {
                const char* text = reinterpret_cast<const char*>(&d[strings + offset]);
                section.name.assign(text, strnlen(text, std::min<uint64_t>(d.size() - strings - offset, 256)));
            }
        }
        read_u32(d, s + 8, &section.virtual_size);
        read_u32(d, s + 12, &section.rva);
        read_u32(d, s + 16, &section.raw_size);
        read_u32(d, s + 20, &section.raw_offset);
        read_u32(d, s + 36, &section.characteristics);
        if (uint64_t{section.rva} + section.mapped_size() > pe.size_of_image_)
            return fail(error, "a section lies beyond the size of the image");
        if (section.raw_size && (section.raw_offset > d.size() || d.size() - section.raw_offset < section.raw_size)) {
            // A linker pads the last section's raw size up to the file alignment;
            // what the file lacks of it reads as zero once mapped.
            section.raw_size = section.raw_offset > d.size() ? 0 : static_cast<uint32_t>(d.size() - section.raw_offset);
        }
        pe.sections_.push_back(section);
    }
    // No linker lets two sections share bytes of the file; a header that
    // does would let one file's bytes count many times over.
    for (size_t i = 0; i < pe.sections_.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            const PeSection& a = pe.sections_[i];
            const PeSection& b = pe.sections_[j];
            if (a.held_size() && b.held_size() && a.raw_offset < uint64_t{b.raw_offset} + b.held_size() &&
                b.raw_offset < uint64_t{a.raw_offset} + a.held_size())
                return fail(error, "two sections share bytes of the file");
        }

    // The function table: 12-byte entries (begin, end, unwind data).
    uint32_t pdata_rva = 0, pdata_size = 0;
    if (directory_count > kDirException && optional_size >= 112 + 8 * (kDirException + 1)) {
        read_u32(d, opt + 112 + 8 * kDirException, &pdata_rva);
        read_u32(d, opt + 112 + 8 * kDirException + 4, &pdata_size);
    }
    if (pdata_rva && pdata_size) {
        const uint64_t end = uint64_t{pdata_rva} + pdata_size;
        ByteRun run = pe.bytes(pdata_rva, end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end));
        std::vector<PeFunction> entries;
        for (size_t i = 0; i + 12 <= run.size; i += 12) {
            PeFunction f;
            std::memcpy(&f.begin, run.data + i, 4);
            std::memcpy(&f.end, run.data + i + 4, 4);
            if (f.begin < f.end && f.end <= pe.size_of_image_) entries.push_back(f);
        }
        std::sort(entries.begin(), entries.end(),
                  [](const PeFunction& a, const PeFunction& b) { return a.begin < b.begin; });
        for (const PeFunction& f : entries)
            if (pe.functions_.empty() || f.begin >= pe.functions_.back().end) pe.functions_.push_back(f);
    }

    // The CodeView record (RSDS, GUID, age, then the PDB path) of the debug
    // directory, which the file locates by file offset.
    uint32_t debug_rva = 0, debug_size = 0;
    if (directory_count > kDirDebug && optional_size >= 112 + 8 * (kDirDebug + 1)) {
        read_u32(d, opt + 112 + 8 * kDirDebug, &debug_rva);
        read_u32(d, opt + 112 + 8 * kDirDebug + 4, &debug_size);
    }
    if (debug_rva && debug_size) {
        const ByteRun run = pe.bytes(
            debug_rva, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{debug_rva} + debug_size, 0xFFFFFFFFu)));
        for (size_t i = 0; run.data && i + 28 <= run.size && i < 28 * 64 && pe.pdb_path_.empty(); i += 28) {
            uint32_t type = 0, size = 0, offset = 0;
            std::memcpy(&type, run.data + i + 12, 4);
            std::memcpy(&size, run.data + i + 16, 4);
            std::memcpy(&offset, run.data + i + 24, 4);
            if (type != kDebugTypeCodeView || size < 25 || offset > d.size() || d.size() - offset < size) continue;
            if (std::memcmp(&d[offset], "RSDS", 4) != 0) continue;
            const char* path = reinterpret_cast<const char*>(&d[offset + 24]);
            pe.pdb_path_.assign(path, strnlen(path, size - 24));
            uint32_t age = 0;
            std::memcpy(&age, &d[offset + 20], 4);
            pe.pdb_key_ = codeview_key(&d[offset + 4], age);
        }
    }
    for (const PeSection& s : pe.sections_) {
        if (s.name != ".gnu_debuglink" || s.raw_size == 0) continue;
        const char* name = reinterpret_cast<const char*>(&d[s.raw_offset]);
        pe.debuglink_.assign(name, strnlen(name, s.raw_size));
    }
    return pe;
}

std::string PeFile::store_key() const {
    char key[24];
    std::snprintf(key, sizeof key, "%08X%X", static_cast<unsigned>(time_date_stamp_),
                  static_cast<unsigned>(size_of_image_));
    return key;
}

std::string codeview_key(const uint8_t* g, uint32_t age) {
    char key[48];
    std::snprintf(key, sizeof key, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%X",
                  static_cast<unsigned>(g[0] | g[1] << 8 | g[2] << 16 | static_cast<uint32_t>(g[3]) << 24),
                  static_cast<unsigned>(g[4] | g[5] << 8), static_cast<unsigned>(g[6] | g[7] << 8), g[8], g[9], g[10],
                  g[11], g[12], g[13], g[14], g[15], static_cast<unsigned>(age));
    return key;
}

const PeFunction* PeFile::function_at(uint32_t rva) const {
    auto it = std::upper_bound(functions_.begin(), functions_.end(), rva,
                               [](uint32_t value, const PeFunction& f) { return value < f.begin; });
    if (it == functions_.begin()) return nullptr;
    --it;
    return rva < it->end ? &*it : nullptr;
}

const PeSection* PeFile::section_at(uint32_t rva) const {
    for (const PeSection& s : sections_)
        if (rva >= s.rva && rva - s.rva < s.mapped_size()) return &s;
    return nullptr;
}

ByteRun PeFile::bytes(uint32_t rva, uint32_t end) const {
    const PeSection* s = section_at(rva);
    if (s == nullptr || end <= rva) return {};
    const uint32_t into = rva - s->rva;
    if (into >= s->raw_size) return {};
    const uint32_t available = s->raw_size - into;
    return {data_.data() + s->raw_offset + into, std::min<size_t>(available, end - rva)};
}

bool PeFile::same_code(const PeFile& other) const {
    auto code = [](const PeFile& pe) {
        std::vector<const PeSection*> out;
        for (const PeSection& s : pe.sections_)
            if (s.executable()) out.push_back(&s);
        return out;
    };
    const std::vector<const PeSection*> mine = code(*this), theirs = code(other);
    if (mine.size() != theirs.size()) return false;
    for (size_t i = 0; i < mine.size(); ++i) {
        const PeSection& a = *mine[i];
        const PeSection& b = *theirs[i];
        if (a.name != b.name || a.rva != b.rva || a.mapped_size() != b.mapped_size()) return false;
        for (uint32_t at = 0; at < a.mapped_size();) {
            // Compare in runs of whatever both files hold, zero elsewhere.
            const uint32_t size_a = at < a.raw_size ? a.raw_size - at : 0;
            const uint32_t size_b = at < b.raw_size ? b.raw_size - at : 0;
            const uint32_t left = a.mapped_size() - at;
            if (size_a && size_b) {
                const uint32_t n = std::min({size_a, size_b, left});
                if (std::memcmp(data_.data() + a.raw_offset + at, other.data_.data() + b.raw_offset + at, n) != 0)
                    return false;
                at += n;
                continue;
            }
            const uint8_t* rest = size_a   ? data_.data() + a.raw_offset + at
                                  : size_b ? other.data_.data() + b.raw_offset + at
                                           : nullptr;
            const uint32_t n = rest ? std::min(size_a ? size_a : size_b, left) : left;
            if (rest && std::any_of(rest, rest + n, [](uint8_t v) { return v != 0; })) return false;
            at += n;
        }
    }
    return true;
}

std::string PeFile::code_digest() const { return digest_of(true); }
std::string PeFile::image_digest() const { return digest_of(false); }

std::string PeFile::digest_of(bool code_only) const {
    std::string text;
    for (const PeSection& s : sections_) {
        if (code_only ? !s.executable()
                      : s.name.compare(0, 7, ".debug_") == 0 || s.name.compare(0, 8, ".zdebug_") == 0 ||
                            s.name == ".gnu_debuglink")
            continue;
        // The contents as mapped, zeros past what the file holds left off (the
        // size says how many there are), each part with its length.
        uint32_t held = s.held_size();
        const uint8_t* bytes = data_.data() + s.raw_offset;
        while (held > 0 && bytes[held - 1] == 0) --held;
        char head[40];
        std::snprintf(head, sizeof head, " %08x %08x %08x:", static_cast<unsigned>(s.rva),
                      static_cast<unsigned>(s.mapped_size()), static_cast<unsigned>(held));
        text += std::to_string(s.name.size()) + ":" + s.name + head;
        text.append(reinterpret_cast<const char*>(bytes), held);
    }
    return sha256_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace symbolize
