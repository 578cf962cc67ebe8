#include "line_info.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "process.h"

namespace symbolize {
namespace {

// Fields read without trusting their types: a wrong one reads as absent.
std::string text_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint32_t number_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() && it->get<uint64_t>() <= 0xFFFFFFFFu
             ? static_cast<uint32_t>(it->get<uint64_t>())
             : 0;
}

}  // namespace

bool symbolizer_input(const std::vector<Lookup>& lookups, std::string* input) {
  for (const Lookup& l : lookups) {
    if (l.object.find_first_of("\"\r\n") != std::string::npos) return false;
    char rva[16];
    std::snprintf(rva, sizeof rva, "0x%x", l.rva);
    *input += "\"" + l.object + "\" " + rva + "\n";
  }
  return true;
}

bool parse_symbolizer_output(std::string_view output, size_t count, std::vector<std::vector<SourceFrame>>* frames) {
  frames->assign(count, {});
  size_t start = 0, index = 0;
  while (start < output.size() && index < count) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return false;
    std::vector<SourceFrame>& out = (*frames)[index++];
    const auto symbols = object.find("Symbol");
    if (symbols == object.end() || !symbols->is_array()) continue;  // an error for this object
    for (const nlohmann::json& s : *symbols) {
      if (!s.is_object()) return false;
      SourceFrame f;
      f.function = text_field(s, "FunctionName");
      f.file = text_field(s, "FileName");
      f.line = number_field(s, "Line");
      f.column = number_field(s, "Column");
      if (f.function.empty() && f.file.empty()) continue;
      out.push_back(std::move(f));
    }
  }
  return index == count;
}

bool look_up(const std::vector<Lookup>& lookups, std::vector<std::vector<SourceFrame>>* frames, std::string* error) {
  frames->assign(lookups.size(), {});
  if (lookups.empty()) return true;
  std::string input;
  if (!symbolizer_input(lookups, &input)) {
    *error = "a module's path holds a double quote or a line break";
    return false;
  }
  std::string output, why;
  for (const char* program : {"llvm-symbolizer-14", "llvm-symbolizer"}) {
    output.clear();
    const std::vector<std::string> argv = {program, "--output-style=JSON", "--relative-address", "--inlines",
                                           "--demangle", "--functions=linkage"};
    if (run_with_input(argv, input, &output, &why)) {
      if (parse_symbolizer_output(output, lookups.size(), frames)) return true;
      *error = std::string(program) + " gave an answer that is not its JSON";
      frames->assign(lookups.size(), {});
      return false;
    }
  }
  *error = why;
  return false;
}

}  // namespace symbolize
