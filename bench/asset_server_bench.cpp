// Serving the embedded web interface: the entry page with its per-response policy, and the largest
// script with and without gzip (decompressed once, then served from memory).
#include <benchmark/benchmark.h>

#include "host/asset_server.hpp"

namespace {

using namespace mivora;

// Picks the ".js" asset with the greatest raw_size; the strict comparison keeps the first one met
// on a tie, and the result is null when no script is embedded, which the callers take to mean a
// build without the web interface.
const host::EmbeddedAsset* largest_script() {
    const host::EmbeddedAsset* best = nullptr;
    for (const auto& asset : host::embedded_assets())
        if (asset.key.ends_with(".js") && (!best || asset.raw_size > best->raw_size)) best = &asset;
    return best;
}

void BM_ServeEntryPage(benchmark::State& state) {
    host::AssetServer server(host::embedded_asset_table(), std::string(host::kAppContentSecurityPolicy), 41000);
    // Probes for the entry page before timing, so a build without it is skipped instead of timing
    // a miss.
    if (!server.find("/index.html")) {
        state.SkipWithError("built without the web interface");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(server.serve("/", true));
}
BENCHMARK(BM_ServeEntryPage);

void BM_ServeScript(benchmark::State& state) {
    // Arg(1) asks for the gzip-encoded body and Arg(0) for the plain one.
    const bool gzip = state.range(0) != 0;
    host::AssetServer server(host::embedded_asset_table(), std::string(host::kAppContentSecurityPolicy), 41000);
    const auto* script = largest_script();
    if (!script) {
        state.SkipWithError("built without the web interface");
        return;
    }
    const std::string target(script->key);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = server.serve(target, gzip);
        // The byte count adds up the bodies actually returned, so with gzip the throughput is in
        // compressed bytes.
        bytes += response.body.size();
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // Counts the server's decodes over the whole run; a count that grew with the iterations would
    // mean the body was decompressed per request.
    state.counters["decodes"] = static_cast<double>(server.decode_count());
}
BENCHMARK(BM_ServeScript)->Arg(1)->Arg(0);

// What a request would cost if every one decompressed its asset.
void BM_GunzipScript(benchmark::State& state) {
    const auto* script = largest_script();
    if (!script) {
        state.SkipWithError("built without the web interface");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(host::gunzip(script->gzip_data, script->gzip_size, script->raw_size));
    // Throughput is measured on the decompressed output: iterations times raw_size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script->raw_size));
}
BENCHMARK(BM_GunzipScript);

}  // namespace
