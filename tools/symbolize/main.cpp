// symbolize REPORT [--module FILE]... [--bases LOG] [--expect SHA256SUMS] [--json]
//
// Places every line of the launcher's error report in the module files the
// user has: recovers each module's base from the report (or takes it from
// the debug runner's log), checks each placed address against the code
// there, and names function and source line through LLVM's symbolizer.
//
// Exit status: 0 when every line was placed uniquely, 1 when any line is
// ambiguous or unknown, 2 for bad input (with one line on standard error
// naming the file and the reason).

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "code_check.h"
#include "line_info.h"
#include "pe_file.h"
#include "placement.h"
#include "report_text.h"
#include "runner_log.h"
#include "sha256.h"

namespace symbolize {
namespace {

constexpr int kPlaced = 0;
constexpr int kNotAllPlaced = 1;
constexpr int kBadInput = 2;

constexpr char kUsage[] = "usage: symbolize REPORT [--module FILE]... [--bases LOG] [--expect SHA256SUMS] [--json]";

// Bad input ends the run at once with exit status 2 and one line.
struct BadInput {
  std::string message;
};

[[noreturn]] void bad(const std::string& message) { throw BadInput{message}; }

std::string hex16(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIX64, value);
  return text;
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIX64, value);
  return text;
}

std::string file_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole file, or bad input naming it. "-" is standard input.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) bad(path + ": cannot read: " + std::strerror(errno));
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
  const bool failed = std::ferror(f) != 0;
  const int why = errno;
  if (f != stdin) std::fclose(f);
  if (failed) bad(path + ": cannot read: " + std::strerror(why));
  return data;
}

bool exists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

std::string as_text(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

// --- options -------------------------------------------------------------

struct Options {
  std::string report;
  std::vector<std::string> modules;
  std::string bases;
  std::string expect;
  bool json = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  bool have_report = false;
  auto value = [&](int* i, const std::string& arg, const std::string& name) -> std::string {
    if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0) return arg.substr(name.size() + 1);
    if (*i + 1 >= argc) bad(name + " needs a value; " + kUsage);
    return argv[++*i];
  };
  auto is = [](const std::string& arg, const std::string& name) {
    return arg == name || arg.compare(0, name.size() + 1, name + "=") == 0;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (is(arg, "--module")) {
      o.modules.push_back(value(&i, arg, "--module"));
    } else if (is(arg, "--bases")) {
      if (!o.bases.empty()) bad("--bases given twice; " + std::string(kUsage));
      o.bases = value(&i, arg, "--bases");
    } else if (is(arg, "--expect")) {
      if (!o.expect.empty()) bad("--expect given twice; " + std::string(kUsage));
      o.expect = value(&i, arg, "--expect");
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << "\n";
      std::exit(0);
    } else if (arg.size() > 1 && arg[0] == '-') {
      bad("unknown option " + arg + "; " + kUsage);
    } else if (have_report) {
      bad("more than one report given (" + o.report + ", " + arg + "); " + kUsage);
    } else {
      o.report = arg;
      have_report = true;
    }
  }
  if (!have_report) bad(std::string("no report given; ") + kUsage);
  return o;
}

// --- modules ---------------------------------------------------------------

enum class BaseSource { kRecovered, kLog };

struct Module {
  std::string path;     // the file the user named: identity and bytes
  std::string symbols;  // the file whose debug information is read
  std::string name;     // its file name, as the loader names it
  std::unique_ptr<PeFile> pe;
  std::unique_ptr<DecodedCode> code;  // over *pe
  BaseSource source = BaseSource::kRecovered;
  BaseRecovery bases;
  std::string note;  // what the log or the identity check said, if anything
};

PeFile load_image(const std::string& path) {
  std::string why;
  std::optional<PeFile> pe = PeFile::parse(read_file(path), &why);
  if (!pe) bad(path + ": not a PE32+ x86-64 image: " + why);
  return std::move(*pe);
}

