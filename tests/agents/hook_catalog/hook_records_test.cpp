// The hook records every hook view shares: the walk over a hooks file, names, identifiers,
// previews, time-outs, sorting and the detail text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/hook_catalog/hook_records.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

namespace fs = std::filesystem;

// Exercises the shared hook-record helpers: display names, ids, command previews, time-outs,
// modification times, the walk that turns a parsed hooks file into HookInfo records, sorting, and
// detail lookup. collect() fixes the agent to "claude" and the scope to "user", and defaults to a
// path that does not exist, so updated_at stays empty unless a test writes a real file.
// set_modified() pins such a file's time so the millisecond checks can be exact. Records built by
// collect() are the input to the sorting, codec and find_hook_detail checks.
std::vector<std::string> names_of(const std::vector<HookInfo>& hooks) {
    std::vector<std::string> names;
    for (const auto& hook : hooks) names.push_back(hook.name);
    return names;
}

std::vector<HookInfo> collect(const std::string& text, const fs::path& file = "/nowhere/settings.json") {
    return collect_hook_details("claude", "user", file, json::parse(text));
}

TEST(HookDisplayName, FollowsTheEventTheMatcherAndTheOrdinal) {
    struct Case {
        const char* event;
        const char* matcher;
        std::size_t ordinal;
        const char* name;
    };
    // Known event names are put into one fixed casing whatever case they arrive in, while unknown
    // ones such as sessionStart and Notify keep theirs. A non-blank matcher is appended after the
    // separator and replaces the ordinal, so Bash with ordinal 3 shows no #3. Otherwise #n appears
    // only from ordinal 2 up.
    const Case cases[] = {
        {"Stop", "", 1, "Stop Hook"},
        {"stop", "", 1, "Stop Hook"},
        {"PERMISSIONREQUEST", "", 1, "PermissionRequest Hook"},
        {"pretooluse", "", 2, "PreToolUse Hook #2"},
        {"sessionStart", "", 1, "sessionStart Hook"},
        {"PreToolUse", "Bash", 3, "PreToolUse Hook \xC2\xB7 Bash"},
        {"PreToolUse", " Bash ", 1, "PreToolUse Hook \xC2\xB7  Bash "},  // the matcher as written
        {"PreToolUse", " \t", 2, "PreToolUse Hook #2"},                  // blank counts as none
        {"Notify", "", 12, "Notify Hook #12"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hook_display_name(c.event, c.matcher, c.ordinal), c.name) << c.event << "/" << c.matcher;
}

TEST(HookId, JoinsScopeLowerCasedEventTrimmedMatcherAndCommand) {
    // Only the event is lower-cased. The matcher and command are trimmed at both ends, so " Bash "
    // becomes Bash, and an empty matcher leaves two colons side by side.
    EXPECT_EQ(format_hook_id("user", "PreToolUse", " Bash ", "  node x.cjs  "), "user:pretooluse:Bash:node x.cjs");
    EXPECT_EQ(format_hook_id("workspace", "Stop", "", "echo"), "workspace:stop::echo");
    EXPECT_EQ(format_hook_id("user", "STOP", "", "echo"), format_hook_id("user", "stop", "", "echo"));
}

TEST(HookCommandPreview, CollapsesWhiteSpaceAndCutsAfterNinetyTwoCharacters) {
    struct Case {
        const char* name;
        std::string command;
        std::string preview;
    };
    // Length is counted in characters. 92 three-byte characters (276 bytes) are kept whole; a 93rd
    // pushes the text over the limit, so the cut keeps 92 whole characters and adds "...".
    const std::string ninety_two(92, 'a');
    const std::string wide_92 = [] {
        std::string s;
        for (int i = 0; i < 92; ++i) s += "\xE4\xB8\xAD";  // 中, three bytes each
        return s;
    }();
    const Case cases[] = {
        {"runs of blanks", "  node   a.cjs\t\tstop \n", "node a.cjs stop"},
        {"Unicode blanks", "a\xE3\x80\x80" "b\xC2\xA0" "c", "a b c"},  // U+3000, U+00A0
        {"only blanks", " \t ", ""},
        {"92 characters stay", ninety_two, ninety_two},
        {"100 characters are cut", std::string(100, 'x'), std::string(92, 'x') + "..."},
        {"93 characters are cut", ninety_two + "b", ninety_two + "..."},
        {"characters, not bytes", wide_92, wide_92},
        {"a cut never splits a character", wide_92 + "\xE4\xB8\xAD", wide_92 + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(hook_command_preview(c.command), c.preview) << c.name;
}

TEST(HookTimeout, OnlyANonNegativeIntegerCounts) {
    // A timeout counts only as a JSON integer from 0 up that fits std::int64_t. 5.0 is stored as a
    // floating number and is rejected like 5.5, and 18446744073709551615 is larger than the
    // largest std::int64_t.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {R"({"timeout":5})", 5},     {R"({"timeout":0})", 0},     {R"({"timeout":5.5})", std::nullopt},
        {R"({"timeout":-1})", std::nullopt}, {R"({"timeout":"5"})", std::nullopt}, {R"({"timeout":5.0})", std::nullopt},
        {R"({})", std::nullopt},      {R"([5])", std::nullopt},    {R"({"timeout":18446744073709551615})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(hook_timeout(json::parse(text)), expected) << text;
}

// Sets the file's modification time to `seconds` + `nanoseconds` since 1970.
void set_modified(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
    // The first timespec leaves the access time alone through UTIME_OMIT; the second sets the
    // modification time. A nonzero return records a fatal failure, which returns only from this
    // helper and not from the calling test.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileModifiedMs, WholeMillisecondsSince1970) {
    testing::TempDir dir;
    const auto file = dir.path() / "settings.json";
    testing::write_text(file, "{}");
    // Traced: 1709294400 * 1000 + 234 = 1709294400234, and the 567890 ns left over are not rounded
    // up.
    set_modified(file, 1709294400, 234'567'890);  // the sub-millisecond part is dropped
    EXPECT_EQ(file_modified_ms(file), 1709294400234);
    EXPECT_EQ(file_modified_ms(dir.path() / "missing.json"), std::nullopt);
    // A time one day before 1970 gives no value, the same as a missing file.
    set_modified(file, -86400);
    EXPECT_EQ(file_modified_ms(file), std::nullopt);
}

TEST(CollectHookDetails, WalksEventsInNameOrderAndNumbersGroupsAndHooks) {
    // Two groups under "PreToolUse" (matcher M, then none), a group of two hooks under "Stop", and
    // an event whose value is not an array, written before the others.
    auto hooks = collect(R"({"hooks":{
        "Stop":[{"hooks":[{"type":"command","command":"  echo   one  ","timeout":5},
                           {"type":"command","command":"echo two","timeout":5.5}]}],
        "Broken":{"hooks":[]},
        "PreToolUse":[{"matcher":"M","hooks":[{"type":"command","command":"a","timeout":-1}]},
                      {"hooks":[{"type":"command","command":"b"}]},
                      {"matcher":7,"hooks":[{"type":"command","command":"c"}]}]}})");
    // Events come out in name order. Broken is first but is skipped because its value is an
    // object, then come PreToolUse and Stop. Within an event the ordinal keeps counting, so the
    // group with a non-text matcher is #3, and the second hook of Stop's single group is #2.
    EXPECT_EQ(names_of(hooks), (std::vector<std::string>{"PreToolUse Hook \xC2\xB7 M", "PreToolUse Hook #2",
                                                         "PreToolUse Hook #3", "Stop Hook", "Stop Hook #2"}));
    ASSERT_EQ(hooks.size(), 5u);
    EXPECT_EQ(hooks[3].command, "echo   one");  // trimmed at both ends only
    EXPECT_EQ(hooks[3].command_preview, "echo one");
    EXPECT_EQ(hooks[3].timeout, 5);
    // Traced: Stop's 5 is kept, while Stop's 5.5 and the M group's -1 both give no timeout.
    EXPECT_EQ(hooks[4].timeout, std::nullopt);
    EXPECT_EQ(hooks[0].timeout, std::nullopt);
    // A matcher that is not text counts as none, for the name, the id and the raw configuration.
    EXPECT_EQ(hooks[2].matcher, "");
    EXPECT_EQ(hooks[2].id, "user:pretooluse::c");
    EXPECT_EQ(hooks[2].raw_config["matcher"], "");
    // raw_config keeps the event, the matcher and the hook object as written, timeout -1 included,
    // even though the record's own timeout is empty.
    EXPECT_EQ(hooks[0].raw_config, json::parse(R"({"event":"PreToolUse","matcher":"M",
        "action":{"type":"command","command":"a","timeout":-1}})"));
    for (const auto& hook : hooks) {
        EXPECT_EQ(hook.agent, "claude");
        EXPECT_EQ(hook.scope, "user");
        EXPECT_TRUE(hook.enabled);
        EXPECT_EQ(hook.config_path, "/nowhere/settings.json");
        EXPECT_EQ(hook.updated_at, std::nullopt);  // the file does not exist
    }
}

TEST(CollectHookDetails, PassesOverWhatIsNotInTheLayout) {
    // Each text breaks the layout at some level. The root or the hooks value has the wrong type,
    // an event is empty, groups are not objects or lack a hooks array, or hook entries are not
    // objects or have a command that is missing, not text, or blank after trimming.
    const char* nothing[] = {
        R"([])", R"("text")", R"({})", R"({"hooks":[]})", R"({"hooks":"x"})", R"({"hooks":{"Stop":[]}})",
        R"({"hooks":{"Stop":[5, "x", null, {"hooks":{}}, {"hooks":[5, {"command":7}, {"command":"  "}, {"type":"command"}]}]}})",
    };
    for (const char* text : nothing) EXPECT_TRUE(collect(text).empty()) << text;

    // A group without hooks still takes its number; a hook without a type is still listed.
    auto hooks = collect(R"({"hooks":{"Stop":[{"matcher":"x"},{"hooks":[{"command":"z"}]}]}})");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].name, "Stop Hook #2");
}

