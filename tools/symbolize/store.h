// A store: folders of many builds of the modules, as a vendor keeps them
// (unpacked release folders, plain folders of modules with their debug
// files, symbol-store layouts NAME/<KEY>/NAME, any mix, nested), loaded
// once: every module file with its debug companion, one build per distinct
// content, each with every place it was found and the release it belongs
// to. Files of one name with byte-for-byte alike sections (but the debug
// information's) are one build kept in several forms (stripped and not,
// signed and not), unless two releases (BUILD-INFO of another version or
// commit) claim them or their debug information differs (a line moved, a
// function renamed: then they are builds that only look alike, which a
// report of that code ties): it
// is named from the form with the best names (a companion, DWARF in the
// file, a PDB or debug-link file beside it). Loading is linear in the
// builds: they are grouped by a digest of their sections, never compared
// in pairs. A module with no names of its own
// whose PDB the store holds as NAME.pdb/<GUID><age>/NAME.pdb (the key its
// debug record gives) is named from that PDB.
//
// Nothing is taken on where it lies: a key NAME/<KEY>/NAME counts only when
// the file's own bytes give it (an image's TimeDateStamp and SizeOfImage, a
// PDB's GUID and age); a module filed under another key is named by its
// folder with a note, a PDB so filed is not read. A companion is the one of
// modules.h, and in a release folder also one its SHA256SUMS lists with its
// bytes; any other is not used, said on standard error.
//
// The walk is bounded and safe: symbolic links are followed, but each
// folder is entered once (by its resolved path), so no loop of links
// repeats; at most kMaxStoreDepth folders deep and kMaxStoreEntries
// entries in all; a file is a module when it begins with "MZ" and parses as
// a PE32+ x86-64 image (other such files are counted as skipped, never
// fatal), and is not a FILE.debug companion, which goes with FILE. What
// cannot be read is skipped with a warning.
//
// A build's release, from the place it lies: the nearest folder above it
// that holds BUILD-INFO is a release (its name, and the version, commit and
// toolchain BUILD-INFO gives) when the release's SHA256SUMS lists the file
// with its bytes (a release without that list is taken, with a note); a
// file it does not list so is not the release's, and is named by its
// folder with a note saying why. A place NAME/<KEY>/NAME whose KEY is the
// file's own is a symbol-store entry keyed KEY; anything else is named by
// its folder as the store's root resolves it.
//
// The manual (docs/symbolize.md) words these rules for those who read the
// output; a test of tests/docs holds its limits to these.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "modules.h"

namespace symbolize {

constexpr size_t kMaxStoreDepth = 16;
constexpr size_t kMaxStoreEntries = 200000;
// No module of the field is this large; a bigger file is not read.
constexpr uint64_t kMaxModuleBytes = 512ull << 20;

// What a place is, which decides how it is named and which of a build's
// places name it first: a release, a symbol-store entry, or a plain folder.
enum class PlaceKind { kRelease, kStoreEntry, kFolder };

struct Place {
    std::string path;                        // as the store's folder resolves it
    PlaceKind kind = PlaceKind::kFolder;     // what it is: above
    std::string release;                     // what a person calls it: see the header
    std::string version, commit, toolchain;  // from BUILD-INFO, when there is one
    std::string store_key;                   // NAME/<KEY>/NAME's KEY
    bool companion = false;                  // FILE.debug beside it, of its code
    std::string sha256;                      // of the file's bytes
    std::string note;                        // why a release folder's file is not (or not checked to be) its
};

struct Build {
    Module module;              // loaded from the best place: one with a companion, else the first
    std::vector<Place> places;  // every place of these bytes, the one loaded first
    std::string code;           // PeFile::code_digest of its code
    std::string image;          // PeFile::image_digest: its forms have one
    bool named = false;         // it has debug information to name its lines from
    std::string release() const { return places.empty() ? std::string() : places[0].release; }
    // The releases (folders with BUILD-INFO) that hold it; when none does,
    // the plain folders that do, or else its store keys.
    std::vector<std::string> releases() const;
};

struct Store {
    std::vector<std::string> folders;  // as given, resolved
    std::vector<Build> builds;         // grouped by name (case-insensitive), in path order
    size_t files = 0;                  // files looked at
    std::vector<std::string> skipped;  // "PATH: reason" for MZ files that are no module
    // The folder of links that puts a store's PDBs beside their modules;
    // removed with the last copy of it.
    std::shared_ptr<const std::string> links;
};

// Bad input when a folder cannot be read at all; warnings on standard error.
Store load_store(const std::vector<std::string>& folders);

// Every regular file under `folder`, walked as a store is, by path.
std::vector<std::string> files_under(const std::string& folder);

// The builds of each module name, as indices into store.builds.
std::vector<std::vector<size_t>> builds_by_name(const Store& store);

}  // namespace symbolize
