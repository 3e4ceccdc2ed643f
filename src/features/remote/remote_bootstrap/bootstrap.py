import base64, hashlib, json, os, platform, subprocess, sys

N = "@NONCE@"
D = "@DIGEST@"


def frame(kind, data):
    sys.stdout.write("\r\n__MV_REMOTE_" + N + "_" + kind + "__" + data + "__MV_REMOTE_END__\n")
    sys.stdout.flush()


class Failure(Exception):
    pass


def main():
    if platform.system() != "Linux":
        raise Failure("remote_linux_required")
    if sys.version_info < (3, 8):
        raise Failure("remote_python_version")
    root = os.path.join(os.path.expanduser("~"), ".local", "share", "mivora", "remote")
    os.makedirs(root, mode=0o700, exist_ok=True)
    info = os.lstat(root)
    if os.path.islink(root) or info.st_uid != os.getuid():
        raise Failure("remote_unsafe_install_directory")
    os.chmod(root, 0o700)
    frame("UPLOAD", "")
    lines = []
    total = 0
    while True:
        line = sys.stdin.buffer.readline(4096).strip()
        if line == b".":
            break
        if not line:
            raise Failure("remote_upload_interrupted")
        total += len(line)
        if total > 2097152:
            raise Failure("remote_upload_too_large")
        lines.append(line)
    script = base64.b64decode(b"".join(lines), validate=True)
    if hashlib.sha256(script).hexdigest() != D:
        raise Failure("remote_upload_checksum")
    temporary = os.path.join(root, ".upload-" + N)
    target = os.path.join(root, "helper-" + D + ".py")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(script)
        os.replace(temporary, target)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)
    started = subprocess.run([sys.executable, target, "start", "--root", root], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=40)
    if started.returncode != 0:
        raise Failure("remote_helper_start_failed")
    lines = [l.strip() for l in started.stdout.decode("utf-8", "replace").splitlines() if l.strip()]
    descriptor = json.loads(lines[-1])
    frame("READY", base64.b64encode(json.dumps(descriptor).encode("utf-8")).decode("ascii"))
    while sys.stdin.buffer.read(4096):
        pass


try:
    main()
except Failure as failure:
    frame("ERROR", base64.b64encode(str(failure).encode("utf-8")).decode("ascii"))
    sys.exit(1)
except BaseException as failure:
    frame("ERROR", base64.b64encode((str(failure) or type(failure).__name__).encode("utf-8")).decode("ascii"))
    sys.exit(1)
