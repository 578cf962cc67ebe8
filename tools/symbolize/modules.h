// The module files the user named, loaded: each one's identity, where its
// names come from, and (once placed) the bases the report gives it.
// Placement reads a module only through `size` and `code`, so a test can
// hand-build one without a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe_file.h"
#include "placement.h"
#include "sha256.h"

namespace symbolize {

enum class BaseSource { kRecovered, kLog };

struct Module {
    std::string path;                      // the file the user named: identity and bytes
    std::string symbols;                   // the file whose debug information is read
    std::string name;                      // its file name, as the loader names it
    std::vector<std::string> debug_files;  // other files llvm-symbolizer may read names from
    std::string digest;                    // SHA-256 of its bytes
    int same_as = -1;                      // an earlier module of the same bytes
    uint64_t size = 0;                     // its size of image
    // Shared, so that a store's build can stand in many reports' module
    // lists without being loaded again.
    std::shared_ptr<PeFile> pe;       // null in a hand-built module
    std::shared_ptr<CodeJudge> code;  // over *pe
    uint64_t symbols_base = 0;        // the image base of `symbols`, which llvm-symbolizer's addresses use
    std::string release;              // from a store: the release it belongs to
    // What llvm-symbolizer is given when not `symbols`: a link in a folder
    // that puts a store's PDB beside the module, where it looks.
    std::string lookup;
    const std::string& object() const { return lookup.empty() ? symbols : lookup; }
    // The build a bucket files this module's places under: its file's
    // SHA-256, or for builds of a store that the report cannot tell apart
    // and that stand in for each other, theirs (sorted); empty: `digest`.
    std::vector<std::string> builds;
    // A stored build of a name no build was chosen for, listed only as a
    // place where a lone fault address would lie: never placed, never shown
    // as a module of the report.
    bool candidate = false;
    BaseSource source = BaseSource::kRecovered;
    BaseRecovery bases;
    std::string note;  // what the log or the identity check said, if anything
};

// The debug companion of a module file is FILE.debug beside it, and it is
// its companion only when its code is byte for byte the file's (and, in a
// store, when the file's release lists it: see store.h). Reads it into
// `companion` when it is; otherwise returns why not (empty when there is
// no such file). A file that cannot be read is bad input.
std::string companion_of(const std::string& path, const PeFile& pe, std::optional<PeFile>* companion);

// The one way a module is made from a file: `pe` is the image read from
// `path` (whose SHA-256 is `digest`), named from `companion` when there is
// one, else from the file itself and the debug files llvm-symbolizer would
// find for it.
Module module_of(const std::string& path, std::shared_ptr<PeFile> pe, std::string digest,
                 const std::optional<PeFile>& companion);

// Each file as module_of makes it. Bad input for a file that is no PE32+
// x86-64 image, a FILE.debug beside it that is not its companion, or two
// modules of one name.
std::vector<Module> load_modules(const std::vector<std::string>& paths);

// The files besides `symbols` (a module or its companion, whose image is
// `pe`) that llvm-symbolizer may take names from.
std::vector<std::string> debug_files_of(const std::string& symbols, const PeFile& pe);

// The entries of the sha256sum list at `sums_path`; bad input when a line
// is not one.
std::vector<SumEntry> read_sums(const std::string& sums_path);

// Every file the names and places come from must be the one `sums_path`
// lists: the module, its companion and any other debug file of it. Bad
// input on a mismatch; a file not listed is named on standard error and
// left unchecked. Returns the names that were checked.
std::vector<std::string> check_sums(const std::string& sums_path, const std::vector<Module>& modules);

}  // namespace symbolize
