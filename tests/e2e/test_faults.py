"""Faults and load against the running daemon: a tmux server it starts itself, kills during the
state flush, a full disk, what another user plants at the state file's temporary path, a state
that would outgrow what a start reads, a tmux that never answers, many clients at once and a
large pool.

Every loop here is bounded in count and in time, and every client talks to loopback only. The
figures each test measures are printed on stderr; none of them is asserted as a speed.
"""

import datetime
import grp
import http.client
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import get, parse_line, wait_http

SHUTDOWN = "shutdown signal received \u2014 flushing state and exiting"
DASH = "\u2014"
INSTANT_RE = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})$")
# How long one tmux command may run in the daemon before it is killed.
TMUX_COMMAND_LIMIT = 10.0
# The largest state file a start reads.
READ_LIMIT = 256 << 20


def report(text):
    print(f"[faults] {text}", file=sys.stderr, flush=True)


# ---- /proc ----------------------------------------------------------------------------------


def fd_targets(pid):
    """The link target of each open descriptor of pid, e.g. {3: 'socket:[123]'}."""
    out = {}
    base = f"/proc/{pid}/fd"
    for name in os.listdir(base):
        try:
            out[int(name)] = os.readlink(os.path.join(base, name))
        except FileNotFoundError:
            pass  # closed while we looked
    return out


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def inodes(targets, kind):
    """The inodes of the socket:[N] or pipe:[N] links among targets."""
    rx = re.compile(r"^%s:\[(\d+)\]$" % kind)
    return {int(m.group(1)) for t in targets for m in [rx.match(t)] if m}


