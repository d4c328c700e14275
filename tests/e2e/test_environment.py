"""The daemon and what surrounds it: what it inherits from a careless parent, what its children
inherit from it, a log reader that goes away, clients holding every descriptor it may give
them, an address-space limit under which its document cannot be built, and a tmux server that
has stopped answering.

Every client talks to loopback only; every loop is bounded in count and time.
"""

import concurrent.futures
import datetime
import fcntl
import http.client
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import get, parse_line, small_quarantine, wait_http
from test_faults import fd_count, settled_fd_count, status_field

SHUTDOWN = "shutdown signal received \u2014 flushing state and exiting"
PROBE = os.environ.get("TARNWELL_CHILD_PROBE", "")
# Descriptors the API never gives to connections (kReservedDescriptors).
RESERVED_DESCRIPTORS = 16
EXTEND_NOTICE = "EXTEND_TIMEOUT_USEC=15000000"


def report(text):
    print(f"[environment] {text}", file=sys.stderr, flush=True)


def careless_parent(ignore=(), block=(), nofile=None):
    """A preexec_fn leaving the daemon ignored signals, blocked signals and a descriptor limit,
    all of which survive exec."""

    def setup():
        for sig in ignore:
            signal.signal(sig, signal.SIG_IGN)
        if block:
            signal.pthread_sigmask(signal.SIG_BLOCK, block)
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile)

    return setup


def uses_sanitizer(pid):
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def open_files_limit(pid):
    """(soft, hard) of the 'Max open files' row of /proc/PID/limits, as texts."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return tuple(line.split()[3:5])
    raise AssertionError("no Max open files row")


class Receiver:
    """A datagram socket in the service manager's place."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.sock.bind(path)

    def drain(self, until=None, timeout=20.0):
        """Every datagram received so far, in order; with until, also those that come before
        that one does (within timeout)."""
        out = []
        deadline = time.monotonic() + timeout
        while True:
            wait = 0 if until is None or until in out else max(0, deadline - time.monotonic())
            if not select.select([self.sock], [], [], wait)[0]:
                return out
            out.append(self.sock.recv(4096).decode())

    def close(self):
        self.sock.close()


class EnvironmentTest(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()
        self.sb.env["SHELL"] = "/bin/sh"
        self.addCleanup(self.sb.close)

    def launch(self, preexec=None, env=None, config=None):
        """Starts the daemon from a parent that leaves it what preexec sets."""
        sb = self.sb
        with open(sb.config_path, "w") as f:
            f.write(config if config is not None else sb.config_text())
        proc = subprocess.Popen([harness.BIN, "-config", sb.config_path], cwd=sb.root,
                                env=env or sb.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=preexec)
        d = harness.Daemon(proc)
        sb.daemons.append(d)
        return d

    def stop(self, d):
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.lines)

    def read_state(self):
        with open(self.sb.state_file) as f:
            return json.load(f)


# ---- what a child receives ------------------------------------------------------------------


