#include "network/network_proxy.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/loopback_http.hpp"
#include "features/network_proxy/network_proxy_commands.hpp"
#include "database/database.hpp"
#include "database/settings_access.hpp"
#include "support/invocation.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mivora {
namespace {

using Snapshot = platform::SystemProxySnapshot;

SystemProxyReader fixed(Snapshot snapshot) {
    return [snapshot] { return snapshot; };
}

NetworkProxySettings settings_of(std::string mode, std::string custom = "", std::string no_proxy = "") {
    NetworkProxySettings s;
    s.mode = std::move(mode);
    s.custom_proxy_url = std::move(custom);
    s.no_proxy = std::move(no_proxy);
    return s;
}

// ---- the address check and the texts derived from it ---------------------------------------------

TEST(NetworkProxyTest, ValidatesProxyAddresses) {
    struct Case {
        std::string input;
        std::string expected;  // the normalized address, or the error text (prefix for "代理地址无效: ")
        bool ok;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:7890", "http://127.0.0.1:7890", true},
        {"  HTTP://Proxy.Example.COM:80/  ", "http://proxy.example.com", true},
        {"https://proxy:443/path//", "https://proxy/path", true},
        {"https://proxy:8443", "https://proxy:8443", true},
        {"\xE3\x80\x80proxy:8080\xC2\xA0", "http://proxy:8080", true},  // ideographic space, no-break space
        {"[::1]:8080", "http://[::1]:8080", true},
        {"socks5://proxy:1080", "首版仅支持 HTTP 和 HTTPS 代理", false},
        {"ftp://proxy:21", "首版仅支持 HTTP 和 HTTPS 代理", false},
        {"user:pass@proxy:8080", "首版暂不支持需要账号密码的代理", false},
        {"http://:secret@proxy:8080", "首版暂不支持需要账号密码的代理", false},
        {"http://user@proxy", "首版暂不支持需要账号密码的代理", false},
        {"http://user:@proxy", "首版暂不支持需要账号密码的代理", false},
        {"   ", "请输入代理地址", false},
        {"", "请输入代理地址", false},
        {"http://proxy:99999", "代理地址无效: ", false},
        {"http://", "代理地址无效: ", false},
        {"proxy host:80", "代理地址无效: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = validate_proxy_url(c.input);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.expected);
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            if (c.expected == "代理地址无效: ") {
                EXPECT_TRUE(got.error().starts_with(c.expected)) << got.error();
                EXPECT_GT(got.error().size(), c.expected.size());
            } else {
                EXPECT_EQ(got.error(), c.expected);
            }
        }
    }
}

TEST(NetworkProxyTest, MasksCredentialsForDisplay) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"http://user:pass@proxy:8080", "http://***:***@proxy:8080"},
        {"http://user@proxy:8080/", "http://***@proxy:8080"},
        {"http://:pass@proxy", "http://:***@proxy"},
        {"https://u:p@proxy/some/path/", "https://***:***@proxy/some/path"},
        {"socks5://u:p@h:1080", "socks5://***:***@h:1080"},
        {"http://proxy:8080", "http://proxy:8080"},
        {"HTTP://PROXY:80/", "http://proxy"},
        {"not a url", "not a url"},
        {"proxy:8080", "proxy:8080"},  // parses as scheme "proxy": nothing to hide
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.value_or("<absent>"));
        EXPECT_EQ(mask_proxy_credentials(input), expected);
    }
}

