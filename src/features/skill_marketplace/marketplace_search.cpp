// Searches and lists the marketplace service, and fetches short descriptions of skill pages. A
// search or listing builds one service address from the marketplace base, fetches it through
// `fetch_marketplace_resource`, parses the JSON answer, keeps the entries `derive_market_skill`
// accepts and sorts them by installs, then name. Summaries fetch each skill's page on up to six
// worker threads, check the page is UTF-8 once, take the first description meta tag with two PCRE2
// patterns, and store hits in the process-wide cache. The compiled patterns are function-local
// statics shared by all threads, while each match call makes its own match data.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "features/skill_marketplace/marketplace_search.hpp"

#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/utf8_text.hpp"

namespace mivora {

namespace {

// Measured in characters (code points), after the query is trimmed.
constexpr std::size_t kLongestQuery = 200;
// A summary request naming more skills than this is refused before any fetch.
constexpr std::size_t kMostSummaries = 24;
// The most worker threads one summary request starts.
constexpr std::size_t kSummariesInFlight = 6;
// Characters kept of a page description; dropped characters are not counted.
constexpr std::size_t kLongestDescription = 500;
// Bounds on one match of the page patterns, so that no page can make a match run away.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

// Counts every byte that is not a UTF-8 continuation byte, so "é" (two bytes) counts as one
// character.
std::size_t count_characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(),
                                                  [](char c) { return !is_utf8_continuation(static_cast<unsigned char>(c)); }));
}

// Form-encodes a query: ASCII letters, digits and `*-._` pass unchanged, a space becomes '+', and
// every other byte becomes %XX of that byte, so "a b/é" becomes "a+b%2F%C3%A9".
std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// One compiled pattern with its match data; a pattern is shared, match data is per call.
class Pattern {
public:
    // Compiles in UTF mode with Unicode properties. If compilation fails, `code_` stays null and
    // `for_each` finds nothing. If JIT compilation is unavailable, matching uses the interpreter.
    // The context carries the match and depth limits into every match.
    explicit Pattern(const char* source) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr);
        if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
        context_ = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context_, kMatchLimit);
        pcre2_set_depth_limit(context_, kDepthLimit);
    }
    ~Pattern() {
        pcre2_code_free(code_);
        pcre2_match_context_free(context_);
    }
    // Calls `each(groups)` for every match of `text` (already checked to be UTF-8), in order;
    // groups[i] is empty-optional for a group that did not take part.
    template <class F>
    void for_each(std::string_view text, F&& each) const {
        if (!code_) return;
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        PCRE2_SIZE start = 0;
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        // `<=` lets an empty match at the very end of the text still be tried.
        while (start <= text.size()) {
            // NO_UTF_CHECK relies on the caller's promise that `text` is already valid UTF-8. A
            // negative result covers both "no more matches" and a reached limit, so a runaway page
            // just yields fewer matches.
            int rc = pcre2_match(code_, subject, text.size(), start, PCRE2_NO_UTF_CHECK, data.get(), context_);
            if (rc <= 0) return;  // no more matches, or a limit was reached
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
            std::vector<std::optional<std::string_view>> groups;
            // `rc` is one more than the highest group that was set, so trailing unset groups are
            // absent and `groups` can be shorter than the pattern's group count. Callers check the
            // size before indexing.
            for (int i = 0; i < rc; ++i) {
                if (ov[2 * i] == PCRE2_UNSET) groups.emplace_back();
                else groups.emplace_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
            }
            // The callback returns false to stop the scan early.
            if (!each(groups)) return;
            // After an empty match, moves one byte past it so the same empty match is not found
            // forever. Then skips continuation bytes so the next start lands on a character
            // boundary, as UTF mode requires. For example, an empty match at 3 makes the next
            // start 4, or later if 4 is mid-character.
            start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
            while (start < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[start]))) ++start;
        }
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_context* context_ = nullptr;
};

