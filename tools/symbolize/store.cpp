#include "store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "code_check.h"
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
        const std::string path = folder + "/" + name;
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

struct BuildInfo {
    std::string version, commit, toolchain;
};

// The release folders above `path` within `root`, read once each.
class Releases {
public:
    explicit Releases(std::string root) : root_(std::move(root)) {}

    Place place_of(const std::string& path) {
        Place p;
        p.path = path;
        const std::string folder = folder_of(path);
        const std::string parent = folder_of(folder);
        if (upper_hex(file_name(folder)) && same_file_name(file_name(parent), file_name(path)))
            p.store_key = file_name(folder);
        for (std::string at = folder;; at = folder_of(at)) {
            const std::optional<BuildInfo>& info = info_of(at);
            if (info) {
                p.release = file_name(at);
                p.version = info->version;
                p.commit = info->commit;
                p.toolchain = info->toolchain;
                return p;
            }
            if (at.size() <= root_.size() || folder_of(at) == at) break;
        }
        if (!p.store_key.empty()) {
            p.release = "store key " + file_name(parent) + "/" + p.store_key;
        } else {
            // Named by its folder below the store's root, or the root's own name.
            p.release = folder.size() > root_.size() ? folder.substr(root_.size() + 1) : file_name(folder);
        }
        return p;
    }

private:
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

// The companion FILE.debug of `path`, when it holds the code of `pe`.
std::optional<PeFile> companion_of(const std::string& path, const PeFile& pe) {
    const std::string companion = path + ".debug";
    if (!exists(companion)) return std::nullopt;
    try {
        std::string why;
        std::optional<PeFile> debug = PeFile::parse(read_file(companion), &why);
        if (debug && pe.same_code(*debug)) return debug;
        std::cerr << "symbolize: " << companion << ": not used: "
                  << (debug ? "its code differs from " + path + "'s" : "not a PE32+ x86-64 image: " + why) << "\n";
    } catch (const BadInput& e) {
        std::cerr << "symbolize: " << e.message << "\n";
    }
    return std::nullopt;
}

void name_from(Module* m, const std::string& path, const PeFile& companion) {
    m->symbols = path + ".debug";
    m->symbols_base = companion.image_base();
    m->debug_files = debug_files_of(m->symbols, companion);
}

}  // namespace

Store load_store(const std::vector<std::string>& folders) {
    Store store;
    std::map<std::string, size_t> by_digest;
    for (const std::string& given : folders) {
        const std::string root = full_path(given);
        std::error_code failed;
        if (!fs::is_directory(root, failed)) bad(given + ": not a folder (--store takes a folder of builds)");
        store.folders.push_back(root);
        Releases releases(root);
        for (const std::string& path : files_under(root)) {
            ++store.files;
            uint64_t size = 0;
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
            Place place = releases.place_of(path);
            const auto seen = by_digest.find(digest);
            if (seen != by_digest.end()) {
                // The same bytes again: the same build, found in one more place.
                Build& b = store.builds[seen->second];
                if (b.module.symbols == b.module.path) {
                    if (std::optional<PeFile> companion = companion_of(path, *b.module.pe)) {
                        place.companion = true;
                        name_from(&b.module, path, *companion);
                        b.module.path = path;
                        b.places.insert(b.places.begin(), place);
                        b.module.release = b.release();
                        continue;
                    }
                }
                b.places.push_back(place);
                continue;
            }
            std::string why;
            std::optional<PeFile> pe = PeFile::parse(std::move(bytes), &why);
            if (!pe) {
                store.skipped.push_back(path + ": not a PE32+ x86-64 image: " + why);
                continue;
            }
            Build b;
            Module& m = b.module;
            m.path = m.symbols = path;
            m.name = file_name(path);
            m.digest = digest;
            m.pe = std::make_shared<PeFile>(std::move(*pe));
            m.size = m.pe->size_of_image();
            m.symbols_base = m.pe->image_base();
            m.code = std::make_shared<DecodedCode>(*m.pe);
            if (std::optional<PeFile> companion = companion_of(path, *m.pe)) {
                place.companion = true;
                name_from(&m, path, *companion);
            } else {
                m.debug_files = debug_files_of(path, *m.pe);
            }
            b.places.push_back(place);
            m.release = b.release();
            by_digest.emplace(digest, store.builds.size());
            store.builds.push_back(std::move(b));
        }
    }
    return store;
}

std::vector<std::string> Build::releases() const {
    std::vector<std::string> out;
    for (const Place& p : places)
        if (!p.version.empty() && std::find(out.begin(), out.end(), p.release) == out.end()) out.push_back(p.release);
    if (out.empty() && !places.empty()) out.push_back(places[0].release);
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
    for (size_t i = 0; i < store.builds.size(); ++i) {
        bool placed = false;
        for (std::vector<size_t>& group : out)
            if (same_file_name(store.builds[group[0]].module.name, store.builds[i].module.name)) {
                group.push_back(i);
                placed = true;
                break;
            }
        if (!placed) out.push_back({i});
    }
    return out;
}

}  // namespace symbolize
