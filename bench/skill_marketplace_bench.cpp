// The skill marketplace's two hot paths, each beside an anchor in the same run, interleaved:
// - description extraction on a 2 MiB page (many meta tags, the description last) beside `rg` with
//   the same meta-tag pattern over the same page as a file;
// - summaries of 24 skills, six pages in flight, against a loopback HTTPS server beside
//   `curl --parallel --parallel-max 6` fetching the same 24 pages.
// Reported: the medians in milliseconds and their ratio (Mivora / anchor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "features/skill_marketplace/marketplace_search.hpp"
#include "support/loopback_tls.hpp"
#include "support/temp_dir.hpp"

// Declared for posix_spawnp, so rg and curl get this process's environment.
extern char** environ;

namespace mivora {
namespace {

using Clock = std::chrono::steady_clock;

// Sorts a copy; with nine timings the median is index 4, and an empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs a program from PATH with stdout and stderr discarded and returns the wall time in ms for
// spawn and wait together; if the spawn fails, no wait happens and the short elapsed time is still
// returned.
double run_quietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Repeats a meta tag and a paragraph, carrying a non-ASCII letter and an entity, until the page is
// within 200 bytes of 2 MiB, then appends the description tag, so it comes after every other meta
// tag.
std::string big_page() {
    std::string page = "<html><head>";
    int i = 0;
    while (page.size() < 2 * 1024 * 1024 - 200) {
        page += fmt::format("<meta name=\"k{}\" content=\"value {} ü\">\n<p>text text text &amp; more</p>\n", i, i);
        ++i;
    }
    page += "<meta name=\"description\" content=\"The real one &amp; only\"></head></html>";
    return page;
}

void BM_ExtractDescriptionBesideRg(benchmark::State& state) {
    testing::TempDir dir;
    const std::string page = big_page();
    const auto file = (dir.path() / "page.html").string();
    // The same bytes go to a file because rg reads a path, while extract_page_description takes
    // the string in memory.
    std::ofstream(file, std::ios::binary) << page;
    std::vector<double> ours, anchor;
    for (auto _ : state) {
        auto start = Clock::now();
        auto found = extract_page_description(page);
        benchmark::DoNotOptimize(found);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // The anchor prints every meta tag, matched case-insensitively across lines, and its time
        // includes process start-up.
        anchor.push_back(run_quietly({"rg", "-o", "-U", "(?is)<meta\\s+[^>]*>", file}));
    }
    state.counters["mivora_ms"] = median(ours);
    state.counters["rg_ms"] = median(anchor);
    state.counters["ratio"] = median(ours) / median(anchor);
}
BENCHMARK(BM_ExtractDescriptionBesideRg)->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_SummariesBesideCurlParallel(benchmark::State& state) {
    // Every request gets the same page, a description tag followed by 200,000 spaces, so each
    // fetch carries about 200 KB.
    const std::string page = "<html><meta name=\"description\" content=\"A skill\">" + std::string(200'000, ' ') + "</html>";
    testing::LoopbackTlsServer server([&](const testing::SeenRequest&) { return testing::CannedResponse{200, {}, page}; },
                                      "127.0.0.2", "market.test");
    // The override points the marketplace service at market.test, maps market.test:443 to the
    // server's loopback address and port, and trusts the server's CA; curl gets the same mapping
    // and CA, so both clients reach one server.
    http::OutsideOverride redirection;
    redirection.addresses["marketplace.service"] = {"https://market.test"};
    const std::string mapping = "market.test:443:127.0.0.2:" + std::to_string(server.port());
    redirection.connect_to = {mapping};
    redirection.ca_file = server.ca_file();
    http::set_outside_override(redirection);
    // Loopback addresses are admitted only here and, with the override, cleared after the loop.
    set_marketplace_test_admitted_blocks({"127.0.0.0/8"});
    std::vector<MarketSkill> skills;
    std::vector<std::string> curl = {"curl", "-s", "--parallel", "--parallel-max", "6", "--cacert", server.ca_file(),
                                     "--connect-to", mapping};
    for (int i = 0; i < 24; ++i) {
        // Each skill pairs with one curl URL followed by its own -o /dev/null, 24 of each.
        skills.push_back({"acme/tools", fmt::format("s{}", i), "", "", {}});
        curl.push_back(fmt::format("https://market.test/acme/tools/s{}", i));
        curl.push_back("-o");
        curl.push_back("/dev/null");
    }
    std::vector<double> ours, anchor;
    for (auto _ : state) {
        // The summary cache is emptied and a new client built before the clock starts, so every
        // round fetches all 24 pages instead of reading cached summaries.
        skill_summary_cache().clear();
        auto client = build_marketplace_http_client(http::HttpClientBuilder());
        auto start = Clock::now();
        auto summaries = get_marketplace_skill_summaries(*client, skills);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!summaries || summaries->size() != 24) state.SkipWithError("summaries failed");
        anchor.push_back(run_quietly(curl));
    }
    set_marketplace_test_admitted_blocks({});
    http::set_outside_override(std::nullopt);
    state.counters["mivora_ms"] = median(ours);
    state.counters["curl_ms"] = median(anchor);
    state.counters["ratio"] = median(ours) / median(anchor);
}
BENCHMARK(BM_SummariesBesideCurlParallel)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mivora
