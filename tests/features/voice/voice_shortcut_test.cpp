// The global voice shortcut's configuration, state events and triggers, against a recording
// facility.
#include "features/voice/voice_shortcut.hpp"

#include <gtest/gtest.h>

namespace mivora {
namespace {

using platform::GlobalShortcut;

// Logs each register or unregister call as the verb plus shortcut id. A set refuse_register or
// refuse_unregister makes that call fail with the given message, after logging it. The handler is
// dropped, so tests deliver triggers by calling handle_voice_global_shortcut directly.
class RecordingFacility final : public platform::GlobalShortcuts {
public:
    std::vector<std::string> calls;
    std::optional<std::string> refuse_register;
    std::optional<std::string> refuse_unregister;
    Unit register_shortcut(const GlobalShortcut& s) override {
        calls.push_back("register " + std::to_string(s.id));
        if (refuse_register) return fail(*refuse_register);
        return {};
    }
    Unit unregister_shortcut(const GlobalShortcut& s) override {
        calls.push_back("unregister " + std::to_string(s.id));
        if (refuse_unregister) return fail(*refuse_unregister);
        return {};
    }
    void set_handler(Handler) override {}
};

// host is declared after facility and events because it refers to both, and members are built in
// declaration order.
struct Fixture {
    RecordingFacility facility;
    VoiceShortcutState state;
    std::vector<std::pair<std::string, json>> events;
    VoiceShortcutHost host{facility, [this](std::string_view e, const json& p) { events.emplace_back(std::string(e), p); }};
    // Parses the accelerator the same way the code under test does, so expected log lines carry
    // the same id; the accelerator must parse.
    std::string id_of(const char* accelerator) { return std::to_string(platform::parse_accelerator(accelerator)->id); }
};

TEST(VoiceShortcut, RegistersAndAnnouncesInMemberOrder) {
    Fixture f;
    // The surrounding spaces are trimmed, as the announced shortcut shows; the result is true when
    // a shortcut was registered.
    auto done = configure_voice_global_shortcut(f.state, f.host, std::string("  CommandOrControl+Shift+V "), true);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(*done);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].first, "voice-global-shortcut-state");
    // The payload is compared as a dumped string to pin the key order registered, shortcut,
    // errorMessage.
    EXPECT_EQ(f.events[0].second.dump(), R"({"registered":true,"shortcut":"CommandOrControl+Shift+V","errorMessage":null})");
    EXPECT_TRUE(f.state.get().has_value());

    // The same again: the first registration is removed before the second.
    ASSERT_TRUE(configure_voice_global_shortcut(f.state, f.host, std::string("CommandOrControl+Shift+V"), true));
    const auto id = f.id_of("CommandOrControl+Shift+V");
    // Configuring the same shortcut again unregisters the current one before registering it anew.
    EXPECT_EQ(f.facility.calls, (std::vector<std::string>{"register " + id, "unregister " + id, "register " + id}));
}

TEST(VoiceShortcut, DisabledOrBlankUnregistersAndAnnouncesNothingRegistered) {
    // A blank accelerator, a missing one, or a disabled shortcut each remove the existing
    // registration. Each returns false, leaves the state empty and sends one event with nothing
    // registered.
    for (auto [accelerator, enabled] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::string("   "), true}, {std::nullopt, true}, {std::string("Ctrl+Shift+V"), false}}) {
        Fixture f;
        ASSERT_TRUE(configure_voice_global_shortcut(f.state, f.host, std::string("Alt+V"), true));
        f.events.clear();
        auto done = configure_voice_global_shortcut(f.state, f.host, accelerator, enabled);
        ASSERT_TRUE(done);
        EXPECT_FALSE(*done);
        EXPECT_FALSE(f.state.get().has_value());
        EXPECT_EQ(f.facility.calls.back(), "unregister " + f.id_of("Alt+V"));
        ASSERT_EQ(f.events.size(), 1u);
        EXPECT_EQ(f.events[0].second.dump(), R"({"registered":false,"shortcut":null,"errorMessage":null})");
    }
}

