#include "host/capabilities.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "host/app.hpp"
#include "support/bridge_app.hpp"

namespace mivora {
namespace {

using host::OriginKind;

const std::vector<std::string> kAppWindows = {"launcher", "main", "project:*", "voice-overlay", "voice-worker"};

TEST(ShellCapabilities, TheResolvedTableGrants127OperationsToTheApplicationsWindows) {
    auto control = host::resolve_application_access_control();
    ASSERT_TRUE(control) << control.error();
    const auto& table = (*control)->allow_list();
    EXPECT_EQ(table.size(), 127u);

    std::map<std::string, int> per_module;
    for (const auto& [operation, grants] : table) {
        auto name = host::parse_shell_operation(operation);
        ASSERT_TRUE(name) << operation;
        ++per_module[std::string(name->module)];
        ASSERT_EQ(grants.size(), operation == "plugin:dialog|open" ? 2u : 1u) << operation;
        for (const auto& grant : grants) {
            EXPECT_EQ(grant.windows, kAppWindows);
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_EQ(grant.origin, OriginKind::Local);
            EXPECT_FALSE(grant.scope);
        }
    }
    const std::map<std::string, int> want = {
        {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},         {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 37},       {"dialog", 3},
        {"notification", 16}, {"opener", 3}, {"updater", 4},
    };
    EXPECT_EQ(per_module, want) << "nothing of the global-shortcut plug-in is granted";
    EXPECT_EQ(host::application_capability().windows, kAppWindows);
}

TEST(ShellCapabilities, LabelPatternTimesOperation) {
    auto control = host::application_access_control();
    struct Case {
        std::string label, operation;
        bool admitted;
        OriginKind origin = OriginKind::Local;
    };
    const std::string drag = "plugin:window|start_dragging";
    const std::vector<Case> cases = {
        {"main", drag, true},
        {"project:3f2a9c", drag, true},
        {"project:", drag, true},
        {"project:a:b/c", drag, true},
        {"voice-overlay", drag, true},
        {"voice-worker", drag, true},
        {"launcher", drag, true},
        {"settings", drag, false},
        {"Main", drag, false},
        {"main2", drag, false},
        {"xproject:abc", drag, false},
        {"project", drag, false},
        {"", drag, false},
        {"main", drag, false, OriginKind::Remote},
        {"main", "plugin:window|set_size", false},
        {"project:x", "plugin:window|set_size", false},
        {"main", "plugin:window|create", false},
        {"main", "plugin:webview|create_webview_window", false},
        {"main", "plugin:window|set_always_on_top", false},
        {"main", "plugin:global-shortcut|register", false},
        {"voice-worker", "plugin:global-shortcut|is_registered", false},
        {"main", "plugin:window|minimize", true},
        {"main", "plugin:window|toggle_maximize", true},
        {"main", "plugin:window|is_maximized", true},
        {"main", "plugin:window|set_title", true},
        {"main", "plugin:event|listen", true},
        {"voice-overlay", "plugin:event|emit_to", true},
        {"main", "plugin:dialog|open", true},
        {"main", "plugin:dialog|message", true},
        {"main", "plugin:opener|open_url", true},
        {"main", "plugin:opener|open_path", true},
        {"main", "plugin:notification|is_permission_granted", true},
        {"main", "plugin:updater|download_and_install", true},
        {"main", "plugin:resources|close", true},
        {"main", "plugin:app|version", true},
        {"main", "plugin:window", false},
        {"main", "plugin:window|start_dragging ", false},
        {"main", "start_live_asr", false},  // the application's commands are not host operations
    };
    for (const auto& c : cases) {
        auto result = control->check(c.operation, c.label, {}, c.origin);
        EXPECT_EQ(result.has_value(), c.admitted) << c.label << " " << c.operation;
        if (!result) {
            EXPECT_EQ(result.error(), host::shell_operation_refused(c.operation, c.label));
        }
    }
    EXPECT_FALSE(host::admit_shell_operation(nullptr, drag, "main")) << "no access control admits nothing";
    EXPECT_TRUE(host::admit_shell_operation(control.get(), drag, "main"));
}

TEST(ShellCapabilities, LabelPatterns) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"project:*", "project:", true},   {"project:*", "project:a*b", true}, {"*", "", true},
        {"*", "anything", true},           {"a*b*c", "aXXbYYc", true},         {"a*b*c", "abc", true},
        {"a*b*c", "acb", false},           {"a*a", "a", false},                {"a*a", "aa", true},
        {"*main", "xmain", true},          {"*main", "mainx", false},          {"main", "mai", false},
        {"main", "main", true},            {"", "", true},                     {"", "x", false},
        {"**", "xy", true},                {"p*:*", "p1:2", true},             {"p*:*", "p12", false},
    };
    for (const auto& [pattern, label, matches] : cases)
        EXPECT_EQ(host::label_pattern_matches(pattern, label), matches) << pattern << " ~ " << label;
}

