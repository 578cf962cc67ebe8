// Cost of the argument setup as the command line grows: argument_setup_from
// and argument_release over lines of 1, 8 and 32 KiB in three shapes, with
// the launcher's memory management replaced by malloc that counts.
//
// Counters per run: "bytes" and "tokens" of the line, and "allocs_per_token"
// (allocations of one setup and release over the tokens of the line, the
// program token included). run.py reads them, with the time per run, from
// the JSON output.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/arguments.h"
#include "launcher/memory.h"

namespace {

size_t allocations = 0;

}  // namespace

void memory_ready() {}

void* mem_alloc(size_t size) {
    ++allocations;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) std::abort();
    return block;
}

void mem_free(void* block) { std::free(block); }

void memory_return_reserve() {}

namespace {

const char kModulePath[] = "C:\\Program Files\\Setup\\launcher.exe";
const char kProgramToken[] = "launcher.exe";

struct Line {
    std::string text;
    int64_t tokens;  // the program token included
};

// Appends `unit` (one token and the blank after it) until the line is
// `size` bytes long; the last unit is cut short by a single-byte token.
Line make_line(size_t size, const std::string& unit) {
    Line line{std::string(kProgramToken) + " ", 1};
    while (line.text.size() + unit.size() <= size) {
        line.text += unit;
        ++line.tokens;
    }
    while (line.text.size() + 2 <= size) {
        line.text += "x ";
        ++line.tokens;
    }
    return line;
}

Line long_token(size_t size) {
    Line line{std::string(kProgramToken) + " ", 2};
    line.text.append(size - line.text.size(), 'a');
    return line;
}

// A blank inside double quotes, a single-quoted stretch, a doubled quote
// that vanishes and a plain byte, in every token.
Line dense_quoting(size_t size) { return make_line(size, "\"a b\"'c'\"\"d "); }

Line one_byte_tokens(size_t size) { return make_line(size, "x "); }

void run(benchmark::State& state, Line (*shape)(size_t)) {
    const size_t size = static_cast<size_t>(state.range(0));
    const Line line = shape(size);
    argument_setup_from(kModulePath, line.text.c_str());
    const bool counted = argument_count() + 1 == line.tokens;
    argument_release();
    if (!counted) {
        state.SkipWithError("the line does not split into the tokens it was made of");
        return;
    }

    allocations = 0;
    for (auto _ : state) {
        argument_setup_from(kModulePath, line.text.c_str());
        benchmark::ClobberMemory();
        argument_release();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(line.text.size());
    state.counters["tokens"] = static_cast<double>(line.tokens);
    state.counters["allocs_per_token"] = static_cast<double>(allocations) / runs / static_cast<double>(line.tokens);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.text.size()));
}

void BM_LongToken(benchmark::State& state) { run(state, long_token); }
void BM_OneByteTokens(benchmark::State& state) { run(state, one_byte_tokens); }
void BM_DenseQuoting(benchmark::State& state) { run(state, dense_quoting); }

}  // namespace

BENCHMARK(BM_LongToken)->Arg(1024)->Arg(8192)->Arg(32768);
BENCHMARK(BM_OneByteTokens)->Arg(1024)->Arg(8192)->Arg(32768);
BENCHMARK(BM_DenseQuoting)->Arg(1024)->Arg(8192)->Arg(32768);

int main(int argc, char** argv) {
    // Freed memory stays with the process: otherwise glibc gives the large
    // vectors of the 32 KiB lines back to the system after every run and
    // the next run pays fresh page faults that the smaller lines never see.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