TEST(NetworkProxyTest, NormalizesModeAndBypassList) {
    const std::vector<std::pair<std::string, std::string>> modes = {
        {"disabled", "disabled"}, {" disabled\t", "disabled"}, {"custom\xE3\x80\x80", "custom"}, {"custom", "custom"},
        {"Custom", "system"},     {"DISABLED", "system"},      {"", "system"},                  {"system", "system"},
        {"anything", "system"}};
    for (const auto& [input, expected] : modes) EXPECT_EQ(normalize_proxy_mode(input), expected) << input;

    const std::vector<std::pair<std::string, std::string>> lists = {
        {" example.com , LOCALHOST,, ", "example.com,LOCALHOST,localhost,127.0.0.1,::1"},
        {"", "localhost,127.0.0.1,::1"},
        {"127.0.0.1", "127.0.0.1,localhost,::1"},
        {"::1,localhost", "::1,localhost,127.0.0.1"},
        {"a,a", "a,a,localhost,127.0.0.1,::1"},
        {",,,", "localhost,127.0.0.1,::1"},
    };
    for (const auto& [input, expected] : lists) EXPECT_EQ(normalize_no_proxy(input), expected) << input;
}

TEST(NetworkProxyTest, ParsesSystemServerText) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> expected;  // http, https
    };
    const std::vector<Case> cases = {
        {"proxy:8080", std::pair{"http://proxy:8080", "http://proxy:8080"}},
        {"http=h1:80;https=h2:443;ftp=h3:21", std::pair{"http://h1", "http://h2:443"}},
        {"HTTPS=h:1", std::pair{"http://h:1", "http://h:1"}},
        {" Http =h:1;socks=s:2", std::pair{"http://h:1", "http://h:1"}},
        {"http=a:1;http=b:2", std::pair{"http://b:2", "http://b:2"}},
        {"junk;https=https://h:3", std::pair{"https://h:3", "https://h:3"}},
        {"socks=h:1080", std::nullopt},
        {"http=h:1;https=", std::nullopt},
        {"https=socks5://h:1;http=h:2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_system_proxy_server(c.text);
        if (!c.expected) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->http, c.expected->first);
        EXPECT_EQ(got->https, c.expected->second);
    }
}

TEST(NetworkProxyTest, ResolvesModes) {
    auto disabled = resolve_network_proxy_settings(settings_of("disabled", "ignored:1", "x.org"), fixed({}));
    ASSERT_TRUE(disabled.has_value());
    EXPECT_EQ(disabled->source, "disabled");
    EXPECT_FALSE(disabled->http_proxy || disabled->https_proxy || disabled->warning);
    EXPECT_EQ(disabled->no_proxy, "x.org,localhost,127.0.0.1,::1");

    auto custom = resolve_network_proxy_settings(settings_of(" custom ", "  10.1.2.3:3128 "), fixed({}));
    ASSERT_TRUE(custom.has_value());
    EXPECT_EQ(custom->mode, "custom");
    EXPECT_EQ(custom->source, "custom");
    EXPECT_EQ(custom->http_proxy, "http://10.1.2.3:3128");
    EXPECT_EQ(custom->https_proxy, "http://10.1.2.3:3128");

    auto empty = resolve_network_proxy_settings(settings_of("custom", " "), fixed({}));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "请输入代理地址");

    // "Custom" is not "custom": the system settings are read, and a broken reader still never fails.
    bool read = false;
    auto system = resolve_network_proxy_settings(settings_of("Custom", "bad"), [&] {
        read = true;
        Snapshot s;
        s.readable = false;
        return s;
    });
    ASSERT_TRUE(system.has_value());
    EXPECT_TRUE(read);
    EXPECT_EQ(system->mode, "system");
    EXPECT_EQ(system->warning, "systemReadFailed");
}

