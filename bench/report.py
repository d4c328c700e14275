#!/usr/bin/env python3
"""The performance report: the daemon measured beside its references, as ratios from one run.

    report.py --build DIR [--duration S] [--rounds R] [--out DIR] [--sections LIST]
              [--compare LABEL=BINARY ...]

DIR is a bench-preset build holding cmd/tarnwell/tarnwell, bench/tmux/tmux_bench and
bench/reconcile/reconcile_bench (bench/run.sh builds them).

Every row runs ours and the reference alternately, round after round, and reports each side's
median round, so that a noisy machine moves both sides alike. The HTTP rows also keep every
round: the ratios of each round's pair, their range, nginx's p99 and which phase nginx was in
(a goal is graded against its steady phase only; see PHASE_SPREAD). --compare runs other
tarnwell binaries (an older commit's build, say) in the same rounds of every HTTP row, each
with its own column. The HTTP and memory rows run the
daemon itself (tarnwell with a pool of no members, so no tmux is involved), pinned with taskset
to one CPU or two; its API threads follow the CPUs it may run on, and nginx gets as many
workers as the daemon was seen to run API threads. wrk and our burst client run on other CPUs.

Writes the table as Markdown to OUT/latest.md, the requests-per-second plot to OUT/latest.png
(gnuplot) and every median to OUT/latest.json, and prints the table.

`report.py --burst-client PORT N PATH` is the client of the burst memory rows, started by the
report itself on the wrk CPUs.
"""

import argparse
import collections
import datetime
import glob
import importlib.util
import json
import math
import os
import platform
import re
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The API benchmark's helpers (state files, nginx configuration, wrk runs, /proc readers).
_spec = importlib.util.spec_from_file_location("api_bench", os.path.join(HERE, "api", "bench.py"))
api = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(api)

# The end-to-end harness's sandbox rules: every daemon and tmux here gets a HOME and a tmux
# server of its own, and nothing of the shell's own tmux or service manager.
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

MIB = 1024  # KiB
# The daemon's budget of answer bytes held at once.
ANSWER_BUDGET = 32 * MIB
# The reconciliation timer's period.
PERIOD_US = 15_000_000

# Every goal of the table, by row kind: the comparison, the bound, its unit and, where a goal
# judges only some rows of its kind, which ones (a test of the row's key; the others show "—").
# A "×" bound applies to ours/reference; "above idle" bounds a memory figure over the daemon's
# idle RSS over the same store, measured in the same round. Every threshold the report prints
# or grades by comes from here.
Goal = collections.namedtuple("Goal", "op bound unit graded", defaults=(None,))
GOALS = {
    # /health from 64 connections on, both core counts
    "health_rps": Goal("≥", 1.0, "×", graded=lambda cores, conns: conns >= 64),
    "health_p99": Goal("≤", 1.0, "×", graded=lambda cores, conns: conns >= 64),
    "status_rps_1000": Goal("≥", 0.5, "×",
                            graded=lambda records, shape: (records, shape) == (1_000, "realistic")),
    # wrk's failed requests (socket errors and non-2xx answers) over every round of the row
    "health_errors": Goal("≤", 0, "errors", graded=lambda cores, conns: conns == 1_024),
    "rss_idle": Goal("≤", 4 * MIB, "KiB"),          # empty store
    "rss_health_256": Goal("≤", 16 * MIB, "KiB"),
    "rss_peak": Goal("≤", ANSWER_BUDGET + 16 * MIB, "KiB above idle"),  # both /status loads
    "rss_after": Goal("≤", 16 * MIB, "KiB above idle"),                 # both /status loads
    "tmux_probe": Goal("≤", 1.05, "×"),
    "reconcile_ratio": Goal("≤", 1.05, "×"),
    # shown per probe: the period / members
    "reconcile_probe": Goal("≤", PERIOD_US, "µs per pass"),
    "overrun_members": Goal("≥", 1_000, "members"),
}

HEALTH_CONNS = (1, 64, 256, 1_024)
# Connection counts run on two cores only: four times the 1,024 rows, within the cap the
# daemon derives from its descriptor limit (up to 16,384) wherever that limit is the usual
# hard one, so that every client is answered.
HEALTH_WIDE_CONNS = (4_096,)
# (records, make_state shape); the plain row is the old report's store, kept for comparison.
STATUS_ROWS = ((10, "realistic"), (1_000, "realistic"), (10_000, "realistic"), (1_000, "plain"))
STATUS_CONNS = 64
MEMORY_RECORDS = 10_000
MEMORY_WRK_CONNS = 256
BURST_CONNS = 1_024
STARTUP_MEMBERS = 10
# Seconds of VmRSS samples after a load ends; the reported figure is the one at SETTLE_AT.
SETTLE_FOR = 5.0
SETTLE_AT = 2.0
# How long the burst's connections stay open idle once every answer is read.
BURST_HOLD = 1.0
# The idle-connection row: this many keep-alive connections, each after one answered
# `/health`, held open while VmRSS is read (well below the daemon's connection cap, so that it
# keeps them all; the row divides by the connections still open when it reads).
IDLE_CONNS = 1_000

# The reference's phases. nginx sending a large body over loopback swings from run to run
# between two throughputs, the slow one with its p99 stuck near the 40 ms of delayed
# acknowledgements, and a ratio taken against its slow phase flatters us. The rule, per HTTP
# row: sort the rounds by the reference's req/s and find the largest step between neighbours;
# the reference is bimodal when its best round is PHASE_SPREAD times its worst or more and
# that step is PHASE_GAP or more, and then only the rounds above the step are its fast phase.
# A round whose reference p99 lies within ACK_BAND (µs) and is ACK_TAIL times its p50 or more
# is a slow one too (the delayed-acknowledgement tail), and some rounds of it beside others
# without make the reference bimodal as well; this only for answers of more than ACK_BODY
# bytes, which take more than one loopback segment (a small answer's p99 wanders across 40 ms
# with the load alone, on one core most of all). The steady phase is the fast phase without
# those rounds; a graded goal judges the median of our per-round ratios over the steady
# rounds only, and with fewer than STEADY_MIN of them (or every round, if fewer ran) the
# report says it saw no steady phase and grades nothing.
PHASE_SPREAD = 1.5
PHASE_GAP = 1.25
ACK_BAND = (36_000, 48_000)
ACK_TAIL = 8
ACK_BODY = 64 * 1024
STEADY_MIN = 2

# Rounds of the rows that do not follow --rounds. A tmux probe costs milliseconds and wanders
# by a few percent with the machine's load, the size of the effect measured: cheap rows get
# more rounds, a 1,000-member pass (two passes of 10-30 s a round) fewer. The memory rows take
# at most this many (a round is some 15 s a side, and RSS moves little between rounds).
ROUNDS = {"tmux_probe": 9, "reconcile": {100: 9, 500: 7, 1_000: 3}, "memory": 3}

SECTIONS = ("health", "status", "memory", "idle", "startup", "tmux", "reconcile")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="bench-preset build folder")
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--duration", type=int, default=3, help="seconds per wrk run")
    p.add_argument("--rounds", type=int, default=5,
                   help="alternating rounds per HTTP row (>= 5); the memory rows take at most "
                        f"{ROUNDS['memory']}, the tmux rows their own")
    p.add_argument("--server-cpu", type=int, default=2,
                   help="first CPU of the servers: one core is it, two are it and the next")
    p.add_argument("--wrk-cpus", default="8-11", help="taskset list for wrk and the burst client")
    p.add_argument("--wrk-threads", type=int, default=4)
    p.add_argument("--tmux-calls", type=int, default=200, help="probes per tmux_bench round")
    p.add_argument("--members", default="100,500,1000", help="pool sizes of the reconcile rows")
    p.add_argument("--sections", default=",".join(SECTIONS),
                   help="comma-separated subset of: " + ", ".join(SECTIONS) +
                        " (quick trials; the plot needs health)")
    p.add_argument("--compare", action="append", default=[], metavar="LABEL=BINARY",
                   help="another tarnwell binary (an older build, say) run beside ours and nginx "
                        "in the same alternating rounds of every HTTP row; repeatable")
    args = p.parse_args()
    compare = {}
    for item in args.compare:
        label, sep, binary = item.partition("=")
        label = label.strip()
        if not sep or not label or not binary:
            p.error(f"--compare {item!r}: give LABEL=BINARY")
        if label in ("ours", "ref", "nginx") or label in compare:
            p.error(f"--compare {item!r}: the label {label!r} is taken")
        if not os.access(binary, os.X_OK):
            p.error(f"--compare {item!r}: {binary} is not an executable file")
        compare[label] = os.path.abspath(binary)
    args.compare = compare
    args.sections = [s.strip() for s in args.sections.split(",") if s.strip()]
    unknown = set(args.sections) - set(SECTIONS)
    if unknown:
        p.error(f"unknown sections: {', '.join(sorted(unknown))}")
    return args


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def median(xs):
    return statistics.median(xs)