class WhatAChildReceives(EnvironmentTest):
    def test_children_start_clean_whatever_the_parent_left(self):
        sb = self.sb
        bindir, probes = sb.path("probebin"), sb.path("probes")
        os.makedirs(bindir)
        os.makedirs(probes)
        os.symlink(PROBE, os.path.join(bindir, "tmux"))
        rx = Receiver(sb.path("notify.sock"))
        self.addCleanup(rx.close)
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        env = dict(sb.env, PATH=bindir + os.pathsep + sb.env["PATH"], PROBE_DIR=probes,
                   NOTIFY_SOCKET=sb.path("notify.sock"), TARNWELL_TOKEN="s3cret-token")
        parent = careless_parent(
            ignore=(signal.SIGCHLD, signal.SIGPIPE, signal.SIGHUP),
            block=(signal.SIGUSR1, signal.SIGTERM, signal.SIGINT), nofile=(256, hard))
        d = self.launch(parent, env, sb.config_text(min_=1, prefix="probe-",
                                                    token_env="TARNWELL_TOKEN"))
        d.wait_for(r"started, API on")
        notices = rx.drain(until="READY=1")
        # The daemon keeps its own raised limit; only its children get the first one back.
        hard_text = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        self.assertEqual(open_files_limit(d.proc.pid), (hard_text, hard_text))
        self.stop(d)

        # An ignored SIGCHLD would have lost tmux's exit status and failed the creation.
        self.assertIn('[lifecycle] EnsureAllSessions: created autonomous session "probe-0"',
                      d.messages())
        self.assertEqual(self.read_state()["sessions"], {"probe-0": {"state": "idle"}})
        # Nothing but the daemon itself spoke on the manager's socket.
        self.assertEqual(notices + rx.drain(until="STOPPING=1"), ["READY=1", "STOPPING=1"])

        calls = []
        for name in sorted(os.listdir(probes)):
            with open(os.path.join(probes, name)) as f:
                calls.append(json.load(f))
        self.assertEqual(sorted(c["args"] for c in calls),
                         [["has-session", "-t", "=probe-0"],
                          ["new-session", "-d", "-s", "probe-0"]])
        want_env = {k: v for k, v in env.items() if k != "NOTIFY_SOCKET"}
        want_hard = "unlimited" if hard == resource.RLIM_INFINITY else hard
        none = "0000000000000000"
        for call in calls:
            fds = call["fds"]
            rows = [
                ("descriptors", sorted(fds), ["0", "1", "2"]),
                ("stdin", fds.get("0"), "/dev/null"),
                ("stdout is a pipe", fds.get("1", "").startswith("pipe:"), True),
                ("stderr is the same pipe", fds.get("2"), fds.get("1")),
                ("blocked signals", call["signals"]["SigBlk"], none),
                ("ignored signals", call["signals"]["SigIgn"], none),
                ("descriptor limit", call["nofile"], [256, want_hard]),
                ("environment without NOTIFY_SOCKET, token kept", call["env"], want_env),
            ]
            for label, got, want in rows:
                with self.subTest(call=call["args"][0], what=label):
                    self.assertEqual(got, want)


# ---- what the daemon inherits ---------------------------------------------------------------


class IgnoredSigchld(EnvironmentTest):
    def test_pool_and_records_stay_right_over_two_passes(self):
        sb = self.sb
        for name in ("w-0", "w-1"):
            sb.tmux("new-session", "-d", "-s", name, check=True)
        with open(sb.state_file, "w") as f:
            json.dump({"sessions": {"w-0": {"state": "working", "task": "build"},
                                    "w-1": {"state": "idle"}}}, f)
        d = self.launch(careless_parent(ignore=(signal.SIGCHLD,)),
                        config=sb.config_text(min_=2, prefix="w-"))
        d.wait_for(r"started, API on")
        started = time.monotonic()
        # The first pass (15 s) finds both alive and captures w-0's pane; the second finds w-1
        # gone and creates it again.
        time.sleep(max(0.0, started + 20 - time.monotonic()))
        sb.tmux("kill-session", "-t", "=w-1", check=True)
        d.wait_for(r'^\[lifecycle\] RECREATED: session "w-1"', timeout=20)
        deadline = time.monotonic() + 10
        while sb.sessions() != ["w-0", "w-1"] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.stop(d)
        lifecycle = [m for m in d.messages() if m.startswith("[lifecycle]")]
        self.assertEqual(lifecycle, [
            '[lifecycle] RECREATED: session "w-1" was absent (state=idle) \u2014 creating'])
        self.assertEqual(sb.sessions(), ["w-0", "w-1"])
        self.assertEqual(self.read_state()["sessions"],
                         {"w-0": {"state": "working", "task": "build"},
                          "w-1": {"state": "idle"}})


class LogReaderGoesAway(EnvironmentTest):
    def test_the_daemon_lives_recreates_and_writes_its_state(self):
        sb = self.sb
        d = self.launch(config=sb.config_text(min_=2))
        d.wait_for(r"started, API on")
        wait_http(sb.port)
        # The only reader of its standard error goes, as a tee or a log shipper may.
        d.sel.unregister(d.proc.stderr)
        d.proc.stderr.close()
        sb.tmux("kill-session", "-t", "=qel-auto-1", check=True)
        # The next pass logs RECREATED into the broken pipe, then creates the session again.
        deadline = time.monotonic() + 25
        while "qel-auto-1" not in sb.sessions():
            self.assertIsNone(d.proc.poll(), "the daemon died")
            self.assertLess(time.monotonic(), deadline, "qel-auto-1 was not created again")
            time.sleep(0.2)
        self.assertEqual(get(sb.port, "/health")[0], 200)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(timeout=20), 0)
        self.assertEqual(self.read_state()["sessions"],
                         {"qel-auto-0": {"state": "idle"}, "qel-auto-1": {"state": "idle"}})


