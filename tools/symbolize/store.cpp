#include "store.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "code_check.h"
#include "pdb_file.h"
#include "files.h"
#include "runner_log.h"
#include "sha256.h"
#include "text_lines.h"

namespace symbolize {
namespace {

namespace fs = std::filesystem;

struct Walk {
    std::set<std::string> visited;  // resolved folders entered
    std::vector<std::string> files;
    size_t entries = 0;
    bool too_many = false, too_deep = false;
};

void walk(const std::string& folder, size_t depth, Walk* w) {
    std::error_code failed;
    const fs::path real = fs::canonical(folder, failed);
    if (failed) {
        std::cerr << "symbolize: " << folder << ": skipped: " << failed.message() << "\n";
        return;
    }
    // Entered once, however many links lead here: no loop repeats.
    if (!w->visited.insert(real.string()).second) return;
    std::vector<std::string> names;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, failed), end;
    if (failed) {
        std::cerr << "symbolize: " << folder << ": skipped: " << failed.message() << "\n";
        return;
    }
    for (; it != end; it.increment(failed)) {
        if (failed) break;
        if (++w->entries > kMaxStoreEntries) {
            w->too_many = true;
            return;
        }
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Named by the folder's resolved path: a place reached through a link
        // is the place the link leads to.
        const std::string path = real.string() + "/" + name;
        std::error_code ignored;
        const fs::file_status status = fs::status(path, ignored);  // through links; a dangling one is nothing
        if (fs::is_directory(status)) {
            if (depth + 1 < kMaxStoreDepth) walk(path, depth + 1, w);
            else w->too_deep = true;
        } else if (fs::is_regular_file(status)) {
            w->files.push_back(path);
        }
    }
}

bool ends_with_debug(const std::string& name) {
    return name.size() > 6 && same_file_name(std::string_view(name).substr(name.size() - 6), ".debug");
}

bool starts_with_mz(const std::string& path, uint64_t* size) {
    std::error_code failed;
    *size = fs::file_size(path, failed);
    if (failed) return false;
    std::ifstream in(path, std::ios::binary);
    char head[2] = {};
    return in.read(head, 2) && head[0] == 'M' && head[1] == 'Z';
}

bool upper_hex(const std::string& text) {
    if (text.size() < 8) return false;
    for (char c : text)
        if (hex_digit_value(c) < 0 || (c >= 'a' && c <= 'f')) return false;
    return true;
}

// A symbol store files each module and each PDB as NAME/<KEY>/NAME, KEY
// being upper-case hex that the file itself gives: an image's TimeDateStamp
// (8 digits) and SizeOfImage, a PDB's GUID and age (PeFile::store_key,
// pdb_store_key). The key of `path` when it lies so, else empty; whether the
// key is the file's own is for the caller to check.
std::string store_key_of(const std::string& path) {
    const std::string folder = folder_of(path);
    if (!upper_hex(file_name(folder)) || !same_file_name(file_name(folder_of(folder)), file_name(path))) return {};
    return file_name(folder);
}

bool is_pdb(const std::string& path) {
    const std::string name = file_name(path);
    return name.size() > 4 && ascii_lower(name.substr(name.size() - 4)) == ".pdb";
}

struct BuildInfo {
    std::string version, commit, toolchain;
    bool has_sums = false;
    std::map<std::string, std::string> sums;  // SHA256SUMS: digest by the path it lists
};

// The release folders above `path` within `root`, read once each.
class Releases {
public:
    explicit Releases(std::string root) : root_(std::move(root)) {}

    // Where the module at `path` lies: its release, or its store key when
    // `own_key` (the key its own bytes give) is the key it is filed under, or
    // else its folder.
    Place place_of(const std::string& path, const std::string& digest, const std::string& own_key) {
        Place p;
        p.path = path;
        const std::string folder = folder_of(path);
        std::string at;
        if (const BuildInfo* info = release_above(path, &at)) {
            // A release vouches only for the files its SHA256SUMS lists with
            // these bytes: another build's file put in its folder is not it.
            p.note = unlisted(*info, at, path, digest);
            if (p.note.empty()) {
                p.kind = PlaceKind::kRelease;
                p.release = file_name(at);
                p.version = info->version;
                p.commit = info->commit;
                p.toolchain = info->toolchain;
                if (!info->has_sums) p.note = "release " + p.release + " has no SHA256SUMS to check it against";
                return p;
            }
        }
        const std::string key = store_key_of(path);
        if (!key.empty() && key != own_key && p.note.empty())
            p.note = "filed under store key " + key + ", but its TimeDateStamp and SizeOfImage give " + own_key;
        if (!key.empty() && p.note.empty()) {
            p.kind = PlaceKind::kStoreEntry;
            p.store_key = key;
            p.release = "store key " + file_name(folder_of(folder)) + "/" + key;
        } else {
            // Named by its folder below the store's root, or the root's own name.
            p.release = folder.size() > root_.size() ? folder.substr(root_.size() + 1) : file_name(folder);
        }
        return p;
    }