def cpus_for(args, cores):
    return str(args.server_cpu) if cores == 1 else f"{args.server_cpu}-{args.server_cpu + 1}"


# ---- processes -------------------------------------------------------------------------

def stop(proc, sig=signal.SIGTERM):
    """Ends a process we started, by its handle, and reaps it."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def daemon_env(home, tmux_dir):
    # Panes run a plain shell, whatever the login shell of whoever runs the report.
    return harness.private_env(home, tmux_dir, SHELL="/bin/sh")


class Daemon:
    """tarnwell over a checkpoint folder of its own, optionally pinned; members -1 = none."""

    def __init__(self, binary, tmp, tag, cpus=None, records=0, shape="realistic", members=-1,
                 tmux_dir=None):
        self.dir = os.path.join(tmp, f"daemon-{tag}")
        checkpoint = os.path.join(self.dir, "checkpoint")
        os.makedirs(checkpoint)
        if records:
            api.make_state(os.path.join(checkpoint, "state.json"), records, shape=shape)
        self.port = api.free_port()
        config = os.path.join(self.dir, "config.yaml")
        with open(config, "w") as f:
            f.write(harness.config_text(checkpoint, self.port, min_=members))
        cmd = [binary, "-config", config]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.stderr = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.started = time.perf_counter()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr,
                                     env=daemon_env(self.dir, tmux_dir or self.dir))
        self.pid = self.proc.pid

    def wait_listening(self, timeout=20.0):
        """Seconds from the exec to the first accepted connection (which sends nothing)."""
        end = time.perf_counter() + timeout
        while time.perf_counter() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return time.perf_counter() - self.started
            except OSError:
                if self.proc.poll() is not None:
                    break
        self.close()
        with open(os.path.join(self.dir, "stderr.log"), errors="replace") as f:
            raise SystemExit(f"the daemon did not listen on {self.port}:\n{f.read()}")

    def api_threads(self, watch=0.3):
        """The API's worker threads, by their names (api-0, api-1, ...), the most seen within
        `watch` seconds: the listener is open before the other workers have started."""
        most = 0
        end = time.monotonic() + watch
        while True:
            count = 0
            for comm in glob.glob(f"/proc/{self.pid}/task/*/comm"):
                try:
                    with open(comm) as f:
                        count += f.read().startswith("api-")
                except OSError:
                    pass
            most = max(most, count)
            if time.monotonic() >= end:
                return most
            time.sleep(0.02)

    def pids(self):
        return [self.pid]

    def close(self):
        stop(self.proc)
        self.stderr.close()


class Nginx:
    """nginx with `workers` workers on `cpus`, answering /health and /status (a static copy)."""

    def __init__(self, tmp, tag, cpus, workers, status_body=b""):
        self.dir = os.path.join(tmp, f"nginx-{tag}")
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o755)  # the workers run as nobody
        with open(os.path.join(self.dir, "status.json"), "wb") as f:
            f.write(status_body)
        self.port = api.free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(api.NGINX_CONF.format(workers=workers, dir=self.dir, port=self.port,
                                          health=api.HEALTH.decode()))
        self.proc = subprocess.Popen(
            ["taskset", "-c", cpus, "nginx", "-p", self.dir, "-c", conf, "-e",
             os.path.join(self.dir, "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        api.wait_port(self.port)
        for _ in range(200):  # the workers come up after the master listens
            if len(api.children(self.pid)) == workers:
                break
            time.sleep(0.01)

    def pids(self):
        return api.children(self.pid)

    def close(self):
        stop(self.proc)


# ---- measurements ----------------------------------------------------------------------

class RssSampler:
    """The largest VmRSS of each process while the block runs, sampled every 20 ms."""

    def __init__(self, pids):
        self.pids = list(pids)
        self.peak = {pid: 0 for pid in self.pids}
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._done.wait(0.02):
            for pid in self.pids:
                try:
                    self.peak[pid] = max(self.peak[pid], api.rss_kib(pid, "VmRSS"))
                except OSError:
                    pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()


def wrk_run(args, server, path, conns, duration=None):
    """(req/s, p50 us, p99 us, server CPU us per request, {pid: peak RSS KiB}, wrk's errors)."""
    settings = SimpleNamespace(wrk_cpus=args.wrk_cpus, wrk_threads=min(args.wrk_threads, conns))
    pids = server.pids()
    with RssSampler(pids) as rss:
        rps, p50, p99, cpu, errors = api.wrk(settings, server.port, path, conns,
                                             duration or args.duration, pids)
    return rps, p50, p99, cpu, rss.peak, errors


def alternate(args, servers, path, conns):
    """Runs wrk against each of servers ({who: server}, ours and the reference first) round
    after round, the order reversed every other round; each side's list of rounds."""
    runs = {who: [] for who in servers}
    for r in range(args.rounds):
        order = list(servers.items())
        for who, server in (order if r % 2 == 0 else reversed(order)):
            runs[who].append(wrk_run(args, server, path, conns))
    return runs


def summary(rounds):
    """Median req/s, p50, p99 and CPU per request over the rounds."""
    return {key: median(r[i] for r in rounds) for i, key in enumerate(("rps", "p50", "p99", "cpu"))}


def phase(ref, body=ACK_BODY + 1):
    """The reference's phases over a row's rounds, by the rule above PHASE_SPREAD: whether it
    looks bimodal, its fast rounds, its delayed-acknowledgement rounds and its steady rounds
    (empty when no steady phase was seen); rounds by their index."""
    rps = [r["rps"] for r in ref]
    fast = list(range(len(rps)))
    split = False
    if len(rps) >= 2 and min(rps) > 0:
        order = sorted(fast, key=rps.__getitem__)
        step, at = max((rps[order[i + 1]] / rps[order[i]], i) for i in range(len(order) - 1))
        if max(rps) / min(rps) >= PHASE_SPREAD and step >= PHASE_GAP:
            split = True
            fast = sorted(order[at + 1:])
    tail = [i for i, r in enumerate(ref) if body > ACK_BODY and
            ACK_BAND[0] <= r["p99"] <= ACK_BAND[1] and r["p99"] >= ACK_TAIL * r["p50"]]
    steady = [i for i in fast if i not in tail]
    if len(steady) < min(STEADY_MIN, len(ref)):
        steady = []
    return {"bimodal": split or 0 < len(tail) < len(ref), "fast": fast, "tail": tail,
            "steady": steady}


def ratio_of(a, b):
    return a / b if b else math.inf


def round_ratios(row, key, who="ours", rounds=None):
    """who/reference of `key` in each round (paired by round), optionally only `rounds`."""
    pairs = list(zip(row["rounds"][who], row["rounds"]["ref"]))
    if rounds is not None:
        pairs = [pairs[i] for i in rounds]
    return [ratio_of(o[key], n[key]) for o, n in pairs]


def http_row(runs, body):
    """A row's medians per side, every round's figures and the reference's phases (`body`:
    the answer's size in bytes)."""
    rounds = {who: [dict(zip(("rps", "p50", "p99", "cpu"), r[:4]), errors=r[5]) for r in v]
              for who, v in runs.items()}
    row = {who: summary(runs[who]) for who in ("ours", "ref")}
    row["compare"] = {who: summary(v) for who, v in runs.items() if who not in ("ours", "ref")}
    row["rounds"] = rounds
    row["phase"] = phase(rounds["ref"], body)
    return row


def errors_total(rounds):
    """wrk's failed requests summed over the rounds, by kind, and their total."""
    kinds = {k: sum(r["errors"][k] for r in rounds) for k in api.WRK_ERRORS}
    return kinds, sum(kinds.values())


def log_row(name, row):
    o, n = row["ours"], row["ref"]
    rs = round_ratios(row, "rps")
    ph = row["phase"]
    log(f"  {name}: ours {o['rps']:.0f} req/s p99 {o['p99']:.0f}us {o['cpu']:.1f}us CPU/req, "
        f"nginx {n['rps']:.0f} req/s p99 {n['p99']:.0f}us {n['cpu']:.1f}us CPU/req; round "
        f"ratios {min(rs):.2f}-{max(rs):.2f}" + (" (nginx bimodal)" if ph["bimodal"] else "")
        + ("" if ph["steady"] else " (no steady phase of nginx seen)"))
    for who, summ in row["compare"].items():
        rs = round_ratios(row, "rps", who)
        log(f"    {who}: {summ['rps']:.0f} req/s {summ['cpu']:.1f}us CPU/req, round ratios "
            f"{min(rs):.2f}-{max(rs):.2f}")
    for who, rounds in row["rounds"].items():
        kinds, total = errors_total(rounds)
        if total:
            log(f"    {who}: wrk errors " + ", ".join(f"{k} {v}" for k, v in kinds.items() if v))


def compare_daemons(args, tmp, tag, cpus, records=0, shape="realistic"):
    """The --compare binaries as daemons beside ours, each listening."""
    out = {}
    try:
        for label, binary in args.compare.items():
            out[label] = Daemon(binary, tmp, f"{tag}-{label}", cpus=cpus, records=records,
                                shape=shape)
            out[label].wait_listening()
    except BaseException:
        for d in out.values():
            d.close()
        raise
    return out


def health_rows(args, bins, tmp):
    """/health at each connection count, one and two cores; plus RSS under 256 connections."""
    out, threads = {}, {}
    rss256 = None
    for cores in (1, 2):
        cpus = cpus_for(args, cores)
        ours = Daemon(bins["tarnwell"], tmp, f"health-{cores}", cpus=cpus)
        ref, others = None, {}
        try:
            ours.wait_listening()
            threads[cores] = ours.api_threads()
            # nginx matches what the daemon runs, whatever rule picked its thread count.
            workers = threads[cores] or cores
            log(f"/health on {cores} core(s), CPUs {cpus}: the daemon runs {threads[cores]} API "
                f"thread(s), nginx {workers} worker(s)")
            ref = Nginx(tmp, f"health-{cores}", cpus, workers)
            others = compare_daemons(args, tmp, f"health-{cores}", cpus)
            if api.fetch(ours.port, "/health") != api.HEALTH:
                raise SystemExit("our /health body is not the expected one")
            if api.fetch(ref.port, "/health") != api.HEALTH:
                raise SystemExit("nginx's /health body is not ours")
            for label, d in others.items():
                if api.fetch(d.port, "/health") != api.HEALTH:
                    log(f"  warning: {label}'s /health body is not ours")
            servers = {"ours": ours, "ref": ref, **others}
            for server in servers.values():
                wrk_run(args, server, "/health", 64, duration=1)  # warm-up
            for conns in HEALTH_CONNS + (HEALTH_WIDE_CONNS if cores == 2 else ()):
                runs = alternate(args, servers, "/health", conns)
                out[(cores, conns)] = http_row(runs, len(api.HEALTH))
                if cores == 2 and conns == 256:
                    rss256 = {
                        "ours": median(r[4][ours.pid] for r in runs["ours"]),
                        # the mean worker of each round: "an nginx worker"
                        "ref": median(statistics.mean(r[4].values()) for r in runs["ref"]),
                    }
                log_row(f"{conns:>4} conns", out[(cores, conns)])
        finally:
            ours.close()
            for d in others.values():
                d.close()
            if ref:
                ref.close()
    return out, rss256, threads


def status_rows(args, bins, tmp):
    """/status of stores of each size and shape: the daemon beside nginx serving the same bytes."""
    out = {}
    cpus = cpus_for(args, 2)
    for records, shape in STATUS_ROWS:
        tag = f"status-{records}-{shape}"
        ours = Daemon(bins["tarnwell"], tmp, tag, cpus=cpus, records=records, shape=shape)
        ref, others = None, {}
        try:
            ours.wait_listening()
            body = api.fetch(ours.port, "/status")
            ref = Nginx(tmp, tag, cpus, ours.api_threads() or 2, status_body=body)
            if api.fetch(ref.port, "/status") != body:
                raise SystemExit("nginx's /status body differs from ours")
            others = compare_daemons(args, tmp, tag, cpus, records=records, shape=shape)
            same = {}
            for label, d in others.items():
                same[label] = api.fetch(d.port, "/status") == body
                if not same[label]:
                    log(f"  warning: {label}'s /status body differs from ours")
            servers = {"ours": ours, "ref": ref, **others}
            for server in servers.values():
                wrk_run(args, server, "/status", STATUS_CONNS, duration=1)  # warm-up
            row = http_row(alternate(args, servers, "/status", STATUS_CONNS), len(body))
            row["bytes"] = len(body)
            row["same_body"] = same
            out[(records, shape)] = row
            log_row(f"/status {records} {shape} records ({len(body)} bytes)", row)
        finally:
            ours.close()
            for d in others.values():
                d.close()
            if ref:
                ref.close()
    return out


def idle_rss(args, bins, tmp):
    """VmRSS at rest, KiB: the daemon (no members, empty store) and an nginx worker; and what
    an idle keep-alive connection adds, KiB: IDLE_CONNS connections that each had one `/health`
    answered, held open, the RSS (over every nginx worker) they add divided by those open."""
    cpus = cpus_for(args, 2)
    sides = {"ours": {"idle": [], "per_conn": [], "open": []},
             "ref": {"idle": [], "per_conn": [], "open": []}}
    for r in range(args.rounds):
        for who in (("ours", "ref") if r % 2 == 0 else ("ref", "ours")):
            if who == "ours":
                server = Daemon(bins["tarnwell"], tmp, f"idle-{r}", cpus=cpus)
            else:
                server = Nginx(tmp, f"idle-{r}", cpus, 2)
            try:
                if who == "ours":
                    server.wait_listening()
                time.sleep(0.5)
                pids = server.pids()
                rss = [api.rss_kib(pid, "VmRSS") for pid in pids]
                sides[who]["idle"].append(statistics.mean(rss))
                client = Burst(args, server.port, IDLE_CONNS, "/health")
                try:
                    client.wait_answered()
                    time.sleep(0.5)
                    held = sum(api.rss_kib(pid, "VmRSS") for pid in pids) - sum(rss)
                    still = client.still_open()
                finally:
                    client.close()
                sides[who]["open"].append(still)
                sides[who]["per_conn"].append(held / still if still else math.nan)
            finally:
                server.close()
        log(f"RSS idle round {r + 1}: ours {sides['ours']['idle'][-1] / MIB:.1f} MiB, "
            f"{sides['ours']['per_conn'][-1]:.1f} KiB per idle connection "
            f"({sides['ours']['open'][-1]} open); nginx worker "
            f"{sides['ref']['idle'][-1] / MIB:.1f} MiB, {sides['ref']['per_conn'][-1]:.1f} KiB "
            f"({sides['ref']['open'][-1]} open)")
    out = {"ours": median(sides["ours"]["idle"]), "ref": median(sides["ref"]["idle"])}
    out["per_conn"] = {who: median(v["per_conn"]) for who, v in sides.items()}
    out["open"] = {who: min(v["open"]) for who, v in sides.items()}
    return out


# ---- memory under /status load ----------------------------------------------------------

def burst_client(port, n, path):
    """Opens n connections, sends one GET on each as it opens it, reads every whole answer
    (its length from Content-Length), says so on stdout and keeps them all open, idle, until a
    line or the end of stdin."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 64), hard))
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    socks = []
    # Each request goes right after its connect: a silent connection counts as headless, and
    # past its share of the cap the daemon closes the oldest of those.
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        s.setblocking(False)
        socks.append(s)
        sel.register(s, selectors.EVENT_READ, {"head": b"", "left": None})
    buf = bytearray(1 << 20)
    answered = closed = 0
    end = time.monotonic() + 60
    while answered + closed < n and time.monotonic() < end:
        for key, _ in sel.select(timeout=1):
            s, st = key.fileobj, key.data
            try:
                got = s.recv_into(buf)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                got = 0
            if got == 0:
                sel.unregister(s)
                closed += 1
                continue
            if st["left"] is None:
                st["head"] += bytes(buf[:got])
                head, sep, rest = st["head"].partition(b"\r\n\r\n")
                if not sep:
                    continue
                length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                if not head.startswith(b"HTTP/1.1 200") or not length:
                    sel.unregister(s)
                    closed += 1
                    continue
                st["left"] = int(length.group(1)) - len(rest)
                st["head"] = b""
            else:
                st["left"] -= got
            if st["left"] <= 0:
                sel.unregister(s)
                answered += 1
    print(f"answered {answered} closed {closed}", flush=True)
    # "open" asks how many connections the server still holds open; anything else, or the end
    # of stdin, closes them all.
    while sys.stdin.readline().strip() == "open":
        still = 0
        for s in socks:
            try:
                still += s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
            except BlockingIOError:
                still += 1
            except OSError:
                pass
        print(f"open {still}", flush=True)
    for s in socks:
        s.close()


class Burst:
    """The burst client in a process of its own on the wrk CPUs."""

    def __init__(self, args, port, n, path):
        self.proc = subprocess.Popen(
            ["taskset", "-c", args.wrk_cpus, sys.executable, os.path.abspath(__file__),
             "--burst-client", str(port), str(n), path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def wait_answered(self):
        """(answered, closed before their answer)."""
        m = re.match(r"answered (\d+) closed (\d+)", self.proc.stdout.readline())
        if not m:
            stop(self.proc, signal.SIGKILL)
            raise SystemExit("the burst client failed")
        return int(m.group(1)), int(m.group(2))

    def still_open(self):
        """How many of the client's connections the server has not closed."""
        self.proc.stdin.write("open\n")
        self.proc.stdin.flush()
        m = re.match(r"open (\d+)", self.proc.stdout.readline())
        if not m:
            stop(self.proc, signal.SIGKILL)
            raise SystemExit("the burst client failed")
        return int(m.group(1))

    def close(self):
        """Closes every connection and waits until the client has ended."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            stop(self.proc, signal.SIGKILL)


def mean_rss(pids, field="VmRSS"):
    values = []
    for pid in pids:
        try:
            values.append(api.rss_kib(pid, field))
        except OSError:
            pass
    return statistics.mean(values) if values else 0


def reset_peak(pids):
    """Restarts the kernel's record of each process's peak RSS (VmHWM); False if refused."""
    ok = True
    for pid in pids:
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            ok = False
    return ok


def settle(pids):
    """VmRSS (the mean over pids) SETTLE_AT s after now, and the lowest within SETTLE_FOR s."""
    start = time.monotonic()
    at, low = None, math.inf
    while (now := time.monotonic() - start) < SETTLE_FOR:
        value = mean_rss(pids)
        low = min(low, value)
        if at is None and now >= SETTLE_AT:
            at = value
        time.sleep(0.05)
    return at if at is not None else low, low


def memory_side(args, server, load):
    """One load on one fresh server: idle, peak during, after (at SETTLE_AT) and lowest after."""
    pids = server.pids()
    time.sleep(0.5)
    idle = mean_rss(pids)
    exact = reset_peak(pids)
    extra = {}
    with RssSampler(pids) as rss:
        if load == "wrk":
            wrk_run(args, server, "/status", MEMORY_WRK_CONNS)
        else:
            client = Burst(args, server.port, BURST_CONNS, "/status")
            try:
                extra["answered"], extra["closed"] = client.wait_answered()
                time.sleep(BURST_HOLD)
            finally:
                client.close()
    peak = statistics.mean(rss.peak.values())
    if exact:
        peak = max(peak, mean_rss(pids, "VmHWM"))
    after, low = settle(pids)
    return dict(idle=idle, peak=peak, after=after, low=low, exact_peak=exact, **extra)


def memory_rows(args, bins, tmp):
    """RSS over 10,000 realistic records: 256 wrk connections on /status, then a burst of
    1,024 connections that fetch /status once and stay open; each on a fresh server."""
    cpus = cpus_for(args, 2)
    probe = Daemon(bins["tarnwell"], tmp, "memory-body", cpus=cpus, records=MEMORY_RECORDS,
                   shape="realistic")
    try:
        probe.wait_listening()
        body = api.fetch(probe.port, "/status")
        workers = probe.api_threads() or 2
    finally:
        probe.close()
    rounds = min(args.rounds, ROUNDS["memory"])
    out = {"bytes": len(body), "rounds": rounds}
    for load in ("wrk", "burst"):
        runs = {"ours": [], "ref": []}
        for r in range(rounds):
            for who in (("ours", "ref") if r % 2 == 0 else ("ref", "ours")):
                tag = f"memory-{load}-{r}"
                if who == "ours":
                    server = Daemon(bins["tarnwell"], tmp, tag, cpus=cpus,
                                    records=MEMORY_RECORDS, shape="realistic")
                else:
                    server = Nginx(tmp, tag, cpus, workers, status_body=body)
                try:
                    if who == "ours":
                        server.wait_listening()
                    side = memory_side(args, server, load)
                finally:
                    server.close()
                runs[who].append(side)
                log(f"RSS {load} /status {who}: idle {side['idle'] / MIB:.1f} peak "
                    f"{side['peak'] / MIB:.1f} after {side['after'] / MIB:.1f} lowest "
                    f"{side['low'] / MIB:.1f} MiB"
                    + (f", {side['answered']} answered, {side['closed']} closed early"
                       if "answered" in side else ""))
        out[load] = runs
    return out


# ---- tmux rows ---------------------------------------------------------------------------

def tool_output(cmd, env=None, echo=False):
    """The tool's stdout; with echo, each line is logged as it comes (long runs)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if echo:
                log("  " + line.rstrip())
        err = proc.stderr.read()
        proc.wait()
    except BaseException:
        stop(proc, signal.SIGKILL)
        raise
    if proc.returncode != 0:
        raise SystemExit(f"{os.path.basename(cmd[0])} failed:\n{''.join(lines)}{err}")
    return "".join(lines)


class ToolTmp:
    """A TMPDIR for the tmux tools: they make their private tmux folders in it, and whatever
    server one of them leaves (killed before its own clean-up) is ended here."""

    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "tools")
        os.makedirs(self.dir, exist_ok=True)
        self.env = harness.clean_env(TMPDIR=self.dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for folder in glob.glob(os.path.join(self.dir, "tarnwell-*")):
            tmux_cmd(folder, "kill-server", check=False)


def tmux_probe(args, bins, tools):
    rounds = ROUNDS["tmux_probe"]
    log(f"tmux probe: ExecClient::HasSession beside a shell loop, {rounds} rounds")
    text = tool_output([bins["tmux_bench"], "--calls", str(args.tmux_calls), "--rounds",
                        str(rounds)], env=tools.env)
    ours = float(re.search(r"ExecClient::HasSession\s+([\d.]+) us", text).group(1))
    ref = float(re.search(r"sh while-loop\s+([\d.]+) us", text).group(1))
    ratio = float(re.search(r"median of round ratios\s+([\d.]+)", text).group(1))
    return {"ours": ours, "ref": ref, "ratio": ratio, "rounds": rounds}


def reconcile_rounds(n):
    table = ROUNDS["reconcile"]
    return table.get(n) or next((v for k, v in sorted(table.items()) if n <= k), min(table.values()))


def reconcile_rows(args, bins, tools):
    """Pass time over each pool size beside its plain probes; one private server per size."""
    out = {}
    for n in sorted(int(x) for x in args.members.split(",")):
        rounds = reconcile_rounds(n)
        log(f"reconcile pass over {n} live members beside plain probes, {rounds} rounds")
        began = time.monotonic()
        text = tool_output([bins["reconcile_bench"], "--members", str(n), "--rounds",
                            str(rounds)], env=tools.env, echo=True)
        pattern = r"RESULT reconcile (\d+) ([\d.]+) ([\d.]+) ([\d.]+)"
        for size, a, b, ratio in re.findall(pattern, text):
            out[int(size)] = {"ours": float(a), "ref": float(b), "ratio": float(ratio),
                              "rounds": rounds}
        log(f"  {time.monotonic() - began:.0f} s")
    return out


def overrun_size(points):
    """The pool size n at which n * probe(n) reaches the period, probe(n) = a + b*n fitted by
    least squares to (size, pass time / size); None without a positive solution."""
    xs = [n for n, _ in points]
    ys = [t / n for n, t in points]
    if len(points) == 1:
        a, b = ys[0], 0.0
    else:
        mx, my = statistics.mean(xs), statistics.mean(ys)
        sxx = sum((x - mx) ** 2 for x in xs)
        b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
        a = my - b * mx
    if abs(b) < 1e-12:
        return PERIOD_US / a if a > 0 else None, a, b
    disc = a * a + 4 * b * PERIOD_US
    if disc < 0:
        return None, a, b
    roots = [r for r in ((-a + math.sqrt(disc)) / (2 * b), (-a - math.sqrt(disc)) / (2 * b))
             if r > 0]
    return (min(roots) if roots else None), a, b


def tmux_cmd(tmux_dir, *argv, check=True):
    env = daemon_env(tmux_dir, tmux_dir)
    return subprocess.run(["tmux", *argv], env=env, check=check, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)


def startup(args, bins, tmp):
    """Milliseconds from the exec to the port accepting, with every member already alive."""
    tmux_dir = os.path.join(tmp, "tmux-startup")
    os.makedirs(tmux_dir)
    chain = []
    for i in range(STARTUP_MEMBERS):
        chain += ([";"] if i else []) + ["new-session", "-d", "-s", f"qel-auto-{i}"]
    times = []
    try:
        tmux_cmd(tmux_dir, *chain)
        log(f"start-up to listening with {STARTUP_MEMBERS} members alive")
        for r in range(max(args.rounds, 7)):
            d = Daemon(bins["tarnwell"], tmp, f"startup-{r}", members=STARTUP_MEMBERS,
                       tmux_dir=tmux_dir)
            try:
                times.append(d.wait_listening() * 1000)
            finally:
                d.close()
            with open(os.path.join(d.dir, "stderr.log")) as f:
                if "created autonomous session" in f.read():
                    raise SystemExit("start-up created a member that should have been alive")
    finally:
        tmux_cmd(tmux_dir, "kill-server", check=False)
    return median(times)


# ---- the report ------------------------------------------------------------------------

def fmt_int(x):
    return f"{x:,.0f}"


def fmt_us(us):
    if us >= 1_000_000:
        return f"{us / 1_000_000:.2f} s"
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.0f} µs"


