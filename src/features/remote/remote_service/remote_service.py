"""Mivora remote session service: keeps terminal sessions alive on this host.

Modes: start (make sure a compatible daemon runs, print its descriptor), daemon (the server),
exec (first process of a session), hook (an agent's hook reports an event). Python 3.8+, standard
library only. The daemon listens on 127.0.0.1 only; "/rpc" needs the service token.
"""
import argparse
import base64
import binascii
import fcntl
import hashlib
import hmac
import http.client
import http.server
import json
import os
import platform
import pty
import secrets
import select
import signal
import socketserver
import struct
import subprocess
import sys
import termios
import threading
import time
import uuid

VERSION = 1
PROTOCOL = 1
MAX_BODY = 1048576
MAX_OUTPUT = 8388608
MAX_READ = 262144
MAX_SESSIONS = 64
HOOK_MARKER = "MIVORA_REMOTE_HOOK=1"
HOOK_EVENTS = ["UserPromptSubmit", "PreToolUse", "PermissionRequest", "PostToolUse", "Stop"]
HOOK_STATES = {"UserPromptSubmit": "running", "PreToolUse": "running", "PostToolUse": "running",
               "PermissionRequest": "waiting", "Stop": "completed"}


class RpcError(Exception):
    pass


def default_root():
    return os.path.join(os.path.expanduser("~"), ".local", "share", "mivora", "remote")


def prepare_root(root):
    root = os.path.abspath(os.path.expanduser(root))
    os.makedirs(root, mode=0o700, exist_ok=True)
    os.chmod(root, 0o700)
    return root


def now_ms():
    return int(time.time() * 1000)


def bounded_integer(params, name, default, low, high):
    value = params.get(name, default)
    if isinstance(value, bool) or not isinstance(value, int) or value < low or value > high:
        raise ValueError("invalid " + name)
    return value


def atomic_json(path, value):
    folder = os.path.dirname(path)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    temporary = path + "." + secrets.token_hex(8) + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            json.dump(value, out, ensure_ascii=False)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)


def hello_proof(token, nonce):
    return hmac.new(token.encode("ascii"), nonce.encode("ascii"), hashlib.sha256).hexdigest()