class LogReaderStalls(EnvironmentTest):
    """Standard error on a pipe that is full and that nobody reads: a log shipper that hangs, a
    stalled journald, Ctrl-S on the terminal. The pool is still kept and the stop still writes
    the state."""

    MEMBERS = 10
    FILLER = b"filler\n"

    def launch_stalled(self):
        sb = self.sb
        with open(sb.config_path, "w") as f:
            f.write(sb.config_text(min_=self.MEMBERS))
        r, w = os.pipe()
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        os.set_blocking(w, False)
        self.filled = 0
        try:
            while True:
                self.filled += os.write(w, self.FILLER)
        except BlockingIOError:
            pass
        os.set_blocking(w, True)
        proc = subprocess.Popen([harness.BIN, "-config", sb.config_path], cwd=sb.root,
                                env=sb.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=w)
        os.close(w)
        proc.stderr = os.fdopen(r, "rb", buffering=0)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(),
                                 proc.stderr.close()))
        wait_http(sb.port)
        return proc

    def kill_members_and_wait_for_the_pass(self, names):
        sb = self.sb
        for name in names:
            sb.tmux("kill-session", "-t", "=" + name, check=True)
        everyone = sorted(f"qel-auto-{i}" for i in range(self.MEMBERS))
        deadline = time.monotonic() + 25
        while sb.sessions() != everyone:
            self.assertLess(time.monotonic(), deadline, f"not created again: {sb.sessions()}")
            time.sleep(0.2)

    def test_a_pipe_never_read(self):
        proc = self.launch_stalled()
        self.kill_members_and_wait_for_the_pass(f"qel-auto-{i}" for i in range(self.MEMBERS))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=5), 0)
        self.assertEqual(self.read_state()["sessions"],
                         {f"qel-auto-{i}": {"state": "idle"} for i in range(self.MEMBERS)})
        # What the pipe holds is the filler alone: the first line was still waiting for room
        # when the process ended, and no line was cut short.
        rest = proc.stderr.read()
        self.assertEqual(rest, self.FILLER * (self.filled // len(self.FILLER)))

    def test_a_pipe_read_again_after_a_while(self):
        proc = self.launch_stalled()
        self.kill_members_and_wait_for_the_pass(["qel-auto-3", "qel-auto-7"])
        left = self.filled
        while left:
            left -= len(proc.stderr.read(left))
        d = harness.Daemon(proc)
        m = d.wait_for(r"^log: (\d+) line\(s\) dropped while standard error was not being read$")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0)
        messages = d.messages()  # every line has the log layout, or this fails
        self.assertRegex(messages[0], r"^tarnwell v0\.1\.0 starting \(config=")
        self.assertEqual(messages[1], m.group(0))
        # Dropped: the summary, the state line, ten creations, the started line and the two
        # RECREATED lines at least.
        self.assertGreaterEqual(int(m.group(1)), 15, messages)
        self.assertEqual(messages[-1], SHUTDOWN)
        self.assertEqual(self.read_state()["sessions"],
                         {f"qel-auto-{i}": {"state": "idle"} for i in range(self.MEMBERS)})


class CpusAllowed(EnvironmentTest):
    def test_one_api_thread_per_cpu_allowed_up_to_two(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("needs two CPUs")
        counts = {}
        for cpus in (allowed[:1], allowed[:2], allowed):
            self.sb.port = harness.free_port()
            d = self.launch(preexec=lambda cpus=cpus: os.sched_setaffinity(0, cpus),
                            config=self.sb.config_text(min_=1))
            d.wait_for(r"started, API on")
            wait_http(self.sb.port)
            counts[len(cpus)] = len(os.listdir(f"/proc/{d.proc.pid}/task"))
            self.stop(d)
        # Everything but the API's workers is the same in each run.
        self.assertEqual(counts[2] - counts[1], 1, counts)
        self.assertEqual(counts[len(allowed)], counts[2], counts)


# ---- resource limits ------------------------------------------------------------------------


class DescriptorsHeldByClients(EnvironmentTest):
    def test_the_stop_writes_the_state_while_clients_hold_every_connection(self):
        sb = self.sb
        limit = 64
        d = self.launch(careless_parent(nofile=(limit, limit)), config=sb.config_text(min_=1))
        d.wait_for(r"started, API on")
        wait_http(sb.port)
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        # Each sends a request whose body never comes: a connection in the middle of a
        # request, which nothing may close to make room, so the cap is held for good.
        for _ in range(200):
            c = socket.create_connection(("127.0.0.1", sb.port), timeout=5)
            c.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n")
            clients.append(c)
        held = settled_fd_count(d.proc.pid, want=limit - RESERVED_DESCRIPTORS, timeout=10)
        report(f"descriptor limit {limit}, 200 clients: the daemon holds {held}")
        # Every connection the API admits is taken, and the reserve stays free.
        self.assertEqual(held, limit - RESERVED_DESCRIPTORS)
        self.stop(d)
        self.assertEqual(d.messages()[-1], SHUTDOWN)
        self.assertFalse([m for m in d.messages() if "Accept error" in m])
        self.assertEqual(self.read_state()["sessions"], {"qel-auto-0": {"state": "idle"}})


def rss_kib(pid):
    return int(status_field(pid, "VmRSS").split()[0])


def timed_get(port, path, token, timeout):
    """(status, seconds) of one request on a fresh connection."""
    t = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers={"Authorization": f"Bearer {token}"})
        r = conn.getresponse()
        r.read()
        return r.status, time.monotonic() - t
    finally:
        conn.close()


class ConnectionFloods(EnvironmentTest):
    # Shorter than the API's first-byte (5 s), header (10 s) and idle (60 s) timeouts: an
    # answer within it cannot have waited for a timeout to free a connection.
    FRESH_LIMIT = 2.5

    def test_a_fresh_client_is_answered_under_every_flood(self):
        sb = self.sb
        limit = 256  # a cap of about 230 connections, so that the floods stay small
        token = "flood-test-token"
        env = dict(sb.env, TARNWELL_TOKEN=token)
        small_quarantine(env)
        d = self.launch(careless_parent(nofile=(limit, limit)), env=env,
                        config=sb.config_text(min_=1, token_env="TARNWELL_TOKEN"))
        d.wait_for(r"started, API on")
        wait_http(sb.port)  # the line comes as the API's thread starts, not once it listens
        self.assertEqual(timed_get(sb.port, "/health", token, 10)[0], 200)
        pid = d.proc.pid
        # Each connection's buffers are freed with it; what the allocator keeps of them stays
        # within 8 MiB (ASan adds its 16 MiB quarantine of freed memory and its redzones).
        margin_kib = (8 + (24 if uses_sanitizer(pid) else 0)) * 1024
        base_fds = settled_fd_count(pid)
        base_rss = rss_kib(pid)
        cap = limit - base_fds - RESERVED_DESCRIPTORS
        for name, silent, refused in (("silent", 400, 0), ("401 then idle", 0, 300),
                                      ("both", 400, 300)):
            with self.subTest(flood=name):
                flood = []
                try:
                    # Token-less clients that get their 401 and then keep the connection.
                    for _ in range(refused):
                        c = socket.create_connection(("127.0.0.1", sb.port), timeout=10)
                        flood.append(c)
                        c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                    for c in flood:
                        head = c.recv(4096)
                        self.assertTrue(head == b"" or head.startswith(b"HTTP/1.1 401"), head)
                    # Clients that connect and send nothing.
                    for _ in range(silent):
                        flood.append(socket.create_connection(("127.0.0.1", sb.port),
                                                              timeout=10))
                    held = fd_count(pid)
                    answers = [timed_get(sb.port, path, token, self.FRESH_LIMIT)
                               for path in ("/health", "/status", "/health")]
                    report(f"{name} flood ({len(flood)} connections, cap {cap}): the daemon "
                           f"holds {held} descriptors; fresh answers in "
                           + ", ".join(f"{t * 1000:.0f} ms" for _, t in answers))
                    self.assertEqual([a for a, _ in answers], [200, 200, 200])
                    self.assertLessEqual(held, limit - RESERVED_DESCRIPTORS)
                finally:
                    for c in flood:
                        c.close()
                fds = settled_fd_count(pid, want=base_fds, timeout=10)
                rss = rss_kib(pid)
                report(f"after the {name} flood: {fds} descriptors ({base_fds} before), "
                       f"RSS {rss} KiB ({base_rss} KiB before)")
                self.assertEqual(fds, base_fds)
                self.assertLess(rss - base_rss, margin_kib)
        self.stop(d)
        self.assertFalse([m for m in d.messages() if "Accept error" in m])


class ClientsWithinTheDescriptorLimit(EnvironmentTest):
    # Within the API's first-byte timeout (5 s), so that no silent client is closed for it.
    IDLE, SILENT = 1100, 600
    # Bytes of RSS an idle keep-alive connection may hold: its state and a small pending read.
    # A read buffer of 4 KiB kept by every idle connection would pass it.
    IDLE_BYTES = 5 * 1024

    def test_clients_are_never_closed_while_the_limit_has_descriptors_for_them(self):
        sb = self.sb
        limit = 4096  # a cap of about 4,070 connections, over 1,024 and 512 headless
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = self.IDLE + self.SILENT + 64
        if hard != resource.RLIM_INFINITY and hard < max(need, limit):
            self.skipTest(f"the hard descriptor limit {hard} is below {max(need, limit)}")
        own = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(own[0], need), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, own)
        d = self.launch(careless_parent(nofile=(limit, limit)), config=sb.config_text(min_=1))
        d.wait_for(r"started, API on")
        wait_http(sb.port)
        pid = d.proc.pid
        base_fds = settled_fd_count(pid)
        base_rss = rss_kib(pid)
        request = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
        clients = []
        try:
            for _ in range(self.IDLE):
                c = socket.create_connection(("127.0.0.1", sb.port), timeout=10)
                clients.append(c)
                c.sendall(request)
                self.assertEqual(read_answer(c)[1], b'{"status":"ok","version":"0.1.0"}')
            idle_rss = rss_kib(pid)
            silent = [socket.create_connection(("127.0.0.1", sb.port), timeout=10)
                      for _ in range(self.SILENT)]
            clients += silent
            # A connect returns once the kernel has the connection, before the daemon has
            # accepted it: the count is taken once it reaches them all, well within the silent
            # clients' first-byte timeout.
            held = settled_fd_count(pid, want=base_fds + len(clients), timeout=2)
            # Every one of them is still there: each is answered on the connection it has.
            for c in clients:
                c.sendall(request)
            answered = 0
            for c in clients:
                head, _ = read_answer(c)
                answered += head.startswith(b"HTTP/1.1 200")
            per_idle = (idle_rss - base_rss) * 1024 / self.IDLE
            report(f"descriptor limit {limit}: {self.IDLE} idle and {self.SILENT} silent clients, "
                   f"the daemon holds {held} descriptors ({base_fds} before), all {answered} "
                   f"answered; RSS {base_rss} -> {idle_rss} KiB with the idle ones, "
                   f"{per_idle:.0f} B each")
            self.assertEqual(answered, len(clients))
            self.assertEqual(held, base_fds + len(clients))
            if not uses_sanitizer(pid):
                self.assertLess(per_idle, self.IDLE_BYTES)
        finally:
            for c in clients:
                c.close()
        self.assertEqual(settled_fd_count(pid, want=base_fds, timeout=10), base_fds)
        self.stop(d)
        self.assertFalse([m for m in d.messages() if "Accept error" in m])