TEST(ShellCapabilities, TheOpenerOpensMailTelephoneAndWebAddressesOnly) {
    auto control = host::application_access_control();
    const host::UrlScope* scope = control->scope("opener");
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(control->scope("window"), nullptr);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com/docs", true},  {"http://example.com", true}, {"mailto:team@example.com", true},
        {"tel:+4930123456", true},           {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"ftp://example.com", false},        {"", false},                   {"https:", false},
        {"smb://host/share", false},         {"HTTPS://example.com", false},
    };
    for (const auto& [url, admitted] : cases) EXPECT_EQ(scope->admits(url), admitted) << url;

    host::UrlScope with_deny{{"https://*"}, {"https://blocked.example/*"}};
    EXPECT_TRUE(with_deny.admits("https://fine.example/"));
    EXPECT_FALSE(with_deny.admits("https://blocked.example/x"));
}

TEST(ShellCapabilities, ResolutionRefusesPermissionsNoManifestOffers) {
    const std::vector<host::PermissionManifest> manifests = {
        {"core:window", "window", {"close", "start_dragging", "set_size"}, {"close"}},
    };
    auto capability = [](std::vector<std::string> permissions) {
        return host::WindowCapability{"test", true, {"main"}, {}, std::move(permissions)};
    };
    for (const std::string bad : {"core:window:allow-fly", "nosuch:default", "core:window:frobnicate", "default",
                                  "core:window:allow-"}) {
        auto resolved = host::ShellAccessControl::resolve(capability({bad}), manifests);
        ASSERT_FALSE(resolved) << bad;
        EXPECT_NE(resolved.error().find(bad), std::string::npos) << resolved.error();
    }
    auto ok = host::ShellAccessControl::resolve(capability({"core:window:default", "core:window:allow-start-dragging"}),
                                                 manifests);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->allow_list().size(), 2u);
    EXPECT_TRUE(ok->check("plugin:window|start_dragging", "main"));
    EXPECT_FALSE(ok->check("plugin:window|set_size", "main"));

    const std::vector<host::PermissionManifest> inconsistent = {{"core:x", "x", {"a"}, {"b"}}};
    EXPECT_FALSE(host::ShellAccessControl::resolve(capability({}), inconsistent));
}

// The checks as the bridge applies them to a page's frames.
class WindowPlugin : public host::Plugin {
public:
    std::string name() const override { return "window"; }
    bool invoke(std::string_view command, host::Invocation& inv) override {
        if (command != "start_dragging") return false;
        inv.responder->resolve_json(to_json_text(json("dragging " + inv.window->label())));
        return true;
    }
};

class ShellCapabilitiesBridge : public testing::BridgeAppTest {
protected:
    void SetUp() override {
        host::AppBuilder builder;
        builder.plugin(std::make_unique<WindowPlugin>());
        builder.invoke_handler([this](host::Invocation& inv) {
            {
                std::lock_guard lock(mutex);
                dispatched.insert(inv.command);
            }
            if (inv.command != "start_live_asr" && inv.command != "echo") return false;
            inv.responder->resolve_json(to_json_text(json(inv.window->label())));
            return true;
        });
        app = testing::make_test_app(std::move(builder), {"main", "voice-worker", "stranger"});
        ASSERT_TRUE(app);
        run_loop();
    }

