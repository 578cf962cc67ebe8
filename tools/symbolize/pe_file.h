// What the symbolizer needs of a PE32+ x86-64 image file: its identity
// (image base, size), its sections, its function table (.pdata) and the
// bytes at an RVA as the loader maps them. Every offset in the file is
// checked before it is read, so any file can be handed to parse().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace symbolize {

struct PeSection {
    std::string name;
    uint32_t rva = 0;
    uint32_t virtual_size = 0;
    uint32_t raw_offset = 0;
    uint32_t raw_size = 0;
    uint32_t characteristics = 0;
    bool executable() const { return (characteristics & 0x20000000u) != 0; }
    // The size it takes in the mapped image.
    uint32_t mapped_size() const { return virtual_size ? virtual_size : raw_size; }
    // The bytes of it the file holds; the rest reads as zero once mapped.
    uint32_t held_size() const { return raw_size < mapped_size() ? raw_size : mapped_size(); }
};

// One entry of the function table: [begin, end) as RVAs.
struct PeFunction {
    uint32_t begin = 0;
    uint32_t end = 0;
};

// A run of bytes of the image; null when the file holds none there.
struct ByteRun {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

class PeFile {
public:
    // The image in `bytes`, or nothing with the reason in `error`.
    static std::optional<PeFile> parse(std::vector<uint8_t> bytes, std::string* error);

    uint64_t image_base() const { return image_base_; }
    uint32_t size_of_image() const { return size_of_image_; }
    uint32_t time_date_stamp() const { return time_date_stamp_; }
    // The key a symbol store files the image under (NAME/<KEY>/NAME): its
    // TimeDateStamp, 8 hex digits, then its SizeOfImage, upper case.
    std::string store_key() const;
    const std::vector<PeSection>& sections() const { return sections_; }
    // Sorted by begin; entries that overlap or leave the image are dropped.
    const std::vector<PeFunction>& functions() const { return functions_; }

    // The function-table entry that holds `rva`, or null.
    const PeFunction* function_at(uint32_t rva) const;
    const PeSection* section_at(uint32_t rva) const;
    // The file's bytes from `rva` up to `end` (exclusive), cut where the
    // section's bytes in the file end.
    ByteRun bytes(uint32_t rva, uint32_t end) const;
    // Whether `other` carries the same code at the same places: the same
    // executable sections (name, RVA, size) with the same contents as mapped,
    // zero past what the file holds.
    bool same_code(const PeFile& other) const;
    // A digest of what same_code compares (SHA-256 over each executable
    // section's name, RVA, size and contents as mapped): two images with the
    // same code have the same digest, so many can be grouped without
    // comparing each pair.
    std::string code_digest() const;
    // The same over every section but the debug information (.debug_*,
    // .zdebug_*, .gnu_debuglink): what stripping and signing leave alone, so
    // one build kept stripped and not, signed and not, has one image digest,
    // while builds of one code with other data (a version string) do not.
    std::string image_digest() const;

    // Where else a symbolizer reads its debug information from: the PDB path
    // of its CodeView debug record, and the file name of its .gnu_debuglink
    // section; empty when it has none.
    const std::string& pdb_path() const { return pdb_path_; }
    // The record's GUID and age as a symbol store keys its PDB
    // (NAME.pdb/<KEY>/NAME.pdb); empty without a record.
    const std::string& pdb_key() const { return pdb_key_; }
    const std::string& debuglink() const { return debuglink_; }
    const std::vector<uint8_t>& data() const { return data_; }

private:
    std::string digest_of(bool code_only) const;

    std::vector<uint8_t> data_;
    uint64_t image_base_ = 0;
    uint32_t size_of_image_ = 0;
    uint32_t time_date_stamp_ = 0;
    std::vector<PeSection> sections_;
    std::vector<PeFunction> functions_;
    std::string pdb_path_;
    std::string pdb_key_;
    std::string debuglink_;
};

// A CodeView GUID (its 16 bytes as stored) and age as a symbol store keys
// a PDB: Data1, Data2 and Data3 as numbers, the last 8 bytes in order, then
// the age without zeros before it, upper-case hex.
std::string codeview_key(const uint8_t* guid, uint32_t age);

}  // namespace symbolize