TEST(NetworkProxyTest, ResolvesTheSystemProxyWithWarnings) {
    struct Case {
        std::string name;
        Snapshot snapshot;
        std::string source;
        std::optional<std::string> address;
        std::optional<std::string> warning;
    };
    auto snap = [](bool readable, bool on, std::optional<std::string> pac, std::optional<std::string> server) {
        Snapshot s;
        s.readable = readable;
        s.manual_enabled = on;
        s.auto_config_url = std::move(pac);
        s.server = std::move(server);
        return s;
    };
    const std::vector<Case> cases = {
        {"unreadable", snap(false, true, "http://pac", "h:1"), "system-none", std::nullopt, "systemReadFailed"},
        {"off with PAC", snap(true, false, "http://pac/p.pac", std::nullopt), "system-none", std::nullopt, "pacUnsupported"},
        {"off with blank PAC", snap(true, false, "   ", "h:1"), "system-none", std::nullopt, std::nullopt},
        {"off", snap(true, false, std::nullopt, "h:1"), "system-none", std::nullopt, std::nullopt},
        {"on, server unreadable", snap(true, true, std::nullopt, std::nullopt), "system-none", std::nullopt, "systemServerReadFailed"},
        {"on, empty server", snap(true, true, std::nullopt, ""), "system-none", std::nullopt, "systemParseFailed"},
        {"on, blank server", snap(true, true, std::nullopt, "  "), "system-none", std::nullopt, "systemParseFailed"},
        {"on, socks only", snap(true, true, std::nullopt, "socks=h:1"), "system-none", std::nullopt, "systemParseFailed"},
        {"on with PAC", snap(true, true, "http://pac", " h:1 "), "windows-system", "http://h:1", "pacManualUsed"},
        {"on", snap(true, true, std::nullopt, "http=h:1;socks=s:2"), "windows-system", "http://h:1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve_system_proxy(c.snapshot, "localhost,127.0.0.1,::1");
        EXPECT_EQ(r.mode, "system");
        EXPECT_EQ(r.source, c.source);
        EXPECT_EQ(r.http_proxy, c.address);
        EXPECT_EQ(r.https_proxy, c.address);
        EXPECT_EQ(r.warning, c.warning);
    }
}

// ---- the desktop's settings ------------------------------------------------------------------------

constexpr const char* kGsettings = "/usr/bin/gsettings";

TEST(SystemProxyTest, ReadsGnomeSettingsListings) {
    const std::string manual =
        "org.gnome.system.proxy autoconfig-url 'http://pac/x.pac'\n"
        "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
        "org.gnome.system.proxy mode 'manual'\n"
        "org.gnome.system.proxy.http host 'proxy.example'\n"
        "org.gnome.system.proxy.http port 3128\n"
        "org.gnome.system.proxy.https host '::1'\n"
        "org.gnome.system.proxy.https port 3129\n"
        "org.gnome.system.proxy.socks host 'socks.example'\n"
        "org.gnome.system.proxy.socks port 0\n";
    auto m = platform::snapshot_from_gsettings_listing(manual);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->manual_enabled);
    EXPECT_FALSE(m->auto_config_url.has_value());  // ignored in manual mode
    EXPECT_EQ(m->server, "http=proxy.example:3128;https=[::1]:3129;socks=socks.example");
    auto resolved = resolve_system_proxy(*m, "localhost");
    EXPECT_EQ(resolved.http_proxy, "http://proxy.example:3128");
    EXPECT_EQ(resolved.https_proxy, "http://[::1]:3129");

    auto a = platform::snapshot_from_gsettings_listing(
        "org.gnome.system.proxy autoconfig-url \"http://pac/it's.pac\"\norg.gnome.system.proxy mode 'auto'\n");
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->manual_enabled);
    EXPECT_EQ(a->auto_config_url, "http://pac/it's.pac");

    auto none = platform::snapshot_from_gsettings_listing("org.gnome.system.proxy mode 'none'\n");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->manual_enabled);
    EXPECT_FALSE(platform::snapshot_from_gsettings_listing("org.gnome.system.proxy use-same-proxy true\n").has_value());
}

