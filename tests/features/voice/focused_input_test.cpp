// Delivering text to the foreground window: the own terminal through its page, every other window
// by typing, and never a window that was not in front when the call started.
#include "features/voice/focused_input.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "support/temp_dir.hpp"

namespace mivora {
namespace {

using platform::KeyStroke;

// Answers the foreground window from a script of answers (the last repeats) and records typing.
class ScriptedInput final : public platform::DesktopInput {
public:
    // These are the answers for successive foreground checks. There must be at least one, because
    // the index is clamped to the last entry and an empty list would index out of range.
    std::vector<std::optional<std::uint64_t>> fronts;
    // This counts foreground checks, so a script such as {99, 100} answers the first look with 99
    // and every later look with 100.
    std::size_t looks = 0;
    std::vector<std::vector<KeyStroke>> typed;
    std::optional<std::size_t> accepted;  // none: all
    std::optional<std::uint64_t> foreground_window() override {
        const auto i = std::min(looks++, fronts.size() - 1);
        return fronts[i];
    }
    Result<std::size_t> type(const std::vector<KeyStroke>& strokes) override {
        typed.push_back(strokes);
        // Reports as many accepted events as the strokes produce, unless accepted overrides it to
        // simulate a partial delivery.
        return accepted.value_or(key_events_for(strokes));
    }
};

struct Page {
    std::string address = "http://127.0.0.1:4000/index.html?project=1";
    // The result the page hands back; none: it never answers.
    std::optional<std::optional<std::string>> answer = std::optional<std::string>("true");
};

struct Fixture {
    ScriptedInput input;
    // "voice-worker" is the calling window: its address is read as the caller's origin, but it is
    // not listed as a workspace window.
    std::map<std::string, Page> pages{{"main", {}}, {"voice-worker", {"http://127.0.0.1:4000/index.html?worker=voice"}}};
    // Only "main" has a handle, and it matches the default front of 11, so by default the window
    // in front is the app's own terminal.
    std::map<std::string, std::uint64_t> handles{{"main", 11}};
    std::vector<std::string> scripts;
    std::vector<std::function<void(std::optional<std::string>)>> unanswered;
    FocusedInputShell shell;