    // Why the release that holds `path` does not vouch for it (its
    // SHA256SUMS lists no such file, or other bytes for it); empty when it
    // does or no release with a SHA256SUMS holds it.
    std::string not_vouched(const std::string& path, const std::string& digest) {
        std::string at;
        const BuildInfo* info = release_above(path, &at);
        return info == nullptr ? std::string() : unlisted(*info, at, path, digest);
    }

private:
    // The nearest release folder above `path` within the root, as `at`.
    const BuildInfo* release_above(const std::string& path, std::string* at) {
        for (*at = folder_of(path);; *at = folder_of(*at)) {
            const std::optional<BuildInfo>& info = info_of(*at);
            if (info) return &*info;
            if (at->size() <= root_.size() || folder_of(*at) == *at) return nullptr;
        }
    }

    static std::string unlisted(const BuildInfo& info, const std::string& at, const std::string& path,
                                const std::string& digest) {
        if (!info.has_sums) return {};
        const std::string name = path.substr(at.size() + 1);
        const auto listed = info.sums.find(name);
        if (listed != info.sums.end() && listed->second == digest) return {};
        return "not of release " + file_name(at) + ": its SHA256SUMS " +
               (listed == info.sums.end() ? "does not list " + name : "lists other bytes for " + name);
    }

    const std::optional<BuildInfo>& info_of(const std::string& folder) {
        auto known = infos_.find(folder);
        if (known != infos_.end()) return known->second;
        std::optional<BuildInfo> info;
        const std::string path = folder + "/BUILD-INFO";
        std::error_code ignored;
        if (exists(path) && fs::file_size(path, ignored) < 65536) {
            try {
                info = BuildInfo{};
                for_each_line(as_text(read_file(path)), [&](std::string_view line, size_t) {
                    const size_t colon = line.find(": ");
                    if (colon == std::string_view::npos) return true;
                    const std::string_view key = line.substr(0, colon), value = line.substr(colon + 2);
                    if (key == "version") info->version = std::string(value);
                    if (key == "commit") info->commit = std::string(value);
                    if (key == "toolchain") info->toolchain = std::string(value);
                    return true;
                });
                const std::string sums = folder + "/SHA256SUMS";
                if (exists(sums) && fs::file_size(sums, ignored) < (1 << 20)) {
                    std::vector<SumEntry> entries;
                    size_t bad_line = 0;
                    if (!parse_sums(as_text(read_file(sums)), &entries, &bad_line)) {
                        std::cerr << "symbolize: " << sums << ": line " << bad_line
                                  << " is not a sha256sum line: no file of that release is taken to be its\n";
                    }
                    info->has_sums = true;
                    for (const SumEntry& e : entries) info->sums.emplace(e.name, e.digest);
                }
            } catch (const BadInput& e) {
                std::cerr << "symbolize: " << e.message << "\n";
                info.reset();
            }
        }
        return infos_.emplace(folder, info).first->second;
    }