def fmt_bound_us(us):
    """A bound in the fewest digits that hold it: 15 s, 150 ms, 21.4 ms."""
    return f"{us / 1e6:.3g} s" if us >= 1e6 else f"{us / 1000:.3g} ms"


def fmt_mib(kib):
    return f"{kib / 1024:.1f} MiB"


def verdict(ok):
    return "met" if ok else "**missed**"


def goal(key, value, base=0.0, per=1, note=""):
    """The goal cell of a row of kind `key` whose figure is `value` (a ratio for "×" goals);
    `base` is the idle RSS under an "above idle" bound; `per` divides a pass bound into a
    probe's share; `note` follows the bound."""
    op, bound, unit, _ = GOALS[key]
    limit = base + bound / per
    ok = value >= limit if op == "≥" else value <= limit
    if unit == "×":
        text = f"{bound:.2f}".rstrip("0")
        text = (text + "0" if text.endswith(".") else text) + "×"
    elif unit == "KiB":
        text = f"{bound / MIB:.0f} MiB"
    elif unit == "KiB above idle":
        text = f"idle + {bound / MIB:.0f} MiB = {fmt_mib(limit)}"
    elif unit == "µs per pass":
        text = f"{fmt_bound_us(limit)} (a pass ≤ {fmt_bound_us(bound)})"
    else:
        text = f"{bound:,} {unit}"
    return f"{op} {text}{note}: {verdict(ok)}"


