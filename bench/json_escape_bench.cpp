// Writing one "pty-output" message (a full 64 KiB batch) as JSON text: the library's document and
// dump (the anchor), beside the message written directly with our own string escaper. Two kinds of
// terminal output: plain text lines, and coloured output with many escape sequences and some
// non-ASCII characters.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "core/utf8_text.hpp"
#include "terminal/pty_output.hpp"

namespace {

using namespace mivora;

std::string batch_of(bool coloured) {
    std::string out;
    for (int i = 0; out.size() < kPtyBatchBytes; ++i) {
        if (coloured)
            out += "\x1b[1;32m" + std::to_string(i) + "\x1b[0m src/\xE6\x96\x87\xE4\xBB\xB6.cpp:\x1b[33m42\x1b[0m \"warning\" \xE2\x80\x94 unused\r\n";
        else
            out += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog, again and again\r\n";
    }
    // A full batch, cut where the pump would cut it: at a character boundary.
    out.resize(utf8_prefix_length(out, kPtyBatchBytes));
    return out;
}

void message(benchmark::State& state, bool coloured, bool library) {
    const std::string data = batch_of(coloured);
    std::uint64_t id = 0;
    for (auto _ : state) {
        std::string text = library ? to_json_text(pty_output_message("session-0123", data, "subscription-1", ++id))
                                   : pty_output_message_text("session-0123", data, "subscription-1", ++id);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

void BM_PtyOutputJsonLibraryPlain(benchmark::State& state) { message(state, false, true); }
void BM_PtyOutputJsonTextPlain(benchmark::State& state) { message(state, false, false); }
void BM_PtyOutputJsonLibraryColoured(benchmark::State& state) { message(state, true, true); }
void BM_PtyOutputJsonTextColoured(benchmark::State& state) { message(state, true, false); }

BENCHMARK(BM_PtyOutputJsonLibraryPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PtyOutputJsonTextPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PtyOutputJsonLibraryColoured)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PtyOutputJsonTextColoured)->Unit(benchmark::kMicrosecond);

}  // namespace