    std::string root_;
    std::map<std::string, std::optional<BuildInfo>> infos_;
};

// The companion of `path` (modules.h's rule), which a release that holds
// the file must list as well: names from a file the release does not vouch
// for are not given under its name. Why not is said on standard error.
std::optional<PeFile> store_companion(const std::string& path, const PeFile& pe, Releases* releases) {
    std::optional<PeFile> companion;
    try {
        const std::string problem = companion_of(path, pe, &companion);
        if (!problem.empty()) std::cerr << "symbolize: " << path << ".debug: not used: " << problem << "\n";
        if (companion) {
            const std::vector<uint8_t>& bytes = companion->data();
            const std::string why = releases->not_vouched(path + ".debug", sha256_hex(bytes.data(), bytes.size()));
            if (!why.empty()) {
                std::cerr << "symbolize: " << path << ".debug: not used: " << why << "\n";
                companion.reset();
            }
        }
    } catch (const BadInput& e) {
        std::cerr << "symbolize: " << e.message << "\n";
        companion.reset();
    }
    return companion;
}

// How well a build names its lines: from a companion, from the DWARF the
// file holds itself, from a PDB or debug-link file beside it, or not at all.
int names_rank(const Module& m) {
    if (m.symbols != m.path) return 3;
    for (const PeSection& s : m.pe->sections())
        if (s.name == ".debug_info") return 2;
    return m.debug_files.empty() ? 0 : 1;
}

// Two releases (folders with BUILD-INFO of another version or commit)
// are two builds even with the same code: each is said, and a tie
// between them shows it.
bool one_release(const Build& a, const Build& b) {
    const Place* release = nullptr;
    for (const Build* build : {&a, &b})
        for (const Place& p : build->places) {
            if (p.version.empty() && p.commit.empty()) continue;
            if (release != nullptr && (release->version != p.version || release->commit != p.commit)) return false;
            release = &p;
        }
    return true;
}

// What a build's names are read from, as a digest: the DWARF sections of
// the file its names come from and the bytes of each other debug file of
// it; empty when it has none, so that a stripped form names nothing.
std::string names_digest(const Module& m) {
    std::string text;
    try {
        std::optional<PeFile> read;
        const PeFile* symbols = m.pe.get();
        if (m.symbols != m.path) {
            std::string why;
            read = PeFile::parse(read_file(m.symbols), &why);
            if (!read) return "unreadable " + m.symbols;
            symbols = &*read;
        }
        for (const PeSection& s : symbols->sections()) {
            if (s.name.compare(0, 7, ".debug_") != 0 && s.name.compare(0, 8, ".zdebug_") != 0) continue;
            const ByteRun run = symbols->bytes(s.rva, s.rva + s.held_size());
            text += std::to_string(s.name.size()) + ":" + s.name + std::to_string(run.size) + ":";
            if (run.data) text.append(reinterpret_cast<const char*>(run.data), run.size);
        }
        for (const std::string& file : m.debug_files) {
            const std::vector<uint8_t> bytes = read_file(file);
            text += "file:" + sha256_hex(bytes.data(), bytes.size());
        }
    } catch (const BadInput& e) {
        // Unreadable names are no names this build shares with another.
        return "unreadable " + e.message;
    }
    return text.empty() ? std::string() : sha256_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Files of one name whose sections but the debug ones are byte for byte
// alike (image_digest), whose names come from the same debug information
// (or that have none) and that no two releases claim are one build kept in
// several forms (the shipped, stripped file and the one with its symbols,
// signed and not): one build with every place, named from the form that
// names best. Alike code with other debug information (a comment that
// moves every line, a function renamed) or other data (a version string)
// is another build, which a report of that code ties with it. A form
// without names joins only when one build of that image has names.
//
// Builds are grouped by name and image digest, so the work is linear in
// the number of builds (one digest of each one's sections; the names of a
// build are read only when another has its image).
void merge_same_code(Store* store) {
    std::vector<Build>& builds = store->builds;
    std::map<std::pair<std::string, std::string>, std::vector<size_t>> by_code;
    for (size_t i = 0; i < builds.size(); ++i)
        by_code[{ascii_lower(builds[i].module.name), builds[i].image}].push_back(i);
    std::vector<bool> gone(builds.size(), false);
    auto join = [&](size_t into, size_t from) {
        Build& a = builds[into];
        Build& b = builds[from];
        if (names_rank(b.module) > names_rank(a.module)) {
            a.module = std::move(b.module);
            a.places.insert(a.places.begin(), b.places.begin(), b.places.end());
        } else {
            a.places.insert(a.places.end(), b.places.begin(), b.places.end());
        }
        a.module.release = a.release();
        gone[from] = true;
    };
    for (const auto& [key, members] : by_code) {
        if (members.size() < 2) continue;
        // Those with names first, one build per debug information and release;
        // then each form without names, into the one build it can belong to.
        std::vector<std::pair<std::string, size_t>> named;  // names digest, build
        std::vector<size_t> unnamed;
        for (size_t i : members) {
            const std::string names = names_digest(builds[i].module);
            if (names.empty()) {
                unnamed.push_back(i);
                continue;
            }
            bool joined = false;
            for (auto& [digest, into] : named)
                if (digest == names && one_release(builds[into], builds[i])) {
                    join(into, i);
                    joined = true;
                    break;
                }
            if (!joined) named.emplace_back(names, i);
        }
        std::vector<size_t> homes;
        for (size_t i : unnamed) {
            std::vector<size_t> fits;
            for (const auto& [digest, into] : named)
                if (one_release(builds[into], builds[i])) fits.push_back(into);
            if (fits.size() == 1) {
                join(fits[0], i);
                continue;
            }
            if (!fits.empty()) continue;  // alike code of several debug informations: its own build
            bool joined = false;
            for (size_t into : homes)
                if (one_release(builds[into], builds[i])) {
                    join(into, i);
                    joined = true;
                    break;
                }
            if (!joined) homes.push_back(i);
        }
    }
    std::vector<Build> kept;
    kept.reserve(builds.size());
    for (size_t i = 0; i < builds.size(); ++i)
        if (!gone[i]) kept.push_back(std::move(builds[i]));
    builds = std::move(kept);
}

// A PDB filed as NAME.pdb/<KEY>/NAME.pdb, indexed by NAME.pdb/KEY (the
// name in lower case) when KEY is the one its GUID and age give: a PDB filed
// under another build's key would name that build's lines from other code.
void index_stored_pdb(const std::string& path, std::map<std::string, std::string>* pdbs) {
    const std::string key = store_key_of(path);
    if (key.empty()) return;
    std::error_code failed;
    if (fs::file_size(path, failed) > kMaxModuleBytes || failed) return;
    std::string why;
    std::optional<std::string> own;
    try {
        own = pdb_store_key(read_file(path), &why);
    } catch (const BadInput& e) {
        why = e.message;
    }
    if (!own) {
        std::cerr << "symbolize: " << path << ": not used: " << why << "\n";
    } else if (*own != key) {
        std::cerr << "symbolize: " << path << ": not used: filed under store key " << key
                  << ", but its GUID and age give " << *own << "\n";
    } else {
        pdbs->emplace(ascii_lower(file_name(path)) + "/" + key, path);
    }
}

// A new folder of the temporary folder that only we can enter; empty when
// none can be made.
std::string private_folder() {
    std::error_code failed;
    const fs::path temp = fs::temp_directory_path(failed);
    if (failed) return {};
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "symbolize-%08x", static_cast<unsigned>(random()));
        const fs::path folder = temp / name;
        // Made here, or another's: never one that was there before.
        if (fs::create_directory(folder, failed)) {
            fs::permissions(folder, fs::perms::owner_all, failed);
            return folder.string();
        }
    }
    return {};
}