def graded_goal(key, row, value):
    """goal() for a row whose key is `row` (a tuple), or "—" where the goal does not judge it."""
    graded = GOALS[key].graded
    return goal(key, value) if graded is None or graded(*row) else "—"


def spread(xs):
    """A list's median and its range: 0.53× (0.45–0.61)."""
    return f"{median(xs):.2f}× ({min(xs):.2f}–{max(xs):.2f})"


def phase_goal(key, row_key, row, metric):
    """The goal cell of an HTTP row: the median of our per-round ratios of `metric` over the
    reference's steady rounds, or a word that no steady phase was seen."""
    graded = GOALS[key].graded
    if graded is not None and not graded(*row_key):
        return "—"
    steady, n = row["phase"]["steady"], len(row["rounds"]["ref"])
    if not steady:
        return "not graded: no steady phase of nginx seen"
    value = median(round_ratios(row, metric, rounds=steady))
    note = "" if len(steady) == n else f" in nginx's steady phase ({len(steady)} of {n} " \
                                       f"rounds: {value:.2f}×)"
    return goal(key, value, note=note)


def phase_flag(row):
    """What the main table's label says of nginx's phase, when there is anything to say."""
    words = (["nginx bimodal"] if row["phase"]["bimodal"] else []) + (
        [] if row["phase"]["steady"] else ["no steady phase of nginx seen"])
    return " — **" + ", ".join(words) + "**" if words else ""