std::vector<Module> load_modules(const Options& o) {
  std::vector<Module> modules;
  for (const std::string& path : o.modules) {
    Module m;
    m.path = path;
    m.symbols = path;
    m.name = file_name(path);
    for (const Module& other : modules)
      if (same_file_name(other.name, m.name)) bad(path + ": a module named " + m.name + " was given already");
    m.pe = std::make_unique<PeFile>(load_image(path));
    m.code = std::make_unique<DecodedCode>(*m.pe);
    // A debug companion beside the file carries its symbols; it counts only
    // when its code is byte for byte the file's.
    const std::string companion = path + ".debug";
    if (exists(companion)) {
      const PeFile debug = load_image(companion);
      if (!m.pe->same_code(debug)) bad(companion + ": its code differs from " + path + "'s: not its debug companion");
      m.symbols = companion;
    }
    modules.push_back(std::move(m));
  }
  return modules;
}

void check_sums(const std::string& sums_path, const std::vector<Module>& modules) {
  std::vector<SumEntry> entries;
  size_t bad_line = 0;
  if (!parse_sums(as_text(read_file(sums_path)), &entries, &bad_line))
    bad(sums_path + ": line " + std::to_string(bad_line) + " is not a sha256sum line (DIGEST, two blanks or \" *\", NAME)");
  for (const Module& m : modules) {
    const SumEntry* listed = nullptr;
    for (const SumEntry& e : entries)
      if (same_file_name(file_name(e.name), m.name)) listed = &e;
    if (listed == nullptr) {
      std::cerr << "symbolize: " << m.path << ": not listed in " << sums_path << ", so not checked\n";
      continue;
    }
    const std::vector<uint8_t> bytes = read_file(m.path);
    const std::string digest = sha256_hex(bytes.data(), bytes.size());
    if (digest != listed->digest)
      bad(m.path + ": refused: its SHA-256 " + digest + " differs from " + listed->digest + " that " + sums_path +
          " lists for " + listed->name);
  }
}

// --- the report's addresses ---------------------------------------------------

// Each distinct address once in each role; the error address is the
// fault. (The same address can also be a return address, in a recursion.)
std::vector<Probe> probes_of(const Report& report) {
  std::vector<Probe> probes = {{report.error_address, Role::kFault}};
  std::set<uint64_t> seen;
  for (size_t i = 1; i < report.frames.size(); ++i) {
    const uint64_t a = report.frames[i].address;
    if (seen.insert(a).second) probes.push_back({a, Role::kReturn});
  }
  return probes;
}

Role role_of(const Report& report, size_t line) {
  return line == 0 && report.frames[0].address == report.error_address ? Role::kFault : Role::kReturn;
}

void place_modules(const Options& o, const Report& report, std::vector<Module>* modules) {
  const std::vector<Probe> probes = probes_of(report);
  RunnerLog log;
  if (!o.bases.empty()) {
    size_t bad_line = 0;
    std::string reason;
    if (!parse_runner_log(as_text(read_file(o.bases)), &log, &bad_line, &reason))
      bad(o.bases + ": line " + std::to_string(bad_line) + ": " + reason);
    if (log.modules.empty()) bad(o.bases + ": holds no module record of the debug runner");
  }
  if (o.bases.empty()) {
    std::vector<ModuleFit> fits;
    for (Module& m : *modules)
      fits.push_back({m.pe->size_of_image(), recover_base(*m.code, m.pe->size_of_image(), probes)});
    choose_bases(&fits);
    for (size_t i = 0; i < modules->size(); ++i) (*modules)[i].bases = fits[i].recovery;
    return;
  }
  for (Module& m : *modules) {
    DecodedCode& code = *m.code;
    const uint64_t size = m.pe->size_of_image();
    m.source = BaseSource::kLog;
    const LoggedModule* logged = nullptr;
    for (const LoggedModule& l : log.modules)
      if (same_file_name(l.name, m.name)) logged = &l;
    if (logged == nullptr) {
      m.note = "not loaded in that run";
      continue;
    }
    if (logged->size != size) {
      // Another build: its bytes cannot be taken for the ones that ran.
      m.note = "the log's size " + hex(logged->size) + " is not the file's " + hex(size) +
               ": not the build that ran";
      continue;
    }
    m.bases.state = BaseState::kUnique;
    m.bases.best = {score_base(code, size, logged->base, probes)};
  }
}