TEST(CollectHookDetails, CarriesTheFilesPathAndTimeAndSerialisesInKeyOrder) {
    testing::TempDir dir;
    const auto file = dir.path() / "settings.json";
    testing::write_text(file, "{}");
    set_modified(file, 1735776000);
    auto hooks = collect(R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"x","timeout":5}]}]}})",
                         file);
    ASSERT_EQ(hooks.size(), 1u);
    // 1735776000 s with no nanoseconds gives exactly 1735776000000 ms.
    EXPECT_EQ(hooks[0].updated_at, 1735776000000);
    // The dump must match this exact text, so the key order of the written object is part of what
    // is checked, and raw_config never appears in it.
    EXPECT_EQ(JsonCodec<HookInfo>::write(hooks[0]).dump(),
              fmt::format(R"({{"agent":"claude","id":"user:stop::x","name":"Stop Hook","enabled":true,"scope":"user",)"
                          R"("event":"Stop","matcher":"","command":"x","commandPreview":"x","timeout":5,)"
                          R"("configPath":"{}","updatedAt":1735776000000}})",
                          file.string()));
    // The catalog's three fields map in order to hooks, workspaceConfigPath (written as null when
    // empty) and userConfigPath.
    HookCatalog catalog{hooks, std::nullopt, "/u"};
    EXPECT_EQ(JsonCodec<HookCatalog>::write(catalog).dump().substr(0, 10), R"({"hooks":[)");
    EXPECT_TRUE(JsonCodec<HookCatalog>::write(catalog).dump().ends_with(R"(],"workspaceConfigPath":null,"userConfigPath":"/u"})"));
}

