#include "modules.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "code_check.h"
#include "files.h"
#include "line_info.h"
#include "runner_log.h"
#include "sha256.h"

namespace symbolize {
namespace {

PeFile load_image(const std::string& path) {
    std::string why;
    std::optional<PeFile> pe = PeFile::parse(read_file(path), &why);
    if (!pe) bad(path + ": not a PE32+ x86-64 image: " + why);
    return std::move(*pe);
}

}  // namespace

// As llvm-symbolizer looks for them: the PDB its debug record names, beside
// the file and where the record says when that is an absolute path; the .gnu_debuglink file beside it,
// in .debug/ beside it, and under /usr/lib/debug.
std::vector<std::string> debug_files_of(const std::string& symbols, const PeFile& pe) {
    std::vector<std::string> out;
    auto add = [&](const std::string& path) {
        if (!path.empty() && exists(path) && std::find(out.begin(), out.end(), full_path(path)) == out.end())
            out.push_back(full_path(path));
    };
    const std::string folder = folder_of(full_path(symbols));
    if (!pe.pdb_path().empty()) {
        add(folder + "/" + file_name(pe.pdb_path()));
        // A relative record path is read beside the file (llvm-symbolizer
        // runs in its folder), never in the folder we were started in.
        const std::string& recorded = pe.pdb_path();
        if (recorded[0] == '/' || recorded[0] == '\\' || (recorded.size() > 2 && recorded[1] == ':')) add(recorded);
    }
    if (!pe.debuglink().empty() && pe.debuglink().find('/') == std::string::npos) {
        add(folder + "/" + pe.debuglink());
        add(folder + "/.debug/" + pe.debuglink());
        add("/usr/lib/debug" + folder + "/" + pe.debuglink());
    }
    return out;
}

std::string companion_of(const std::string& path, const PeFile& pe, std::optional<PeFile>* companion) {
    companion->reset();
    const std::string file = path + ".debug";
    if (!exists(file)) return {};
    std::string why;
    std::optional<PeFile> debug = PeFile::parse(read_file(file), &why);
    if (!debug) return "not a PE32+ x86-64 image: " + why;
    if (!pe.same_code(*debug)) return "its code differs from " + path + "'s: not its debug companion";
    *companion = std::move(debug);
    return {};
}

Module module_of(const std::string& path, std::shared_ptr<PeFile> pe, std::string digest,
                 const std::optional<PeFile>& companion) {
    Module m;
    m.path = m.symbols = path;
    m.name = file_name(path);
    m.digest = std::move(digest);
    m.pe = std::move(pe);
    m.size = m.pe->size_of_image();
    m.code = std::make_shared<DecodedCode>(*m.pe);
    if (companion) {
        m.symbols = path + ".debug";
        m.symbols_base = companion->image_base();
        m.debug_files = debug_files_of(m.symbols, *companion);
    } else {
        m.symbols_base = m.pe->image_base();
        m.debug_files = debug_files_of(path, *m.pe);
    }
    return m;
}

std::vector<Module> load_modules(const std::vector<std::string>& paths) {
    // llvm-symbolizer starts on the first module while the files load: its
    // start-up is most of a run's time. It reads the companion when there
    // is one (a wrong guess only leaves it unasked).
    if (!paths.empty()) start_looking_up(exists(paths.front() + ".debug") ? paths.front() + ".debug" : paths.front());
    std::vector<Module> modules;
    for (const std::string& path : paths) {
        for (const Module& other : modules)
            if (same_file_name(other.name, file_name(path)))
                bad(path + ": a module named " + file_name(path) + " was given already");
        auto pe = std::make_shared<PeFile>(load_image(path));
        std::optional<PeFile> companion;
        // A file the user named is taken with its companion or not at all.
        const std::string problem = companion_of(path, *pe, &companion);
        if (!problem.empty()) bad(path + ".debug: " + problem);
        Module m = module_of(path, std::move(pe), std::string(), companion);
        // Hashed only to be told from another given file of its size: the
        // digest of a file that nothing compares would cost a run of a
        // large library a third of its time.
        for (size_t k = 0; k < modules.size() && m.same_as < 0; ++k) {
            Module& other = modules[k];
            if (other.pe->data().size() != m.pe->data().size()) continue;
            if (other.digest.empty()) other.digest = sha256_hex(other.pe->data().data(), other.pe->data().size());
            if (m.digest.empty()) m.digest = sha256_hex(m.pe->data().data(), m.pe->data().size());
            if (other.digest == m.digest) m.same_as = static_cast<int>(k);
        }
        modules.push_back(std::move(m));
    }
    return modules;
}

std::vector<SumEntry> read_sums(const std::string& sums_path) {
    std::vector<SumEntry> entries;
    size_t bad_line = 0;
    if (!parse_sums(as_text(read_file(sums_path)), &entries, &bad_line))
        bad(sums_path + ": line " + std::to_string(bad_line) +
            " is not a sha256sum line (DIGEST, two blanks or \" *\", NAME)");
    return entries;
}

std::vector<std::string> check_sums(const std::string& sums_path, const std::vector<Module>& modules) {
    const std::vector<SumEntry> entries = read_sums(sums_path);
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
        // A store's build named from another form of it (the file with its
        // DWARF beside the stripped one the list names, their sections but
        // the debug ones alike): that form is not the listed file.
        if (m.symbols != m.path && same_file_name(file_name(m.symbols), file_name(m.path)))
            std::cerr << "symbolize: " << m.symbols << ": names " << m.path
                      << " as the same build with its debug information; not listed, so not checked\n";
        else if (m.symbols != m.path) check(m.symbols);
        for (const std::string& extra : m.debug_files) check(extra);
    }
    return checked;
}

}  // namespace symbolize