// --- lines -----------------------------------------------------------------------

enum class LineState { kPlaced, kAmbiguous, kNoModule, kNotReturn, kNotInstruction, kNotInCode };

struct Option {
  size_t module = 0;
  uint64_t base = 0;
  uint32_t rva = 0;
  Verdict verdict = Verdict::kNotInCode;
  std::vector<SourceFrame> frames;
};

struct Line {
  LineState state = LineState::kNoModule;
  Role role = Role::kReturn;
  std::vector<Option> options;  // placed: one; ambiguous: every candidate
  std::string reason;
};

Line place_line(const Report& report, size_t index, std::vector<Module>& modules) {
  Line line;
  line.role = role_of(report, index);
  const Probe probe = {report.frames[index].address, line.role};
  std::vector<Option> inside, agreeing;
  bool from_ambiguous = false;
  for (size_t m = 0; m < modules.size(); ++m) {
    if (modules[m].bases.state == BaseState::kAbsent) continue;
    DecodedCode& code = *modules[m].code;
    const uint64_t size = modules[m].pe->size_of_image();
    for (const Candidate& c : modules[m].bases.best) {
      if (probe.address < c.base || probe.address - c.base >= size) continue;
      Option option{m, c.base, static_cast<uint32_t>(probe.address - c.base), judge_probe(code, size, c.base, probe), {}};
      inside.push_back(option);
      // A fault in code that cannot be checked is placed all the same: the
      // base was settled by the other addresses.
      if (option.verdict == Verdict::kAgrees || option.verdict == Verdict::kUnchecked) agreeing.push_back(option);
      from_ambiguous = from_ambiguous || modules[m].bases.state == BaseState::kAmbiguous;
    }
  }
  if (inside.empty()) {
    line.state = LineState::kNoModule;
    line.reason = "in no given module";
    return line;
  }
  if (agreeing.size() == 1 && !from_ambiguous) {
    line.state = LineState::kPlaced;
    line.options = agreeing;
    if (agreeing[0].verdict == Verdict::kUnchecked)
      line.reason = "not checked: no function-table entry covers it, so no instruction start is known";
    return line;
  }
  if (!agreeing.empty()) {
    line.state = LineState::kAmbiguous;
    line.options = agreeing;
    line.reason = "ambiguous";
    return line;
  }
  line.options = inside;
  if (inside.size() > 1 || from_ambiguous) {
    line.state = line.role == Role::kFault ? LineState::kNotInstruction : LineState::kNotReturn;
    line.reason = line.role == Role::kFault ? "not an instruction start under any candidate base"
                                            : "not a return address under any candidate base";
    return line;
  }
  switch (inside[0].verdict) {
    case Verdict::kNotInstructionStart:
      line.state = LineState::kNotInstruction;
      line.reason = "no instruction starts here: the file may not be the build that ran";
      break;
    case Verdict::kNotAfterCall:
      line.state = LineState::kNotReturn;
      line.reason = "not a return address: no call ends here";
      break;
    default:
      line.state = line.role == Role::kFault ? LineState::kNotInCode : LineState::kNotReturn;
      line.reason = line.role == Role::kFault ? "not in its code" : "not a return address: not in its code";
      break;
  }
  return line;
}

void look_up_lines(const std::vector<Module>& modules, std::vector<Line>* lines) {
  std::vector<Lookup> lookups;
  for (const Line& l : *lines) {
    if (l.state != LineState::kPlaced && l.state != LineState::kAmbiguous) continue;
    // A return address is looked up one byte back, inside its call, as
    // debuggers do; the fault is looked up as it stands.
    for (const Option& o : l.options) lookups.push_back({modules[o.module].symbols, l.role == Role::kFault ? o.rva : o.rva - 1});
  }
  std::vector<std::vector<SourceFrame>> found;
  std::string why;
  if (!look_up(lookups, &found, &why))
    std::cerr << "symbolize: functions and source lines left out: " << why << "\n";
  size_t next = 0;
  for (Line& l : *lines) {
    if (l.state != LineState::kPlaced && l.state != LineState::kAmbiguous) continue;
    for (Option& o : l.options) o.frames = found[next++];
  }
}