TEST(SortHookInfos, StableByLowerCasedName) {
    std::vector<HookInfo> hooks;
    for (const char* name : {"b", "A #2", "a", "B", "a", "C"}) {
        HookInfo info;
        info.name = name;
        info.id = std::to_string(hooks.size());
        hooks.push_back(info);
    }
    sort_hook_infos(hooks);
    std::vector<std::string> order;
    for (const auto& hook : hooks) order.push_back(hook.name + "/" + hook.id);
    // Ties on the lower-cased name keep their input order: b/0 comes before B/3, and a/2 before
    // a/4. "a" sorts before "a #2" because it is a prefix of it.
    EXPECT_EQ(order, (std::vector<std::string>{"a/2", "a/4", "A #2/1", "b/0", "B/3", "C/5"}));
}

TEST(FindHookDetail, GivesTheFirstMatchWithItsRawConfigurationPretty) {
    // Both hooks get the id user:stop::x, because the id leaves out the group and the type. The
    // first match wins, which is "Stop Hook" from group 1 rather than #2.
    auto hooks = collect(R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","timeout":5}]},
                                               {"hooks":[{"command":"x"}]}]}})");
    ASSERT_EQ(hooks.size(), 2u);
    auto detail = find_hook_detail(hooks, "user:stop::x");
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->hook.name, "Stop Hook");
    // A JSON raw_config is dumped with a two-space indent, and its keys come out in alphabetical
    // order, as action, event, matcher shows.
    EXPECT_EQ(detail->raw_config, "{\n"
                                  "  \"action\": {\n"
                                  "    \"command\": \"x\",\n"
                                  "    \"timeout\": 5,\n"
                                  "    \"type\": \"command\"\n"
                                  "  },\n"
                                  "  \"event\": \"Stop\",\n"
                                  "  \"matcher\": \"\"\n"
                                  "}");
    EXPECT_EQ(JsonCodec<HookDetail>::write(*detail).dump().substr(0, 9), R"({"hook":{)");

    // An id missing from the list and an empty list both give the same fixed not-found message.
    EXPECT_EQ(find_hook_detail(hooks, "workspace:stop::x").error(), "未找到 Hook 详情");
    EXPECT_EQ(find_hook_detail({}, "").error(), "未找到 Hook 详情");

    // A configuration kept as text (TOML, say) is shown as it is.
    hooks[0].raw_config = "[[hooks]]\ncommand = \"x\"\n";
    EXPECT_EQ(find_hook_detail(hooks, "user:stop::x")->raw_config, "[[hooks]]\ncommand = \"x\"\n");

    // This value holds a byte that the JSON dump cannot serialise. The lookup therefore reports a
    // failure whose message starts with the fixed prefix, instead of returning text.
    hooks[0].raw_config = json{{"action", std::string("caf\xe9")}};
    auto broken = find_hook_detail(hooks, "user:stop::x");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("序列化 Hook 详情失败: ")) << broken.error();
}

}  // namespace
}  // namespace mivora
