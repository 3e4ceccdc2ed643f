"""The remote session service on its own: a daemon in a temporary root, driven over loopback HTTP."""
import ast
import base64
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "src", "features", "remote", "remote_service",
                      "remote_service.py")


def call(port, path, body, token=None, raw=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    all_headers = {"Content-Type": "application/json"}
    if token:
        all_headers["X-Mivora-Token"] = token
    all_headers.update(headers or {})
    connection.request("POST", path, body=raw if raw is not None else json.dumps(body).encode(), headers=all_headers)
    response = connection.getresponse()
    status, answer = response.status, json.loads(response.read() or b"{}")
    connection.close()
    return status, answer


class Daemon:
    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.folder.name, "root")
        out = subprocess.run([sys.executable, SCRIPT, "start", "--root", self.root], capture_output=True, timeout=60)
        assert out.returncode == 0, out.stderr
        self.descriptor = json.loads(out.stdout.decode().strip().splitlines()[-1])
        self.port, self.token = self.descriptor["port"], self.descriptor["token"]

    def rpc(self, method, **params):
        return call(self.port, "/rpc", {"method": method, "params": params}, self.token)

    def ok(self, method, **params):
        status, answer = self.rpc(method, **params)
        assert status == 200, (method, answer)
        return answer["result"]

    def read_until(self, session, needle, cursor=0, limit=60):
        deadline = time.monotonic() + limit
        seen = b""
        while time.monotonic() < deadline:
            chunk = self.ok("sessions.read", sessionId=session["id"], cursor=cursor, maxBytes=262144)
            seen += base64.b64decode(chunk["data"])
            cursor = chunk["nextOffset"]
            if needle in seen:
                return seen, cursor
            time.sleep(0.05)
        raise AssertionError("did not see %r in %r" % (needle, seen[-400:]))

    def close(self):
        try:
            for s in self.ok("sessions.list"):
                if s["processState"] == "running":
                    self.ok("sessions.stop", sessionId=s["id"], instanceId=s["instanceId"])
            self.ok("server.stop")
        except Exception:
            pass
        time.sleep(0.5)
        self.folder.cleanup()


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def test_source_parses_as_python_38(self):
        with open(SCRIPT, encoding="utf-8") as source:
            ast.parse(source.read(), feature_version=(3, 8))

    def test_start_reuses_the_running_daemon_and_a_second_daemon_leaves(self):
        d = self.daemon
        again = subprocess.run([sys.executable, SCRIPT, "start", "--root", d.root], capture_output=True, timeout=60)
        self.assertEqual(json.loads(again.stdout.decode().strip()), d.descriptor)
        before = os.stat(os.path.join(d.root, "server.json")).st_mtime_ns
        second = subprocess.run([sys.executable, SCRIPT, "daemon", "--root", d.root], capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(os.stat(os.path.join(d.root, "server.json")).st_mtime_ns, before)
        self.assertEqual(os.stat(os.path.join(d.root, "server.json")).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(d.root).st_mode & 0o777, 0o700)

    def test_http_edges(self):
        d = self.daemon
        cases = [
            ("/rpc", None, None, {}, 401, "unauthorized"),
            ("/rpc", "wrong-token", None, {}, 401, "unauthorized"),
            ("/rpc?x=1", d.token, None, {}, 404, "not found"),
            ("/rpc", d.token, b"", {}, 413, "request body too large or empty"),
            ("/rpc", d.token, b"x", {"Content-Length": "1048577"}, 413, "request body too large or empty"),
            ("/rpc", d.token, b"[1]", {}, 400, "request must be an object"),
            ("/rpc", d.token, json.dumps({"method": 5}).encode(), {}, 400, "method must be a string"),
            ("/rpc", d.token, json.dumps({"method": "nope"}).encode(), {}, 400, "unsupported remote method"),
            ("/hook", None, json.dumps({"sessionId": "x"}).encode(), {}, 400, "unknown hook session"),
        ]
        for path, token, raw, headers, status, error in cases:
            got_status, answer = call(d.port, path, None, token, raw=raw, headers=headers)
            self.assertEqual((got_status, answer.get("error")), (status, error), path)
        status, hello = call(d.port, "/hello", {"nonce": "n" * 32})
        self.assertEqual(status, 200)
        self.assertNotIn(d.token, json.dumps(hello))
        self.assertEqual(len(hello["result"]["proof"]), 64)

    def test_parameter_bounds(self):
        d = self.daemon
        for params, error in [
            ({"requestId": "a\tb", "agentId": "shell"}, "invalid requestId"),
            ({"requestId": "x" * 129, "agentId": "shell"}, "invalid requestId"),
            ({"requestId": "b", "agentId": "vim"}, "unsupported agent"),
            ({"requestId": "b", "agentId": "shell", "rows": True}, "invalid rows"),
            ({"requestId": "b", "agentId": "shell", "rows": 1}, "invalid rows"),
            ({"requestId": "b", "agentId": "shell", "rows": 501}, "invalid rows"),
            ({"requestId": "b", "agentId": "shell", "cols": 1001}, "invalid cols"),
            ({"requestId": "b", "agentId": "shell", "cwd": "/etc/hostname"}, "working directory is not a directory"),
        ]:
            status, answer = d.rpc("sessions.create", **params)
            self.assertEqual((status, answer.get("error")), (400, error), params)
        status, answer = d.rpc("sessions.read", sessionId="missing")
        self.assertEqual(answer["error"], "session not found; refresh the server session list")

    def test_shell_session_echo_resize_stop_and_forget(self):
        d = self.daemon
        env_session = d.ok("sessions.create", requestId="s1", agentId="shell", cwd="/tmp", rows=24, cols=80)
        self.assertEqual(env_session["processState"], "running")
        self.assertEqual(d.ok("sessions.create", requestId="s1", agentId="shell", cwd="/tmp")["instanceId"],
                         env_session["instanceId"])
        status, answer = d.rpc("sessions.create", requestId="s1", agentId="shell", cwd="/")
        self.assertEqual(answer["error"], "requestId already belongs to another launch")
        s = env_session
        d.ok("sessions.write", sessionId="s1", instanceId=s["instanceId"],
             data="trap '' TERM HUP; (trap '' TERM HUP; sleep 300) & echo mark-$((6*7))\r")
        _, cursor = d.read_until(s, b"mark-42")
        resized = d.ok("sessions.resize", sessionId="s1", instanceId=s["instanceId"], rows=40, cols=120)
        self.assertEqual((resized["rows"], resized["cols"]), (40, 120))
        d.ok("sessions.write", sessionId="s1", instanceId=s["instanceId"], data="stty size\r")
        d.read_until(s, b"40 120", cursor)
        status, answer = d.rpc("sessions.forget", sessionId="s1", instanceId=s["instanceId"])
        self.assertEqual(answer["error"], "stop the session before removing it")
        status, answer = d.rpc("sessions.write", sessionId="s1", instanceId="other", data="x")
        self.assertEqual(answer["error"], "session instance changed; refresh before sending input")
        stopped = d.ok("sessions.stop", sessionId="s1", instanceId=s["instanceId"])
        self.assertEqual((stopped["processState"], stopped["taskState"]), ("exited", "stopped"))
        # Nothing of the session is left, not even a job that ignores TERM.
        left = []
        for name in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % name) as source:
                    fields = source.read().rsplit(")", 1)[1].split()
                if int(fields[3]) == s["pid"] and fields[0] != "Z":
                    left.append(name)
            except (OSError, IndexError, ValueError):
                pass
        self.assertEqual(left, [])
        status, answer = d.rpc("sessions.write", sessionId="s1", instanceId=s["instanceId"], data="x")
        self.assertEqual(answer["error"], "session has exited")
        self.assertTrue(d.ok("sessions.forget", sessionId="s1", instanceId=s["instanceId"]))

    def test_output_past_the_cap_moves_the_start_exactly(self):
        d = self.daemon
        s = d.ok("sessions.create", requestId="big", agentId="shell", cwd="/tmp")
        d.ok("sessions.write", sessionId="big", instanceId=s["instanceId"],
             data="head -c 9000000 /dev/zero | tr '\\0' a; echo; echo done-$((1+1))\r")
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            snap = d.ok("sessions.read", sessionId="big", cursor=0, maxBytes=1)["session"]
            tail = d.ok("sessions.read", sessionId="big", cursor=max(snap["outputEnd"] - 200, snap["outputStart"]),
                        maxBytes=200)
            if b"done-2" in base64.b64decode(tail["data"]):
                break
            time.sleep(0.2)
        # The prompt may still arrive after "done-2": compare within one answer, taken under one lock.
        old = d.ok("sessions.read", sessionId="big", cursor=0, maxBytes=10)
        snap = old["session"]
        self.assertEqual(snap["outputEnd"] - snap["outputStart"], 8388608)
        self.assertTrue(old["truncated"])
        self.assertEqual(old["offset"], snap["outputStart"])
        end = d.ok("sessions.read", sessionId="big", cursor=tail["nextOffset"])
        self.assertEqual((end["data"], end["nextOffset"]), ("", tail["nextOffset"]))
        status, answer = d.rpc("sessions.read", sessionId="big", cursor=tail["nextOffset"] + 1)
        self.assertEqual(answer["error"], "output cursor exceeds session output")
        d.ok("sessions.stop", sessionId="big", instanceId=s["instanceId"])

    def test_a_large_paste_into_cat_arrives_whole(self):
        d = self.daemon
        s = d.ok("sessions.create", requestId="paste", agentId="shell", cwd=d.folder.name)
        d.ok("sessions.write", sessionId="paste", instanceId=s["instanceId"], data="stty -echo; echo re\"\"ady; exec cat > paste.out\r")
        d.read_until(s, b"ready")
        line = "p" * 127 + "\r"
        paste = line * (262144 // len(line))
        d.ok("sessions.write", sessionId="paste", instanceId=s["instanceId"], data=paste)
        d.ok("sessions.write", sessionId="paste", instanceId=s["instanceId"], data="\x04")
        deadline = time.monotonic() + 60
        while d.ok("sessions.list") and time.monotonic() < deadline:
            if [x for x in d.ok("sessions.list") if x["id"] == "paste"][0]["processState"] == "exited":
                break
            time.sleep(0.1)
        path = os.path.join(d.folder.name, "paste.out")
        with open(path, "rb") as written:
            self.assertEqual(written.read(), paste.replace("\r", "\n").encode())
        os.unlink(path)

    def test_hooks_need_the_session_token(self):
        d = self.daemon
        s = d.ok("sessions.create", requestId="hooked", agentId="shell", cwd="/tmp")
        d.ok("sessions.write", sessionId="hooked", instanceId=s["instanceId"],
             data="echo '{\"hook_event_name\":\"PreToolUse\"}' | '%s' '%s' hook; "
                  "echo tok=${#MIVORA_REMOTE_HOOK_TOKEN}\r" % (sys.executable, os.path.abspath(SCRIPT)))
        d.read_until(s, b"tok=43")
        snap = [x for x in d.ok("sessions.list") if x["id"] == "hooked"][0]
        self.assertEqual((snap["taskState"], snap["hookObserved"]), ("running", True))
        self.assertGreater(snap["revision"], s["revision"])
        status, answer = call(d.port, "/hook", {"sessionId": "hooked", "instanceId": s["instanceId"],
                                                "hookToken": "x" * 43, "event": "Stop"})
        self.assertEqual(answer["error"], "invalid hook token")
        d.ok("sessions.stop", sessionId="hooked", instanceId=s["instanceId"])


class StalePortTest(unittest.TestCase):
    def test_a_stale_descriptor_is_not_trusted_and_the_listener_learns_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            root = os.path.join(folder, "root")
            os.makedirs(root, mode=0o700)
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            received = []

            def accept():
                listener.settimeout(20)
                try:
                    while True:
                        connection, _ = listener.accept()
                        connection.settimeout(2)
                        try:
                            received.append(connection.recv(65536))
                        except OSError:
                            pass
                        connection.close()
                except OSError:
                    pass

            threading.Thread(target=accept, daemon=True).start()
            token = "stale-token-" + "z" * 52
            with open(os.path.join(root, "server.json"), "w") as out:
                json.dump({"port": listener.getsockname()[1], "token": token, "version": 1, "pid": 1, "root": root,
                           "protocol": 1}, out)
            started = subprocess.run([sys.executable, SCRIPT, "start", "--root", root], capture_output=True,
                                     timeout=60)
            self.assertEqual(started.returncode, 0, started.stderr)
            descriptor = json.loads(started.stdout.decode().strip())
            self.assertNotEqual(descriptor["port"], listener.getsockname()[1])
            self.assertNotIn(token.encode(), b"".join(received))
            call(descriptor["port"], "/rpc", {"method": "server.stop"}, descriptor["token"])
            listener.close()


FAKE_CLAUDE = """#!/usr/bin/env python3
import json, subprocess, sys
args = sys.argv[1:]
if args == ["--version"]:
    print("  2.0.1 (Claude Code)  ")
elif args == ["auth", "status"]:
    print(json.dumps({"loggedIn": True}))
else:
    settings = json.loads(args[args.index("--settings") + 1])
    command = settings["hooks"]["PermissionRequest"][0]["hooks"][0]["command"]
    subprocess.run(["sh", "-c", command], input=b'{"hook_event_name": "PreToolUse", "agent_id": "sub"}')
    subprocess.run(["sh", "-c", command], input=b'{"hook_event_name": "PermissionRequest"}')
    print("claude-ready", flush=True)
    sys.stdin.readline()
"""

FAKE_CODEX = """#!/usr/bin/env python3
import json, os, subprocess, sys
args = sys.argv[1:]
if args == ["--version"]:
    print("codex-cli 0.50.0")
elif args == ["login", "status"]:
    sys.exit(1)
elif args == ["--help"]:
    print("Usage: codex [--no-daemon]")
else:
    with open(os.path.join(os.environ["CODEX_HOME"], "hooks.json")) as source:
        hooks = json.load(source)["hooks"]
    mine = [a["command"] for d in hooks["Stop"] for a in d["hooks"] if "MIVORA_REMOTE_HOOK=1" in a["command"]]
    subprocess.run(["sh", "-c", mine[0]], input=b'{"hook_event_name": "Stop"}')
    print("codex-ready args=%s path0=%s" % (" ".join(args), os.environ["PATH"].split(":")[0]), flush=True)
    sys.stdin.readline()
"""

USER_ACTION = {"type": "command", "command": "notify-send done"}


def load_service_module():
    import importlib.util
    found = importlib.util.spec_from_file_location("remote_service_under_test", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class AgentTest(unittest.TestCase):
    """Fake agents on PATH: inspection, hook wiring of both agents, Codex's hooks.json and uninstall."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        base = self.folder.name
        self.bin = os.path.join(base, "bin")
        os.makedirs(self.bin)
        for name, text in (("claude", FAKE_CLAUDE), ("codex", FAKE_CODEX)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as out:
                out.write(text)
            os.chmod(path, 0o755)
        self.codex_home = os.path.join(base, "codex")
        os.makedirs(self.codex_home)
        with open(os.path.join(self.codex_home, "hooks.json"), "w") as out:
            json.dump({"hooks": {"Stop": [{"matcher": "", "hooks": [USER_ACTION]}]}, "other": 1}, out)
        self.root = os.path.join(base, "root")
        env = dict(os.environ, HOME=base, CODEX_HOME=self.codex_home, PATH=self.bin + ":/usr/bin:/bin")
        out = subprocess.run([sys.executable, SCRIPT, "start", "--root", self.root], capture_output=True,
                             timeout=60, env=env)
        self.assertEqual(out.returncode, 0, out.stderr)
        descriptor = json.loads(out.stdout.decode().strip())
        self.daemon = Daemon.__new__(Daemon)
        self.daemon.folder, self.daemon.root = self.folder, self.root
        self.daemon.port, self.daemon.token = descriptor["port"], descriptor["token"]

    def tearDown(self):
        self.daemon.close()

    def wait_state(self, session_id, state):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            snap = [x for x in self.daemon.ok("sessions.list") if x["id"] == session_id][0]
            if snap["taskState"] == state:
                return snap
            time.sleep(0.05)
        raise AssertionError("%s never reached %s: %r" % (session_id, state, snap))

    def test_inspect_sessions_hooks_and_uninstall(self):
        d = self.daemon
        inspection = d.ok("inspect")
        self.assertEqual(inspection["helperVersion"], 1)
        codex, claude = inspection["agents"]
        self.assertEqual((codex["id"], codex["installed"], codex["version"], codex["authStatus"], codex["hookStatus"]),
                         ("codex", True, "codex-cli 0.50.0", "unauthenticated", "pending"))
        self.assertEqual(codex["executable"], os.path.join(self.bin, "codex"))
        self.assertEqual((claude["version"], claude["authStatus"]), ("2.0.1 (Claude Code)", "authenticated"))

        c = d.ok("sessions.create", requestId="cl", agentId="claude", cwd="/tmp")
        self.assertEqual(c["taskState"], "unknown")
        d.read_until(c, b"claude-ready")
        # The sub-agent's event came first and changed nothing; the permission request did.
        snap = self.wait_state("cl", "waiting")
        self.assertEqual((snap["hookObserved"], snap["revision"]), (True, 2))

        x = d.ok("sessions.create", requestId="cx", agentId="codex", cwd="/tmp")
        seen, _ = d.read_until(x, b"codex-ready")
        self.assertIn(b"args=--no-daemon path0=" + self.bin.encode(), seen)
        self.wait_state("cx", "completed")
        statuses = {a["id"]: a["hookStatus"] for a in d.ok("inspect")["agents"]}
        self.assertEqual(statuses, {"codex": "configured", "claude": "configured"})

        # A second Codex launch does not add a second set of the service's actions.
        y = d.ok("sessions.create", requestId="cy", agentId="codex", cwd="/tmp")
        d.read_until(y, b"codex-ready")
        with open(os.path.join(self.codex_home, "hooks.json")) as source:
            installed = json.load(source)
        self.assertEqual(installed["other"], 1)
        self.assertEqual(installed["hooks"]["Stop"][0]["hooks"], [USER_ACTION])
        for event in ("UserPromptSubmit", "PreToolUse", "PermissionRequest", "PostToolUse", "Stop"):
            marked = [a for definition in installed["hooks"][event] for a in definition["hooks"]
                      if "MIVORA_REMOTE_HOOK=1" in a["command"]]
            self.assertEqual(len(marked), 1, event)

        status, answer = d.rpc("server.uninstall")
        self.assertEqual(answer.get("error"), "server has running sessions; stop them explicitly first")
        for s in (c, x, y):
            d.ok("sessions.stop", sessionId=s["id"], instanceId=s["instanceId"])
        with open(os.path.join(self.root, "notes.txt"), "w") as out:
            out.write("mine")
        self.assertIs(d.ok("server.uninstall"), True)
        deadline = time.monotonic() + 30
        while os.path.exists(os.path.join(self.root, "server.lock")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(sorted(os.listdir(self.root)), ["notes.txt"])
        with open(os.path.join(self.codex_home, "hooks.json")) as source:
            removed = json.load(source)
        self.assertEqual(removed["hooks"]["Stop"], [{"matcher": "", "hooks": [USER_ACTION]}])
        self.assertEqual(removed["hooks"]["PreToolUse"], [])

    def test_missing_agents_and_the_login_shell_fallback(self):
        module = load_service_module()
        service = module.Service(os.path.join(self.folder.name, "other-root"))
        service.environment["PATH"] = "/usr/bin:/bin"
        service.environment["HOME"] = self.folder.name
        self.assertIsNone(service.executable("codex"))
        with self.assertRaisesRegex(ValueError, "^claude is not installed; open a preparation terminal$"):
            service.command_for("claude")
        # A profile that puts the agent's folder on PATH is honoured when the plain search fails.
        with open(os.path.join(self.folder.name, ".bash_profile"), "w") as out:
            out.write("echo noise\nexport PATH=%s:$PATH\n" % self.bin)
        self.assertEqual(service.executable("codex"), os.path.join(self.bin, "codex"))
        self.assertIsNone(service.executable("shell"))


class CodexHooksFileTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.service = load_service_module().Service(os.path.join(self.folder.name, "root"))
        self.service.environment["CODEX_HOME"] = os.path.join(self.folder.name, "codex")
        os.makedirs(self.service.environment["CODEX_HOME"])
        self.path = os.path.join(self.service.environment["CODEX_HOME"], "hooks.json")

    def tearDown(self):
        self.folder.cleanup()

    def test_files_that_are_not_understood_are_preserved(self):
        for content, error in [
            ("[1]", "Codex hooks.json must contain an object; existing configuration was preserved"),
            ("{not json", "Codex hooks.json must contain an object; existing configuration was preserved"),
            ('{"hooks": []}', "Codex hooks.json must contain an object; existing configuration was preserved"),
            ('{"hooks": {"Stop": {}}}', "Codex hook event must be an array; configuration was preserved"),
        ]:
            with open(self.path, "w") as out:
                out.write(content)
            for install in (True, False):
                with self.assertRaisesRegex(ValueError, "^" + error + "$"):
                    self.service.configure_codex_hooks(install)
                with open(self.path) as source:
                    self.assertEqual(source.read(), content)
        os.unlink(self.path)
        target = os.path.join(self.folder.name, "managed.json")
        with open(target, "w") as out:
            out.write("{}")
        os.symlink(target, self.path)
        with self.assertRaisesRegex(ValueError, "symbolic link"):
            self.service.configure_codex_hooks(True)
        with open(target) as source:
            self.assertEqual(source.read(), "{}")

    def test_install_and_removal_touch_only_marked_actions(self):
        self.service.configure_codex_hooks(False)
        self.assertFalse(os.path.exists(self.path))
        odd = ["text", {"matcher": "x"}, {"matcher": "", "hooks": [USER_ACTION, {"command": "MIVORA_REMOTE_HOOK=1 old"}]}]
        with open(self.path, "w") as out:
            json.dump({"hooks": {"Stop": odd}}, out)
        self.service.configure_codex_hooks(True)
        self.service.configure_codex_hooks(True)
        with open(self.path) as source:
            stop = json.load(source)["hooks"]["Stop"]
        self.assertEqual(stop[:3], ["text", {"matcher": "x"}, {"matcher": "", "hooks": [USER_ACTION]}])
        self.assertEqual(len(stop), 4)
        self.service.configure_codex_hooks(False)
        before = os.stat(self.path).st_mtime_ns
        with open(self.path) as source:
            self.assertEqual(json.load(source)["hooks"]["Stop"], stop[:3])
        self.service.configure_codex_hooks(False)
        self.assertEqual(os.stat(self.path).st_mtime_ns, before)
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
