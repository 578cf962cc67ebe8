// symbolize REPORT [--module FILE]... [--bases LOG] [--expect SHA256SUMS] [--report N|last] [--json]
//
// Places every line of the launcher's error report in the module files the
// user has: recovers each module's base from the report (or takes it from
// the debug runner's log), checks each placed address against the code
// there, and names function and source line through LLVM's symbolizer.
//
// Exit status: 0 when every line was placed uniquely, 1 when any line is
// ambiguous or unknown, 2 for bad input (with one line on standard error
// naming the file and the reason), 3 when the lines were placed but their
// functions and source lines could not be looked up.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
constexpr int kNoNames = 3;

constexpr char kUsage[] =
    "usage: symbolize REPORT [--module FILE]... [--bases LOG] [--expect SHA256SUMS] [--report N|last] [--json]";
constexpr size_t kLastReport = static_cast<size_t>(-1);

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
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// The path as the user's folder resolves it: what the output names.
std::string full_path(const std::string& path) {
  if (path == "-") return path;
  std::error_code failed;
  const std::filesystem::path full = std::filesystem::absolute(path, failed);
  return failed ? path : full.lexically_normal().string();
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string as_text(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

// --- options -------------------------------------------------------------

struct Options {
  std::string report;
  std::vector<std::string> modules;
  std::string bases;
  std::string expect;
  size_t report_choice = 0;  // from 1, kLastReport, or 0 when not given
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
    } else if (is(arg, "--report")) {
      if (o.report_choice != 0) bad("--report given twice; " + std::string(kUsage));
      const std::string which = value(&i, arg, "--report");
      if (which == "last") {
        o.report_choice = kLastReport;
      } else {
        size_t n = 0;
        for (char c : which) n = c >= '0' && c <= '9' && n < 100000000 ? n * 10 + static_cast<size_t>(c - '0') : kLastReport;
        if (which.empty() || n == 0 || n == kLastReport) bad("--report takes a number from 1 or \"last\", not " + which);
        o.report_choice = n;
      }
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
  std::vector<std::string> debug_files;  // other files llvm-symbolizer may read names from
  std::string digest;                     // SHA-256 of its bytes
  int same_as = -1;                       // an earlier module of the same bytes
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

// The files besides `symbols` that llvm-symbolizer may take names from, as
// it looks for them: the PDB its debug record names, beside the file and
// where the record says; the .gnu_debuglink file beside it, in .debug/
// beside it, and under /usr/lib/debug.
std::vector<std::string> debug_files_of(const std::string& symbols, const PeFile& pe) {
  std::vector<std::string> out;
  auto add = [&](const std::string& path) {
    if (!path.empty() && exists(path) && std::find(out.begin(), out.end(), full_path(path)) == out.end())
      out.push_back(full_path(path));
  };
  const std::string folder = folder_of(full_path(symbols));
  if (!pe.pdb_path().empty()) {
    add(folder + "/" + file_name(pe.pdb_path()));
    add(pe.pdb_path());
  }
  if (!pe.debuglink().empty() && pe.debuglink().find('/') == std::string::npos) {
    add(folder + "/" + pe.debuglink());
    add(folder + "/.debug/" + pe.debuglink());
    add("/usr/lib/debug" + folder + "/" + pe.debuglink());
  }
  return out;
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
    m.digest = sha256_hex(m.pe->data().data(), m.pe->data().size());
    for (size_t k = 0; k < modules.size() && m.same_as < 0; ++k)
      if (modules[k].digest == m.digest) m.same_as = static_cast<int>(k);
    // A debug companion beside the file carries its symbols; it counts only
    // when its code is byte for byte the file's.
    const std::string companion = path + ".debug";
    if (exists(companion)) {
      const PeFile debug = load_image(companion);
      if (!m.pe->same_code(debug)) bad(companion + ": its code differs from " + path + "'s: not its debug companion");
      m.symbols = companion;
      m.debug_files = debug_files_of(companion, debug);
    } else {
      m.debug_files = debug_files_of(path, *m.pe);
    }
    modules.push_back(std::move(m));
  }
  return modules;
}

// Every file the names and places come from must be the listed one: the
// module, its companion and any other debug file of it. Returns the names
// that were checked.
std::vector<std::string> check_sums(const std::string& sums_path, const std::vector<Module>& modules) {
  std::vector<SumEntry> entries;
  size_t bad_line = 0;
  if (!parse_sums(as_text(read_file(sums_path)), &entries, &bad_line))
    bad(sums_path + ": line " + std::to_string(bad_line) + " is not a sha256sum line (DIGEST, two blanks or \" *\", NAME)");
  std::vector<std::string> checked;
  auto check = [&](const std::string& path) {
    const std::string name = file_name(path);
    const SumEntry* listed = nullptr;
    for (const SumEntry& e : entries)
      if (same_file_name(file_name(e.name), name)) listed = &e;
    if (listed == nullptr) {
      std::cerr << "symbolize: " << path << ": not listed in " << sums_path << ", so not checked\n";
      return;
    }
    const std::vector<uint8_t> bytes = read_file(path);
    const std::string digest = sha256_hex(bytes.data(), bytes.size());
    if (digest != listed->digest)
      bad(path + ": refused: its SHA-256 " + digest + " differs from " + listed->digest + " that " + sums_path +
          " lists for " + listed->name);
    checked.push_back(name);
  };
  for (const Module& m : modules) {
    check(m.path);
    if (m.symbols != m.path) check(m.symbols);
    for (const std::string& extra : m.debug_files) check(extra);
  }
  return checked;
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
      fits.push_back({m.pe->size_of_image(), recover_base(*m.code, m.pe->size_of_image(), probes), m.code.get(), &probes});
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
    if (!base_possible(logged->base, size)) {
      m.note = "the log's base " + hex16(logged->base) + " is no base a module can have on 64-bit Windows";
      continue;
    }
    m.bases.state = BaseState::kUnique;
    m.bases.best = {score_base(code, size, logged->base, probes)};
  }
}

// --- lines -----------------------------------------------------------------------

enum class LineState { kPlaced, kAmbiguous, kNoModule, kNotReturn, kNotInstruction, kNotInCode, kUnproven };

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
  std::vector<Option> options;  // placed: one; ambiguous and unproven: every candidate
  std::string reason;
};

