// Functions and source lines from LLVM's symbolizer: one llvm-symbolizer
// process per run, fed every lookup at once on its standard input, asked
// for JSON (one object a line, in input order) with inlined frames. It
// finds the debug information as it always does: DWARF inside the file, a
// PDB beside it or named in its debug directory.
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
};

struct Lookup {
  std::string object;  // the file whose debug information is read
  uint32_t rva = 0;
};

// The text fed to llvm-symbolizer for `lookups`; false when an object's
// name cannot be written on its input (a double quote or a line break).
bool symbolizer_input(const std::vector<Lookup>& lookups, std::string* input);

// Its JSON answer: per lookup, the frames innermost (inlined) first; none
// when it knew nothing. False when the answer is not as expected.
bool parse_symbolizer_output(std::string_view output, size_t count, std::vector<std::vector<SourceFrame>>* frames);

// Runs it. False with a reason when it is missing or fails; `frames` then
// holds an empty entry per lookup.
bool look_up(const std::vector<Lookup>& lookups, std::vector<std::vector<SourceFrame>>* frames, std::string* error);

}  // namespace symbolize
