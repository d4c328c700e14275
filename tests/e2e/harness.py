"""Runs the built daemon as an operator would, in a private sandbox.

Every Sandbox has its own HOME, configuration, checkpoint folder, loopback port
and tmux server (TMUX_TMPDIR inside the sandbox, TMUX unset), so a test never
touches the user's own tmux server. close() kills that private server and any
daemon the sandbox started, by PID.

Where a test needs tmux to misbehave, FakeTmux installs the one fake tmux of the suites
(tests/fixtures/tmux/fake-tmux, which the client's unit tests use as well) in a folder of
its own, with an answer script that decides what each run does.
"""

import datetime
import fcntl
import http.client
import os
import re
import selectors
import shutil
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("TARNWELL_BIN", "")
FAKE_TMUX = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "fixtures", "tmux", "fake-tmux")
LINE_RE = re.compile(r"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6}) (.*)$", re.S)


# What no process a test or benchmark starts may inherit: TMUX would point tmux at the server
# of the terminal the suite runs in, NOTIFY_SOCKET would let the daemon speak for whatever
# service the suite itself runs under.
LEAKING = ("TMUX", "NOTIFY_SOCKET")


def clean_env(**extra):
    """This process's environment without LEAKING, with extra set."""
    env = {k: v for k, v in os.environ.items() if k not in LEAKING}
    env.update(extra)
    return env


def private_env(home, tmux_tmpdir, **extra):
    """The environment of a daemon, or of tmux, living in a folder of its own: its own HOME and
    its own tmux server (the socket under tmux_tmpdir), with extra set."""
    return clean_env(HOME=home, TMUX_TMPDIR=tmux_tmpdir, **extra)


def config_text(checkpoint, port, *, dedicated=(), min_=2, prefix="", token_env="", extra=""):
    """A configuration for the daemon: the dedicated (name, project) pairs, an autonomous pool
    of min_ members, the checkpoint folder and the API on a loopback port; extra (YAML) after
    it."""
    lines = ["pool:"]
    if dedicated:
        lines.append("  dedicated:")
        for name, project in dedicated:
            lines.append(f"    - name: {name}")
            lines.append(f"      project: {project}")
    lines.append("  autonomous:")
    lines.append(f"    min: {min_}")
    if prefix:
        lines.append(f"    prefix: {prefix}")
    lines.append("checkpoint:")
    lines.append(f"  dir: {checkpoint}")
    lines.append("mcp_http:")
    lines.append(f"  listen: 127.0.0.1:{port}")
    if token_env:
        lines.append(f"  bearer_token_env: {token_env}")
    return "\n".join(lines) + "\n" + extra


# Ports handed out by free_port, each held by a lock for this process's life.
_held_ports = []


def free_port():
    """A loopback port no other test process of the suite has been given. A port is free when
    it is asked for, but the daemon binds it only after provisioning, seconds later; meanwhile
    a suite run in parallel could be handed the same number and answer in its place. Each
    port given out is therefore held with a lock (flock, released when the process ends) in a
    folder shared by the suite's processes, and a port locked by another is passed over."""
    folder = os.path.join(tempfile.gettempdir(), f"tarnwell-test-ports-{os.getuid()}")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if any(p == port for p, _ in _held_ports):
            continue
        fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                     0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        _held_ports.append((port, fd))
        return port
    raise RuntimeError("no loopback port free of the other test processes' in 100 tries")


def sanitizers(path):
    """The sanitizer runtimes the binary at path links: a subset of {"asan", "tsan"}."""
    with open(path, "rb") as f:
        data = f.read()
    return {name for name in ("asan", "tsan") if b"lib%s.so" % name.encode() in data}


def small_quarantine(env):
    """Keeps ASan's store of freed memory small (it is 256 MiB by default and would hide any
    growth of the heap under load); options already set come later and win."""
    env["ASAN_OPTIONS"] = "quarantine_size_mb=16:" + env.get("ASAN_OPTIONS", "")