const Pattern& meta_pattern() {
    // Matches each whole meta tag up to its first '>', ignoring case and across line breaks.
    static const Pattern p(R"((?is)<meta\s+[^>]*>)");
    return p;
}
const Pattern& attribute_pattern() {
    // Group 1 is the attribute name, group 2 a double-quoted value, group 3 a single-quoted value.
    // Unquoted values do not match, so those attributes are ignored.
    static const Pattern p(R"re((?is)([\w:-]+)\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
    return p;
}

// Only ASCII letters are lowered; attribute names are compared after this.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Decodes the five named entities and decimal or hex numeric references. Anything else, such as
// "&nbsp;" or a reference without ';', is copied byte for byte.
std::string decode_html_entities(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        if (value[i] != '&') {
            out += value[i++];
            continue;
        }
        auto rest = value.substr(i);
        bool replaced = false;
        for (auto [name, text] : {std::pair<std::string_view, std::string_view>{"&amp;", "&"}, {"&quot;", "\""},
                                  {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}}) {
            if (rest.starts_with(name)) {
                out += text;
                i += name.size();
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        if (rest.starts_with("&#")) {
            // Only a lowercase 'x' selects hex. "&#X41;" finds no digits after "&#" and is copied
            // unchanged.
            bool hex = rest.size() > 2 && rest[2] == 'x';
            std::size_t j = hex ? 3 : 2;
            std::size_t digits_start = j;
            auto is_digit = [&](char c) {
                return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
            };
            while (j < rest.size() && is_digit(rest[j])) ++j;
            // Needs at least one digit and a closing ';', so "&#;" and "&#65" stay literal.
            if (j > digits_start && j < rest.size() && rest[j] == ';') {
                std::uint64_t cp = 0;
                bool fits = true;
                // Stops accumulating once the value exceeds 32 bits, so a long digit run cannot
                // overflow the 64-bit value.
                for (std::size_t k = digits_start; k < j && fits; ++k) {
                    char c = rest[k];
                    unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
                    cp = cp * (hex ? 16 : 10) + digit;
                    if (cp > 0xFFFFFFFFull) fits = false;
                }
                // Values above U+10FFFF and surrogates stay as written, ';' included; "&#xD800;"
                // is kept literally.
                if (fits && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) append_utf8(out, static_cast<std::uint32_t>(cp));
                else out += rest.substr(0, j + 1);
                // Moves past the ';' whether or not the reference was decoded.
                i += j + 1;
                continue;
            }
        }
        out += value[i++];
    }
    return out;
}

// Visits meta tags in page order; the tag callback returns true to go on to the next tag and false
// to stop.
std::optional<std::string> extract_page_description(std::string_view text) {
    std::optional<std::string> found;
    bool stop = false;
    meta_pattern().for_each(text, [&](const auto& tag_groups) {
        std::string_view tag = *tag_groups[0];
        std::map<std::string, std::string, std::less<>> attributes;
        attribute_pattern().for_each(tag, [&](const auto& g) {
            // Takes the double-quoted or single-quoted value, whichever was set. A repeated
            // attribute name overwrites the earlier one.
            std::string_view value = g.size() > 2 && g[2] ? *g[2] : (g.size() > 3 && g[3] ? *g[3] : std::string_view());
            attributes[ascii_lower(*g[1])] = std::string(value);
            return true;
        });
        // "name" is used when present, otherwise "property". The value must equal "description" or
        // "og:description" exactly, case included.
        auto kind = attributes.find("name");
        if (kind == attributes.end()) kind = attributes.find("property");
        if (kind == attributes.end() || (kind->second != "description" && kind->second != "og:description")) return true;
        auto content = attributes.find("content");
        // A matching tag with no content attribute ends the search with no result, even if a later
        // tag has content.
        if (content == attributes.end()) {
            stop = true;
            return false;
        }
        std::string decoded = decode_html_entities(content->second);
        std::string_view trimmed = trim_unicode_space(decoded);
        std::string cut;
        std::size_t characters = 0;
        // Copies whole characters until 500 are kept. Sequences equal to `kReplacementCharacter`
        // are dropped and not counted.
        for (std::size_t i = 0; i < trimmed.size() && characters < kLongestDescription;) {
            std::size_t length = 1;
            while (i + length < trimmed.size() && is_utf8_continuation(static_cast<unsigned char>(trimmed[i + length]))) ++length;
            auto ch = trimmed.substr(i, length);
            if (ch != kReplacementCharacter) {
                cut += ch;
                ++characters;
            }
            i += length;
        }
        // A description that is empty after trimming lets the scan continue with later tags.
        if (cut.empty()) return true;
        found = std::move(cut);
        return false;
    });
    if (stop) return std::nullopt;
    return found;
}

// One cache per process, created on first use.
MarketplaceCache<std::string>& skill_summary_cache() {
    static MarketplaceCache<std::string> cache;
    return cache;
}

// With an id, the id must start with "source/" and the rest is the slug: source "o/r" with id
// "o/r/pdf" gives slug "pdf". Without an id, skillId is the slug. Entries whose parts fail
// `validate_market_skill_ref` give none.
std::optional<MarketSkill> derive_market_skill(const CommunitySkill& entry) {
    std::string slug;
    if (!entry.id.empty()) {
        std::string prefix = fmt::format("{}/", entry.source);
        if (!entry.id.starts_with(prefix)) return std::nullopt;
        slug = entry.id.substr(prefix.size());
    } else {
        slug = entry.skill_id;
    }
    MarketSkill skill{entry.source, slug, entry.name, entry.description, entry.installs};
    if (!validate_market_skill_ref(skill)) return std::nullopt;
    return skill;
}

Result<MarketSearch> search_skill_marketplace(const MarketplaceClient& client, std::string_view query,
                                              std::optional<std::uint32_t> page) {
    std::string_view trimmed = trim_unicode_space(query);
    const std::size_t characters = count_characters(trimmed);
    if (characters > kLongestQuery) return fail("Search query is too long");
    // A one-character query returns an empty result without any request.
    if (characters == 1) return MarketSearch{};
    const auto base = marketplace_endpoints().marketplace_base;
    std::string address;
    const bool listing = trimmed.empty();
    // An empty query becomes the all-time listing; a missing page means page 0.
    if (listing) {
        address = fmt::format("{}/api/skills/all-time/{}", base, page.value_or(0));
    } else {
        // Search accepts only no page or page 0.
        if (page && *page != 0) return fail("Search pagination is not supported");
        address = fmt::format("{}/api/search?q={}&limit=50", base, form_encode(trimmed));
    }
    auto url = parse_web_url(address);
    if (!url) return fail(url.error());
    auto body = fetch_marketplace_resource(*url, client, kMarketBodyLimit);
    if (!body) return fail(body.error());
    auto base_url = parse_web_url(base);
    // The host is only used in the error text below; it is empty when the base does not parse.
    const std::string host = base_url ? base_url->host_or_empty() : std::string();
    // A placeholder that the parse below always replaces.
    Result<CommunityResults> results = fail(std::string());
    // Parse and decode exceptions become an error result instead of escaping.
    try {
        results = read_json_as<CommunityResults>(json::parse(*body));
    } catch (const std::exception& error) {
        results = fail(std::string(error.what()));
    }
    if (!results) return fail(fmt::format("Invalid {} search response: {}", host, results.error()));
    MarketSearch search;
    // Entries `derive_market_skill` rejects are dropped silently, so `skills` can be shorter than
    // the service's list.
    for (const auto& entry : results->skills)
        if (auto skill = derive_market_skill(entry)) search.skills.push_back(std::move(*skill));
    if (listing) {
        search.limited = results->has_more;
        std::uint32_t current = page.value_or(0);
        // A next page is only offered when the service says there is more and adding one cannot
        // wrap past UINT32_MAX.
        if (results->has_more && current != UINT32_MAX) search.next_page = current + 1;
    } else {
        // The search asks for at most 50 results, so a full 50 (counted before entries are
        // dropped) is reported as possibly limited.
        search.limited = results->skills.size() >= 50;
    }
    // Most installs first, a missing count being 0. Ties go by name in byte order, and otherwise
    // the service's order stays.
    std::stable_sort(search.skills.begin(), search.skills.end(), [](const MarketSkill& a, const MarketSkill& b) {
        auto ia = a.installs.value_or(0), ib = b.installs.value_or(0);
        if (ia != ib) return ia > ib;
        return a.name < b.name;
    });
    return search;
}

namespace {

// The key "repository/slug" is both the cache key and the page path under the marketplace base.
// Only successes are cached, so a failed fetch is tried again on the next request.
std::optional<std::string> fetch_skill_summary(const MarketplaceClient& client, const MarketSkill& skill) {
    const std::string key = fmt::format("{}/{}", skill.repository, skill.slug);
    if (auto cached = skill_summary_cache().fresh(key)) return cached;
    auto url = parse_web_url(marketplace_endpoints().marketplace_base + "/" + key);
    if (!url) return std::nullopt;
    auto body = fetch_marketplace_resource(*url, client, kMarketBodyLimit);
    if (!body || find_utf8_error(*body)) return std::nullopt;  // the one UTF-8 check of the page
    auto description = extract_page_description(*body);
    if (!description) return std::nullopt;
    skill_summary_cache().store(key, *description);
    return description;
}

}  // namespace

// The count and every skill reference are checked before any request, so one bad reference fails
// the whole call.
Result<std::vector<MarketSummary>> get_marketplace_skill_summaries(const MarketplaceClient& client,
                                                                   const std::vector<MarketSkill>& skills) {
    if (skills.size() > kMostSummaries) return fail("Too many skill summaries requested");
    for (const auto& skill : skills)
        if (auto checked = validate_market_skill_ref(skill); !checked) return fail(checked.error());
    std::vector<MarketSummary> summaries;
    std::mutex mutex;
    // Each worker claims the next index with an atomic increment, so every skill is fetched
    // exactly once across threads.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < skills.size(); i = next++) {
            auto description = fetch_skill_summary(client, skills[i]);
            if (!description) continue;
            // The lock guards only the append. Summaries come out in completion order, and skills
            // without a description are left out.
            std::lock_guard lock(mutex);
            summaries.push_back({skills[i].repository, skills[i].slug, std::move(*description)});
        }
    };
    {
        // The jthreads join when this block ends, so all workers finish before `summaries` is
        // returned, and while `mutex` and `next` still exist.
        std::vector<std::jthread> workers;
        // Starts min(6, skill count) workers; no skills means no thread and an empty list.
        for (std::size_t w = 0; w < std::min(kSummariesInFlight, skills.size()); ++w) workers.emplace_back(work);
    }
    return summaries;
}

}  // namespace mivora
