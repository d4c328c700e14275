#!/usr/bin/env python3
"""Soak: the daemon for MINUTES under steady HTTP load while its sessions are killed at random.

    tests/soak/run.py MINUTES [--bin PATH] [--members N] [--connections N] ...

Everything runs in a private sandbox (its own HOME, checkpoint folder, loopback port and tmux
server, as the end-to-end tests use). At the start one pass is timed over the whole pool; then
clients keep asking /status and /health while one session is killed every few seconds and,
now and then, the whole tmux server. At the end the run checks that every kill was answered
by a RECREATED line within about one period and nothing else went wrong in the log, that all
records read "idle", and that the daemon's descriptors came back to their idle count and its
memory and threads did not grow. It prints what it did and exits 1 on any failure.
"""

import argparse
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import parse_line, small_quarantine  # noqa: E402
from test_faults import (Load, fd_count, get, rss_kib, settled_fd_count,  # noqa: E402
                         status_document, status_field, uses_asan, wait_http)

PERIOD = 15.0  # the daemon's reconciliation interval
RECREATED_RE = re.compile(r'^\[lifecycle\] RECREATED: session "([^"\\]*)" was absent '
                          r'\(state=idle\) \u2014 creating$')
EXPECTED_RE = re.compile("|".join([
    r"^tarnwell v0\.1\.0 starting \(config=.*\)$",
    r"^config loaded: 0 account\(s\), pool min=\d+ max=\d+$",
    r"^state loaded \(\d+ sessions tracked\)$",
    r'^\[lifecycle\] EnsureAllSessions: created (autonomous )?session "[^"]*"( \(workdir=.*\))?$',
    r"^tarnwell v0\.1\.0 started, API on 127\.0\.0\.1:\d+$",
    RECREATED_RE.pattern,
    r"^shutdown signal received \u2014 flushing state and exiting$",
]))


def log(text):
    print(f"[soak] {text}", flush=True)