// llvm-symbolizer looks for a module's PDB where its record says and beside
// the module only: a private folder holds a link to each such module with
// one to its PDB beside it.
void name_from_stored_pdbs(Store* store, const std::map<std::string, std::string>& pdbs) {
    for (size_t i = 0; i < store->builds.size(); ++i) {
        Module& m = store->builds[i].module;
        if (names_rank(m) > 0 || m.pe->pdb_key().empty()) continue;
        const std::string pdb_name = file_name(m.pe->pdb_path());
        const auto found = pdbs.find(ascii_lower(pdb_name) + "/" + m.pe->pdb_key());
        if (found == pdbs.end()) continue;
        std::error_code failed;
        if (!store->links) {
            const std::string made = private_folder();
            if (made.empty()) {
                std::cerr << "symbolize: no folder for the links to the store's PDBs: their names are not read\n";
                return;
            }
            store->links = std::shared_ptr<const std::string>(new std::string(made), [](const std::string* p) {
                std::error_code ignored;
                fs::remove_all(*p, ignored);
                delete p;
            });
        }
        const std::string folder = *store->links + "/" + std::to_string(i);
        fs::create_directory(folder, failed);
        const std::string module_link = folder + "/" + m.name;
        fs::create_symlink(m.path, module_link, failed);
        if (!failed) fs::create_symlink(found->second, folder + "/" + pdb_name, failed);
        if (failed) {
            std::cerr << "symbolize: " << found->second << ": not read for " << m.path << ": " << failed.message()
                      << "\n";
            continue;
        }
        m.lookup = module_link;
        m.debug_files = {found->second};
    }
}

}  // namespace

