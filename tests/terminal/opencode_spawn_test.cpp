// An OpenCode terminal opened with a prompt: OpenCode starts with its server on a loopback port and
// a password of that start, and the prompt reaches it through the server, never typed. A node
// script on the terminals' PATH stands in for OpenCode and its server.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "terminal/terminal_fixture.hpp"

namespace mivora::testing {
namespace {

// Records how it was started into "opencode-seen.json" in its working folder; with --port it
// serves the requests of the control step behind Basic credentials ("deny" answers 401 to all).
constexpr const char* kFakeOpenCode = R"js(#!/usr/bin/env node
const http = require('node:http');
const fs = require('node:fs');
const args = process.argv.slice(2);
const seen = {
  args,
  password: process.env.OPENCODE_SERVER_PASSWORD ?? null,
  initialPrompt: process.env.MIVORA_INITIAL_PROMPT ?? null,
  prompt: null,
  selected: null,
  directory: null,
};
const record = () => fs.writeFileSync('opencode-seen.json', JSON.stringify(seen));
record();
const at = args.indexOf('--port');
if (at < 0) process.exit(0);
const expected = 'Basic ' + Buffer.from('opencode:' + seen.password).toString('base64');
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => (body += chunk));
  req.on('end', () => {
    const send = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (process.env.FAKE_OPENCODE_MODE === 'deny' || req.headers.authorization !== expected) return send(401, {});
    const url = new URL(req.url, 'http://127.0.0.1');
    seen.directory = url.searchParams.get('directory');
    if (url.pathname === '/global/health') return send(200, { healthy: true });
    if (req.method === 'POST' && url.pathname === '/session') return send(200, { id: 'ses_fake1' });
    if (url.pathname === '/session/ses_fake1/prompt_async') {
      seen.prompt = JSON.parse(body).parts[0].text;
      record();
      res.writeHead(204);
      return res.end();
    }
    if (url.pathname === '/session/ses_fake1/message')
      return send(200, seen.prompt === null ? [] : [{ info: { role: 'user' }, parts: [{ type: 'text', text: seen.prompt }] }]);
    if (url.pathname === '/tui/select-session') {
      seen.selected = JSON.parse(body).sessionID;
      record();
      return send(200, true);
    }
    send(404, {});
  });
});
server.listen(Number(args[at + 1]), args[args.indexOf('--hostname') + 1]);
)js";

// Each test runs against the fake: SetUp first prepares the base fixture, then installs the script
// as the program named opencode, so a startupCommand of "opencode" starts it.
class OpenCodeSpawnTest : public TerminalFixture {
protected:
    void SetUp() override {
        TerminalFixture::SetUp();
        // node is looked up on a fixed search path, not the process environment; without it the
        // script's shebang cannot run, so the test is skipped rather than failed, and GTEST_SKIP
        // here also keeps the test body from running.
        if (!platform::resolve_program("node", "/usr/local/bin:/usr/bin:/bin")) GTEST_SKIP() << "node is not installed";
        write_program("opencode", kFakeOpenCode);
    }

    // The script writes its record relative to its working folder, and every spawn here passes
    // project as the path, so the record is looked for there.
    std::filesystem::path seen_file() const { return std::filesystem::path(project) / "opencode-seen.json"; }
    // Passing false asks the parser not to throw, so a missing or half-written file yields a value
    // that is not an object; callers check is_object(), and the polling in the last test depends
    // on that.
    json seen() const { return json::parse(file_text(seen_file()), nullptr, false); }
};

TEST_F(OpenCodeSpawnTest, ThePromptGoesThroughOpenCodesServer) {
    // Leading and trailing spaces, a command substitution, quotes and a newline: the server must
    // receive exactly these bytes, so the prompt is neither trimmed nor run by a shell.
    const std::string prompt = "  fix $(touch PWNED) \"q\"\nsecond line  ";
    ok("spawn_pty", {{"sessionId", "oc-1"},
                     {"path", project},
                     {"agentId", "opencode"},
                     {"startupCommand", "opencode"},
                     {"initialPrompt", prompt}});
    // spawn_pty answered only once the prompt was stored and the interface switched.
    const json record = seen();
    ASSERT_TRUE(record.is_object()) << file_text(seen_file());
    EXPECT_EQ(record["prompt"], prompt);
    // The fake hands out ses_fake1 from POST /session and records the sessionID posted to
    // /tui/select-session, so a match shows the spawn created a session and then switched the
    // interface to it.
    EXPECT_EQ(record["selected"], "ses_fake1");
    // directory holds the query parameter of the latest request, overwritten on each one, so this
    // shows that request carried the project folder.
    EXPECT_EQ(record["directory"], project);
    // The prompt must not also travel in MIVORA_INITIAL_PROMPT; the fake stores null when that
    // variable is absent.
    EXPECT_EQ(record["initialPrompt"], nullptr);
    const auto args = record["args"];
    ASSERT_EQ(args.size(), 4u) << args.dump();
    EXPECT_EQ(args[0], "--hostname");
    EXPECT_EQ(args[1], "127.0.0.1");
    EXPECT_EQ(args[2], "--port");
    EXPECT_GT(std::stoi(args[3].get<std::string>()), 0);
    const std::string password = record["password"];
    // The password comes from OPENCODE_SERVER_PASSWORD and must be 48 alphanumeric characters; the
    // cast to unsigned char keeps isalnum defined for bytes above 127.
    EXPECT_EQ(password.size(), 48u);
    EXPECT_TRUE(std::all_of(password.begin(), password.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    // PWNED would exist only if the $(touch PWNED) part of the prompt had been run by a shell.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(project) / "PWNED"));
    EXPECT_TRUE(manager->is_session_active("oc-1"));
}

TEST_F(OpenCodeSpawnTest, ARefusedHandOverClosesTheTerminal) {
    const auto started = std::chrono::steady_clock::now();
    // The VAR=value prefix is handled by the shell, so only this start of the fake sees
    // FAKE_OPENCODE_MODE=deny and answers 401 to every request, health checks included.
    EXPECT_EQ(error("spawn_pty", {{"sessionId", "oc-2"},
                                  {"path", project},
                                  {"agentId", "opencode"},
                                  {"startupCommand", "FAKE_OPENCODE_MODE=deny opencode"},
                                  {"initialPrompt", "fix it"}}),
              "OpenCode 无法接收完整初始提问: OpenCode 本地控制认证失败");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 14s) << "a 401 does not wait for the deadline";
    EXPECT_FALSE(manager->is_session_active("oc-2"));
    // The refused session still leaves a record, and its status is read under the record's mutex.
    auto record = record_of("oc-2");
    ASSERT_TRUE(record);
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->status, RuntimeTerminalStatus::Closed);
}

TEST_F(OpenCodeSpawnTest, WithoutAPromptOpenCodeStartsAsTyped) {
    // A prompt of only spaces counts as none, so the plain start path is taken.
    ok("spawn_pty", {{"sessionId", "oc-3"},
                     {"path", project},
                     {"agentId", "opencode"},
                     {"startupCommand", "opencode"},
                     {"initialPrompt", "   "}});
    // With no handover to wait for, spawn_pty can answer before the script has written its record,
    // so the file is polled until it parses as an object.
    ASSERT_TRUE(eventually([&] { return seen().is_object(); }));
    const json record = seen();
    // No arguments means no --port, so the fake exits right after recording, and no password was
    // set either.
    EXPECT_EQ(record["args"], json::array());
    EXPECT_EQ(record["password"], nullptr);
    EXPECT_EQ(record["initialPrompt"], nullptr);
}

}  // namespace
}  // namespace mivora::testing