def status_field(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split(":", 1)[1].strip()
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def rss_kib(pid):
    return int(status_field(pid, "VmRSS").split()[0])


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def tcp_socket_inodes(port=None):
    """Inodes of the TCP sockets in this network namespace, those on port only if given."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            cols = row.split()
            local, remote, inode = cols[1], cols[2], int(cols[9])
            ports = {int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16)}
            if port is None or port in ports:
                found.add(inode)
    return found


def uses_asan(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def alive(pid):
    return not harness.ended(pid)


def settled_fd_count(pid, want=None, timeout=5.0):
    """The descriptor count once it holds still (or equals want), within timeout."""
    deadline = time.monotonic() + timeout
    last = fd_count(pid)
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = fd_count(pid)
        if (want is not None and now == want) or (want is None and now == last):
            return now
        last = now
    return last


# ---- HTTP and the state document ------------------------------------------------------------






def instant(text):
    """An RFC 3339 text as (seconds since the epoch, nanoseconds), for ordering."""
    m = INSTANT_RE.match(text)
    if not m:
        raise AssertionError(f"not an RFC 3339 instant: {text!r}")
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    nanos = int((m.group(7) or "").ljust(9, "0"))
    off = 0
    if m.group(8) != "Z":
        sign = -1 if m.group(8)[0] == "-" else 1
        off = sign * (int(m.group(8)[1:3]) * 3600 + int(m.group(8)[4:6]) * 60)
    when = datetime.datetime(y, mo, d, h, mi, s, tzinfo=datetime.timezone.utc)
    return int(when.timestamp()) - off, nanos


def status_document(body):
    """Parses a /status body and checks its outline; returns the document."""
    doc = json.loads(body)
    if list(doc) != ["sessions", "quota", "updated_at"]:
        raise AssertionError(f"status keys {list(doc)}")
    instant(doc["updated_at"])
    return doc


def write_state(path, doc):
    data = json.dumps(doc).encode()
    with open(path, "wb") as f:
        f.write(data)
    return data


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()
        # Panes run a plain shell, whatever the login shell of whoever runs the suite.
        self.sb.env["SHELL"] = "/bin/sh"
        self.mounts = []

    def tearDown(self):
        self.sb.close()
        for m in reversed(self.mounts):
            subprocess.run(["umount", m], capture_output=True, timeout=20)
            shutil.rmtree(m, ignore_errors=True)

    def assert_log_layout(self, d):
        for line in d.lines:
            parse_line(line)  # raises on a line without the UTC layout

    def log_time(self, d, pattern):
        """The logger's own time stamp of the first line matching pattern."""
        rx = re.compile(pattern)
        for line in d.lines:
            when, msg = parse_line(line)
            if rx.search(msg):
                return when
        raise AssertionError(f"no line matching {pattern!r}")


# ---- a tmux server started by the daemon, under load ------------------------------------


class Load:
    """Clients hammering /status (and some /health) until told to stop or a cap is reached.

    Most connections are kept alive; a few open a fresh connection for every request so that
    the accept path and the closing of descriptors are exercised too.
    """

    def __init__(self, port, check, connections=64, fresh=8, cap=20000, seconds=60.0):
        self.port, self.check = port, check
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.served = {"/status": 0, "/health": 0}
        self.opened = 0
        self.errors = []
        self.deadline = time.monotonic() + seconds
        self.threads = [threading.Thread(target=self.client, args=(i, i < fresh, cap), daemon=True)
                        for i in range(connections)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)

    def client(self, index, fresh, cap):
        seen = {}  # what this client saw last, so that its answers can be ordered
        conn = None
        try:
            for n in range(cap):
                if self.stop.is_set() or time.monotonic() > self.deadline:
                    return
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
                    with self.lock:
                        self.opened += 1
                path = "/health" if n % 10 == index % 10 else "/status"
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read()
                if r.status != 200 or r.getheader("Content-Type") != "application/json":
                    raise AssertionError(f"{path}: {r.status} {r.getheaders()}")
                if path == "/health":
                    if body != b'{"status":"ok","version":"0.1.0"}':
                        raise AssertionError(f"/health body {body!r}")
                else:
                    self.check(body, status_document(body), seen)
                with self.lock:
                    self.served[path] += 1
                if fresh:
                    conn.close()
                    conn = None
        except Exception as e:  # noqa: BLE001 - any failure of any client fails the test
            with self.lock:
                self.errors.append(f"client {index}: {type(e).__name__}: {e}")
        finally:
            if conn is not None:
                conn.close()


def recovery_rank(name, rec, task):
    """Where a member's record stands on its way through a recovery: working, failed, idle."""
    with_task = ["task"] if task else []
    shapes = [("working", ["state"] + with_task), ("failed", ["state", "last_fail"] + with_task),
              ("idle", ["state", "last_fail"])]
    for rank, (word, keys) in enumerate(shapes):
        if rec["state"] == word and sorted(rec) == sorted(keys):
            if "task" not in rec or rec["task"] == task:
                return rank
    raise AssertionError(f"{name}: record {rec} is no step of a recovery")


class TmuxServerStartedByTheDaemon(FaultTest):
    FILLER = 1000

    def test_recovery_under_load_leaks_no_descriptor(self):
        sb = self.sb
        project = sb.path("proj")
        os.makedirs(project)
        sb.write_config(dedicated=[("web", project)], min_=2)
        filler = {f"zz-old-{i:04d}": {"state": "failed", "project": f"/srv/p{i}"}
                  for i in range(self.FILLER)}
        quota = {"paused": True, "active_account": "acct-a"}
        sessions = dict(filler)
        sessions["web"] = {"state": "working", "task": "build docs"}
        sessions["qel-auto-0"] = {"state": "working"}
        sessions["qel-auto-1"] = {"state": "idle"}
        write_state(sb.state_file, {"sessions": sessions, "quota": quota,
                                    "updated_at": "2026-01-01T00:00:00Z"})
        # The members already live in tmux, so their records stay "working" at start.
        for name in ("web", "qel-auto-0", "qel-auto-1"):
            sb.tmux("new-session", "-d", "-s", name, check=True)

        harness.small_quarantine(sb.env)
        d = sb.start()
        d.wait_for(r"started, API on")
        wait_http(sb.port)
        pid = d.proc.pid
        idle_fds = settled_fd_count(pid)
        idle_rss = rss_kib(pid)
        listener = inodes(fd_targets(pid).values(), "socket") & tcp_socket_inodes(sb.port)
        self.assertEqual(len(listener), 1, fd_targets(pid))

        last_fail = {}
        guard = threading.Lock()

        # The records nobody touches sort after the members; their bytes must never change.
        filler_bytes = json.dumps(filler, separators=(",", ":")).encode()[1:-1] + b'},"quota":'

        def check(body, doc, seen):
            got = doc["sessions"]
            if len(got) != self.FILLER + 3 or doc["quota"] != quota:
                raise AssertionError(f"document changed beyond the members: {len(got)} records")
            at = body.find(b'"zz-old-0000"')
            if body[at:at + len(filler_bytes)] != filler_bytes:
                raise AssertionError(f"untouched records changed: {body[at:at + 200]!r}")
            if got["qel-auto-1"] != {"state": "idle"}:
                raise AssertionError(f"qel-auto-1: {got['qel-auto-1']}")
            updated = instant(doc["updated_at"])
            if updated < seen.get("updated_at", (0, 0)):
                raise AssertionError(f"updated_at went back to {doc['updated_at']}")
            seen["updated_at"] = updated
            for name, task in (("web", "build docs"), ("qel-auto-0", None)):
                rank = recovery_rank(name, got[name], task)
                if rank < seen.get(name, 0):
                    raise AssertionError(f"{name} went back to {got[name]}")
                seen[name] = rank
                failed_at = got[name].get("last_fail")
                if failed_at is None:
                    continue
                if instant(failed_at) > updated:
                    raise AssertionError(f"{name}: last_fail after updated_at in {doc}")
                with guard:  # one SetFailed per member: every answer shows the same time
                    if last_fail.setdefault(name, failed_at) != failed_at:
                        raise AssertionError(f"{name}: two failure times")

        peak_rss = idle_rss
        busy_fds = 0
        daemon_sockets = set()
        started = time.monotonic()
        # Kill the server behind the daemon's back: its next pass must start a fresh one.
        sb.tmux("kill-server", check=True)
        with Load(sb.port, check, seconds=60) as load:
            deadline = time.monotonic() + 40
            while not re.search(r'RECREATED: session "qel-auto-1"', "\n".join(d.lines)):
                self.assertLess(time.monotonic(), deadline, d.lines)
                d.pump(0.1)
                peak_rss = max(peak_rss, rss_kib(pid))
                targets = fd_targets(pid)
                busy_fds = max(busy_fds, len(targets))
                daemon_sockets |= inodes(targets.values(), "socket")
                if load.errors:
                    break
            while sb.sessions() != ["qel-auto-0", "qel-auto-1", "web"] and not load.errors:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            # Look at the new server while the clients are still connected.
            rc, out = sb.tmux("display", "-p", "#{pid}")
            self.assertEqual(rc, 0, out)
            server = int(out)
            held = {}
            for p in [server] + children(server):
                held[p] = fd_targets(p)
            now = fd_targets(pid)
            daemon_sockets |= inodes(now.values(), "socket")
            daemon_pipes = inodes(now.values(), "pipe")
            time.sleep(0.5)  # a little load after the pass
        elapsed = time.monotonic() - started
        self.assertEqual(load.errors, [])
        total = sum(load.served.values())
        report(f"load: {total} requests ({load.served['/status']} /status, "
               f"{load.served['/health']} /health) over {load.opened} connections in "
               f"{elapsed:.1f}s; RSS idle {idle_rss} KiB, peak {peak_rss} KiB; "
               f"descriptors idle {idle_fds}, busiest {busy_fds}")
        self.assertGreater(total, 1000)
        self.assertEqual(set(last_fail), {"web", "qel-auto-0"}, "the clients missed the recovery")

        # The pass recovered both working members and re-created the idle one, all in one go.
        msgs = d.messages()
        self.assertIn(f'[lifecycle] RECOVERED: session "web" crashed while working '
                      f'(task=build docs) {DASH} marking failed and recreating', msgs)
        self.assertIn(f'[lifecycle] RECOVERED: session "qel-auto-0" crashed while working '
                      f'(task=<nil>) {DASH} marking failed and recreating', msgs)
        self.assertIn(f'[lifecycle] RECREATED: session "qel-auto-1" was absent (state=idle) '
                      f'{DASH} creating', msgs)
        self.assertFalse([m for m in msgs if "failed to" in m or "Accept error" in m], msgs)

        # The fresh server and its panes hold nothing of the daemon: no TCP socket at all,
        # none of its sockets or pipes, and SIGINT and SIGTERM are not blocked in them.
        tcp = tcp_socket_inodes()
        for p, targets in held.items():
            socks, pipes = inodes(targets.values(), "socket"), inodes(targets.values(), "pipe")
            self.assertEqual(socks & tcp, set(), (p, targets))
            self.assertEqual(socks & daemon_sockets, set(), (p, targets))
            self.assertEqual(pipes & daemon_pipes, set(), (p, targets))
            blocked = int(status_field(p, "SigBlk"), 16)
            self.assertEqual(blocked & ((1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))),
                             0, f"process {p} blocks SIGINT/SIGTERM: {blocked:#x}")

        # Bounded memory and no descriptor left behind by the clients or the tmux commands.
        bound = 128 * 1024 + (64 * 1024 if uses_asan(pid) else 0)  # quarantine, redzones
        self.assertLess(peak_rss - idle_rss, bound)
        self.assertEqual(settled_fd_count(pid, want=idle_fds), idle_fds, fd_targets(pid))

        # The stop comes while clients are busy: they are dropped, the flush is whole.
        with Load(sb.port, check, connections=8, fresh=2, seconds=20) as stopping:
            deadline = time.monotonic() + 10
            while sum(stopping.served.values()) < 50 and not stopping.errors:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            self.assertEqual(stopping.errors, [])
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait(), 0)
        dropped = re.compile(r"^client \d+: (ConnectionResetError|RemoteDisconnected|"
                             r"ConnectionRefusedError|BrokenPipeError|IncompleteRead):")
        self.assertEqual([e for e in stopping.errors if not dropped.match(e)], [])
        report(f"stop under load: {sum(stopping.served.values())} answers, "
               f"{len(stopping.errors)} of 8 clients dropped")
        self.assertTrue(alive(server), "the tmux server went with the daemon")
        # The tmux server outlives the daemon; the port must still be free for its successor.
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", sb.port))
            s.listen()
        with open(sb.state_file) as f:
            saved = json.load(f)["sessions"]
        for name in ("web", "qel-auto-0"):
            self.assertEqual(saved[name], {"state": "idle", "last_fail": last_fail[name]})
        self.assertEqual(saved["qel-auto-1"], {"state": "idle"})
        self.assert_log_layout(d)