def post_json(port, path, body, timeout, token=None):
    """POST to the loopback daemon, never through a proxy."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["X-Mivora-Token"] = token
        connection.request("POST", path, body=json.dumps(body).encode("utf-8"), headers=headers)
        answer = json.loads(connection.getresponse().read(MAX_BODY + 1).decode("utf-8"))
    finally:
        connection.close()
    if "error" in answer:
        raise RpcError(answer["error"])
    return answer["result"]


def daemon_is_live(root):
    """server.json counts only while a daemon holds server.lock."""
    fd = os.open(os.path.join(root, "server.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return True
    finally:
        os.close(fd)
    return False


def live_descriptor(root, timeout):
    """The running daemon's descriptor, proven by its hello: the token is never sent to a port
    before the listener has shown it knows the token."""
    if not daemon_is_live(root):
        return None
    try:
        with open(os.path.join(root, "server.json"), encoding="utf-8") as source:
            descriptor = json.load(source)
        nonce = secrets.token_hex(16)
        hello = post_json(int(descriptor["port"]), "/hello", {"nonce": nonce}, timeout)
        if not hmac.compare_digest(str(hello.get("proof", "")), hello_proof(descriptor["token"], nonce)):
            return None
        return descriptor, hello
    except Exception:
        return None


class Session:
    def __init__(self, service, request_id, agent_id, cwd, title, rows, cols, command):
        self.lock = threading.RLock()
        self.id = request_id
        self.instance_id = str(uuid.uuid4())
        self.agent_id = agent_id
        self.cwd = cwd
        self.title = title
        self.rows = rows
        self.cols = cols
        self.created_at = now_ms()
        self.output = bytearray()
        self.offset = 0
        self.revision = 1
        self.task_state = "waiting" if agent_id == "shell" else "unknown"
        self.hook_observed = False
        self.exit_code = None
        self.explicit_stop = False
        self.hook_token = secrets.token_urlsafe(32)
        env = dict(service.environment)
        env.update({"TERM": "xterm-256color", "COLORTERM": "truecolor", "MIVORA_REMOTE_SESSION": request_id,
                    "MIVORA_REMOTE_INSTANCE": self.instance_id, "MIVORA_REMOTE_HOOK_TOKEN": self.hook_token,
                    "MIVORA_REMOTE_ROOT": service.root})
        if agent_id != "shell":
            env["PATH"] = os.path.dirname(command[0]) + os.pathsep + env.get("PATH", "")
        master, slave = pty.openpty()
        try:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
            self.process = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "exec", "--cwd", cwd, "--"] + command,
                stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True, close_fds=True)
        except BaseException:
            os.close(master)
            raise
        finally:
            os.close(slave)
        os.set_blocking(master, False)
        self.master = master
        threading.Thread(target=self.read_loop, daemon=True).start()

    def running(self):
        return self.exit_code is None and self.process.poll() is None

    def snapshot(self):
        with self.lock:
            return {"id": self.id, "instanceId": self.instance_id, "agentId": self.agent_id, "cwd": self.cwd,
                    "title": self.title, "pid": self.process.pid,
                    "processState": "running" if self.running() else "exited", "taskState": self.task_state,
                    "revision": self.revision, "createdAt": self.created_at, "exitCode": self.exit_code,
                    "hookObserved": self.hook_observed, "outputStart": self.offset,
                    "outputEnd": self.offset + len(self.output), "rows": self.rows, "cols": self.cols}

    def read_loop(self):
        while True:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.2)
            except (OSError, ValueError):
                break
            if not ready:
                if self.process.poll() is not None:
                    break
                continue
            try:
                data = os.read(self.master, 65536)
            except BlockingIOError:
                continue
            except OSError:
                break
            if not data:
                break
            with self.lock:
                self.output += data
                excess = len(self.output) - MAX_OUTPUT
                if excess > 0:
                    del self.output[:excess]
                    self.offset += excess
        code = self.process.wait()
        with self.lock:
            if self.exit_code is None:
                self.exit_code = code
                self.task_state = "stopped" if self.explicit_stop or code == 0 else "error"
                self.revision += 1
            try:
                os.close(self.master)
            except OSError:
                pass

    def check_instance(self, params):
        if params.get("instanceId") != self.instance_id:
            raise ValueError("session instance changed; refresh before sending input")

    def read(self, params):
        if "instanceId" in params:
            self.check_instance(params)
        cursor = bounded_integer(params, "cursor", 0, 0, 2 ** 53 - 1)
        limit = bounded_integer(params, "maxBytes", 65536, 1, MAX_READ)
        with self.lock:
            end = self.offset + len(self.output)
            if cursor > end:
                raise ValueError("output cursor exceeds session output")
            start = max(cursor, self.offset)
            chunk = bytes(self.output[start - self.offset:start - self.offset + limit])
            return {"sessionId": self.id, "instanceId": self.instance_id, "offset": start,
                    "nextOffset": start + len(chunk), "data": base64.b64encode(chunk).decode("ascii"),
                    "truncated": cursor < self.offset, "session": self.snapshot()}

    def write(self, params):
        self.check_instance(params)
        data = params.get("data")
        if not isinstance(data, str) or len(data.encode("utf-8")) > MAX_READ:
            raise ValueError("invalid terminal input")
        pending = data.encode("utf-8")
        # The output lock is never held while waiting on the terminal: the reader keeps draining,
        # so a program that echoes a large paste cannot block its own input.
        with self.lock:
            if not self.running():
                raise ValueError("session has exited")
            master = self.master
        deadline = time.monotonic() + 3
        while pending:
            if time.monotonic() > deadline:
                raise ValueError("terminal input timed out; input may be partially delivered")
            _, writable, _ = select.select([], [master], [], 0.1)
            if not writable:
                continue
            try:
                pending = pending[os.write(master, pending):]
            except BlockingIOError:
                continue
        return self.snapshot()

    def resize(self, params):
        self.check_instance(params)
        rows = bounded_integer(params, "rows", None, 2, 500)
        cols = bounded_integer(params, "cols", None, 2, 1000)
        with self.lock:
            if self.running():
                fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
                self.rows, self.cols = rows, cols
        return self.snapshot()

    def stop(self, params):
        self.check_instance(params)
        with self.lock:
            self.explicit_stop = True
        groups = session_groups(self.process.pid)
        for group in groups:
            signal_group(group, signal.SIGTERM)
        deadline = time.monotonic() + 2
        while session_groups(self.process.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        for group in session_groups(self.process.pid):
            signal_group(group, signal.SIGKILL)
        code = self.process.wait(timeout=2)
        with self.lock:
            self.exit_code = code
            self.task_state = "stopped"
            self.revision += 1
        return self.snapshot()


def session_groups(sid):
    """Process groups of the live (not zombie) processes of session `sid`."""
    groups = set()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/" + name + "/stat") as source:
                fields = source.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) == sid:
            groups.add(int(fields[2]))
    return groups


def signal_group(group, number):
    try:
        os.killpg(group, number)
    except OSError:
        pass


def find_in_path(name, path):
    for folder in path.split(os.pathsep):
        candidate = os.path.join(folder, name)
        if folder and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    return None


class Service:
    def __init__(self, root):
        self.root = prepare_root(root)
        self.id = hashlib.sha256(self.root.encode("utf-8")).hexdigest()[:24]
        self.token = secrets.token_urlsafe(48)
        self.lock = threading.RLock()
        self.sessions = {}
        self.shutdown_pending = False
        self.uninstall = False
        self.server = None
        self.codex_cache = {}
        home = os.path.expanduser("~")
        extra = [os.path.join(home, ".local", "bin"), os.path.join(home, ".cargo", "bin"),
                 os.path.join(home, ".npm-global", "bin")]
        self.environment = dict(os.environ)
        self.environment["PATH"] = ":".join(extra + [os.environ.get("PATH") or "/usr/local/bin:/usr/bin:/bin"])

    def hello(self, nonce=None):
        answer = {"id": self.id, "version": VERSION, "protocol": PROTOCOL, "root": self.root, "pid": os.getpid(),
                  "pythonVersion": platform.python_version()}
        if nonce is not None:
            answer["proof"] = hello_proof(self.token, nonce)
        return answer

    def hook_configuration(self):
        command = HOOK_MARKER + " " + shell_quote(sys.executable) + " " + shell_quote(os.path.abspath(__file__)) + " hook"
        action = {"type": "command", "command": command, "timeout": 5}
        return {"hooks": {event: [{"matcher": "", "hooks": [action]}] for event in HOOK_EVENTS}}

    def executable(self, agent_id):
        """The agent's absolute path: the service PATH first; a login shell's PATH (nvm-style
        folders set up in the user's profile) only when that fails, so status polls start no shell."""
        path = self.environment["PATH"]
        found = find_in_path(agent_id, path)
        if found or agent_id not in ("codex", "claude"):
            return found
        bash = find_in_path("bash", path)
        if not bash:
            return None
        try:
            output = subprocess.run([bash, "-ilc", "command -v " + agent_id], env=self.environment,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    timeout=5, start_new_session=True).stdout
        except (OSError, subprocess.SubprocessError):
            return None
        for line in reversed(output.decode("utf-8", "replace").splitlines()):
            line = line.strip()
            if line.startswith("/") and os.path.isfile(line) and os.access(line, os.X_OK):
                return line
        return None

    def cli_environment(self, executable):
        """The service environment with the agent's own folder first in PATH (not resolved, so a
        launcher in an nvm-style folder keeps its neighbouring runtime)."""
        env = dict(self.environment)
        env["PATH"] = os.path.dirname(executable) + os.pathsep + env.get("PATH", "")
        return env

    def codex_supports_no_daemon(self, executable):
        try:
            info = os.stat(executable)
        except OSError:
            return False
        key = (executable, info.st_mtime_ns, info.st_size)
        with self.lock:
            if key in self.codex_cache:
                return self.codex_cache[key]
        try:
            done = subprocess.run([executable, "--help"], env=self.cli_environment(executable),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=5, start_new_session=True)
            supported = done.returncode == 0 and b"--no-daemon" in done.stdout
        except (OSError, subprocess.SubprocessError):
            supported = False
        with self.lock:
            if len(self.codex_cache) >= 128:
                self.codex_cache.clear()
            self.codex_cache[key] = supported
        return supported

    def codex_hooks_path(self):
        home = self.environment.get("CODEX_HOME") or os.path.join(os.path.expanduser("~"), ".codex")
        return os.path.join(home, "hooks.json")

    def configure_codex_hooks(self, install):
        """Adds (or removes) this service's actions in Codex's hooks.json. Only actions carrying
        HOOK_MARKER are ever removed; anything the file holds that is not understood is refused
        untouched."""
        path = self.codex_hooks_path()
        if os.path.islink(path):
            raise ValueError("Codex hooks.json is a symbolic link; configure the Mivora hook in its managed source")
        lock = os.open(os.path.join(self.root, "hooks.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            exists = os.path.exists(path)
            if not install and not exists:
                return
            original = {}
            if exists:
                with open(path, encoding="utf-8") as source:
                    try:
                        original = json.load(source)
                    except ValueError:
                        original = None
            preserved = "Codex hooks.json must contain an object; existing configuration was preserved"
            if not isinstance(original, dict) or not isinstance(original.get("hooks", {}), dict):
                raise ValueError(preserved)
            config = json.loads(json.dumps(original))
            hooks = config.setdefault("hooks", {})
            for event in list(hooks):
                definitions = hooks[event]
                if not isinstance(definitions, list):
                    raise ValueError("Codex hook event must be an array; configuration was preserved")
                kept = []
                for definition in definitions:
                    if not isinstance(definition, dict) or not isinstance(definition.get("hooks"), list):
                        kept.append(definition)
                        continue
                    definition["hooks"] = [action for action in definition["hooks"]
                                           if not (isinstance(action, dict)
                                                   and HOOK_MARKER in str(action.get("command", "")))]
                    if definition["hooks"]:
                        kept.append(definition)
                hooks[event] = kept
            if install:
                for event, definitions in self.hook_configuration()["hooks"].items():
                    hooks.setdefault(event, []).extend(definitions)
            if json.dumps(config, sort_keys=True) != json.dumps(original, sort_keys=True) or not exists:
                atomic_json(path, config)
        finally:
            os.close(lock)

    def agent_status(self, agent_id):
        entry = {"id": agent_id, "installed": False, "executable": None, "version": None,
                 "authStatus": "unknown", "hookStatus": "pending"}
        with self.lock:
            if any(s.agent_id == agent_id and s.hook_observed for s in self.live_sessions()):
                entry["hookStatus"] = "configured"
        executable = self.executable(agent_id)
        if not executable:
            return entry
        entry.update({"installed": True, "executable": executable})
        env = self.cli_environment(executable)

        def run(arguments):
            return subprocess.run([executable] + arguments, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=6,
                                  start_new_session=True)
        try:
            done = run(["--version"])
            if done.returncode == 0:
                entry["version"] = done.stdout.decode("utf-8", "replace").strip()[:160]
        except (OSError, subprocess.SubprocessError):
            pass
        try:
            if agent_id == "codex":
                done = run(["login", "status"])
                entry["authStatus"] = {0: "authenticated", 1: "unauthenticated"}.get(done.returncode, "unknown")
            else:
                done = run(["auth", "status"])
                try:
                    logged_in = json.loads(done.stdout.decode("utf-8", "replace")).get("loggedIn")
                except (ValueError, AttributeError):
                    logged_in = None
                if logged_in is True:
                    entry["authStatus"] = "authenticated"
                elif logged_in is False:
                    entry["authStatus"] = "unauthenticated"
        except (OSError, subprocess.SubprocessError):
            pass
        return entry

    def inspect(self):
        return {"agents": [self.agent_status("codex"), self.agent_status("claude")],
                "pythonVersion": platform.python_version(), "helperVersion": VERSION}

    def command_for(self, agent_id):
        path = self.environment["PATH"]
        if agent_id == "shell":
            bash = find_in_path("bash", path)
            return [bash, "-il"] if bash else ["/bin/sh", "-il"]
        executable = self.executable(agent_id)
        if not executable:
            raise ValueError(agent_id + " is not installed; open a preparation terminal")
        if agent_id == "claude":
            return [executable, "--settings", json.dumps(self.hook_configuration(), separators=(",", ":"))]
        self.configure_codex_hooks(True)
        if self.codex_supports_no_daemon(executable):
            return [executable, "--no-daemon"]
        return [executable]

    def create(self, params):
        request_id = params.get("requestId")
        if not isinstance(request_id, str) or not 1 <= len(request_id) <= 128 or any(ord(c) < 32 for c in request_id):
            raise ValueError("invalid requestId")
        agent_id = params.get("agentId")
        if agent_id not in ("codex", "claude", "shell"):
            raise ValueError("unsupported agent")
        cwd = os.path.realpath(os.path.expanduser(str(params.get("cwd") or "~")))
        if not os.path.exists(cwd):
            raise FileNotFoundError("No such file or directory: " + cwd)
        if not os.path.isdir(cwd):
            raise ValueError("working directory is not a directory")
        title = str(params.get("title") or agent_id)[:120]
        rows = bounded_integer(params, "rows", 30, 2, 500)
        cols = bounded_integer(params, "cols", 100, 2, 1000)
        # The id is reserved under the service lock; the agent lookup and the start run outside it,
        # so a slow start never stalls other sessions' requests.
        with self.lock:
            if self.shutdown_pending:
                raise ValueError("server is stopping")
            existing = self.sessions.get(request_id)
            if existing is not None:
                if existing == "reserved" or existing.agent_id != agent_id or existing.cwd != cwd:
                    raise ValueError("requestId already belongs to another launch")
                return existing.snapshot()
            if len(self.sessions) >= MAX_SESSIONS:
                raise ValueError("session limit reached; remove exited sessions first")
            self.sessions[request_id] = "reserved"
        try:
            session = Session(self, request_id, agent_id, cwd, title, rows, cols, self.command_for(agent_id))
        except BaseException:
            with self.lock:
                del self.sessions[request_id]
            raise
        with self.lock:
            self.sessions[request_id] = session
        return session.snapshot()

    def live_sessions(self):
        return [s for s in self.sessions.values() if s != "reserved"]

    def dispatch(self, method, params):
        if not isinstance(method, str):
            raise ValueError("method must be a string")
        if not isinstance(params, dict):
            raise ValueError("params must be an object")
        if method == "hello":
            return self.hello()
        if method == "inspect":
            return self.inspect()
        if method == "sessions.list":
            with self.lock:
                return [s.snapshot() for s in self.live_sessions()]
        if method == "sessions.create":
            return self.create(params)
        if method.startswith("sessions."):
            with self.lock:
                session = self.sessions.get(params.get("sessionId"))
            if session is None or session == "reserved":
                raise ValueError("session not found; refresh the server session list")
            action = method[len("sessions."):]
            if action == "forget":
                session.check_instance(params)
                with self.lock:
                    if session.running():
                        raise ValueError("stop the session before removing it")
                    self.sessions.pop(session.id, None)
                return True
            if action in ("read", "write", "resize", "stop"):
                return getattr(session, action)(params)
            raise ValueError("unsupported remote method")
        if method in ("server.stop", "server.uninstall"):
            with self.lock:
                if any(s.running() for s in self.live_sessions()) or "reserved" in self.sessions.values():
                    raise ValueError("server has running sessions; stop them explicitly first")
                if method == "server.uninstall":
                    self.configure_codex_hooks(False)
                self.shutdown_pending = True
                self.uninstall = method == "server.uninstall"

            def later():
                time.sleep(0.2)
                self.server.shutdown()

            threading.Thread(target=later, daemon=True).start()
            return True
        raise ValueError("unsupported remote method")

    def hook(self, body):
        with self.lock:
            session = self.sessions.get(body.get("sessionId"))
        if session is None or session == "reserved" or session.instance_id != body.get("instanceId"):
            raise ValueError("unknown hook session")
        if not hmac.compare_digest(str(body.get("hookToken", "")), session.hook_token):
            raise ValueError("invalid hook token")
        state = HOOK_STATES.get(body.get("event"))
        if state is None:
            raise ValueError("unsupported hook event")
        with session.lock:
            if session.running():
                session.hook_observed = True
                session.task_state = state
                session.revision += 1
        return True


def shell_quote(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def log_message(self, *args):
        pass

    def answer(self, status, value):
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        self.answer(404, {"error": "not found"})

    def do_POST(self):
        service = self.server.service
        if self.path not in ("/rpc", "/hook", "/hello"):
            return self.answer(404, {"error": "not found"})
        if self.path == "/rpc":
            token = self.headers.get("X-Mivora-Token") or ""
            if not hmac.compare_digest(token.encode("utf-8"), service.token.encode("utf-8")):
                return self.answer(401, {"error": "unauthorized"})
        try:
            length = int(self.headers.get("Content-Length") or "0")
        except ValueError:
            length = 0
        if length <= 0 or length > MAX_BODY:
            return self.answer(413, {"error": "request body too large or empty"})
        try:
            body = json.loads(self.rfile.read(length).decode("utf-8"))
            if not isinstance(body, dict):
                raise ValueError("request must be an object")
            if self.path == "/hello":
                nonce = body.get("nonce")
                if not isinstance(nonce, str) or not 16 <= len(nonce) <= 128:
                    raise ValueError("invalid nonce")
                result = service.hello(nonce)
            elif self.path == "/hook":
                result = service.hook(body)
            else:
                result = service.dispatch(body.get("method"), body.get("params", {}))
        except (ValueError, KeyError, TypeError, OSError, subprocess.SubprocessError) as failure:
            return self.answer(400, {"error": str(failure)[:500]})
        self.answer(200, {"result": result})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(root):
    service = Service(root)
    lock = os.open(os.path.join(service.root, "server.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return 0
    server = Server(("127.0.0.1", 0), Handler)
    server.service = service
    service.server = server
    descriptor_path = os.path.join(service.root, "server.json")
    atomic_json(descriptor_path, {"port": server.server_address[1], "token": service.token, "version": VERSION,
                                  "pid": os.getpid(), "root": service.root, "protocol": PROTOCOL})
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        try:
            with open(descriptor_path, encoding="utf-8") as source:
                if json.load(source).get("pid") == os.getpid():
                    os.unlink(descriptor_path)
        except (OSError, ValueError):
            pass
        if service.uninstall:
            for name in os.listdir(service.root):
                own = name in ("helper.py", "server.lock", "hooks.lock", "server.log")
                digest = name[len("helper-"):-len(".py")]
                if own or (name.startswith("helper-") and name.endswith(".py") and len(digest) == 64
                           and all(c in "0123456789abcdef" for c in digest)):
                    os.unlink(os.path.join(service.root, name))
            try:
                os.rmdir(service.root)
            except OSError:
                pass
    return 0


def start(root):
    root = prepare_root(root)
    found = live_descriptor(root, 5)
    if found is not None:
        descriptor, hello = found
        if hello.get("protocol") != PROTOCOL or hello.get("version") != VERSION:
            sys.stderr.write("incompatible remote helper; stop its sessions before upgrading\n")
            return 1
        print(json.dumps(descriptor))
        return 0
    log = os.open(os.path.join(root, "server.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    subprocess.Popen([sys.executable, os.path.abspath(__file__), "daemon", "--root", root],
                     stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True, close_fds=True)
    os.close(log)
    deadline = time.monotonic() + 12
    while time.monotonic() < deadline:
        found = live_descriptor(root, 1)
        if found is not None:
            descriptor, hello = found
            if hello.get("protocol") != PROTOCOL:
                sys.stderr.write("incompatible remote helper protocol\n")
                return 1
            print(json.dumps(descriptor))
            return 0
        time.sleep(0.1)
    sys.stderr.write("remote helper did not start; check its Python version and server.log\n")
    return 1


def run_exec(cwd, command):
    if not cwd:
        sys.stderr.write("exec requires --cwd\n")
        return 2
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        sys.stderr.write("exec requires a command after --\n")
        return 2
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    os.chdir(cwd)
    os.execvp(command[0], command)


def report_hook():
    try:
        if "MIVORA_REMOTE_SESSION" in os.environ:
            raw = sys.stdin.buffer.read(65536)
            event = json.loads(raw.decode("utf-8")) if raw.strip() else {}
            if "agent_id" not in event and "agent_type" not in event:
                with open(os.path.join(os.environ["MIVORA_REMOTE_ROOT"], "server.json"), encoding="utf-8") as source:
                    port = int(json.load(source)["port"])
                post_json(port, "/hook", {"sessionId": os.environ["MIVORA_REMOTE_SESSION"],
                                          "instanceId": os.environ.get("MIVORA_REMOTE_INSTANCE"),
                                          "hookToken": os.environ.get("MIVORA_REMOTE_HOOK_TOKEN"),
                                          "event": event.get("hook_event_name")}, 2)
    except Exception:
        pass
    print("{}")
    return 0


def main(argv):
    if platform.system() != "Linux" or sys.version_info < (3, 8):
        sys.stderr.write("Mivora remote helper requires Linux and Python 3.8+\n")
        return 1
    parser = argparse.ArgumentParser(prog="mivora-remote")
    parser.add_argument("mode", choices=["start", "daemon", "exec", "hook"])
    parser.add_argument("--root", default=default_root())
    parser.add_argument("--cwd")
    if argv[:1] == ["exec"]:
        options, command = parser.parse_known_args(argv)
        return run_exec(options.cwd, command)
    options = parser.parse_args(argv)
    if options.mode == "start":
        return start(options.root)
    if options.mode == "daemon":
        return serve(options.root)
    return report_hook()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]) or 0)
