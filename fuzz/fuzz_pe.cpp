// The symbolizer's PE and PDB reading and code checks on any bytes: read
// the bytes as a PDB's identity, parse the image, then ask what the decoder makes of RVAs taken from the input and
// recover a base from addresses built on them. Nothing may crash or read
// out of bounds, and what parse() accepts must keep its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "code_check.h"
#include "pdb_file.h"
#include "pe_file.h"
#include "placement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    const std::vector<uint8_t> bytes(data, data + size);
    if (!symbolize::pdb_store_key(bytes, &error) && error.empty()) abort();
    error.clear();
    const auto pe = symbolize::PeFile::parse(std::vector<uint8_t>(data, data + size), &error);
    if (!pe) {
        if (error.empty()) abort();
        return 0;
    }
    const auto& functions = pe->functions();
    for (size_t i = 0; i < functions.size(); ++i) {
        if (functions[i].begin >= functions[i].end || functions[i].end > pe->size_of_image()) abort();
        if (i > 0 && functions[i].begin < functions[i - 1].end) abort();
        if (pe->function_at(functions[i].begin) != &functions[i]) abort();
    }
    if (!pe->same_code(*pe) || pe->code_digest() != symbolize::PeFile(*pe).code_digest()) abort();
    symbolize::DecodedCode code(*pe);
    // RVAs to ask about: each function's edges, and words of the input.
    std::vector<uint32_t> rvas;
    for (const auto& f : functions) rvas.insert(rvas.end(), {f.begin, f.begin + 1, f.end - 1, f.end});
    for (size_t at = 0; at + 4 <= size && rvas.size() < 64; at += 97) {
        uint32_t word;
        std::memcpy(&word, data + at, 4);
        rvas.push_back(word);
    }
    for (uint32_t rva : rvas) {
        const auto run = pe->bytes(rva, rva + 16);
        if (run.size > 16 || (run.size && run.data == nullptr)) abort();
        code.fault_at(rva);
        code.return_to(rva);
    }
    const uint64_t base = 0x7FF800000000;
    std::vector<symbolize::Probe> probes = {{base + (rvas.empty() ? 0 : rvas[0]), symbolize::Role::kFault}};
    for (size_t i = 1; i < rvas.size() && i < 8; ++i) probes.push_back({base + rvas[i], symbolize::Role::kReturn});
    const auto recovery = symbolize::recover_base(code, pe->size_of_image(), probes);
    if (recovery.state == symbolize::BaseState::kUnique && (recovery.best.size() != 1 || recovery.best[0].outvoted()))
        abort();
    if (recovery.best.size() > symbolize::kMaxListedBases || recovery.tied < recovery.best.size()) abort();
    for (const auto& c : recovery.best)
        if (!symbolize::base_possible(c.base, pe->size_of_image()) || c.returns_agree < 1) abort();
    return 0;
}