TEST(SystemProxyTest, ReadsTheEnvironmentWhenThereAreNoGnomeSettings) {
    using Vars = std::map<std::string, std::string>;
    struct Case {
        Vars vars;
        std::optional<std::string> server;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{"http_proxy", "  "}}, std::nullopt},
        {{{"HTTPS_PROXY", "http://p:1"}}, "https=http://p:1"},
        {{{"http_proxy", "a:1"}, {"HTTP_PROXY", "b:2"}}, "http=a:1"},
        {{{"all_proxy", "c:3"}, {"https_proxy", "d:4"}}, "http=c:3;https=d:4"},
    };
    for (const auto& c : cases) {
        auto s = platform::snapshot_from_environment([&](const std::string& name) -> std::optional<std::string> {
            auto it = c.vars.find(name);
            return it == c.vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(s.manual_enabled, c.server.has_value());
        EXPECT_EQ(s.server, c.server);
    }
}

class GsettingsProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kGsettings, X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
        std::filesystem::create_directories(dir.path() / "glib-2.0" / "settings");
    }
    void write_keyfile(const std::string& text) {
        std::ofstream(dir.path() / "glib-2.0" / "settings" / "keyfile") << text;
    }
    platform::SystemProxyProbe probe(std::vector<std::string> extra = {}) {
        platform::SystemProxyProbe p;
        p.gsettings_program = kGsettings;
        std::vector<std::string> env = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + dir.path().string(),
                                        "HOME=" + dir.path().string()};
        env.insert(env.end(), extra.begin(), extra.end());
        p.gsettings_environment = env;
        p.getenv = [](const std::string& name) -> std::optional<std::string> {
            if (name == "https_proxy") return "http://from-environment:8888";
            return std::nullopt;
        };
        return p;
    }
    testing::TempDir dir;
};

TEST_F(GsettingsProxyTest, ManualProxyIsReadFromTheRealTool) {
    write_keyfile("[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='gnome-proxy'\nport=3128\n");
    auto p = probe();
    auto resolved = resolve_network_proxy_settings(settings_of("system"), [&] { return platform::read_system_proxy(p); });
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->source, "windows-system");
    EXPECT_EQ(resolved->http_proxy, "http://gnome-proxy:3128");
    EXPECT_EQ(resolved->https_proxy, "http://gnome-proxy:3128");
    EXPECT_FALSE(resolved->warning.has_value());
}

TEST_F(GsettingsProxyTest, AutomaticConfigurationIsReportedAsUnsupported) {
    write_keyfile("[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad/proxy.pac'\n");
    auto snapshot = platform::read_system_proxy(probe());
    auto resolved = resolve_system_proxy(snapshot, "localhost");
    EXPECT_EQ(resolved.source, "system-none");
    EXPECT_EQ(resolved.warning, "pacUnsupported");
    // "none" in GNOME is a direct connection, whatever the environment says.
    write_keyfile("[system/proxy]\nmode='none'\n");
    auto direct = resolve_system_proxy(platform::read_system_proxy(probe()), "localhost");
    EXPECT_EQ(direct.source, "system-none");
    EXPECT_FALSE(direct.warning.has_value());
}

TEST_F(GsettingsProxyTest, FallsBackToTheEnvironmentWithoutTheSchema) {
    auto snapshot = platform::read_system_proxy(probe({"XDG_DATA_DIRS=" + (dir.path() / "no-schemas").string()}));
    EXPECT_TRUE(snapshot.readable);
    auto resolved = resolve_system_proxy(snapshot, "localhost");
    EXPECT_EQ(resolved.source, "windows-system");
    EXPECT_EQ(resolved.https_proxy, "http://from-environment:8888");
}

TEST_F(GsettingsProxyTest, AToolThatHangsOrFailsMeansUnreadable) {
    auto script = dir.path() / "fake-gsettings";
    for (const char* body : {"#!/bin/sh\nsleep 5\n", "#!/bin/sh\necho 'boom' >&2\nexit 3\n", "#!/bin/sh\necho garbage\n"}) {
        SCOPED_TRACE(body);
        std::ofstream(script) << body;
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        auto p = probe();
        p.gsettings_program = script.string();
        p.limit = std::chrono::milliseconds(300);
        auto resolved = resolve_system_proxy(platform::read_system_proxy(p), "localhost");
        EXPECT_EQ(resolved.warning, "systemReadFailed");
        EXPECT_FALSE(resolved.http_proxy.has_value());
    }
}