def phase_words(row):
    """The reference's phase as the rounds table tells it."""
    ph, n = row["phase"], len(row["rounds"]["ref"])
    rounds = lambda idx: ", ".join(str(i + 1) for i in idx)
    words = []
    if ph["bimodal"]:
        words.append("**bimodal**")
    if len(ph["fast"]) < n:
        words.append(f"fast in round{'s' if len(ph['fast']) > 1 else ''} {rounds(ph['fast'])}")
    if ph["tail"]:
        words.append(f"p99 at the delayed-ACK tail in round{'s' if len(ph['tail']) > 1 else ''} "
                     f"{rounds(ph['tail'])}")
    if not ph["steady"]:
        words.append("no steady phase seen")
    elif len(ph["steady"]) == n:
        words.append(f"steady in all {n} rounds")
    else:
        words.append(f"steady phase: round{'s' if len(ph['steady']) > 1 else ''} "
                     f"{rounds(ph['steady'])}")
    return "; ".join(words)


def errors_cell(rounds):
    kinds, total = errors_total(rounds)
    if not total:
        return "0"
    return f"{total:,} (" + ", ".join(f"{k} {v:,}" for k, v in kinds.items() if v) + ")"


def http_rows(r):
    """((label, row) of every HTTP row that ran, in the table's order."""
    rows = []
    for cores in (1, 2):
        for conns in HEALTH_CONNS + HEALTH_WIDE_CONNS:
            if (cores, conns) in r.get("health", {}):
                rows.append((f"`/health` {conns:,} conn, {cores} core", r["health"][(cores, conns)]))
    for key in STATUS_ROWS:
        if key in r.get("status", {}):
            rows.append((f"`/status` {key[0]:,} {key[1]} records", r["status"][key]))
    return rows


def rounds_table(r):
    """Every HTTP row round by round: req/s, the paired ratios, nginx's p99 and its phase."""
    k = lambda x: f"{x / 1000:.1f}k"
    lines = ["| row | ours req/s by round | nginx req/s by round | ratio by round | "
             "nginx p99 by round | nginx's phase | wrk errors, ours / nginx |",
             "|---|---|---|---|---|---|---|"]
    for label, row in http_rows(r):
        rounds = row["rounds"]
        ratios = round_ratios(row, "rps")
        errors = f"{errors_cell(rounds['ours'])} / {errors_cell(rounds['ref'])}"
        for who in row["compare"]:
            errors += f"; {who}: {errors_cell(rounds[who])}"
        lines.append(
            f"| {label} | {' '.join(k(x['rps']) for x in rounds['ours'])} | "
            f"{' '.join(k(x['rps']) for x in rounds['ref'])} | "
            f"{' '.join(f'{x:.2f}' for x in ratios)} (spread {min(ratios):.2f}–{max(ratios):.2f}) | "
            f"{' '.join(fmt_us(x['p99']) for x in rounds['ref'])} | {phase_words(row)} | "
            f"{errors} |")
    return lines