def find_binary(arg):
    path = arg or os.environ.get("TARNWELL_BIN")
    if path:
        return os.path.abspath(path)
    build = os.path.join(ROOT, "build", "default")
    path = os.path.join(build, "cmd", "tarnwell", "tarnwell")
    if not os.path.exists(path):
        log(f"building {path}")
        subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "tarnwell"], cwd=ROOT, check=True)
    return path


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.sb = harness.Sandbox()
        self.sb.env["SHELL"] = "/bin/sh"
        small_quarantine(self.sb.env)
        project = self.sb.path("proj")
        os.makedirs(project)
        self.members = ["web"] + [f"qel-auto-{i}" for i in range(args.members)]
        self.sb.write_config(dedicated=[("web", project)], min_=args.members)
        self.failures = []
        self.lock = threading.Lock()
        self.pending = {}  # name -> when it was killed, until its RECREATED line
        self.last_recreated = 0.0
        self.latencies = []
        self.kills = {"session": 0, "server": 0, "missed": 0}
        self.recreated = 0
        self.samples = []  # (seconds since start, rss KiB, descriptors, threads)
        self.seen = 0
        self.d = None

    def fail(self, text):
        log(f"FAIL: {text}")
        self.failures.append(text)

    # -- the daemon's log ------------------------------------------------------------------

    def pump(self, timeout):
        self.d._pump(timeout)
        for line in self.d.lines[self.seen:]:
            self.seen += 1
            try:
                _, msg = parse_line(line)
            except AssertionError as e:
                self.fail(str(e))
                continue
            if not EXPECTED_RE.match(msg):
                self.fail(f"unexpected log line: {msg!r}")
            m = RECREATED_RE.match(msg)
            if not m:
                continue
            with self.lock:
                self.recreated += 1
                self.last_recreated = time.monotonic()
                killed = self.pending.pop(m.group(1), None)
            if killed is None:
                self.fail(f"RECREATED without a kill: {msg!r}")
            else:
                self.latencies.append(time.monotonic() - killed)

    def overdue(self, limit):
        now = time.monotonic()
        with self.lock:
            late = {n: now - t for n, t in self.pending.items() if now - t > limit}
            for n in late:
                del self.pending[n]
        for n, age in late.items():
            self.fail(f"{n} was killed {age:.0f}s ago and not re-created")

    def sample(self, t0):
        pid = self.d.proc.pid
        self.samples.append((time.monotonic() - t0, rss_kib(pid), fd_count(pid),
                             int(status_field(pid, "Threads"))))

    # -- faults ------------------------------------------------------------------------------

    def kill_session(self):
        with self.lock:
            candidates = [n for n in self.members if n not in self.pending]
        if not candidates:
            return
        name = self.rng.choice(candidates)
        with self.lock:
            # Counted as pending before the kill, so that a fast RECREATED line finds it.
            self.pending[name] = time.monotonic()
        rc, _ = self.sb.tmux("kill-session", "-t", "=" + name)
        with self.lock:
            if rc == 0:
                self.kills["session"] += 1
            else:  # not there (being re-created just now): nothing to answer
                self.kills["missed"] += 1
                self.pending.pop(name, None)

    def kill_server(self):
        # Only in a quiet moment: a creation still under way could land in the new server.
        with self.lock:
            if self.pending or time.monotonic() - self.last_recreated < 2.0:
                return False
        live = set(self.sb.sessions())
        with self.lock:
            now = time.monotonic()
            for n in live:
                self.pending[n] = now
        rc, _ = self.sb.tmux("kill-server")
        with self.lock:
            if rc != 0:
                for n in live:
                    self.pending.pop(n, None)
                return False
            self.kills["server"] += 1
        return True

    def killer(self, stop):
        next_server = time.monotonic() + self.args.server_kill_every
        while not stop.wait(self.rng.uniform(0.5, 1.5) * self.args.kill_every):
            if self.args.server_kill_every > 0 and time.monotonic() >= next_server:
                if self.kill_server():
                    next_server = time.monotonic() + self.args.server_kill_every
                continue
            self.kill_session()

    # -- phases ------------------------------------------------------------------------------

    def start(self):
        self.d = self.sb.start()
        self.d.wait_for(r"started, API on", timeout=60 + self.args.members * 0.1)
        wait_http(self.sb.port)
        self.pump(0)

    def time_one_pass(self):
        """Kills the first and the last member; their RECREATED lines bound one pass."""
        first, last = self.members[0], self.members[-1]
        for name in (first, last):
            with self.lock:
                self.pending[name] = time.monotonic()
            self.sb.tmux("kill-session", "-t", "=" + name, check=True)
            self.kills["session"] += 1
        deadline = time.monotonic() + PERIOD + 60
        while self.pending and time.monotonic() < deadline:
            self.pump(0.2)
        if self.pending:
            self.fail(f"first pass did not re-create {sorted(self.pending)}")
            return None, None
        stamps = {}
        for line in self.d.lines:
            when, msg = parse_line(line)
            m = RECREATED_RE.match(msg)
            if m:
                stamps[m.group(1)] = when
        span = (stamps[last] - stamps[first]).total_seconds()
        # The same number of plain has-session commands, against the same server.
        t = time.monotonic()
        for name in self.members:
            self.sb.tmux("has-session", "-t", "=" + name)
        return span, time.monotonic() - t

    def run(self):
        args = self.args
        self.start()
        pid = self.d.proc.pid
        asan = uses_asan(pid)
        span, plain = self.time_one_pass()
        idle_fds = settled_fd_count(pid)
        idle_threads = int(status_field(pid, "Threads"))
        log(f"daemon {pid} up with {len(self.members)} members; idle descriptors {idle_fds}, "
            f"threads {idle_threads}, RSS {rss_kib(pid)} KiB{' (ASan)' if asan else ''}")
        if span is not None:
            log(f"one pass over {len(self.members)} members: {span:.3f}s from the first "
                f"RECREATED line to the last; {len(self.members)} plain has-session from "
                f"Python: {plain:.3f}s")

        def check(body, doc, seen):
            for name, rec in doc["sessions"].items():
                if name not in self.members or rec != {"state": "idle"}:
                    raise AssertionError(f"record {name!r}: {rec}")

        t0 = time.monotonic()
        end = t0 + args.minutes * 60
        stop = threading.Event()
        killer = threading.Thread(target=self.killer, args=(stop,), daemon=True)
        next_sample = t0
        with Load(self.sb.port, check, connections=args.connections,
                  fresh=max(1, args.connections // 8), cap=10**12,
                  seconds=args.minutes * 60 + 120) as load:
            killer.start()
            while time.monotonic() < end and not load.errors and self.d.proc.poll() is None:
                self.pump(0.2)
                self.overdue(2 * PERIOD + 30)
                if time.monotonic() >= next_sample:
                    self.sample(t0)
                    next_sample += 5.0
            stop.set()
            killer.join(timeout=30)
            # Every kill is answered within one more period (and a pass).
            deadline = time.monotonic() + 2 * PERIOD + 30
            while self.pending and time.monotonic() < deadline and self.d.proc.poll() is None:
                self.pump(0.2)
            self.overdue(0)
        served = dict(load.served)
        for e in load.errors:
            self.fail(f"HTTP: {e}")
        if self.d.proc.poll() is not None:
            self.fail(f"daemon ended with status {self.d.proc.returncode}")
            return self.summary(served, load.opened, idle_fds, None)

        end_fds = settled_fd_count(pid, want=idle_fds, timeout=10)
        if end_fds != idle_fds:
            self.fail(f"descriptors: {end_fds} after the clients left, {idle_fds} when idle")
        self.sample(t0)
        self.check_growth(asan, idle_threads)
        self.check_records()

        self.d.signal(signal.SIGTERM)
        status = self.d.wait(timeout=60)
        self.pump(0)
        if status != 0:
            self.fail(f"exit status {status} after SIGTERM")
        return self.summary(served, load.opened, idle_fds, end_fds)

    def check_growth(self, asan, idle_threads):
        # Early and late samples of a steady load: a leak shows as a rise between them.
        n = len(self.samples)
        if n < 6:
            log("run too short to compare early and late memory")
        else:
            early = max(s[1] for s in self.samples[n // 6: n // 3 + 1])
            late = max(s[1] for s in self.samples[-(n // 6 + 1):])
            bound = self.args.rss_growth_mib * 1024 + (32 * 1024 if asan else 0)
            if late - early > bound:
                self.fail(f"RSS grew from {early} to {late} KiB")
        threads = {s[3] for s in self.samples}
        if threads != {idle_threads}:
            self.fail(f"thread count moved: {sorted(threads)} (idle {idle_threads})")

    def check_records(self):
        _, _, body = get(self.sb.port, "/status", timeout=10)
        doc = status_document(body)
        want = {n: {"state": "idle"} for n in self.members}
        if doc["sessions"] != want:
            odd = {n: r for n, r in doc["sessions"].items() if want.get(n) != r}
            self.fail(f"records not all idle: {odd} (missing {set(want) - set(doc['sessions'])})")
        live = set(self.sb.sessions())
        if live != set(self.members):
            self.fail(f"tmux sessions differ: missing {set(self.members) - live}, "
                      f"extra {live - set(self.members)}")

    def summary(self, served, opened, idle_fds, end_fds):
        rss = [s[1] for s in self.samples] or [0]
        fds = [s[2] for s in self.samples] or [0]
        lat = self.latencies or [0]
        log(f"{self.args.minutes:g} min: {sum(served.values())} requests ({served['/status']} "
            f"/status, {served['/health']} /health) over {opened} connections")
        log(f"kills: {self.kills['session']} sessions, {self.kills['server']} servers "
            f"({self.kills['missed']} missed a session being re-created); {self.recreated} "
            f"RECREATED lines; kill to RECREATED line median {statistics.median(lat):.1f}s, "
            f"max {max(lat):.1f}s")
        log(f"RSS {rss[0]}..{max(rss)} KiB (last {rss[-1]}); descriptors idle {idle_fds}, "
            f"busiest {max(fds)}, after {end_fds}; {len(self.d.lines)} log lines")
        if self.failures:
            log(f"FAILED: {len(self.failures)} problem(s)")
            return 1
        log("OK")
        return 0

    def close(self):
        self.sb.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("minutes", type=float)
    p.add_argument("--bin", help="the tarnwell binary (default $TARNWELL_BIN or build/default)")
    p.add_argument("--members", type=int, default=100,
                   help="autonomous members (plus one dedicated)")
    p.add_argument("--connections", type=int, default=16)
    p.add_argument("--kill-every", type=float, default=3.0, help="mean seconds between kills")
    p.add_argument("--server-kill-every", type=float, default=120.0,
                   help="seconds between kills of the whole tmux server, 0 for none")
    p.add_argument("--rss-growth-mib", type=float, default=16.0)
    p.add_argument("--seed", default=str(time.time_ns()))
    args = p.parse_args()
    harness.BIN = find_binary(args.bin)
    log(f"{harness.BIN}, {args.minutes:g} min, seed {args.seed}")
    soak = Soak(args)
    try:
        status = soak.run()
    finally:
        soak.close()
    sys.exit(status)


if __name__ == "__main__":
    main()
