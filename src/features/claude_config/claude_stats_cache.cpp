/*
 * Turns the statistics cache text into a ClaudeStatsCache. The text is parsed with duplicate
 * tracking and a nesting limit of 64, a repeated key inside either of two maps is refused, and
 * only then is the tree mapped onto the record.
 */
#include "features/claude_config/claude_stats_cache.hpp"

namespace mivora {
namespace {

// Models and hours named twice are as untrustworthy as a repeated top-level key.
Unit refuse_repeated_map_keys(const json& cache) {
    for (std::string_view key : {"modelUsage", "hourCounts"}) {
        auto it = cache.find(key);
        if (it == cache.end() || !it->is_object()) continue;
        auto marker = it->find(kDuplicateKeysMember);
        // Only the first repeated key in the marker array is named in the message.
        if (marker != it->end() && marker->is_array() && !marker->empty())
            return fail(fmt::format("duplicate key `{}` in `{}`", (*marker)[0].get<std::string>(), key));
    }
    return {};
}

}  // namespace

Result<ClaudeStatsCache> parse_claude_stats_cache(std::string_view text) {
    auto parsed = parse_json_tracking_duplicates(text, 64);
    if (!parsed) return fail(parsed.error());
    if (parsed->is_object())
        if (auto r = refuse_repeated_map_keys(*parsed); !r) return fail(r.error());
    return read_json_as<ClaudeStatsCache>(*parsed);
}

}  // namespace mivora