def ended(pid):
    """Whether pid has ended: gone, or a zombie that no init has reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def gone(pid, within=20.0):
    """Whether pid ends within the bound; polled, as it need not be our child."""
    deadline = time.monotonic() + within
    while not ended(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def parse_line(line):
    """Splits a log line into (UTC datetime, message); raises on a bad layout."""
    m = LINE_RE.match(line)
    if not m:
        raise AssertionError(f"log line does not have the UTC layout: {line!r}")
    y, mo, d, h, mi, s, us = (int(g) for g in m.groups()[:7])
    when = datetime.datetime(y, mo, d, h, mi, s, us, tzinfo=datetime.timezone.utc)
    return when, m.group(8)


def get(port, path, timeout=5.0):
    """One GET on a fresh connection: (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def wait_http(port, timeout=15.0):
    """Polls /health until the API answers; returns that answer."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return get(port, "/health")
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


# An answer for FakeTmux: a server that holds none of the sessions asked for (has-session exits
# 1, as tmux does for "no server" and "no such session" alike) and where every other command
# succeeds at once.
NO_SESSIONS = 'case "$1" in has-session) exit 1 ;; esac\n'


class FakeTmux:
    """The fake tmux installed as "tmux" in folder, which a test puts first on PATH
    (Sandbox.start(path_prefix=fake.dir)). answer: shell lines that each run sources after
    recording its arguments, to decide what it prints, how long it takes and how it ends;
    "$here" is the folder, "$@" the arguments, "$$" the run's own PID."""

    def __init__(self, folder, answer=""):
        self.dir = folder
        os.makedirs(folder, exist_ok=True)
        shutil.copy(FAKE_TMUX, self.path("tmux"))
        os.chmod(self.path("tmux"), 0o755)
        if answer:
            with open(self.path("answer"), "w") as f:
                f.write(answer)
        # Present from the start, so that "no call at all" reads as an empty list.
        open(self.path("calls"), "wb").close()

    def path(self, name):
        return os.path.join(self.dir, name)

    def calls(self):
        """Every argument vector the fake was run with, in order, each a list of strings. A
        record still being written while this reads is left out."""
        with open(self.path("calls"), "rb") as f:
            fields = f.read().split(b"\0")
        fields.pop()  # after the last NUL: nothing, or the start of a field being written
        out, i = [], 0
        while i < len(fields):
            n = int(fields[i])
            args = fields[i + 1:i + 1 + n]
            if len(args) < n:
                break
            out.append([a.decode("utf-8", "surrogateescape") for a in args])
            i += 1 + n
        return out


class Daemon:
    def __init__(self, proc):
        self.proc = proc
        self.buf = b""
        self.lines = []
        self.sel = selectors.DefaultSelector()
        self.sel.register(proc.stderr, selectors.EVENT_READ)
        os.set_blocking(proc.stderr.fileno(), False)

    def pump(self, timeout):
        """Reads what stderr has within timeout; False once it has ended."""
        return self._pump(timeout)

    def _pump(self, timeout):
        for _key, _ in self.sel.select(timeout):
            try:
                chunk = os.read(self.proc.stderr.fileno(), 65536)
            except BlockingIOError:
                continue
            if not chunk:
                return False
            self.buf += chunk
            while b"\n" in self.buf:
                raw, self.buf = self.buf.split(b"\n", 1)
                self.lines.append(raw.decode("utf-8", "replace"))
        return True

    def messages(self):
        return [parse_line(l)[1] for l in self.lines]

    def wait_for(self, pattern, timeout=20.0):
        """Waits for a log message matching pattern (a regex); returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            for line in self.lines[seen:]:
                m = rx.search(parse_line(line)[1])
                if m:
                    return m
            seen = len(self.lines)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r} in {self.lines!r}")
            if not self._pump(min(left, 0.2)) and self.proc.poll() is not None:
                self._pump(0)
                for line in self.lines[seen:]:
                    m = rx.search(parse_line(line)[1])
                    if m:
                        return m
                raise AssertionError(
                    f"daemon ended (status {self.proc.returncode}) before {pattern!r}: {self.lines!r}")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=20.0):
        """Waits for the process to end, collecting the rest of its stderr."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self._pump(0.1) and self.proc.poll() is not None:
                break
        status = self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        if self.buf:
            self.lines.append(self.buf.decode("utf-8", "replace"))
            self.buf = b""
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class Sandbox:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tarnwell-e2e-")
        self.home = os.path.join(self.root, "home")
        self.tmux_tmpdir = os.path.join(self.root, "tmux")
        self.checkpoint = os.path.join(self.root, "checkpoint")
        for d in (self.home, self.tmux_tmpdir, self.checkpoint):
            os.makedirs(d)
        self.port = free_port()
        self.config_path = os.path.join(self.root, "config.yaml")
        self.env = private_env(self.home, self.tmux_tmpdir, TZ="Asia/Tokyo")
        self.daemons = []

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def state_file(self):
        return os.path.join(self.checkpoint, "state.json")

    def config_text(self, **kw):
        """config_text for this sandbox's checkpoint folder and port."""
        return config_text(self.checkpoint, self.port, **kw)

    def write_config(self, text=None, *, dedicated=(), min_=2, prefix="", extra=""):
        if text is None:
            text = self.config_text(dedicated=dedicated, min_=min_, prefix=prefix, extra=extra)
        with open(self.config_path, "w") as f:
            f.write(text)
        return self.config_path

    def run(self, *args, timeout=20, env=None):
        """Runs the binary to its end; returns (status, stdout, stderr)."""
        p = subprocess.run([BIN, *args], cwd=self.root, env=env or self.env, capture_output=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode(), p.stderr.decode("utf-8", "replace")

    def start(self, *args, env=None, path_prefix=None):
        if not args:
            args = ("-config", self.config_path)
        e = dict(env or self.env)
        if path_prefix:
            e["PATH"] = path_prefix + os.pathsep + e.get("PATH", "")
        proc = subprocess.Popen([BIN, *args], cwd=self.root, env=e, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        d = Daemon(proc)
        self.daemons.append(d)
        return d

    def fake_tmux(self, answer="", name="fakebin"):
        """A FakeTmux in the sandbox's folder `name`."""
        return FakeTmux(self.path(name), answer)

    def tmux(self, *args, check=False):
        p = subprocess.run(["tmux", *args], env=self.env, capture_output=True, timeout=20,
                           stdin=subprocess.DEVNULL)
        if check and p.returncode != 0:
            raise AssertionError(f"tmux {args}: {p.stderr.decode()}")
        return p.returncode, p.stdout.decode().strip()

    def sessions(self):
        rc, out = self.tmux("list-sessions", "-F", "#{session_name}")
        return sorted(out.split("\n")) if rc == 0 and out else []

    def close(self):
        for d in self.daemons:
            d.kill()
            d.proc.stderr.close()
        self.tmux("kill-server")
        shutil.rmtree(self.root, ignore_errors=True)