TEST(VoiceShortcut, FailuresAndTheirEvents) {
    {
        // After a parse failure no event is sent and the state is empty, so the earlier Alt+V
        // registration is not kept.
        Fixture f;  // unparseable: no event, the old one stays removed
        ASSERT_TRUE(configure_voice_global_shortcut(f.state, f.host, std::string("Alt+V"), true));
        f.events.clear();
        auto bad = configure_voice_global_shortcut(f.state, f.host, std::string("Ctrl+Banana"), true);
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().starts_with("语音快捷键格式无效: ")) << bad.error();
        EXPECT_TRUE(f.events.empty());
        EXPECT_FALSE(f.state.get().has_value());
    }
    {
        Fixture f;  // refused by the system
        f.facility.refuse_register = "taken";
        // The error names the trimmed accelerator and the facility's message, and the event
        // repeats that same error text.
        auto refused = configure_voice_global_shortcut(f.state, f.host, std::string(" Ctrl+Shift+V "), true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "语音快捷键 Ctrl+Shift+V 注册失败: taken");
        ASSERT_EQ(f.events.size(), 1u);
        EXPECT_EQ(f.events[0].second,
                  (json{{"registered", false}, {"shortcut", "Ctrl+Shift+V"}, {"errorMessage", refused.error()}}));
        EXPECT_FALSE(f.state.get().has_value());
    }
    {
        Fixture f;  // the old one cannot be removed: no event, nothing registered
        ASSERT_TRUE(configure_voice_global_shortcut(f.state, f.host, std::string("Alt+V"), true));
        f.events.clear();
        f.facility.refuse_unregister = "gone";
        // The failed unregister stops the call before Alt+B is registered: it is the last facility
        // call and no event is sent.
        auto failed = configure_voice_global_shortcut(f.state, f.host, std::string("Alt+B"), true);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "注销旧的语音快捷键失败: gone");
        EXPECT_TRUE(f.events.empty());
        EXPECT_FALSE(f.state.get().has_value());
        EXPECT_EQ(f.facility.calls.back(), "unregister " + f.id_of("Alt+V"));
    }
}

// Triggers count only for the registered shortcut: nothing fires before configuring, and
// Alt+Shift+V is ignored. The flag maps true to press and false to release.
TEST(VoiceShortcut, OnlyTheRegisteredShortcutTriggers) {
    Fixture f;
    handle_voice_global_shortcut(f.state, f.host, *platform::parse_accelerator("Alt+V"), true);
    EXPECT_TRUE(f.events.empty());
    ASSERT_TRUE(configure_voice_global_shortcut(f.state, f.host, std::string("Alt+V"), true));
    f.events.clear();
    handle_voice_global_shortcut(f.state, f.host, *platform::parse_accelerator("Alt+V"), true);
    handle_voice_global_shortcut(f.state, f.host, *platform::parse_accelerator("Alt+Shift+V"), true);
    handle_voice_global_shortcut(f.state, f.host, *platform::parse_accelerator("Alt+V"), false);
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.events[0].first, "voice-global-shortcut-trigger");
    EXPECT_EQ(f.events[0].second, (json{{"action", "press"}}));
    EXPECT_EQ(f.events[1].second, (json{{"action", "release"}}));
}

// With no desktop facility, registration fails like any refusal, with the unavailable message
// appended and a not-registered event.
TEST(VoiceShortcut, WithoutADesktopRegistrationFailsClearly) {
    platform::UnavailableGlobalShortcuts none;
    VoiceShortcutState state;
    std::vector<json> events;
    VoiceShortcutHost host{none, [&](std::string_view, const json& p) { events.push_back(p); }};
    auto refused = configure_voice_global_shortcut(state, host, std::string("Ctrl+Shift+V"), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "语音快捷键 Ctrl+Shift+V 注册失败: " + std::string(platform::kGlobalShortcutsUnavailable));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0]["registered"].get<bool>());
}

}  // namespace
}  // namespace mivora