// ---- JSON forms ------------------------------------------------------------------------------------

TEST(NetworkProxyTest, ReadsSettingsFromJson) {
    auto defaults = read_json_as<NetworkProxySettings>(json::object());
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->mode, "system");
    EXPECT_EQ(defaults->custom_proxy_url, "");
    EXPECT_EQ(defaults->no_proxy, "localhost,127.0.0.1,::1");

    auto extra = read_json_as<NetworkProxySettings>(json{{"mode", "custom"}, {"customProxyUrl", "p:1"}, {"other", 1}});
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(extra->mode, "custom");
    EXPECT_EQ(extra->custom_proxy_url, "p:1");

    auto twice = parse_json_tracking_duplicates(R"({"mode":"custom","mode":"disabled"})");
    ASSERT_TRUE(twice.has_value());
    auto dup = read_json_as<NetworkProxySettings>(*twice);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error(), "duplicate field `mode`");

    auto wrong = read_json_as<NetworkProxySettings>(json("x"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "invalid type: string \"x\", expected struct NetworkProxySettings");
}

TEST(NetworkProxyTest, SerializesInFieldOrder) {
    ResolvedNetworkProxy r{"custom", "custom", "http://p:1", "http://p:1", "localhost,127.0.0.1,::1", std::nullopt};
    EXPECT_EQ(serialize_resolved_network_proxy(r).value(),
              R"({"mode":"custom","source":"custom","httpProxy":"http://p:1","httpsProxy":"http://p:1",)"
              R"("noProxy":"localhost,127.0.0.1,::1","warning":null})");
    ResolvedNetworkProxy none{"system", "system-none", std::nullopt, std::nullopt, "a,\"b\"", "pacUnsupported"};
    EXPECT_EQ(serialize_resolved_network_proxy(none).value(),
              R"({"mode":"system","source":"system-none","httpProxy":null,"httpsProxy":null,)"
              R"("noProxy":"a,\"b\"","warning":"pacUnsupported"})");
}

// ---- applying a record -----------------------------------------------------------------------------

TEST(NetworkProxyTest, SetsTheEightVariablesOfAChild) {
    using Env = std::map<std::string, std::string>;
    const Env inherited = {{"PATH", "/usr/bin"},          {"HTTP_PROXY", "http://old:1"}, {"https_proxy", "http://old:2"},
                           {"ALL_PROXY", "socks5://old:3"}, {"no_proxy", "old.example"}};
    struct Case {
        ResolvedNetworkProxy resolved;
        Env expected;
    };
    const std::vector<Case> cases = {
        {{"disabled", "disabled", std::nullopt, std::nullopt, "localhost", std::nullopt},
         {{"PATH", "/usr/bin"}, {"NO_PROXY", "localhost"}, {"no_proxy", "localhost"}}},
        {{"custom", "custom", "http://h:1", "http://s:2", "n", std::nullopt},
         {{"PATH", "/usr/bin"}, {"HTTP_PROXY", "http://h:1"}, {"http_proxy", "http://h:1"},
          {"HTTPS_PROXY", "http://s:2"}, {"https_proxy", "http://s:2"}, {"ALL_PROXY", "http://s:2"},
          {"all_proxy", "http://s:2"}, {"NO_PROXY", "n"}, {"no_proxy", "n"}}},
        {{"custom", "custom", "http://h:1", std::nullopt, "n", std::nullopt},
         {{"PATH", "/usr/bin"}, {"HTTP_PROXY", "http://h:1"}, {"http_proxy", "http://h:1"}, {"ALL_PROXY", "http://h:1"},
          {"all_proxy", "http://h:1"}, {"NO_PROXY", "n"}, {"no_proxy", "n"}}},
    };
    for (const auto& c : cases) {
        Env env = inherited;
        apply_proxy_environment(env, c.resolved);
        EXPECT_EQ(env, c.expected) << c.resolved.mode;
    }
}

