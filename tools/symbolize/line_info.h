// Functions and source lines from LLVM's symbolizer: one llvm-symbolizer
// process per object file, named as its argument (so that no path needs
// quoting) and fed every address of it at once on its standard input,
// asked for JSON (one object a line, in input order) with inlined frames.
// It finds the debug information as it always does: DWARF inside the file,
// a PDB beside it or named in its debug directory, a .gnu_debuglink file;
// it runs in the object's folder, so that a PDB path the debug directory
// gives relative to it is read beside the object and not in ours. Its
// start-up, most of its time, can overlap ours (start_looking_up).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace symbolize {

struct SourceFrame {
    std::string function;  // empty when unknown
    std::string file;      // empty when unknown
    uint32_t line = 0;
    uint32_t column = 0;
    // Where its function (or inlined body) starts, as an address of the
    // object at its own image base; 0 when not given.
    uint64_t start = 0;
};

struct Lookup {
    std::string object;  // the file whose debug information is read
    uint32_t rva = 0;
};

// The text fed to llvm-symbolizer for the RVAs of one object.
std::string symbolizer_input(const std::vector<uint32_t>& rvas);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Its JSON answer: per lookup, the frames innermost (inlined) first; none
// when it knew nothing. False when the answer is not as expected.
bool parse_symbolizer_output(std::string_view output, size_t count, std::vector<std::vector<SourceFrame>>* frames);

// Starts the process for `object` now, before its addresses are known;
// its lookups then go to it. At most one; one that nothing asks is ended
// at exit.
void start_looking_up(const std::string& object);

// Runs it. False with a reason when it is missing or fails for an object;
// the entries of such lookups are then empty, the others filled.
bool look_up(const std::vector<Lookup>& lookups, std::vector<std::vector<SourceFrame>>* frames, std::string* error);

}  // namespace symbolize