Line place_line(const Report& report, size_t index, std::vector<Module>& modules) {
  Line line;
  line.role = role_of(report, index);
  const Probe probe = {report.frames[index].address, line.role};
  std::vector<Option> inside, agreeing;
  bool from_ambiguous = false;
  std::string crowded;  // a module with more tied bases than are listed
  for (size_t m = 0; m < modules.size(); ++m) {
    if (modules[m].bases.state == BaseState::kAbsent) continue;
    DecodedCode& code = *modules[m].code;
    const uint64_t size = modules[m].pe->size_of_image();
    const BaseRecovery& b = modules[m].bases;
    if (b.tied > b.best.size() && probe.address >= b.lowest && probe.address - b.lowest < b.highest - b.lowest + size)
      crowded = modules[m].name;
    for (const Candidate& c : modules[m].bases.best) {
      if (!in_user_space(probe.address) || probe.address < c.base || probe.address - c.base >= size) continue;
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
    line.reason = !in_user_space(probe.address) ? "in no module: outside the user address space of 64-bit Windows"
                                                 : "in no given module";
    if (!crowded.empty() && in_user_space(probe.address)) {
      line.state = LineState::kAmbiguous;
      line.reason = "in none of the listed bases, but " + crowded + " fits more bases than are listed";
    }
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
    case Verdict::kFunctionStart:
      line.state = LineState::kNotReturn;
      line.reason = "not placed: a function starts here, so this is as likely a function's address picked up by"
                    " the frame walk as a return address";
      break;
    default:
      line.state = line.role == Role::kFault ? LineState::kNotInCode : LineState::kNotReturn;
      line.reason = line.role == Role::kFault ? "not in its code" : "not a return address: not in its code";
      break;
  }
  return line;
}

// A fault address that no placed module holds may still lie in a module
// the report gives no base for: its low 16 bits leave one place per 64 KiB
// of code. Those that start an instruction are where it would be; nothing
// proves it is there.
constexpr size_t kMaxFaultPlaces = 8;

void fault_places(const Report& report, std::vector<Module>& modules, Line* fault, std::vector<size_t>* counts) {
  counts->assign(modules.size(), 0);
  if (fault->role != Role::kFault || fault->state != LineState::kNoModule) return;
  const uint64_t address = report.error_address;
  if (!in_user_space(address)) return;
  for (size_t m = 0; m < modules.size(); ++m) {
    Module& module = modules[m];
    if (module.bases.state != BaseState::kAbsent || module.source == BaseSource::kLog) continue;
    const uint64_t size = module.pe->size_of_image();
    for (const auto& [begin, end] : module.code->return_ranges()) {
      uint64_t rva = (uint64_t{begin} & ~uint64_t{0xFFFF}) | (address & 0xFFFF);
      if (rva < begin) rva += 0x10000;
      for (; rva < end && rva <= address; rva += 0x10000) {
        const uint64_t base = address - rva;
        if (!base_possible(base, size)) continue;
        const Verdict v = module.code->fault_at(static_cast<uint32_t>(rva));
        if (v != Verdict::kAgrees && v != Verdict::kUnchecked) continue;
        if (++(*counts)[m] <= kMaxFaultPlaces) fault->options.push_back({m, base, static_cast<uint32_t>(rva), v, {}});
      }
    }
  }
  if (fault->options.empty()) return;
  fault->state = LineState::kUnproven;
  fault->reason = "unproven: the report holds no return address that settles the base";
}

bool looked_up(const Line& l) {
  return l.state == LineState::kPlaced || l.state == LineState::kAmbiguous || l.state == LineState::kUnproven;
}

// False with the reason when functions and lines could not be looked up.
bool look_up_lines(const std::vector<Module>& modules, std::vector<Line>* lines, std::string* why) {
  std::vector<Lookup> lookups;
  for (const Line& l : *lines) {
    if (!looked_up(l)) continue;
    // A return address is looked up one byte back, inside its call, as
    // debuggers do; the fault is looked up as it stands.
    for (const Option& o : l.options) lookups.push_back({modules[o.module].symbols, l.role == Role::kFault ? o.rva : o.rva - 1});
  }
  std::vector<std::vector<SourceFrame>> found;
  const bool ok = look_up(lookups, &found, why);
  size_t next = 0;
  for (Line& l : *lines) {
    if (!looked_up(l)) continue;
    for (Option& o : l.options) o.frames = found[next++];
  }
  return ok;
}

// --- output --------------------------------------------------------------------------

std::string evidence(const Candidate& c, bool recovered) {
  if (!c.fault_in_module && c.returns_in_module == 0) return "no address of the report lies in it";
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
  if (c.at_function_start > 0)
    text += "; " + std::to_string(c.at_function_start) + " on a function's start";
  if (c.disagree > 0)
    text += "; " + std::to_string(c.disagree) + " of its addresses do not decode as claimed";
  // Only return addresses tell a base; a fault address fits a base by chance
  // about one time in four.
  if (recovered && c.returns_agree == 1) text += "; thin evidence: one return address";
  return text;
}

std::string module_line(const std::vector<Module>& modules, size_t index, const std::vector<size_t>& fault_counts) {
  const Module& m = modules[index];
  std::string text = "base " + m.name;
  if (m.bases.state == BaseState::kAbsent) {
    if (m.source == BaseSource::kLog) return text + " not in this report: " + m.note;
    if (fault_counts[index] > 0)
      return text + " not proven by this report: no return address of the report follows one of its calls (none of its"
                    " code called out on that stack, or the file is not the build that ran). If the fault address lies"
                    " in it, it is at " +
             (fault_counts[index] == 1 ? std::string("the place") : "one of the " + std::to_string(fault_counts[index]) + " places") +
             " marked unproven below; a report with a return address of this module, or the run under"
             " ./dev explain, would prove it";
    if (m.bases.rejected > 0)
      return text + " not in this report (at " + std::to_string(m.bases.rejected) +
             " bases its code would hold the addresses, but they do not decode as claimed there:"
             " either none of its code is on that stack, the lines there are junk of the frame walk,"
             " or the file is not the build that ran)";
    return text + " not in this report (no base puts a return address of the report just after one of its"
                  " calls: either none of its code is on that stack, or the file is not the build that ran)";
  }
  const bool recovered = m.source == BaseSource::kRecovered;
  if (m.bases.state == BaseState::kAmbiguous) {
    text += " ambiguous: ";
    if (m.bases.tied > m.bases.best.size())
      text += std::to_string(m.bases.best.size()) + " of " + std::to_string(m.bases.tied) + " bases that fit equally: ";
    for (size_t i = 0; i < m.bases.best.size(); ++i) text += (i ? " | " : "") + hex16(m.bases.best[i].base);
    if (m.bases.clash >= 0) {
      const Module& other = modules[static_cast<size_t>(m.bases.clash)];
      text += " (" + other.name + " fits as well over the same addresses, so the report cannot tell which of the two"
              " holds them";
      if (m.same_as == m.bases.clash || other.same_as == static_cast<int>(index))
        text += ": the two files hold the same bytes";
      return text + "; " + evidence(m.bases.best[0], recovered) + ")";
    }
    bool same = true;
    for (const Candidate& c : m.bases.best) same = same && evidence(c, recovered) == evidence(m.bases.best[0], recovered);
    if (same) {
      text += " (each: " + evidence(m.bases.best[0], recovered);
    } else {
      text += " (";
      for (size_t i = 0; i < m.bases.best.size(); ++i)
        text += (i ? " | " : "") + hex16(m.bases.best[i].base) + ": " + evidence(m.bases.best[i], recovered);
    }
    if (m.bases.outvoted > 0)
      text += "; at " + std::to_string(m.bases.outvoted) +
              " of them most addresses do not decode as claimed, which junk lines of a frame walk do at the true"
              " base too";
    return text + ")";
  }
  const Candidate& c = m.bases.best[0];
  text += " = " + hex16(c.base) + (m.source == BaseSource::kLog ? " from the debug runner's log" : " unique") + " (" +
          evidence(c, recovered);
  if (!m.bases.others.empty())
    text += "; next best " + hex16(m.bases.others[0].base) + " with " + std::to_string(m.bases.others[0].explained()) +
            " agreeing";
  return text + ")";
}

std::string file_line(const Module& m) {
  std::string text = "module " + m.name + " " + full_path(m.path);
  if (m.symbols != m.path) text += ", names from " + full_path(m.symbols);
  for (const std::string& extra : m.debug_files) text += ", debug file " + extra;
  return text;
}

std::string place(const Module& m, const Option& o, const std::string& no_names) {
  std::string text = m.name + "+" + hex(o.rva);
  if (o.frames.empty()) return text + " " + no_names;
  for (size_t i = 0; i < o.frames.size(); ++i) {
    const SourceFrame& f = o.frames[i];
    text += i == 0 ? " " : " inlined into ";
    text += f.function.empty() ? "??" : f.function;
    if (!f.file.empty()) text += " " + f.file + ":" + std::to_string(f.line);
  }
  return text;
}

struct Run {
  size_t report_index = 0, report_count = 0;
  std::vector<std::string> checked;  // names checked against --expect
  std::string names_error;           // why functions and lines are missing
  std::vector<size_t> fault_counts;  // per module, the places its fault could be
};

std::string no_names(const Run& r) {
  return r.names_error.empty() ? "(no symbols)" : "(names not looked up: " + r.names_error + ")";
}

void print_text(const Options& o, const Run& run, const Report& report, const std::vector<Module>& modules,
                const std::vector<Line>& lines) {
  std::cout << report.first_line << "\n";
  if (run.report_count > 1)
    std::cout << "report " << run.report_index + 1 << " of " << run.report_count << " in " << full_path(o.report)
              << " (line " << report.line_number << ")\n";
  for (const Module& m : modules) std::cout << file_line(m) << "\n";
  if (!o.bases.empty()) std::cout << "bases from " << full_path(o.bases) << "\n";
  if (!o.expect.empty()) {
    std::cout << "checked against " << full_path(o.expect) << ":";
    for (size_t i = 0; i < run.checked.size(); ++i) std::cout << (i ? ", " : " ") << run.checked[i];
    std::cout << (run.checked.empty() ? " nothing listed" : "") << "\n";
  }
  for (size_t i = 0; i < modules.size(); ++i) std::cout << module_line(modules, i, run.fault_counts) << "\n";
  const std::string missing = no_names(run);
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    std::string text = "  " + report.frames[i].text + " ";
    switch (l.state) {
      case LineState::kPlaced:
        text += place(modules[l.options[0].module], l.options[0], missing);
        if (!l.reason.empty()) text += " (" + l.reason + ")";
        break;
      case LineState::kAmbiguous:
        if (l.options.empty()) {
          text += "ambiguous: " + l.reason;
          break;
        }
        text += "ambiguous: ";
        for (size_t k = 0; k < l.options.size(); ++k)
          text += (k ? " | " : "") + place(modules[l.options[k].module], l.options[k], missing) + " at base " +
                  hex16(l.options[k].base);
        break;
      case LineState::kUnproven:
        text += "unproven: if in ";
        for (size_t k = 0; k < l.options.size(); ++k) {
          const Module& m = modules[l.options[k].module];
          if (k == 0 || l.options[k - 1].module != l.options[k].module) text += (k ? "; if in " : "") + m.name + ", ";
          else text += " | ";
          text += place(m, l.options[k], missing) + " at base " + hex16(l.options[k].base);
        }
        for (size_t m = 0; m < modules.size(); ++m)
          if (run.fault_counts[m] > kMaxFaultPlaces)
            text += " (" + modules[m].name + ": " + std::to_string(run.fault_counts[m] - kMaxFaultPlaces) + " more)";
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
    case LineState::kUnproven: return "unproven";
  }
  return "";
}

nlohmann::json candidate_json(const Candidate& c) {
  return {{"base", hex16(c.base)},         {"fault_in_module", c.fault_in_module},
          {"fault_agrees", c.fault_agrees}, {"returns_in_module", c.returns_in_module},
          {"returns_agree", c.returns_agree}, {"at_function_start", c.at_function_start},
          {"disagree", c.disagree}};
}

void print_json(const Options& o, const Run& run, const Report& report, const std::vector<Module>& modules,
                const std::vector<Line>& lines, int status) {
  nlohmann::json out;
  out["report"] = full_path(o.report);
  out["report_index"] = run.report_index + 1;
  out["report_count"] = run.report_count;
  if (!o.bases.empty()) out["bases"] = full_path(o.bases);
  if (!o.expect.empty()) {
    out["expect"] = full_path(o.expect);
    out["checked"] = run.checked;
  }
  out["error_number"] = report.error_number;
  out["error_address"] = hex16(report.error_address);
  out["names"] = run.names_error.empty() ? nlohmann::json("looked up") : nlohmann::json(run.names_error);
  out["modules"] = nlohmann::json::array();
  for (size_t i = 0; i < modules.size(); ++i) {
    const Module& m = modules[i];
    nlohmann::json j = {{"name", m.name}, {"file", full_path(m.path)}, {"symbols", full_path(m.symbols)},
                        {"debug_files", m.debug_files}, {"source", m.source == BaseSource::kLog ? "log" : "report"}};
    j["state"] = m.bases.state == BaseState::kUnique      ? "unique"
                 : m.bases.state == BaseState::kAmbiguous ? "ambiguous"
                 : run.fault_counts[i] > 0                ? "unproven"
                                                          : "absent";
    j["candidates"] = nlohmann::json::array();
    for (const Candidate& c : m.bases.best) j["candidates"].push_back(candidate_json(c));
    j["tied"] = m.bases.tied;
    if (m.bases.state == BaseState::kUnique) j["base"] = hex16(m.bases.best[0].base);
    if (!m.note.empty()) j["note"] = m.note;
    j["summary"] = module_line(modules, i, run.fault_counts);
    out["modules"].push_back(j);
  }
  out["lines"] = nlohmann::json::array();
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    nlohmann::json j = {{"text", report.frames[i].text}, {"address", hex16(report.frames[i].address)},
                        {"role", l.role == Role::kFault ? "fault" : "return"}, {"state", state_name(l.state)}};
    if (!l.reason.empty()) j["reason"] = l.reason;
    j["options"] = nlohmann::json::array();
    for (const Option& op : l.options) {
      nlohmann::json oj = {{"module", modules[op.module].name}, {"base", hex16(op.base)}, {"offset", hex(op.rva)},
                           {"lookup_offset", hex(l.role == Role::kFault ? op.rva : op.rva - 1)}};
      oj["frames"] = nlohmann::json::array();
      for (const SourceFrame& f : op.frames)
        oj["frames"].push_back({{"function", f.function}, {"file", f.file}, {"line", f.line}, {"column", f.column}});
      j["options"].push_back(oj);
    }
    out["lines"].push_back(j);
  }
  out["exit"] = status;
  // Paths and names need not be UTF-8: what is not comes out as U+FFFD.
  std::cout << out.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

int run(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const std::vector<uint8_t> text = read_file(o.report);
  const std::string where = o.report == "-" ? std::string("standard input") : o.report;
  std::vector<Report> reports = find_reports(as_text(text));
  if (reports.empty())
    bad(where + ": holds no report (a line \"Runtime error N at $ADDRESS\" followed by \"  $ADDRESS\")");
  Run r;
  r.report_count = reports.size();
  if (o.report_choice == 0 && reports.size() > 1) {
    std::string at;
    for (size_t i = 0; i < reports.size() && i < 8; ++i) at += (i ? ", " : "") + std::to_string(reports[i].line_number);
    bad(where + ": holds " + std::to_string(reports.size()) + " reports (at lines " + at + (reports.size() > 8 ? ", ..." : "") +
        "); say which with --report N (1 to " + std::to_string(reports.size()) + ") or --report last");
  }
  if (o.report_choice == kLastReport) {
    r.report_index = reports.size() - 1;
  } else if (o.report_choice != 0) {
    if (o.report_choice > reports.size())
      bad(where + ": holds " + std::to_string(reports.size()) + " report" + (reports.size() > 1 ? "s" : "") +
          ", not " + std::to_string(o.report_choice));
    r.report_index = o.report_choice - 1;
  }
  const Report& report = reports[r.report_index];
  if (report.cut_short)
    std::cerr << "symbolize: " << o.report << ": only the first " << kMaxReportFrames
              << " frame lines are read (the launcher writes at most 258)\n";
  std::vector<Module> modules = load_modules(o);
  if (!o.expect.empty()) r.checked = check_sums(o.expect, modules);
  place_modules(o, report, &modules);
  std::vector<Line> lines;
  for (size_t i = 0; i < report.frames.size(); ++i) lines.push_back(place_line(report, i, modules));
  fault_places(report, modules, &lines[0], &r.fault_counts);
  std::string why;
  if (!look_up_lines(modules, &lines, &why)) {
    r.names_error = why;
    std::cerr << "symbolize: functions and source lines not looked up: " << why << "\n";
  }
  int status = kPlaced;
  for (const Line& l : lines)
    if (l.state != LineState::kPlaced) status = kNotAllPlaced;
  if (!r.names_error.empty()) status = kNoNames;
  if (o.json)
    print_json(o, r, report, modules, lines, status);
  else
    print_text(o, r, report, modules, lines);
  std::cout.flush();
  if (!std::cout) bad("cannot write the output: " + std::string(std::strerror(errno)));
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
  } catch (const std::exception& e) {
    // Nothing may end the run without a word.
    std::cerr << "symbolize: cannot print the result: " << e.what() << "\n";
    return symbolize::kBadInput;
  }
}