std::string run_env(std::vector<std::string> environment) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "/usr/bin/env";
    char* argv[] = {arg0, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/usr/bin/env", &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

std::set<std::string> proxy_lines(const std::string& text) {
    std::set<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        auto name = line.substr(0, line.find('='));
        std::string lower = name;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
        if (lower.ends_with("_proxy")) lines.insert(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A real child: whatever proxy variables the application was started with, the child sees only
// those of the record.
TEST(NetworkProxyTest, ARealChildSeesOnlyTheRecordsVariables) {
    testing::ScopedEnvironment ours({{"HTTPS_PROXY", "http://inherited:1"}, {"http_proxy", "http://inherited:2"},
                                     {"all_proxy", "socks5://inherited:3"}, {"NO_PROXY", "inherited.example"}});
    std::vector<std::string> base;
    for (char** e = environ; *e; ++e) base.emplace_back(*e);

    auto disabled = base;
    apply_proxy_environment(disabled, ResolvedNetworkProxy{"disabled", "disabled", std::nullopt, std::nullopt,
                                                           "localhost,127.0.0.1,::1", std::nullopt});
    EXPECT_EQ(proxy_lines(run_env(disabled)),
              (std::set<std::string>{"NO_PROXY=localhost,127.0.0.1,::1", "no_proxy=localhost,127.0.0.1,::1"}));

    auto custom = base;
    apply_proxy_environment(custom, ResolvedNetworkProxy{"custom", "custom", "http://p:8", "http://p:8", "a.example",
                                                         std::nullopt});
    EXPECT_EQ(proxy_lines(run_env(custom)),
              (std::set<std::string>{"HTTP_PROXY=http://p:8", "http_proxy=http://p:8", "HTTPS_PROXY=http://p:8",
                                     "https_proxy=http://p:8", "ALL_PROXY=http://p:8", "all_proxy=http://p:8",
                                     "NO_PROXY=a.example", "no_proxy=a.example"}));
}

TEST(NetworkProxyTest, AddsProxiesToClientBuilders) {
    ResolvedNetworkProxy r{"system", "windows-system", "http://h:1", "http://s:2", "skip.example", std::nullopt};
    auto builder = apply_proxy_to_http_client(http::HttpClientBuilder(), r);
    ASSERT_TRUE(builder.has_value());
    auto client = builder->build();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->proxy_for("http://example.org/"), "http://h:1");
    EXPECT_EQ(client->proxy_for("https://example.org/"), "http://s:2");
    EXPECT_EQ(client->options().no_proxy, "skip.example");

    auto direct = apply_proxy_to_http_client(http::HttpClientBuilder(),
                                             ResolvedNetworkProxy{"disabled", "disabled", std::nullopt, std::nullopt, "n", std::nullopt});
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->build()->proxy_for("https://example.org/"), "");

    r.https_proxy = "ftp://bad:21";
    auto refused = apply_proxy_to_http_client(http::HttpClientBuilder(), r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("HTTPS 代理地址无效: ")) << refused.error();
    r.http_proxy = "ftp://bad:21";
    EXPECT_TRUE(apply_proxy_to_http_client(http::HttpClientBuilder(), r).error().starts_with("HTTP 代理地址无效: "));
}

// ---- the stored settings ---------------------------------------------------------------------------

TEST(NetworkProxyTest, ResolvesTheStoredSettings) {
    testing::TempDir dir;
    auto db = open_database(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error();
    {
        auto conn = (*db)->lock();
        ASSERT_TRUE(write_setting(conn.get(), "network.proxyMode", "custom").has_value());
        ASSERT_TRUE(write_setting(conn.get(), "network.customProxyUrl", " Proxy.Example:8080 ").has_value());
    }
    auto resolved = resolve_stored_network_proxy(**db);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(resolved->http_proxy, "http://proxy.example:8080");
    EXPECT_EQ(resolved->no_proxy, "localhost,127.0.0.1,::1");  // the default of the missing key

    {
        auto conn = (*db)->lock();
        ASSERT_TRUE(write_setting(conn.get(), "network.customProxyUrl", "socks5://p:1").has_value());
    }
    EXPECT_EQ(resolve_stored_network_proxy(**db).error(), "首版仅支持 HTTP 和 HTTPS 代理");

    {
        auto conn = (*db)->lock();
        ASSERT_TRUE(write_json_setting(conn.get(), "network.noProxy", json(5)).has_value());
    }
    auto broken = resolve_stored_network_proxy(**db);
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("解析设置 network.noProxy 失败: ")) << broken.error();
}

// ---- the command -----------------------------------------------------------------------------------

class NetworkProxyCommandTest : public ::testing::Test {
protected:
    void SetUp() override { register_network_proxy_commands(table); }

    testing::RecordedAnswer call(const std::string& command, const std::string& payload) {
        testing::AnswerProbe probe;
        auto parsed = parse_json_tracking_duplicates(payload);
        EXPECT_TRUE(parsed.has_value());
        auto inv = testing::make_invocation(nullptr, command, *parsed, probe);
        EXPECT_TRUE(table.dispatch(inv, runtime));
        return probe.wait();
    }

    ipc::CommandTable table;
    TaskRuntime runtime{1, 1};
};

TEST_F(NetworkProxyCommandTest, RowsAreRegisteredInOrder) {
    ASSERT_EQ(table.entries().size(), 2u);
    EXPECT_EQ(table.entries()[0].name, "resolve_network_proxy_settings");
    EXPECT_EQ(table.entries()[0].kind, ipc::CommandKind::Async);
    EXPECT_EQ(table.entries()[1].name, "test_network_proxy");
    EXPECT_EQ(table.entries()[1].kind, ipc::CommandKind::Async);
    ASSERT_EQ(table.entries()[1].params.size(), 2u);
    EXPECT_EQ(table.entries()[1].params[0].key, "target");
    EXPECT_EQ(table.entries()[1].params[1].key, "settings");
}

TEST_F(NetworkProxyCommandTest, ResolveAnswersTheRecordOrRejects) {
    auto ok = call("resolve_network_proxy_settings",
                   R"({"settings":{"mode":"custom","customProxyUrl":"HTTP://P:80/","noProxy":"a"}})");
    ASSERT_TRUE(ok.ok) << ok.body;
    EXPECT_EQ(json::parse(ok.body),
              json::parse(R"({"mode":"custom","source":"custom","httpProxy":"http://p","httpsProxy":"http://p",
                              "noProxy":"a,localhost,127.0.0.1,::1","warning":null})"));

    const std::vector<std::pair<std::string, std::string>> rejected = {
        {R"({"settings":{"mode":"custom","customProxyUrl":"u:p@h:1"}})", "首版暂不支持需要账号密码的代理"},
        {R"({"settings":{"mode":"custom"}})", "请输入代理地址"},
        {R"({"settings":"x"})",
         "invalid args `settings` for command `resolve_network_proxy_settings`: invalid type: string \"x\", expected struct NetworkProxySettings"},
        {R"({"settings":{"mode":"custom","mode":"disabled"}})",
         "invalid args `settings` for command `resolve_network_proxy_settings`: duplicate field `mode`"},
        {R"({})",
         "invalid args `settings` for command `resolve_network_proxy_settings`: command resolve_network_proxy_settings missing required key settings"},
    };
    for (const auto& [payload, error] : rejected) {
        auto answer = call("resolve_network_proxy_settings", payload);
        EXPECT_FALSE(answer.ok) << payload;
        EXPECT_EQ(answer.body, json(error).dump()) << payload;
    }
}

TEST_F(NetworkProxyCommandTest, TestRejectsUnknownTargetsBeforeSendingAnything) {
    auto answer = call("test_network_proxy", R"({"target":"GitHub","settings":{"mode":"disabled"}})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, json("未知的网络测试目标").dump());
}

}  // namespace
}  // namespace mivora
