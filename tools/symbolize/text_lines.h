// The symbolizer's inputs are line-based text (the debug runner's log, a
// checksum list, llvm-symbolizer's answers); one splitter serves them all.
#pragma once

#include <cstddef>
#include <string_view>

namespace symbolize {

// Calls visit(line, number) on each line of `text` in order (number from 1),
// without its line end or a CR before it, until a visit returns false.
// Returns false when one did.
template <typename Visit>
bool for_each_line(std::string_view text, Visit visit) {
  size_t start = 0, number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (!visit(line, ++number)) return false;
  }
  return true;
}

}  // namespace symbolize