    Fixture() {
        input.fronts = {11};
        // The worker and overlay labels are skipped. A window with no known handle is listed with
        // nullopt, so it can never match the window in front.
        shell.workspace_windows = [this] {
            std::vector<FocusedInputShell::WindowHandle> out;
            for (auto& [label, page] : pages) {
                if (label == "voice-worker" || label == "voice-overlay") continue;
                auto h = handles.find(label);
                out.push_back({label, h == handles.end() ? std::nullopt : std::optional<std::uint64_t>(h->second)});
            }
            return out;
        };
        shell.page_address = [this](const std::string& label) -> Result<std::string> {
            auto it = pages.find(label);
            if (it == pages.end()) return fail("window not found: " + label);
            return it->second.address;
        };
        // The script text is recorded. Unanswered callbacks are kept alive in unanswered, so a
        // "never answers" page only times out after answer_wait.
        shell.evaluate = [this](const std::string& label, std::string script,
                                std::function<void(std::optional<std::string>)> done) -> Unit {
            scripts.push_back(script);
            const auto& answer = pages.at(label).answer;
            if (answer)
                done(*answer);
            else
                unanswered.push_back(std::move(done));
            return {};
        };
        // The clock is fixed, so the script's deadline argument is predictable: the first test
        // expects 1002500, which is this clock plus 2500.
        shell.now_ms = [] { return std::int64_t{1'000'000}; };
        // A short wait keeps the "page never answers" case fast.
        shell.answer_wait = std::chrono::milliseconds(50);
    }
    Unit send(const std::string& text) { return send_text_to_focused_window(text, "voice-worker", shell, input); }
};

TEST(FocusedInput, OwnTerminalGetsThePasteAndNothingIsTyped) {
    Fixture f;
    ASSERT_TRUE(f.send("你好 world"));
    ASSERT_EQ(f.scripts.size(), 1u);
    EXPECT_NE(f.scripts[0].find(R"(("http://127.0.0.1:4000", "\u4f60\u597d world", 1002500))"), std::string::npos)
        << f.scripts[0];
    EXPECT_TRUE(f.input.typed.empty());
}

TEST(FocusedInput, TypedWhereThePageCannotTakeIt) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        bool script_runs;
    };
    // Typing is the fallback. If the page answers "false", the script ran once and the text is
    // typed. A foreign window in front, a missing handle, a different port, or an opaque
    // "about:blank" origin on both sides skip the page entirely.
    const std::vector<Case> cases = {
        {"focused element is not a terminal", [](Fixture& f) { f.pages["main"].answer = std::optional<std::string>("false"); },
         true},
        {"a foreign window in front", [](Fixture& f) { f.input.fronts = {99}; }, false},
        {"own window without a readable handle", [](Fixture& f) { f.handles.clear(); }, false},
        {"own window showing another origin",
         [](Fixture& f) { f.pages["main"].address = "http://127.0.0.1:4001/index.html"; }, false},
        {"an opaque origin", [](Fixture& f) { f.pages["main"].address = f.pages["voice-worker"].address = "about:blank"; },
         false},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.arrange(f);
        ASSERT_TRUE(f.send("  hi  ")) << c.name;
        EXPECT_EQ(f.scripts.size(), c.script_runs ? 1u : 0u) << c.name;
        ASSERT_EQ(f.input.typed.size(), 1u) << c.name;
        // Spaces at either end are typed as they are.
        EXPECT_EQ(f.input.typed[0], platform::plan_key_strokes("  hi  ")) << c.name;
    }
}

TEST(FocusedInput, FailuresTypeNothing) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        std::string text;
        std::string error;
    };
    // Each case must fail with nothing typed. Blank or control-only text is refused before any
    // window is looked at. A front window that vanishes or changes between the first look and
    // typing is refused, as is a page answer of null, a thrown script or no answer, and the
    // caller's address error is passed on verbatim.
    const std::vector<Case> cases = {
        {"blank text", [](Fixture&) {}, " \n\t ", std::string(kNoTextToSend)},
        {"only control characters", [](Fixture& f) { f.input.fronts = {99}; }, "\x01\x02", std::string(kNoTextToSend)},
        {"no window in front", [](Fixture& f) { f.input.fronts = {std::nullopt}; }, "hi", std::string(kNoForegroundWindow)},
        {"window gone before typing", [](Fixture& f) { f.input.fronts = {99, std::nullopt}; }, "hi",
         std::string(kNoForegroundWindow)},
        {"focus moved before typing", [](Fixture& f) { f.input.fronts = {99, 100}; }, "hi", std::string(kInputFocusChanged)},
        {"focus moved while the page answered",
         [](Fixture& f) {
             f.pages["main"].answer = std::optional<std::string>("false");
             // Main is in front when the page is asked. After it answers "false", window 99 is in
             // front, so the text is not typed into the newer window.
             f.input.fronts = {11, 99};
         },
         "hi", std::string(kInputFocusChanged)},
        {"page answers null (past its deadline)",
         [](Fixture& f) { f.pages["main"].answer = std::optional<std::string>("null"); }, "hi", std::string(kInputUnconfirmed)},
        {"page threw", [](Fixture& f) { f.pages["main"].answer = std::optional<std::string>(); }, "hi",
         std::string(kInputUnconfirmed)},
        {"page never answers", [](Fixture& f) { f.pages["main"].answer.reset(); }, "hi", std::string(kInputUnconfirmed)},
        {"caller's address unreadable", [](Fixture& f) { f.pages.erase("voice-worker"); }, "hi",
         "window not found: voice-worker"},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.arrange(f);
        auto sent = f.send(c.text);
        ASSERT_FALSE(sent) << c.name;
        EXPECT_EQ(sent.error(), c.error) << c.name;
        EXPECT_TRUE(f.input.typed.empty()) << c.name;
    }
}

TEST(FocusedInput, FewerEventsAcceptedIsAFailure) {
    Fixture f;
    f.input.fronts = {99};
    // "hi" produces more key events than the one reported accepted, and a partial delivery is
    // reported as kSystemInputFailed.
    f.input.accepted = 1;
    auto sent = f.send("hi");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), kSystemInputFailed);
}

// The wait must be longer than the deadline the page enforces, so a page answering close to its
// deadline is still heard rather than counted as silent.
TEST(FocusedInput, TheWaitOutlastsThePagesDeadline) { EXPECT_LT(kPasteDeadline, kPasteAnswerWait); }