    json call(testing::WsClient& client, const std::string& command) {
        client.send(json{{"t", "invoke"}, {"id", ++id}, {"cmd", command}}.dump());
        auto result = client.read_type("result");
        EXPECT_TRUE(result);
        return result ? *result : json();
    }

    // The next frame the client gets, parsed.
    json next(testing::WsClient& client) {
        auto frame = client.read();
        EXPECT_TRUE(frame);
        return frame ? json::parse(*frame) : json();
    }

    std::mutex mutex;
    std::set<std::string> dispatched;
    int id = 0;
};

TEST_F(ShellCapabilitiesBridge, ShellCallsGoToPlugInsOnlyWhenTheWindowMayUseThem) {
    auto main = connect("main");
    auto stranger = connect("stranger");

    auto admitted = call(*main, "plugin:window|start_dragging");
    EXPECT_EQ(admitted["ok"], true);
    EXPECT_EQ(admitted["value"], "dragging main");

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"stranger", "plugin:window|start_dragging"},
        {"main", "plugin:window|set_size"},
        {"main", "plugin:window|create"},
        {"main", "plugin:global-shortcut|register"},
        {"main", "plugin:nonsense"},
    };
    for (const auto& [label, command] : refused) {
        auto answer = call(label == "main" ? *main : *stranger, command);
        EXPECT_EQ(answer["ok"], false) << label << " " << command;
        EXPECT_EQ(answer["error"], host::shell_operation_refused(command, label));
    }
    // Admitted, but no plug-in answers it yet.
    auto unanswered = call(*main, "plugin:updater|check");
    EXPECT_EQ(unanswered["ok"], false);
    EXPECT_EQ(unanswered["error"], "Command plugin:updater|check not found");
    EXPECT_EQ(call(*main, "plugin:window|minimize")["error"], "Command plugin:window|minimize not found");

    // The application's own commands are not checked: any window's page may call them.
    EXPECT_EQ(call(*connect("voice-worker"), "start_live_asr")["value"], "voice-worker");
    EXPECT_EQ(call(*stranger, "start_live_asr")["value"], "stranger");

    std::lock_guard lock(mutex);
    for (const auto& command : dispatched) EXPECT_FALSE(command.starts_with("plugin:")) << command << " reached the dispatcher";
}

TEST_F(ShellCapabilitiesBridge, EventFramesAreShellOperationsToo) {
    auto main = connect("main");
    auto stranger = connect("stranger");
    main->send(R"({"t":"listen","event":"tick"})");
    EXPECT_EQ(call(*main, "echo")["ok"], true);

    stranger->send(R"({"t":"listen","event":"tick"})");
    auto refusal = next(*stranger);
    EXPECT_EQ(refusal["t"], "error");
    EXPECT_EQ(refusal["message"], host::shell_operation_refused(host::kEventListen, "stranger"));
    ASSERT_TRUE(app->emit("tick", json(1)));
    // Had the stranger's subscription been taken, the event would come before this answer.
    stranger->send(R"({"t":"invoke","id":50,"cmd":"echo"})");
    EXPECT_EQ(next(*stranger)["t"], "result");
    auto first = next(*main);
    EXPECT_EQ(first["t"], "event");
    EXPECT_EQ(first["payload"], 1);

    for (const std::string frame : {R"({"t":"emit","event":"tick","payload":2})",
                                    R"({"t":"emit","event":"tick","target":"main","payload":3})"}) {
        stranger->send(frame);
        auto error = next(*stranger);
        EXPECT_EQ(error["t"], "error") << frame;
        EXPECT_NE(error["message"].get<std::string>().find("plugin:event|emit"), std::string::npos);
    }
    stranger->send(R"({"t":"unlisten","event":"tick"})");
    EXPECT_EQ(next(*stranger)["message"], host::shell_operation_refused(host::kEventUnlisten, "stranger"));
    // Nothing the stranger emitted reached main: its next frame is the answer to this call.
    main->send(R"({"t":"invoke","id":99,"cmd":"echo"})");
    EXPECT_EQ(next(*main)["t"], "result");

    // A window the capability covers emits and listens as before.
    main->send(R"({"t":"emit","event":"tick","target":"main","payload":4})");
    auto event = main->read_type("event");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], 4);
}

}  // namespace
}  // namespace mivora