def read_answer(sock):
    """The body of one answer on a raw socket (its length from Content-Length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection ended after {len(data)} bytes")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise AssertionError(f"body ended after {len(body)} of {length} bytes")
        body += chunk
    return head, body


class LargeAnswers(EnvironmentTest):
    # What the allocator and the daemon's own buffers may keep after a burst, beyond the idle
    # figure: the answer budget is 32 MiB, and memory of sent answers is handed back.
    KEPT_MIB = 24
    # The budget (32 MiB), one 11 MB document per worker beyond it, and the connections' own
    # buffers.
    PEAK_MIB = 64

    def write_store(self, records):
        sessions = {f"qel-auto-{i}": {"state": "idle", "project": f"/srv/project-{i % 17}",
                                      "task": f"review change #{i} <x>",
                                      "last_fail": "2026-02-01T10:15:42.731204Z"}
                    for i in range(records)}
        with open(self.sb.state_file, "w") as f:
            json.dump({"sessions": sessions}, f)

    def settled_rss(self, pid, seconds=5.0):
        """The lowest VmRSS within a few seconds, in KiB: memory is handed back after a quiet
        second."""
        low = rss_kib(pid)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.1)
            low = min(low, rss_kib(pid))
        return low

    def ask(self, timeout=10):
        """A fresh connection that has sent one GET /status."""
        c = socket.create_connection(("127.0.0.1", self.sb.port), timeout=timeout)
        c.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
        return c

    def start(self, records):
        """The daemon over a store of that many records, after one /status: (daemon, its
        document, its idle VmRSS in KiB)."""
        self.write_store(records)
        d = self.launch(config=self.sb.config_text(min_=1))
        d.wait_for(r"started, API on")
        wait_http(self.sb.port)
        if uses_sanitizer(d.proc.pid):
            self.skipTest("the sanitizers' allocators keep freed memory on purpose")
        first = self.ask()
        _, doc = read_answer(first)
        first.close()
        return d, doc, self.settled_rss(d.proc.pid, 2.0)

    def test_answers_are_given_back_once_sent(self):
        d, doc, idle = self.start(10_000)
        pid = d.proc.pid
        self.assertGreater(len(doc), 1_000_000)

        # Keep-alive clients that each take one answer and then sit idle hold nothing.
        idle_clients = []
        try:
            for _ in range(100):
                idle_clients.append(self.ask())
            for c in idle_clients:
                self.assertEqual(read_answer(c)[1], doc)
            kept = self.settled_rss(pid)
            report(f"idle {idle} KiB; 100 idle keep-alive clients after one answer each: "
                   f"{kept} KiB")
            self.assertLess(kept, idle + self.KEPT_MIB * 1024)
        finally:
            for c in idle_clients:
                c.close()

        self.stop(d)

    def test_the_budget_bounds_what_answers_waiting_for_their_clients_hold(self):
        # Documents larger than what the kernel's socket buffers take from a client that does
        # not read: without the budget, each such client would hold most of one.
        sb = self.sb
        d, doc, idle = self.start(100_000)
        pid = d.proc.pid
        self.assertGreater(len(doc), 10_000_000)
        peak = [0]
        done = threading.Event()

        def sample():
            while not done.wait(0.02):
                peak[0] = max(peak[0], rss_kib(pid))

        sampler = threading.Thread(target=sample)
        sampler.start()
        slow = []
        try:
            for _ in range(30):
                slow.append(self.ask(timeout=30))
            time.sleep(1.5)
            # Read all at once, as clients do: the budget serves waiting requests in their
            # order, and a reader that waits on one connection while it leaves an earlier one
            # unread would wait for that one's write timeout.
            with concurrent.futures.ThreadPoolExecutor(len(slow)) as pool:
                bodies = list(pool.map(lambda c: read_answer(c)[1], slow))
            self.assertTrue(all(b == doc for b in bodies))
        finally:
            done.set()
            sampler.join()
            for c in slow:
                c.close()
        after = self.settled_rss(pid)
        report(f"30 clients reading 11 MB answers late: idle {idle} KiB, peak {peak[0]} KiB, "
               f"then {after} KiB")
        self.assertLess(peak[0], idle + self.PEAK_MIB * 1024)
        self.assertLess(after, idle + self.KEPT_MIB * 1024)
        self.assertEqual(get(sb.port, "/health")[0], 200)
        self.stop(d)


class AddressSpaceLimit(EnvironmentTest):
    def test_a_document_that_cannot_be_built_is_a_warning_and_an_empty_status(self):
        sb = self.sb
        # About 70 MB: more than a thread's malloc arena can grow to without a new mapping.
        task = "t" * 70_000
        doc = {"sessions": {f"s{i:04d}": {"state": "idle", "task": task} for i in range(1000)},
               "quota": {"paused": False, "active_account": ""},
               "updated_at": "2026-03-01T08:15:42.5Z"}
        with open(sb.state_file, "w") as f:
            json.dump(doc, f)
        with open(sb.state_file, "rb") as f:
            before = f.read()
        d = self.launch(config=sb.config_text(min_=1, prefix="oom-"))
        d.wait_for(r"started, API on", timeout=60)
        if uses_sanitizer(d.proc.pid):
            self.skipTest("the sanitizers' runtime cannot run under an address-space limit")
        self.assertEqual(wait_http(sb.port)[0], 200)
        vm_kib = int(status_field(d.proc.pid, "VmSize").split()[0])
        _, hard = resource.prlimit(d.proc.pid, resource.RLIMIT_AS)
        resource.prlimit(d.proc.pid, resource.RLIMIT_AS, (vm_kib * 1024 + (16 << 20), hard))
        status, _, body = get(sb.port, "/status", timeout=20)
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(get(sb.port, "/health")[0], 200)
        self.stop(d)
        self.assertEqual(d.messages()[-2:], [
            SHUTDOWN, "state flush warning: marshalling state: cannot allocate memory"])
        with open(sb.state_file, "rb") as f:
            self.assertEqual(f.read(), before, "the old state file changed")
        self.assertFalse(os.path.exists(sb.state_file + ".tmp"))


# ---- a tmux server that has stopped answering ------------------------------------------------

# The real tmux, each call's start noted in "starts" (seconds since the epoch, one line a call).
RECORDING_TMUX = """date +%s.%N >>"$here/starts"
exec {real} "$@"
"""


class StoppedTmuxServer(EnvironmentTest):
    def test_one_command_a_round_waits_the_full_limit(self):
        sb = self.sb
        members = 20
        sb.tmux("new-session", "-d", "-s", "keep", check=True)
        _, server = sb.tmux("display-message", "-p", "-t", "=keep", "#{pid}", check=True)
        server = int(server)
        fake = sb.fake_tmux(RECORDING_TMUX.format(real=shutil.which("tmux")))
        rx = Receiver(sb.path("notify.sock"))
        self.addCleanup(rx.close)
        env = dict(sb.env, PATH=fake.dir + os.pathsep + sb.env["PATH"],
                   NOTIFY_SOCKET=sb.path("notify.sock"))
        os.kill(server, signal.SIGSTOP)
        self.addCleanup(os.kill, server, signal.SIGCONT)
        d = self.launch(env=env, config=sb.config_text(min_=members))
        d.wait_for(r"started, API on", timeout=120)
        # The last command ended when its failure line was logged.
        ended = [parse_line(l)[0] for l in d.lines if "failed to create" in l][-1]
        os.kill(server, signal.SIGCONT)
        notices = rx.drain(until="READY=1")
        self.stop(d)

        messages = d.messages()
        for i in range(members):
            name = f"qel-auto-{i}"
            with self.subTest(member=name):
                self.assertTrue(any(re.match(
                    r'^\[lifecycle\] EnsureAllSessions: failed to create autonomous session '
                    rf'"{name}": tmux new-session "{name}": timed out after (10s|500ms) \(\)$',
                    m) for m in messages), messages)
        self.assertEqual(fake.calls(), [
            call for i in range(members)
            for call in (["has-session", "-t", f"=qel-auto-{i}"],
                         ["new-session", "-d", "-s", f"qel-auto-{i}"])])
        with open(fake.path("starts")) as f:
            starts = [datetime.datetime.fromtimestamp(float(t), datetime.timezone.utc)
                      for t in f.read().split()]
        self.assertEqual(len(starts), 2 * members)
        durations = [(b - a).total_seconds() for a, b in zip(starts, starts[1:] + [ended])]
        report(f"{members} members, server stopped: provisioning took "
               f"{(ended - starts[0]).total_seconds():.1f}s, longest command "
               f"{max(durations):.2f}s, the rest at most {sorted(durations)[-2]:.2f}s")
        self.assertEqual(len([t for t in durations if t >= 5]), 1, durations)
        # Under a service manager the start is extended while provisioning goes on.
        self.assertIn(EXTEND_NOTICE, notices)
        self.assertEqual(notices[-1], "READY=1")
        self.assertEqual(set(notices[:-1]), {EXTEND_NOTICE})


if __name__ == "__main__":
    unittest.main()
