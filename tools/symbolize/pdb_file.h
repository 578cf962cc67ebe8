// What the symbolizer needs of a PDB: the GUID and age of its info stream,
// which say which image it describes. A PDB is an MSF 7.00 container:
// fixed-size blocks, a stream directory spread over blocks that a block map
// lists, and stream 1 (the info stream) holding version, signature, age and
// GUID. Every block number and size is checked before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace symbolize {

// The key a symbol store files the PDB in `bytes` under (codeview_key of
// its info stream's GUID and age), or nothing with the reason in `error`.
std::optional<std::string> pdb_store_key(const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace symbolize