def compare_table(r, labels):
    """Ours and every --compare binary beside nginx, from the same rounds."""
    who = ["ours", *labels]
    lines = ["| row | " + " | ".join(f"{w} req/s, CPU/req" for w in who) + " | nginx req/s, "
             "CPU/req | " + " | ".join(f"{w}/nginx req/s by round" for w in who) + " | " +
             " | ".join(f"ours/{w} CPU/req" for w in labels) + " |",
             "|---" * (2 + 2 * len(who) + len(labels)) + "|"]
    for label, row in http_rows(r):
        summ = {"ours": row["ours"], **row["compare"]}
        if not all(w in summ for w in who):
            continue
        cell = lambda v: f"{fmt_int(v['rps'])}, {v['cpu']:.1f} µs"
        ratios = []
        for w in who:
            text = spread(round_ratios(row, "rps", w))
            steady = row["phase"]["steady"]
            if row["phase"]["bimodal"] and steady:
                text += f", steady {median(round_ratios(row, 'rps', w, steady)):.2f}×"
            ratios.append(text)
        if row.get("same_body") and not all(row["same_body"].values()):
            label += " (a body differs: " + ", ".join(
                w for w, same in row["same_body"].items() if not same) + ")"
        lines.append(f"| {label} | " + " | ".join(cell(summ[w]) for w in who) + f" | "
                     f"{cell(row['ref'])} | " + " | ".join(ratios) + " | " +
                     " | ".join(f"{ratio_of(row['ours']['cpu'], summ[w]['cpu']):.2f}×"
                                for w in labels) + " |")
    return lines


def memory_table_rows(m):
    """The /status memory rows: idle, then each load's peak and after-load figures. Ours is the
    worst round (a bound is a statement about every round), graded against its own idle."""
    rows = []
    ours_idle = [s["idle"] for s in m["wrk"]["ours"] + m["burst"]["ours"]]
    ref_idle = [s["idle"] for s in m["wrk"]["ref"] + m["burst"]["ref"]]
    store = f"{MEMORY_RECORDS:,} realistic records ({m['bytes'] / 1e6:.1f} MB document)"
    rows.append((f"RSS idle over {store}, before any request", fmt_mib(median(ours_idle)),
                 fmt_mib(median(ref_idle)), f"{median(ours_idle) / median(ref_idle):.2f}×",
                 "— (the base of the next four rows)"))
    labels = {
        "wrk": (f"RSS peak, {MEMORY_WRK_CONNS} connections fetching `/status` (wrk)",
                f"RSS {SETTLE_AT:.0f} s after that load (lowest within {SETTLE_FOR:.0f} s)"),
        "burst": (f"RSS peak, {BURST_CONNS:,} connections fetching `/status` once, kept open",
                  f"RSS {SETTLE_AT:.0f} s after they close (lowest within {SETTLE_FOR:.0f} s)"),
    }
    for load in ("wrk", "burst"):
        ours, ref = m[load]["ours"], m[load]["ref"]
        peak_label, after_label = labels[load]
        short = [s for s in ours if s.get("answered", BURST_CONNS) < BURST_CONNS]
        if short:
            peak_label += f" ({min(s['answered'] for s in short):,} answered at worst)"
        worst = max(ours, key=lambda s: s["peak"] - s["idle"])
        ref_peak = max(s["peak"] for s in ref)
        rows.append((peak_label, fmt_mib(worst["peak"]), fmt_mib(ref_peak),
                     f"{worst['peak'] / ref_peak:.2f}×",
                     goal("rss_peak", worst["peak"], base=worst["idle"])))
        worst = max(ours, key=lambda s: s["after"] - s["idle"])
        ref_after = max(ref, key=lambda s: s["after"])
        rows.append((after_label, f"{fmt_mib(worst['after'])} ({fmt_mib(worst['low'])})",
                     f"{fmt_mib(ref_after['after'])} ({fmt_mib(ref_after['low'])})",
                     f"{worst['after'] / ref_after['after']:.2f}×",
                     goal("rss_after", worst["after"], base=worst["idle"])))
    return rows


def reconcile_table_rows(rec):
    rows = []
    for n, v in sorted(rec.items()):
        ratio = v["ratio"]
        rows.append((f"one pass over {n:,} live members vs {n:,} plain probes",
                     fmt_us(v["ours"]), fmt_us(v["ref"]),
                     f"{ratio:.2f}× (medians {v['ours'] / v['ref']:.2f}×)",
                     goal("reconcile_ratio", ratio)))
        rows.append((f"per probe in that pass (pass / {n:,})", fmt_us(v["ours"] / n),
                     fmt_us(v["ref"] / n), f"{v['ours'] / v['ref']:.2f}×",
                     goal("reconcile_probe", v["ours"] / n, per=n)))
    if rec:
        ours, a, b = overrun_size([(n, v["ours"]) for n, v in rec.items()])
        ref, _, _ = overrun_size([(n, v["ref"]) for n, v in rec.items()])
        fit = f"{a / 1000:.2f} ms + {b:.2f} µs × n" if b else f"{a / 1000:.2f} ms"
        cell = lambda x: f"{x:,.0f} members" if x else "—"
        rows.append((f"pool size whose pass outlasts the {PERIOD_US / 1e6:.0f} s period "
                     f"(probe ≈ {fit}, fitted)", cell(ours), cell(ref),
                     f"{ours / ref:.2f}×" if ours and ref else "—",
                     goal("overrun_members", ours or 0)))
    return rows


def table_rows(r):
    """(figure, ours, reference, ratio, goal) for every row of the sections that ran."""
    rows = []
    for cores in (1, 2):
        for conns in HEALTH_CONNS + HEALTH_WIDE_CONNS:
            if (cores, conns) not in r.get("health", {}):
                continue
            row = r["health"][(cores, conns)]
            o, n = row["ours"], row["ref"]
            flag = phase_flag(row)
            rows.append((f"`/health` req/s, {conns:,} conn, {cores} core (daemon){flag}",
                         fmt_int(o["rps"]), fmt_int(n["rps"]), spread(round_ratios(row, "rps")),
                         phase_goal("health_rps", (cores, conns), row, "rps")))
            rows.append((f"`/health` p99, {conns:,} conn, {cores} core (daemon){flag}",
                         fmt_us(o["p99"]), fmt_us(n["p99"]), spread(round_ratios(row, "p99")),
                         phase_goal("health_p99", (cores, conns), row, "p99")))
            if conns >= 1_024:
                _, total = errors_total(row["rounds"]["ours"])
                rows.append((f"`/health` wrk errors, {conns:,} conn, {cores} core, over "
                             f"{plural(len(row['rounds']['ours']), 'round')}",
                             errors_cell(row["rounds"]["ours"]),
                             errors_cell(row["rounds"]["ref"]), "—",
                             graded_goal("health_errors", (cores, conns), total)))
    for records, shape in STATUS_ROWS:
        if (records, shape) not in r.get("status", {}):
            continue
        row = r["status"][(records, shape)]
        flag = phase_flag(row)
        rows.append((f"`/status` req/s, {records:,} {shape} records ({row['bytes']:,} B), 2 core"
                     f"{flag}", fmt_int(row["ours"]["rps"]), fmt_int(row["ref"]["rps"]),
                     spread(round_ratios(row, "rps")),
                     phase_goal("status_rps_1000", (records, shape), row, "rps")))
        rows.append((f"`/status` p99, {records:,} {shape} records, 2 core{flag}",
                     fmt_us(row["ours"]["p99"]), fmt_us(row["ref"]["p99"]),
                     spread(round_ratios(row, "p99")), "—"))
    if "rss_idle" in r:
        idle = r["rss_idle"]
        rows.append(("RSS idle, empty store (daemon vs an nginx worker)", fmt_mib(idle["ours"]),
                     fmt_mib(idle["ref"]), f"{idle['ours'] / idle['ref']:.2f}×",
                     goal("rss_idle", idle["ours"])))
    if "rss_idle" in r and "per_conn" in r["rss_idle"]:
        idle = r["rss_idle"]
        per, still = idle["per_conn"], idle["open"]
        rows.append((f"RSS per idle keep-alive connection ({IDLE_CONNS:,} open after one "
                     f"`/health` each; at least {still['ours']:,} / {still['ref']:,} still open)",
                     f"{per['ours']:.1f} KiB", f"{per['ref']:.1f} KiB",
                     f"{ratio_of(per['ours'], per['ref']):.2f}×", "—"))
    if r.get("rss_256"):
        busy = r["rss_256"]
        rows.append(("RSS under 256 connections, `/health`", fmt_mib(busy["ours"]),
                     fmt_mib(busy["ref"]), f"{busy['ours'] / busy['ref']:.2f}×",
                     goal("rss_health_256", busy["ours"])))
    if "memory" in r:
        rows += memory_table_rows(r["memory"])
    if "tmux" in r:
        t = r["tmux"]
        ratio = t["ratio"]
        rows.append(("one tmux probe (`HasSession` vs `tmux has-session` in sh)",
                     fmt_us(t["ours"]), fmt_us(t["ref"]),
                     f"{ratio:.2f}× (medians {t['ours'] / t['ref']:.2f}×)",
                     goal("tmux_probe", ratio)))
    if "reconcile" in r:
        rows += reconcile_table_rows(r["reconcile"])
    if "startup" in r:
        rows.append((f"start-up to listening, {STARTUP_MEMBERS} members alive",
                     f"{r['startup']:.1f} ms", "—", "—", "—"))
    return rows