// --- output --------------------------------------------------------------------------

std::string evidence(const Candidate& c) {
  std::string text;
  if (!c.fault_in_module)
    text = "fault address not in it";
  else if (c.fault_agrees)
    text = "fault at an instruction start";
  else if (c.fault_between_instructions)
    text = "fault address between instructions";
  else if (c.fault_unchecked)
    text = "fault address in code the function table does not cover";
  else
    text = "fault address not in its code";
  text += "; " + std::to_string(c.returns_agree) + " of " + std::to_string(c.returns_in_module) +
          " return addresses in it follow a call";
  if (c.disagree > 0)
    text += "; " + std::to_string(c.disagree) + " of its addresses do not decode as claimed";
  if (c.agree() < 2) text += "; thin evidence: one address";
  return text;
}

std::string module_line(const Module& m) {
  std::string text = "base " + m.name;
  if (m.bases.state == BaseState::kAbsent) {
    if (m.source == BaseSource::kLog) return text + " not in this report: " + m.note;
    if (m.bases.rejected > 0)
      return text + " not in this report (at " + std::to_string(m.bases.rejected) +
             " bases its code would hold the addresses, but they do not decode as claimed there:"
             " either none of its code is on that stack, or the file is not the build that ran)";
    return text + " not in this report (no base puts a return address of the report just after one of its"
                  " calls: either none of its code is on that stack, or the file is not the build that ran)";
  }
  if (m.bases.state == BaseState::kAmbiguous) {
    text += " ambiguous: ";
    for (size_t i = 0; i < m.bases.best.size(); ++i) text += (i ? " | " : "") + hex16(m.bases.best[i].base);
    return text + " (each: " + evidence(m.bases.best[0]) + ")";
  }
  const Candidate& c = m.bases.best[0];
  text += " = " + hex16(c.base) + (m.source == BaseSource::kLog ? " from the debug runner's log" : " unique") + " (" +
          evidence(c);
  if (!m.bases.others.empty())
    text += "; next best " + hex16(m.bases.others[0].base) + " with " + std::to_string(m.bases.others[0].agree()) +
            " agreeing";
  return text + ")";
}

std::string place(const Module& m, const Option& o) {
  std::string text = m.name + "+" + hex(o.rva);
  if (o.frames.empty()) return text + " (no symbols)";
  for (size_t i = 0; i < o.frames.size(); ++i) {
    const SourceFrame& f = o.frames[i];
    text += i == 0 ? " " : " inlined into ";
    text += f.function.empty() ? "??" : f.function;
    if (!f.file.empty()) text += " " + f.file + ":" + std::to_string(f.line);
  }
  return text;
}

void print_text(const Report& report, const std::vector<Module>& modules, const std::vector<Line>& lines) {
  std::cout << report.first_line << "\n";
  for (const Module& m : modules) std::cout << module_line(m) << "\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    std::string text = "  " + report.frames[i].text + " ";
    switch (l.state) {
      case LineState::kPlaced:
        text += place(modules[l.options[0].module], l.options[0]);
        if (!l.reason.empty()) text += " (" + l.reason + ")";
        break;
      case LineState::kAmbiguous:
        text += "ambiguous: ";
        for (size_t k = 0; k < l.options.size(); ++k)
          text += (k ? " | " : "") + place(modules[l.options[k].module], l.options[k]) + " at base " +
                  hex16(l.options[k].base);
        break;
      case LineState::kNoModule:
        text += l.reason;
        break;
      default:
        text += modules[l.options[0].module].name + "+" + hex(l.options[0].rva) + ": " + l.reason;
        break;
    }
    std::cout << text << "\n";
  }
}

const char* state_name(LineState s) {
  switch (s) {
    case LineState::kPlaced: return "placed";
    case LineState::kAmbiguous: return "ambiguous";
    case LineState::kNoModule: return "no_module";
    case LineState::kNotReturn: return "not_return_address";
    case LineState::kNotInstruction: return "not_instruction_start";
    case LineState::kNotInCode: return "not_in_code";
  }
  return "";
}