# ---- the state file through kills and a full disk ------------------------------------------


class StateFile(FaultTest):
    RECORDS = 10000
    KILLS = 10

    def big_state(self):
        sessions = {f"s{i:06d}": {"state": "idle", "project": "p" * 400}
                    for i in range(self.RECORDS)}
        return {"sessions": sessions, "quota": {"paused": False, "active_account": ""}}

    def check_whole(self, data, previous):
        """state.json is the previous file or a whole new one; says which."""
        if data == previous:
            return "old"
        text = data.decode()
        self.assertTrue(text.startswith('{\n  "sessions": {\n'), text[:80])
        self.assertTrue(text.endswith("\n}"), text[-80:])
        doc = json.loads(text)
        self.assertEqual(len(doc["sessions"]), self.RECORDS + 1)
        return "new"

    def test_kill_during_flush_leaves_old_or_new_file(self):
        sb = self.sb
        fake = sb.fake_tmux(harness.NO_SESSIONS)
        sb.write_config(min_=1)
        current = write_state(sb.state_file, self.big_state())
        tmp = sb.state_file + ".tmp"

        def start():
            d = sb.start(path_prefix=fake.dir)
            d.wait_for(r"started, API on", timeout=60)
            return d

        def spin_until(pred, d):
            # Also ends when the daemon has: on a loaded machine this loop may not run at all
            # during a flush of a few milliseconds, which then finished unseen.
            deadline = time.monotonic() + 30
            while not pred() and d.proc.poll() is None:
                self.assertLess(time.monotonic(), deadline, "the flush never got there")
            return time.monotonic()

        # One whole flush first, watched from outside: when the temporary file appears and
        # when the rename takes it away set the ranges of the kill moments.
        d = start()
        t = time.monotonic()
        d.signal(signal.SIGTERM)
        opened = spin_until(lambda: os.path.exists(tmp), d) - t
        renamed = spin_until(lambda: not os.path.exists(tmp), d) - t
        self.assertEqual(d.wait(timeout=60), 0)
        ended = time.monotonic() - t
        with open(sb.state_file, "rb") as f:
            data = f.read()
        self.assertEqual(self.check_whole(data, current), "new")
        current = data

        seed = os.environ.get("FAULTS_SEED", str(time.time_ns()))
        rng = random.Random(seed)
        outcomes = {"old": 0, "new": 0, "finished": 0, "tmp left": 0, "partial tmp": 0}
        for i in range(self.KILLS):
            # Even kills: one moment in each slice of the whole stop, a stray temporary file
            # from an earlier kill left in place. Odd kills: a moment while the temporary file
            # is being written and synced, counted from its appearance.
            targeted = i % 2 == 1
            if targeted and os.path.exists(tmp):
                os.remove(tmp)
            d = start()
            d.signal(signal.SIGTERM)
            if targeted:
                spin_until(lambda: os.path.exists(tmp), d)
                time.sleep(rng.uniform(0, renamed - opened))
            else:
                time.sleep((i // 2 + rng.random()) * ended / ((self.KILLS + 1) // 2))
            d.proc.send_signal(signal.SIGKILL)
            status = d.wait(timeout=60)
            self.assertIn(status, (0, -signal.SIGKILL))
            with open(sb.state_file, "rb") as f:
                data = f.read()
            kind = self.check_whole(data, current)
            outcomes["finished" if status == 0 else kind] += 1
            if os.path.exists(tmp):
                outcomes["tmp left"] += 1
                if os.path.getsize(tmp) < len(data) - 100:
                    outcomes["partial tmp"] += 1
            current = data
        report(f"kill -9 during the flush (FAULTS_SEED={seed}): {self.KILLS} kills; a flush of "
               f"{len(current)} bytes opens its temporary file {opened * 1000:.0f} ms after "
               f"SIGTERM, renames it at {renamed * 1000:.0f} ms, exits at {ended * 1000:.0f} ms: "
               f"{outcomes}")
        # The last file still loads, and a clean stop replaces any stray temporary file.
        d = start()
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(timeout=60), 0)
        self.assertFalse(os.path.exists(tmp))
        with open(sb.state_file, "rb") as f:
            self.assertEqual(self.check_whole(f.read(), current), "new")

    def test_full_disk_at_stop_keeps_old_file(self):
        sb = self.sb
        fake = sb.fake_tmux(harness.NO_SESSIONS)
        disk = tempfile.mkdtemp(prefix="tarnwell-full-")
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk],
                           capture_output=True, text=True, timeout=20)
        if p.returncode != 0:
            os.rmdir(disk)
            self.skipTest(f"cannot mount a tmpfs: {p.stderr.strip()}")
        self.mounts.append(disk)
        # 40 KB fit, but not twice: the new file cannot be written beside the old one.
        state = os.path.join(disk, "state.json")
        old = write_state(state, {"sessions": {"keep": {"state": "failed",
                                                        "project": "x" * 40000}}})
        sb.write_config(min_=1)
        with open(sb.config_path) as f:
            cfg = f.read().replace(f"dir: {sb.checkpoint}", f"dir: {disk}")
        sb.write_config(cfg)
        d = sb.start(path_prefix=fake.dir)
        d.wait_for(r"^state loaded \(1 sessions tracked\)$")
        d.wait_for(r"started, API on")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0)
        msgs = d.messages()
        self.assertEqual(msgs[-2], SHUTDOWN)
        self.assertTrue(msgs[-1].startswith("state flush warning: writing state tmp: "), msgs)
        self.assertIn(state + ".tmp", msgs[-1])
        self.assertIn("no space left on device", msgs[-1].lower())
        with open(state, "rb") as f:
            self.assertEqual(f.read(), old)
        self.assert_log_layout(d)

    def stop_with_planted_tmp(self, plant):
        """Starts and stops the daemon with plant() run on the temporary path first; checks
        that the stop logs and writes as always: a regular state.json of mode 0600 and of the
        daemon's own user, and no temporary file left."""
        sb = self.sb
        fake = sb.fake_tmux(harness.NO_SESSIONS)
        sb.write_config(min_=1)
        tmp = sb.state_file + ".tmp"
        plant(tmp)
        d = sb.start(path_prefix=fake.dir)
        d.wait_for(r"started, API on")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0)
        self.assertEqual(d.messages(), [
            f"tarnwell v0.1.0 starting (config={sb.config_path})",
            "config loaded: 0 account(s), pool min=1 max=10",
            "state loaded (0 sessions tracked)",
            '[lifecycle] EnsureAllSessions: created autonomous session "qel-auto-0"',
            f"tarnwell v0.1.0 started, API on 127.0.0.1:{sb.port}",
            SHUTDOWN,
        ])
        st = os.lstat(sb.state_file)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_nlink, st.st_uid),
                         (0o600, 1, os.geteuid()))
        self.assertFalse(os.path.lexists(tmp))
        with open(sb.state_file) as f:
            self.assertEqual(json.load(f)["sessions"], {"qel-auto-0": {"state": "idle"}})

    def test_link_planted_at_the_tmp_path_is_not_followed(self):
        victim = self.sb.path("victim")
        with open(victim, "wb") as f:
            f.write(b"precious\n")
        os.chmod(victim, 0o644)
        self.stop_with_planted_tmp(lambda tmp: os.symlink(victim, tmp))
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"precious\n")
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o644)

    def test_another_users_file_at_the_tmp_path_is_not_written_into(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give a file to another user")
        held = []

        def plant(tmp):
            with open(tmp, "wb") as f:
                f.write(b"theirs\n")
            os.chown(tmp, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
            os.chmod(tmp, 0o666)
            # Its owner keeps it open: whatever the daemon wrote into it would show here.
            held.append(open(tmp, "rb"))
            self.addCleanup(held[0].close)

        self.stop_with_planted_tmp(plant)
        self.assertEqual(held[0].read(), b"theirs\n")

    def test_an_indented_file_at_the_read_limit_is_read_back_and_written_as_it_was(self):
        if harness.sanitizers(harness.BIN):
            self.skipTest("a sanitizer build takes minutes over 256 MiB; the plain build runs "
                          "this")
        sb = self.sb
        sb.write_config(min_=-1)  # no member: the stop writes back what was read
        head = b'{\n  "sessions": {\n    "keep": {\n      "state": "failed",\n      "task": "'
        tail = (b'"\n    }\n  },\n  "quota": {\n    "paused": false,\n    "active_account": ""\n'
                b'  },\n  "updated_at": "2026-03-01T08:15:42.731204Z"\n}')
        data = head + b"a" * (READ_LIMIT - len(head) - len(tail)) + tail
        with open(sb.state_file, "wb") as f:
            f.write(data)
        d = sb.start()
        d.wait_for(r"started, API on", timeout=60)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(timeout=60), 0)
        msgs = d.messages()
        self.assertIn("state loaded (1 sessions tracked)", msgs)
        self.assertEqual(msgs[-1], SHUTDOWN)
        with open(sb.state_file, "rb") as f:
            self.assertTrue(f.read() == data, "the file written differs from the file read")

    def test_state_that_would_grow_past_the_read_limit_keeps_the_old_file(self):
        # Under the 256 MiB that a start reads, but each "<" is written back as six bytes.
        sb = self.sb
        fake = sb.fake_tmux(harness.NO_SESSIONS)
        sb.write_config(min_=1)
        old = write_state(sb.state_file, {"sessions": {"keep": {
            "state": "failed", "task": "<" * (READ_LIMIT // 6 + 1)}}})
        # A sanitized daemon takes tens of seconds over the parse and the document.
        d = sb.start(path_prefix=fake.dir)
        d.wait_for(r"started, API on", timeout=180)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(timeout=180), 0)
        msgs = d.messages()
        self.assertEqual(msgs[-2], SHUTDOWN)
        m = re.fullmatch(r"state flush warning: marshalling state: the document is (\d+) bytes, "
                         r"larger than the (\d+) bytes that the next start would read", msgs[-1])
        self.assertTrue(m, msgs[-1])
        self.assertGreater(int(m.group(1)), READ_LIMIT)
        self.assertEqual(int(m.group(2)), READ_LIMIT)
        with open(sb.state_file, "rb") as f:
            self.assertTrue(f.read() == old)
        self.assertFalse(os.path.lexists(sb.state_file + ".tmp"))


# ---- a tmux that never answers -----------------------------------------------------------

# has-session never answers (exec: the daemon's kill must reach the sleeper itself, whose PID
# is noted in "pids"); every other command succeeds at once.
HANGING_TMUX = """case "$1" in
  has-session) echo $$ >>"$here/pids"; exec sleep 3600 ;;
esac
"""


class HangingTmux(FaultTest):
    def test_start_passes_the_hang_and_still_serves_and_stops(self):
        sb = self.sb
        fake = sb.fake_tmux(HANGING_TMUX)
        sb.write_config(min_=1)
        d = sb.start(path_prefix=fake.dir)
        try:
            d.wait_for(r'^\[lifecycle\] EnsureAllSessions: created autonomous session '
                       r'"qel-auto-0"$', timeout=TMUX_COMMAND_LIMIT + 20)
            d.wait_for(r"started, API on")
        finally:
            pids = []
            if os.path.exists(fake.path("pids")):
                with open(fake.path("pids")) as f:
                    pids = [int(p) for p in f.read().split()]
            leftover = [p for p in pids if alive(p)]
            for p in leftover:
                os.kill(p, signal.SIGKILL)
        waited = (self.log_time(d, r"^\[lifecycle\] EnsureAllSessions")
                  - self.log_time(d, r"^state loaded")).total_seconds()
        report(f"hanging has-session: provisioning went on after {waited:.2f}s")
        self.assertEqual(len(pids), 1)
        self.assertEqual(leftover, [], "the hung tmux command was not killed")
        self.assertGreaterEqual(waited, TMUX_COMMAND_LIMIT * 0.9)
        self.assertEqual(fake.calls(), [["has-session", "-t", "=qel-auto-0"],
                                        ["new-session", "-d", "-s", "qel-auto-0"]])
        status, _, body = wait_http(sb.port)
        self.assertEqual((status, body), (200, b'{"status":"ok","version":"0.1.0"}'))
        status, _, body = get(sb.port, "/status")
        self.assertEqual(status_document(body)["sessions"], {"qel-auto-0": {"state": "idle"}})
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0)
        self.assertEqual(d.messages()[-1], SHUTDOWN)
        self.assert_log_layout(d)


# ---- a pool of 500 --------------------------------------------------------------------------


def plain_tmux_provisioning(env, names):
    """The same commands as provisioning, run one by one from here; returns the seconds."""
    t = time.monotonic()
    for name in names:
        subprocess.run(["tmux", "has-session", "-t", "=" + name], env=env, capture_output=True,
                       timeout=20, stdin=subprocess.DEVNULL)
        subprocess.run(["tmux", "new-session", "-d", "-s", name], env=env, capture_output=True,
                       timeout=20, stdin=subprocess.DEVNULL, check=True)
    return time.monotonic() - t


class LargePool(FaultTest):
    MEMBERS = 500

    def test_provisioning_of_500_members(self):
        # Only provisioning is measured here: the first pass comes one period after start.
        # The soak run (tests/soak/run.py --members 500) measures a pass as well.
        sb = self.sb
        names = [f"qel-auto-{i}" for i in range(self.MEMBERS)]
        sb.write_config(min_=self.MEMBERS)
        d = sb.start()
        d.wait_for(r"started, API on", timeout=180)
        daemon = (self.log_time(d, r"started, API on")
                  - self.log_time(d, r"^state loaded")).total_seconds()
        created = [m for m in d.messages() if m.startswith("[lifecycle] EnsureAllSessions")]
        self.assertEqual(created, [f'[lifecycle] EnsureAllSessions: created autonomous session '
                                   f'"{n}"' for n in names])
        self.assertEqual(sb.sessions(), sorted(names))
        wait_http(sb.port)
        _, _, body = get(sb.port, "/status")
        self.assertEqual(status_document(body)["sessions"], {n: {"state": "idle"} for n in names})
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0)
        sb.tmux("kill-server")

        ref = dict(sb.env, TMUX_TMPDIR=sb.path("tmux-plain"))
        os.makedirs(ref["TMUX_TMPDIR"])
        try:
            plain = plain_tmux_provisioning(ref, names)
        finally:
            subprocess.run(["tmux", "kill-server"], env=ref, capture_output=True, timeout=20)
        report(f"pool of {self.MEMBERS}: daemon provisioning {daemon:.2f}s; the same "
               f"{self.MEMBERS} has-session + new-session run from Python {plain:.2f}s "
               f"(ratio {daemon / plain:.2f})")
        self.assert_log_layout(d)


if __name__ == "__main__":
    unittest.main()
