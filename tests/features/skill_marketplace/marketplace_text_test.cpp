/*
 * Table tests for the marketplace text helpers: HTML entity decoding, reading a description from a
 * page's meta tags, deriving a skill's slug from a community listing entry, and the time-limited
 * cache, driven by a clock passed to its constructor.
 */
#include <gtest/gtest.h>

#include <string>

#include "features/skill_marketplace/marketplace_cache.hpp"
#include "features/skill_marketplace/marketplace_search.hpp"

namespace mivora {
namespace {

TEST(MarketplaceText, DecodeHtmlEntitiesTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only the five lower-case named entities and well-formed decimal or hex references decode.
    // Surrogates, code points past the maximum, overflowing numbers, upper-case forms, references
    // without a semicolon and unknown names stay as written, and a lone & is kept.
    const Case cases[] = {
        {"a &amp; b", "a & b"},          {"&quot;&apos;&lt;&gt;", "\"'<>"}, {"&#x1F41F;", "\xF0\x9F\x90\x9F"},
        {"&#65;&#x41;", "AA"},            {"&#xD800;", "&#xD800;"},          {"&#x110000;", "&#x110000;"},
        {"&#99999999999;", "&#99999999999;"}, {"&AMP; &#X41;", "&AMP; &#X41;"}, {"&amp &nbsp;", "&amp &nbsp;"},
        {"&&amp;", "&&"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
}

TEST(MarketplaceText, PageDescriptionTable) {
    struct Case {
        std::string page;
        std::optional<std::string> description;
    };
    // Tag and attribute names match in any case, but the description value does not. A blank
    // content falls through to a later tag, yet a description tag with no content yields nothing.
    // A name attribute outranks property, a repeated content takes the last value, and newlines
    // separate attributes and survive in the value.
    const std::vector<Case> cases = {
        {R"(<META NAME="description" CONTENT="  Hello  ">)", "Hello"},
        {R"(<meta property='og:description' content='From og'>)", "From og"},
        {R"(<meta name="description"><meta property="og:description" content="later">)", std::nullopt},
        {R"(<meta name="Description" content="wrong case">)", std::nullopt},
        {R"(<meta name="description" content="   "><meta name="og:description" content="second">)", "second"},
        {R"(<meta name="x" property="description" content="name wins">)", std::nullopt},
        {R"(<meta content="a" name="description" content="b">)", "b"},
        {"<p>no tags</p>", std::nullopt},
        {"<meta\nname=\"description\"\ncontent=\"multi\nline\">", "multi\nline"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_page_description(c.page), c.description) << c.page;

    // The text is 618 bytes: 594 single letters plus six four-byte groups, each a three-byte
    // sequence followed by b. The cut keeps exactly 500 bytes and none of those sequences.
    std::string long_text;
    for (int i = 0; i < 600; ++i) long_text += i % 100 == 0 ? "\xEF\xBF\xBD" "b" : "a";
    auto cut = extract_page_description("<meta name=\"description\" content=\"" + long_text + "\">");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 500u);
    EXPECT_EQ(cut->find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(MarketplaceText, DerivedSkills) {
    // The id must be the source acme/tools followed by exactly one more component, which becomes
    // the slug; without an id, skillId is the slug, and .. is refused.
    auto skill = [](std::string id, std::string skill_id) {
        return derive_market_skill(CommunitySkill{std::move(id), std::move(skill_id), "acme/tools", "n", 1, ""});
    };
    EXPECT_EQ(skill("acme/tools/pdf", "")->slug, "pdf");
    EXPECT_FALSE(skill("other/x", ""));
    EXPECT_EQ(skill("", "pdf")->slug, "pdf");
    EXPECT_FALSE(skill("acme/tools/a/b", ""));
    EXPECT_FALSE(skill("", ".."));
}

TEST(MarketplaceText, CacheLifetimeAndEviction) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock lambda reads now by reference, so advancing now ages the stored entries.
    MarketplaceCache<std::string> cache([&] { return now; });
    cache.store("a", "first");
    // 599 seconds is still fresh and 600 is stale.
    now += std::chrono::seconds(599);
    EXPECT_EQ(cache.fresh("a"), "first");
    now += std::chrono::seconds(1);
    EXPECT_FALSE(cache.fresh("a"));
    for (int i = 0; i < 64; ++i) cache.store("k" + std::to_string(i), "v");
    EXPECT_EQ(cache.size(), 64u);  // the stale entry went with the first store
    // The 65th store finds 64 live entries and empties the cache before adding, which leaves only
    // last.
    cache.store("last", "v");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.fresh("last"), "v");
    EXPECT_FALSE(cache.fresh("k1"));
}

}  // namespace
}  // namespace mivora