nlohmann::json candidate_json(const Candidate& c) {
  return {{"base", hex16(c.base)},         {"fault_in_module", c.fault_in_module},
          {"fault_agrees", c.fault_agrees}, {"returns_in_module", c.returns_in_module},
          {"returns_agree", c.returns_agree}, {"disagree", c.disagree}};
}

void print_json(const Report& report, const std::vector<Module>& modules, const std::vector<Line>& lines, int status) {
  nlohmann::json out;
  out["error_number"] = report.error_number;
  out["error_address"] = hex16(report.error_address);
  out["modules"] = nlohmann::json::array();
  for (const Module& m : modules) {
    nlohmann::json j = {{"name", m.name}, {"file", m.path}, {"symbols", m.symbols},
                        {"source", m.source == BaseSource::kLog ? "log" : "report"}};
    j["state"] = m.bases.state == BaseState::kUnique ? "unique" : m.bases.state == BaseState::kAmbiguous ? "ambiguous" : "absent";
    j["candidates"] = nlohmann::json::array();
    for (const Candidate& c : m.bases.best) j["candidates"].push_back(candidate_json(c));
    if (m.bases.state == BaseState::kUnique) j["base"] = hex16(m.bases.best[0].base);
    if (!m.note.empty()) j["note"] = m.note;
    j["summary"] = module_line(m);
    out["modules"].push_back(j);
  }
  out["lines"] = nlohmann::json::array();
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    nlohmann::json j = {{"text", report.frames[i].text}, {"address", hex16(report.frames[i].address)},
                        {"role", l.role == Role::kFault ? "fault" : "return"}, {"state", state_name(l.state)}};
    if (!l.reason.empty()) j["reason"] = l.reason;
    j["options"] = nlohmann::json::array();
    for (const Option& o : l.options) {
      nlohmann::json oj = {{"module", modules[o.module].name}, {"base", hex16(o.base)}, {"offset", hex(o.rva)},
                           {"lookup_offset", hex(l.role == Role::kFault ? o.rva : o.rva - 1)}};
      oj["frames"] = nlohmann::json::array();
      for (const SourceFrame& f : o.frames)
        oj["frames"].push_back({{"function", f.function}, {"file", f.file}, {"line", f.line}, {"column", f.column}});
      j["options"].push_back(oj);
    }
    out["lines"].push_back(j);
  }
  out["exit"] = status;
  std::cout << out.dump(1) << "\n";
}

int run(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const std::vector<uint8_t> text = read_file(o.report);
  const std::optional<Report> report = find_report(as_text(text));
  if (!report)
    bad((o.report == "-" ? std::string("standard input") : o.report) +
        ": holds no report (a line \"Runtime error N at $ADDRESS\" followed by \"  $ADDRESS\")");
  if (report->cut_short)
    std::cerr << "symbolize: " << o.report << ": only the first " << kMaxReportFrames
              << " frame lines are read (the launcher writes at most 258)\n";
  std::vector<Module> modules = load_modules(o);
  if (!o.expect.empty()) check_sums(o.expect, modules);
  place_modules(o, *report, &modules);
  std::vector<Line> lines;
  for (size_t i = 0; i < report->frames.size(); ++i) lines.push_back(place_line(*report, i, modules));
  look_up_lines(modules, &lines);
  int status = kPlaced;
  for (const Line& l : lines)
    if (l.state != LineState::kPlaced) status = kNotAllPlaced;
  if (o.json)
    print_json(*report, modules, lines, status);
  else
    print_text(*report, modules, lines);
  return status;
}

}  // namespace
}  // namespace symbolize

int main(int argc, char** argv) {
  try {
    return symbolize::run(argc, argv);
  } catch (const symbolize::BadInput& e) {
    std::cout.flush();
    std::cerr << "symbolize: " << e.message << "\n";
    return symbolize::kBadInput;
  } catch (const std::bad_alloc&) {
    std::cerr << "symbolize: out of memory\n";
    return symbolize::kBadInput;
  }
}