TEST(UrlOrigin, Serialisation) {
    // Scheme and host are lower-cased, default ports 80 and 443 are dropped, and user info, path,
    // query and fragment are removed. IPv6 brackets stay. Schemes other than http and https, and a
    // malformed port, give "null".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:4000/index.html?x=1#y", "http://127.0.0.1:4000"},
        {"HTTP://LocalHost:80/a", "http://localhost"},
        {"https://user:pw@example.com:443", "https://example.com"},
        {"https://example.com:8443/", "https://example.com:8443"},
        {"http://[::1]:5000/", "http://[::1]:5000"},
        {"about:blank", "null"},
        {"file:///tmp/a.html", "null"},
        {"data:text/html,hi", "null"},
        {"custom://host/x", "null"},
        {"http://host:8x/", "null"},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

// The script itself, run by node against a page of stand-ins.
std::string run_paste_script(const std::string& prelude, const std::string& script) {
    mivora::testing::TempDir dir;
    const auto path = dir.path() / "run.js";
    // An empty HTMLTextAreaElement class is declared before the prelude so the page can construct
    // its area from it. The script prints two lines: the script's value, then whatever was pasted,
    // or null.
    std::ofstream(path) << "class HTMLTextAreaElement {}\n"
                        << prelude << "\nconsole.log(JSON.stringify(" << script << "));\n"
                        << "console.log(JSON.stringify(globalThis.pasted ?? null));\n";
    auto node = platform::find_program("node");
    // Failures come back as marker text instead of aborting, so a mismatch shows up in the
    // caller's EXPECT_EQ.
    if (!node) return "no node";
    platform::SpawnOptions options;
    options.program = node->string();
    options.args = {path.string()};
    auto run = platform::run_captured(options, {.timeout = std::chrono::seconds(60)});
    if (!run) return "node failed: " + run.error().detail;
    return run->stdout_bytes;
}

TEST(PasteScript, AnswersTrueFalseAndNullPastTheDeadline) {
    if (!platform::find_program("node")) GTEST_SKIP() << "node is not installed";
    const std::string page = R"(
        const area = new HTMLTextAreaElement();
        area.mivoraPasteVoiceText = (t) => { globalThis.pasted = t; };
        globalThis.location = { origin: "http://127.0.0.1:4000" };
        globalThis.document = { hasFocus: () => FOCUS, activeElement: ACTIVE };
    )";
    auto with = [&](const char* focus, const char* active) {
        std::string p = page;
        // The placeholders FOCUS (5 characters) and ACTIVE (6 characters) are replaced in place to
        // build each variant of the page.
        p.replace(p.find("FOCUS"), 5, focus);
        p.replace(p.find("ACTIVE"), 6, active);
        return p;
    };
    // far is a millisecond deadline well beyond the current clock, while a deadline of 1000 has
    // long passed and makes the script answer null.
    const std::int64_t far = 4'000'000'000'000;
    // The text mixes quotes, a newline, U+2028, a closing script tag and an emoji, so the script
    // must pass it through unchanged.
    const std::string text = "a \"quote\"\n\u2028 </script> 😀";
    // Only with focus, a text-area target and the matching origin does the script answer true and
    // paste. A page without focus, a non-text-area target, or origin 4001 answers false and pastes
    // nothing.
    EXPECT_EQ(run_paste_script(with("true", "area"), voice_paste_script("http://127.0.0.1:4000", text, far)),
              "true\n" + json(text).dump() + "\n");
    EXPECT_EQ(run_paste_script(with("true", "area"), voice_paste_script("http://127.0.0.1:4000", text, 1000)),
              "null\nnull\n");
    EXPECT_EQ(run_paste_script(with("false", "area"), voice_paste_script("http://127.0.0.1:4000", text, far)),
              "false\nnull\n");
    EXPECT_EQ(run_paste_script(with("true", "{}"), voice_paste_script("http://127.0.0.1:4000", text, far)),
              "false\nnull\n");
    EXPECT_EQ(run_paste_script(with("true", "area"), voice_paste_script("http://127.0.0.1:4001", text, far)),
              "false\nnull\n");
}

}  // namespace
}  // namespace mivora