Store load_store(const std::vector<std::string>& folders) {
    Store store;
    std::map<std::string, size_t> by_digest;
    std::map<std::string, std::string> pdbs;  // by NAME.pdb/KEY, lower-case name
    for (const std::string& given : folders) {
        std::error_code failed;
        if (!fs::is_directory(given, failed)) bad(given + ": not a folder (--store takes a folder of builds)");
        // Resolved, as the walk names what it finds below it.
        const fs::path resolved = fs::canonical(given, failed);
        const std::string root = failed ? full_path(given) : resolved.string();
        store.folders.push_back(root);
        Releases releases(root);
        for (const std::string& path : files_under(root)) {
            ++store.files;
            uint64_t size = 0;
            if (is_pdb(path)) {
                index_stored_pdb(path, &pdbs);
                continue;
            }
            if (ends_with_debug(path) || !starts_with_mz(path, &size)) continue;
            if (size > kMaxModuleBytes) {
                store.skipped.push_back(path + ": larger than any module");
                continue;
            }
            std::vector<uint8_t> bytes;
            try {
                bytes = read_file(path);
            } catch (const BadInput& e) {
                store.skipped.push_back(e.message);
                continue;
            }
            const std::string digest = sha256_hex(bytes.data(), bytes.size());
            const auto seen = by_digest.find(digest);
            if (seen != by_digest.end()) {
                // The same bytes again: the same build, found in one more place,
                // which may have the companion the others lack.
                Build& b = store.builds[seen->second];
                Place place = releases.place_of(path, digest, b.module.pe->store_key());
                place.sha256 = digest;
                std::optional<PeFile> companion;
                if (b.module.symbols == b.module.path) companion = store_companion(path, *b.module.pe, &releases);
                if (companion) {
                    place.companion = true;
                    b.module = module_of(path, b.module.pe, digest, companion);
                    b.places.insert(b.places.begin(), place);
                    b.module.release = b.release();
                } else {
                    b.places.push_back(place);
                }
                continue;
            }
            std::string why;
            std::optional<PeFile> pe = PeFile::parse(std::move(bytes), &why);
            if (!pe) {
                store.skipped.push_back(path + ": not a PE32+ x86-64 image: " + why);
                continue;
            }
            Build b;
            Place place = releases.place_of(path, digest, pe->store_key());
            place.sha256 = digest;
            auto image = std::make_shared<PeFile>(std::move(*pe));
            const std::optional<PeFile> companion = store_companion(path, *image, &releases);
            place.companion = companion.has_value();
            b.module = module_of(path, std::move(image), digest, companion);
            b.places.push_back(place);
            b.module.release = b.release();
            b.code = b.module.pe->code_digest();
            b.image = b.module.pe->image_digest();
            by_digest.emplace(digest, store.builds.size());
            store.builds.push_back(std::move(b));
        }
    }
    merge_same_code(&store);
    name_from_stored_pdbs(&store, pdbs);
    for (Build& b : store.builds) b.named = names_rank(b.module) > 0 || !b.module.lookup.empty();
    return store;
}

std::vector<std::string> Build::releases() const {
    std::vector<std::string> out;
    // Its releases, else the plain folders that hold it, and only then its
    // store keys.
    for (PlaceKind kind : {PlaceKind::kRelease, PlaceKind::kFolder, PlaceKind::kStoreEntry}) {
        for (const Place& p : places)
            if (p.kind == kind && std::find(out.begin(), out.end(), p.release) == out.end()) out.push_back(p.release);
        if (!out.empty()) break;
    }
    return out;
}

std::vector<std::string> files_under(const std::string& folder) {
    Walk w;
    walk(folder, 0, &w);
    if (w.too_many)
        std::cerr << "symbolize: " << folder << ": only the first " << kMaxStoreEntries << " entries are read\n";
    if (w.too_deep)
        std::cerr << "symbolize: " << folder << ": folders more than " << kMaxStoreDepth << " deep are not read\n";
    return w.files;
}

std::vector<std::vector<size_t>> builds_by_name(const Store& store) {
    std::vector<std::vector<size_t>> out;
    std::map<std::string, size_t> group_of;  // by lower-case name
    for (size_t i = 0; i < store.builds.size(); ++i) {
        const auto [at, added] = group_of.emplace(ascii_lower(store.builds[i].module.name), out.size());
        if (added) out.emplace_back();
        out[at->second].push_back(i);
    }
    return out;
}

}  // namespace symbolize