def plural(n, word):
    return f"{n:,} {word}{'' if n == 1 else 's'}"


def intro(args, r):
    """The bullets under the title: what the rows run, how often, with what."""
    threads = r.get("api_threads", {})
    seen = ", ".join(f"{n} on {c} core{'s' if c > 1 else ''}" for c, n in sorted(threads.items()))
    bullets = [
        f"- HTTP rows: the daemon itself (`tarnwell`, a pool of no members, so no tmux) pinned "
        f"with taskset to CPU {args.server_cpu} (1 core) or CPUs {args.server_cpu}-"
        f"{args.server_cpu + 1} (2 cores); its API threads follow the CPUs it may run on, at most "
        "two" + (f" (seen: {seen})" if seen else "") + ", and nginx runs as many workers. "
        f"wrk -t{args.wrk_threads} (-t1 at 1 connection) pinned to CPUs {args.wrk_cpus}, "
        f"-d{args.duration}s per run, loopback; `/health` at "
        f"{', '.join(f'{c:,}' for c in HEALTH_CONNS)} connections on both core counts and "
        f"{', '.join(f'{c:,}' for c in HEALTH_WIDE_CONNS)} on 2 cores, `/status` at "
        f"{STATUS_CONNS} connections." + (
            " Beside them in the same rounds (`--compare`): " + ", ".join(
                f"{label}, the daemon built as `{binary}`" for label, binary in
                args.compare.items()) + "." if args.compare else ""),
        "- `/status` stores: \"realistic\" records are shaped as the daemon leaves them (every "
        "record with a project, half assigned with a task, a third of those tasks with a byte "
        "to escape or non-ASCII text, a third with a failure instant); the \"plain\" row is the "
        "store of earlier reports (nothing to escape, fewer fields), for comparison.",
    ]
    if "memory" in r:
        m = r["memory"]
        bullets.append(
            f"- Memory under `/status` load: the daemon over {MEMORY_RECORDS:,} realistic "
            f"records on 2 cores, a fresh process per load and round, its idle VmRSS read 0.5 s "
            f"after it listens, before any request. Peak: the kernel's VmHWM, reset at the "
            f"start of the load (with VmRSS sampled every 20 ms). After: VmRSS sampled every "
            f"50 ms from the moment the load has ended (wrk exited; the burst's connections "
            f"closed), the figure {SETTLE_AT:.0f} s on and, in brackets, the lowest within "
            f"{SETTLE_FOR:.0f} s. The burst: one client process on the wrk CPUs opens "
            f"{BURST_CONNS:,} connections, sends one GET `/status` on each as it opens it, reads "
            f"every whole answer, keeps them open idle for {BURST_HOLD:.0f} s, then closes "
            f"them. {plural(m['rounds'], 'round')} per load; ours is the worst round, graded against "
            f"its own idle; nginx the mean worker, its worst round.")
    rec = r.get("reconcile", {})
    tmux_rounds = r.get("tmux", {}).get("rounds")
    parts = [plural(args.rounds, "round") + " for the HTTP rows"]
    if tmux_rounds:
        parts.append(f"{tmux_rounds} for the tmux probe")
    if rec:
        parts.append(", ".join(f"{v['rounds']} for the {n:,}-member pass"
                               for n, v in sorted(rec.items())))
    bullets.append(
        "- Every row alternates ours and the reference (" + "; ".join(parts) + ") and shows "
        "each side's median. Ratios are ours/reference (for latency, time and memory lower "
        "is better).")
    return bullets


def footnote(r):
    """The paragraph under the tables, on the rows that ran."""
    parts = []
    if "health" in r or "status" in r:
        parts.append("References: nginx serves `/health` with `return 200` and the same 33 "
                     "bytes, and `/status` as a static file holding exactly the bytes our daemon "
                     "answered for that store (sendfile, open-file cache), with more connections "
                     "per worker than wrk ever opens.")
        parts.append("HTTP ratios: the median of the rounds' own ratios (ours and nginx of a "
                     "round run back to back), their range in brackets. nginx's phase: its "
                     "rounds sorted by req/s, it is bimodal when its best round is "
                     f"{PHASE_SPREAD}× its worst or more and the largest step between "
                     f"neighbours is {PHASE_GAP}× or more, and then only the rounds above that "
                     "step are its fast phase; a round whose nginx p99 lies within "
                     f"{ACK_BAND[0] / 1000:.0f}–{ACK_BAND[1] / 1000:.0f} ms and is {ACK_TAIL}× "
                     "its p50 or more is a delayed-acknowledgement round, slow too (and makes "
                     "the row bimodal when other rounds are not), for answers over "
                     f"{ACK_BODY // 1024} KiB only (more than one loopback segment). The steady phase is the fast "
                     "rounds without those; a graded HTTP goal judges the median of our ratios "
                     f"over the steady rounds only, and with fewer than {STEADY_MIN} of them "
                     "the row says it saw no steady phase and grades nothing. wrk errors: its "
                     "socket errors (connect, read, write, timeout) and non-2xx answers, summed "
                     "over the rounds; wrk runs with a descriptor limit above its connections.")
    if "rss_idle" in r or r.get("rss_256"):
        parts.append("RSS rows without a store: VmRSS of the daemon against the mean nginx "
                     "worker, idle after start and the peak sampled every 20 ms during the "
                     "256-connection `/health` runs on 2 cores.")
    if "rss_idle" in r:
        parts.append(f"Per idle connection: one client process on the wrk CPUs opens "
                     f"{IDLE_CONNS:,} keep-alive connections, one `GET /health` on each as it "
                     "opens it, reads every answer and holds them open; 0.5 s later the growth "
                     "of VmRSS over the idle figure (over every nginx worker) is divided by the "
                     "connections the server still holds open; the median round.")
    if "memory" in r:
        peak_headroom = GOALS["rss_peak"].bound - ANSWER_BUDGET
        parts.append(f"`/status` memory rows: a peak's goal is idle + the daemon's budget of "
                     f"answer bytes held at once ({ANSWER_BUDGET / MIB:.0f} MiB) + "
                     f"{peak_headroom / MIB:.0f} MiB, an after-load figure's idle + "
                     f"{GOALS['rss_after'].bound / MIB:.0f} MiB; nginx's column is its mean worker "
                     "under the same load (it sends the file from the page cache, which no "
                     "process's RSS counts).")
    if "tmux" in r or "reconcile" in r:
        parts.append("tmux rows: one private tmux server (its own TMUX_TMPDIR, sessions "
                     "running /bin/sh) holding exactly the pass's members, the reference a `sh` "
                     "while-loop of `tmux has-session -t =NAME`; their ratio is the median of "
                     "the rounds' own ratios (the two sides of a round run back to back, under "
                     "the same load of the moment), with the ratio of the two medians beside "
                     "it.")
    if "reconcile" in r:
        parts.append("Per probe: the pass time divided by its members; each probe slows as "
                     "the server holds more sessions. The pool size whose pass outlasts the "
                     f"{PERIOD_US / 1e6:.0f} s period: the per-probe times fitted as a + b × n "
                     "by least squares over the measured sizes, then n × (a + b × n) = "
                     f"{PERIOD_US / 1e6:.0f} s solved for n (past the largest size measured, an "
                     "extrapolation).")
    if "startup" in r:
        parts.append("Start-up: from the exec to the first accepted connection, the daemon's "
                     f"own probes of the {STARTUP_MEMBERS} live members included.")
    return " ".join(parts)


def markdown(args, r, env):
    lines = [
        "# Performance report",
        "",
        f"Run {env['when']} at commit {env['commit']} by `make bench` (bench/run.sh).",
        "",
        f"- Machine: {env['cpus']} CPUs ({env['model']}), Linux {env['kernel']}; "
        f"load average {env['load']} at the start (other work shares the machine).",
        *intro(args, r),
        f"- {env['versions']}.",
    ]
    if set(args.sections) != set(SECTIONS):
        lines.append(f"- Sections run: {', '.join(args.sections)} (a partial report).")
    lines += ["", "| figure | ours | reference | ratio | goal |", "|---|---|---|---|---|"]
    for row in table_rows(r):
        lines.append("| " + " | ".join(row) + " |")
    cpu_rows = http_rows(r)
    if cpu_rows:
        lines += ["", "Server CPU time per request (user + system, all server processes; the "
                  "ratio is the median of the rounds' own ratios, their range in brackets):", "",
                  "| row | ours | nginx | ratio |", "|---|---|---|---|"]
        for label, v in cpu_rows:
            lines.append(f"| {label} | {v['ours']['cpu']:.1f} µs | {v['ref']['cpu']:.1f} µs | "
                         f"{spread(round_ratios(v, 'cpu'))} |")
        lines += ["", "The HTTP rows round by round (ours and nginx of a round ran back to back; "
                  "rounds in the order they ran):", "", *rounds_table(r)]
        if args.compare:
            lines += ["", "Other builds in the same rounds (`--compare`: " + ", ".join(
                f"{label} = `{binary}`" for label, binary in args.compare.items()) + "):", "",
                *compare_table(r, list(args.compare))]
    lines += ["", footnote(r), ""]
    if "health" in r:
        lines += ["![requests per second against connections](latest.png)", ""]
    return "\n".join(lines)


def plot(args, r, out_dir):
    threads = r.get("api_threads", {})
    workers = {c: threads.get(c) or c for c in (1, 2)}
    ours = {c: f"tarnwell daemon, {plural(workers[c], 'API thread')}, {plural(c, 'core')}"
            for c in (1, 2)}
    ref = {c: f"nginx, {plural(workers[c], 'worker')}, {plural(c, 'core')}" for c in (1, 2)}
    data = os.path.join(out_dir, "latest.dat.tmp")
    with open(data, "w") as f:
        f.write("# conns ours-1core nginx-1core ours-2core nginx-2core\n")
        for conns in HEALTH_CONNS:
            f.write(f"{conns} " + " ".join(
                f"{r['health'][(c, conns)][who]['rps']:.0f}" for c in (1, 2)
                for who in ("ours", "ref")) + "\n")
    script = f"""
set terminal pngcairo size 900,560 font ",11"
set output "{os.path.join(out_dir, 'latest.png')}"
set title "/health: requests per second against concurrent connections (wrk, loopback)"
set xlabel "connections"
set ylabel "requests per second"
set logscale x 2
set xrange [0.8:1300]
set xtics (1, 4, 16, 64, 256, 1024)
set format y "%.0s%c"
set yrange [0:*]
set key top left
set grid
plot "{data}" using 1:2 with linespoints lw 2 pt 7 title "{ours[1]}", \\
     "{data}" using 1:3 with linespoints lw 2 pt 5 dt 2 title "{ref[1]}", \\
     "{data}" using 1:4 with linespoints lw 2 pt 7 title "{ours[2]}", \\
     "{data}" using 1:5 with linespoints lw 2 pt 5 dt 2 title "{ref[2]}"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


def environment():
    def out(cmd):
        try:
            p = subprocess.run(cmd, capture_output=True, text=True)
            return (p.stdout + p.stderr).strip()
        except OSError:
            return "?"
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    nginx = out(["nginx", "-v"]).replace("nginx version: ", "")
    wrk = out(["wrk", "-v"]).splitlines()[0].split(" [")[0] if out(["wrk", "-v"]) else "wrk"
    return {
        "when": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": "`" + out(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]) + "`" + (
            " with uncommitted changes" if out(["git", "-C", ROOT, "status", "--porcelain", "--",
                                                "internal", "cmd", "bench", ":!bench/results"])
            else ""),
        "cpus": os.cpu_count(),
        "model": model,
        "kernel": platform.release(),
        "load": "{:.1f}, {:.1f}, {:.1f}".format(*os.getloadavg()),
        "versions": f"{nginx}, {wrk}, {out(['tmux', '-V'])}, {out(['gnuplot', '--version'])}",
    }


def to_json(args, r, env):
    """The results with string keys, as JSON wants them."""
    raw = dict(r, environment=env, compare=args.compare)
    if "health" in r:
        raw["health"] = {f"{c} core {n} conn": v for (c, n), v in r["health"].items()}
    if "status" in r:
        raw["status"] = {f"{n} {shape}": v for (n, shape), v in r["status"].items()}
    if "reconcile" in r:
        ours, a, b = overrun_size([(n, v["ours"]) for n, v in r["reconcile"].items()])
        raw["reconcile_overrun"] = {"members": ours, "probe_us_at_0": a, "probe_us_per_member": b}
    return raw


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--burst-client":
        burst_client(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
        return
    args = parse_args()
    if args.rounds < 1:
        raise SystemExit("--rounds must be at least 1")
    bins = {
        "tarnwell": os.path.join(args.build, "cmd", "tarnwell", "tarnwell"),
        "tmux_bench": os.path.join(args.build, "bench", "tmux", "tmux_bench"),
        "reconcile_bench": os.path.join(args.build, "bench", "reconcile", "reconcile_bench"),
    }
    for path in bins.values():
        if not os.access(path, os.X_OK):
            raise SystemExit(f"report.py: {path} is missing (bench/run.sh builds it)")
    os.makedirs(args.out, exist_ok=True)
    env = environment()
    began = time.time()
    r = {}
    steps = {
        "health": lambda tmp, tools: r.update(zip(("health", "rss_256", "api_threads"),
                                                  health_rows(args, bins, tmp))),
        "status": lambda tmp, tools: r.update(status=status_rows(args, bins, tmp)),
        "memory": lambda tmp, tools: r.update(memory=memory_rows(args, bins, tmp)),
        "idle": lambda tmp, tools: r.update(rss_idle=idle_rss(args, bins, tmp)),
        "startup": lambda tmp, tools: r.update(startup=startup(args, bins, tmp)),
        "tmux": lambda tmp, tools: r.update(tmux=tmux_probe(args, bins, tools)),
        "reconcile": lambda tmp, tools: r.update(reconcile=reconcile_rows(args, bins, tools)),
    }
    with tempfile.TemporaryDirectory(prefix="tarnwell-report-") as tmp:
        os.chmod(tmp, 0o755)  # nginx workers run as nobody
        with ToolTmp(tmp) as tools:
            for name in SECTIONS:
                if name in args.sections:
                    t0 = time.time()
                    steps[name](tmp, tools)
                    log(f"[{name}: {time.time() - t0:.0f} s]")
    with open(os.path.join(args.out, "latest.json.tmp"), "w") as f:
        json.dump(to_json(args, r, env), f, indent=1, sort_keys=True)
    os.replace(os.path.join(args.out, "latest.json.tmp"), os.path.join(args.out, "latest.json"))
    text = markdown(args, r, env)
    with open(os.path.join(args.out, "latest.md.tmp"), "w") as f:
        f.write(text)
    os.replace(os.path.join(args.out, "latest.md.tmp"), os.path.join(args.out, "latest.md"))
    if "health" in r:
        plot(args, r, args.out)
    print(text)
    log(f"report.py: {time.time() - began:.0f} s; wrote {args.out}/latest.md"
        + (", latest.png" if "health" in r else "") + " and latest.json")


if __name__ == "__main__":
    main()
