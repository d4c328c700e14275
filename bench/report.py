#!/usr/bin/env python3
"""The performance report: the daemon measured beside its references, as ratios from one run.

    report.py --build DIR [--duration S] [--rounds R] [--out DIR]

DIR is a bench-preset build holding cmd/tarnwell/tarnwell, bench/api/bench_api_serve,
bench/tmux/tmux_bench and bench/reconcile/reconcile_bench (bench/run.sh builds them).

Every row runs ours and the reference alternately, round after round, and reports each side's
median round, so that a noisy machine moves both sides alike. The HTTP rows pin both servers
to the same CPUs (taskset), with as many nginx workers as we have API threads, and wrk to other
CPUs. The two-core HTTP rows, the /status rows and the memory rows run the daemon itself
(tarnwell with a pool of no members, so no tmux is involved); the one-core rows run the API
alone with one thread (bench_api_serve), since the daemon always runs its default two.

Writes the table as Markdown to OUT/latest.md, the requests-per-second plot to OUT/latest.png
(gnuplot) and every median to OUT/latest.json, and prints the table.
"""

import argparse
import datetime
import importlib.util
import json
import os
import platform
import re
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

HEALTH_CONNS = (1, 64, 256)
STATUS_RECORDS = (10, 1_000, 10_000)
STATUS_CONNS = 64
STARTUP_MEMBERS = 10


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="bench-preset build folder")
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--duration", type=int, default=3, help="seconds per wrk run")
    p.add_argument("--rounds", type=int, default=5, help="alternating rounds per row (>= 5)")
    p.add_argument("--server-cpu", type=int, default=2,
                   help="first CPU of the servers: one core is it, two are it and the next")
    p.add_argument("--wrk-cpus", default="8-11", help="taskset list for wrk")
    p.add_argument("--wrk-threads", type=int, default=4)
    p.add_argument("--tmux-calls", type=int, default=200, help="probes per tmux_bench round")
    p.add_argument("--members", default="100,500", help="pool sizes of the reconcile row")
    return p.parse_args()


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def median(xs):
    return statistics.median(xs)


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


def daemon_env(tmp, tmux_dir):
    env = dict(os.environ)
    env.update(HOME=tmp, TMUX_TMPDIR=tmux_dir, SHELL="/bin/sh")
    for var in ("TMUX", "NOTIFY_SOCKET"):
        env.pop(var, None)
    return env


def write_config(path, checkpoint, port, members):
    with open(path, "w") as f:
        f.write("pool:\n"
                "  autonomous:\n"
                f"    min: {members}\n"
                "checkpoint:\n"
                f"  dir: {checkpoint}\n"
                "mcp_http:\n"
                f"  listen: 127.0.0.1:{port}\n")


class Daemon:
    """tarnwell over a checkpoint folder of its own, optionally pinned; members -1 = none."""

    def __init__(self, binary, tmp, tag, cpus=None, records=0, members=-1, tmux_dir=None):
        self.dir = os.path.join(tmp, f"daemon-{tag}")
        checkpoint = os.path.join(self.dir, "checkpoint")
        os.makedirs(checkpoint)
        if records:
            api.make_state(os.path.join(checkpoint, "state.json"), records)
        self.port = api.free_port()
        config = os.path.join(self.dir, "config.yaml")
        write_config(config, checkpoint, self.port, members)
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
        """Seconds from the exec to the first accepted connection."""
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

    def pids(self):
        return [self.pid]

    def close(self):
        stop(self.proc)
        self.stderr.close()


class ApiServe:
    """The API alone (bench_api_serve) over an empty store, pinned, with a thread count."""

    def __init__(self, binary, cpus, threads):
        self.proc = subprocess.Popen(["taskset", "-c", cpus, binary, "--threads", str(threads)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening "):
            raise SystemExit(f"{binary} did not start")
        self.port = int(line.split()[1])
        self.pid = self.proc.pid

    def pids(self):
        return [self.pid]

    def close(self):
        stop(self.proc, signal.SIGKILL)  # it has nothing to flush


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
    """(req/s, p50 us, p99 us, server CPU us per request, {pid: peak RSS KiB})."""
    settings = SimpleNamespace(wrk_cpus=args.wrk_cpus, wrk_threads=min(args.wrk_threads, conns))
    pids = server.pids()
    with RssSampler(pids) as rss:
        rps, p50, p99, cpu = api.wrk(settings, server.port, path, conns,
                                     duration or args.duration, pids)
    return rps, p50, p99, cpu, rss.peak


def alternate(args, ours, ref, path, conns):
    """Runs wrk against both, alternating who goes first; each side's list of rounds."""
    runs = {"ours": [], "ref": []}
    for r in range(args.rounds):
        order = (("ours", ours), ("ref", ref)) if r % 2 == 0 else (("ref", ref), ("ours", ours))
        for who, server in order:
            runs[who].append(wrk_run(args, server, path, conns))
    return runs


def summary(rounds):
    """Median req/s, p50, p99 and CPU per request over the rounds."""
    return {key: median(r[i] for r in rounds) for i, key in enumerate(("rps", "p50", "p99", "cpu"))}


def health_rows(args, bins, tmp):
    """/health at each connection count, one and two cores; plus RSS under 256 connections."""
    out = {}
    rss256 = None
    for cores in (1, 2):
        cpus = str(args.server_cpu) if cores == 1 else f"{args.server_cpu}-{args.server_cpu + 1}"
        log(f"/health on {cores} core(s), CPUs {cpus}")
        if cores == 1:
            ours = ApiServe(bins["api_serve"], cpus, 1)
        else:
            ours = Daemon(bins["tarnwell"], tmp, "health", cpus=cpus)
            ours.wait_listening()
        ref = Nginx(tmp, f"health-{cores}", cpus, cores)
        try:
            if api.fetch(ours.port, "/health") != api.HEALTH:
                raise SystemExit("our /health body is not the expected one")
            if api.fetch(ref.port, "/health") != api.HEALTH:
                raise SystemExit("nginx's /health body is not ours")
            for server in (ours, ref):
                wrk_run(args, server, "/health", 64, duration=1)  # warm-up
            for conns in HEALTH_CONNS:
                runs = alternate(args, ours, ref, "/health", conns)
                out[(cores, conns)] = {who: summary(v) for who, v in runs.items()}
                if cores == 2 and conns == 256:
                    rss256 = {
                        "ours": median(r[4][ours.pid] for r in runs["ours"]),
                        # the mean worker of each round: "an nginx worker"
                        "ref": median(statistics.mean(r[4].values()) for r in runs["ref"]),
                    }
                o, n = out[(cores, conns)]["ours"], out[(cores, conns)]["ref"]
                log(f"  {conns:>3} conns: ours {o['rps']:.0f} req/s p99 {o['p99']:.0f}us, "
                    f"nginx {n['rps']:.0f} req/s p99 {n['p99']:.0f}us")
        finally:
            ours.close()
            ref.close()
    return out, rss256


def status_rows(args, bins, tmp):
    """/status of stores of each size: the daemon beside nginx serving the same bytes."""
    out = {}
    cpus = f"{args.server_cpu}-{args.server_cpu + 1}"
    for records in STATUS_RECORDS:
        ours = Daemon(bins["tarnwell"], tmp, f"status-{records}", cpus=cpus, records=records)
        ref = None
        try:
            ours.wait_listening()
            body = api.fetch(ours.port, "/status")
            ref = Nginx(tmp, f"status-{records}", cpus, 2, status_body=body)
            if api.fetch(ref.port, "/status") != body:
                raise SystemExit("nginx's /status body differs from ours")
            for server in (ours, ref):
                wrk_run(args, server, "/status", STATUS_CONNS, duration=1)  # warm-up
            runs = alternate(args, ours, ref, "/status", STATUS_CONNS)
            out[records] = {who: summary(v) for who, v in runs.items()}
            out[records]["bytes"] = len(body)
            o, n = out[records]["ours"], out[records]["ref"]
            log(f"/status {records} records ({len(body)} bytes): ours {o['rps']:.0f} req/s "
                f"{o['cpu']:.1f}us CPU/req, nginx {n['rps']:.0f} req/s {n['cpu']:.1f}us CPU/req")
        finally:
            ours.close()
            if ref:
                ref.close()
    return out


def idle_rss(args, bins, tmp):
    """VmRSS at rest, KiB: the daemon (no members, empty store) and an nginx worker."""
    cpus = f"{args.server_cpu}-{args.server_cpu + 1}"
    ours, ref = [], []
    for r in range(args.rounds):
        for who in (("ours", "ref") if r % 2 == 0 else ("ref", "ours")):
            if who == "ours":
                d = Daemon(bins["tarnwell"], tmp, f"idle-{r}", cpus=cpus)
                try:
                    d.wait_listening()
                    time.sleep(0.5)
                    ours.append(api.rss_kib(d.pid, "VmRSS"))
                finally:
                    d.close()
            else:
                n = Nginx(tmp, f"idle-{r}", cpus, 2)
                try:
                    time.sleep(0.5)
                    ref.append(statistics.mean(api.rss_kib(w, "VmRSS") for w in n.pids()))
                finally:
                    n.close()
    return {"ours": median(ours), "ref": median(ref)}


def tool_output(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{os.path.basename(cmd[0])} failed:\n{out.stdout}{out.stderr}")
    return out.stdout


# A tmux probe costs milliseconds and wanders by a few percent with the machine's load, the
# size of the effect being measured; cheap rows get more rounds.
CHEAP_ROUNDS = 9


def tmux_probe(args, bins):
    log("tmux probe: ExecClient::HasSession beside a shell loop")
    text = tool_output([bins["tmux_bench"], "--calls", str(args.tmux_calls), "--rounds",
                        str(max(args.rounds, CHEAP_ROUNDS))])
    ours = float(re.search(r"ExecClient::HasSession\s+([\d.]+) us", text).group(1))
    ref = float(re.search(r"sh while-loop\s+([\d.]+) us", text).group(1))
    ratio = float(re.search(r"median of round ratios\s+([\d.]+)", text).group(1))
    return {"ours": ours, "ref": ref, "ratio": ratio}


def reconcile_rows(args, bins):
    out = {}
    for n in sorted(int(x) for x in args.members.split(",")):
        rounds = max(args.rounds, CHEAP_ROUNDS if n <= 100 else 7)
        log(f"reconcile pass over {n} live members beside plain probes, {rounds} rounds")
        text = tool_output([bins["reconcile_bench"], "--members", str(n), "--rounds",
                            str(rounds)])
        pattern = r"RESULT reconcile (\d+) ([\d.]+) ([\d.]+) ([\d.]+)"
        for size, a, b, ratio in re.findall(pattern, text):
            out[int(size)] = {"ours": float(a), "ref": float(b), "ratio": float(ratio)}
    return out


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
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.0f} µs"


def fmt_mib(kib):
    return f"{kib / 1024:.1f} MiB"


def verdict(ok):
    return "met" if ok else "**missed**"


def table_rows(r):
    """(figure, ours, reference, ratio, goal) for every row."""
    rows = []
    for cores in (1, 2):
        for conns in HEALTH_CONNS:
            o, n = r["health"][(cores, conns)]["ours"], r["health"][(cores, conns)]["ref"]
            who = "API, 1 thread" if cores == 1 else "daemon"
            graded = conns >= 64
            ratio = o["rps"] / n["rps"]
            rows.append((f"`/health` req/s, {conns} conn, {cores} core ({who})", fmt_int(o["rps"]),
                         fmt_int(n["rps"]), f"{ratio:.2f}×",
                         f"≥ 1.0×: {verdict(ratio >= 1.0)}" if graded else ""))
            p99 = o["p99"] / n["p99"]
            rows.append((f"`/health` p99, {conns} conn, {cores} core", fmt_us(o["p99"]),
                         fmt_us(n["p99"]), f"{p99:.2f}×",
                         f"≤ 1.0×: {verdict(p99 <= 1.0)}" if graded else ""))
    for records in STATUS_RECORDS:
        s = r["status"][records]
        ratio = s["ours"]["rps"] / s["ref"]["rps"]
        rows.append((f"`/status` req/s, {records:,} records ({s['bytes']:,} B), 2 core",
                     fmt_int(s["ours"]["rps"]), fmt_int(s["ref"]["rps"]), f"{ratio:.2f}×",
                     f"≥ 0.8×: {verdict(ratio >= 0.8)}" if records == 1_000 else ""))
    idle, busy = r["rss_idle"], r["rss_256"]
    rows.append(("RSS idle (daemon vs an nginx worker)", fmt_mib(idle["ours"]),
                 fmt_mib(idle["ref"]), f"{idle['ours'] / idle['ref']:.2f}×",
                 f"≤ 4 MiB: {verdict(idle['ours'] <= 4096)}"))
    rows.append(("RSS under 256 connections", fmt_mib(busy["ours"]), fmt_mib(busy["ref"]),
                 f"{busy['ours'] / busy['ref']:.2f}×",
                 f"≤ 16 MiB: {verdict(busy['ours'] <= 16384)}"))
    t = r["tmux"]
    ratio = t["ratio"]
    rows.append(("one tmux probe (`HasSession` vs `tmux has-session` in sh)", fmt_us(t["ours"]),
                 fmt_us(t["ref"]), f"{ratio:.2f}× (medians {t['ours'] / t['ref']:.2f}×)",
                 f"≤ 1.05×: {verdict(ratio <= 1.05)}"))
    for n, v in sorted(r["reconcile"].items()):
        ratio = v["ratio"]
        rows.append((f"one pass over {n} live members vs {n} plain probes",
                     fmt_us(v["ours"]), fmt_us(v["ref"]),
                     f"{ratio:.2f}× (medians {v['ours'] / v['ref']:.2f}×)",
                     f"≤ 1.05×: {verdict(ratio <= 1.05)}"))
    rows.append((f"start-up to listening, {STARTUP_MEMBERS} members alive",
                 f"{r['startup']:.1f} ms", "—", "—", ""))
    return rows


def markdown(args, r, env):
    lines = [
        "# Performance report",
        "",
        f"Run {env['when']} at commit {env['commit']} by `make bench` (bench/run.sh).",
        "",
        f"- Machine: {env['cpus']} CPUs ({env['model']}), Linux {env['kernel']}; "
        f"load average {env['load']} at the start (other work shares the machine).",
        f"- HTTP rows: servers pinned to CPU {args.server_cpu} (1 core) or CPUs "
        f"{args.server_cpu}-{args.server_cpu + 1} (2 cores), nginx with as many workers as our "
        f"API threads; wrk -t{args.wrk_threads} (-t1 at 1 connection) pinned to CPUs "
        f"{args.wrk_cpus}, -d{args.duration}s per run, loopback; `/status` at {STATUS_CONNS} "
        "connections.",
        f"- Every row alternates ours and the reference for {args.rounds} rounds "
        f"({max(args.rounds, CHEAP_ROUNDS)} for the tmux probe and the 100-member pass, "
        f"{max(args.rounds, 7)} for larger passes) and "
        "shows each side's median. Ratios are ours/reference (for latency, time and memory "
        "lower is better).",
        f"- {env['versions']}.",
        "",
        "| figure | ours | reference | ratio | goal |",
        "|---|---|---|---|---|",
    ]
    for row in table_rows(r):
        lines.append("| " + " | ".join(row) + " |")
    lines += ["", "Server CPU time per request (user + system, all server processes):", "",
              "| row | ours | nginx | ratio |", "|---|---|---|---|"]
    for (cores, conns), v in sorted(r["health"].items()):
        lines.append(f"| `/health` {conns} conn, {cores} core | {v['ours']['cpu']:.1f} µs | "
                     f"{v['ref']['cpu']:.1f} µs | {v['ours']['cpu'] / v['ref']['cpu']:.2f}× |")
    for records, v in sorted(r["status"].items()):
        lines.append(f"| `/status` {records:,} records | {v['ours']['cpu']:.1f} µs | "
                     f"{v['ref']['cpu']:.1f} µs | {v['ours']['cpu'] / v['ref']['cpu']:.2f}× |")
    lines += ["", "References: nginx serves `/health` with `return 200` and the same 33 bytes, "
              "and `/status` as a static file holding exactly the bytes our daemon answered for "
              "that store (sendfile, open-file cache). RSS: VmRSS of the daemon against the mean "
              "nginx worker, idle after start and the peak sampled every 20 ms during the "
              "256-connection `/health` runs on 2 cores. tmux rows: one private tmux server "
              "(its own TMUX_TMPDIR, sessions running /bin/sh), the reference a `sh` while-loop "
              "of `tmux has-session -t =NAME`; their ratio is the median of the rounds' own "
              "ratios (the two sides of a round run back to back, under the same load of the "
              "moment), with the ratio of the two medians beside it. Start-up: from the exec to "
              "the first accepted connection, the daemon's own probes of the 10 live members "
              "included.", "",
              "![requests per second against connections](latest.png)", ""]
    return "\n".join(lines)


def plot(args, r, out_dir):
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
set xrange [0.8:320]
set xtics (1, 4, 16, 64, 256)
set format y "%.0s%c"
set yrange [0:*]
set key top left
set grid
plot "{data}" using 1:2 with linespoints lw 2 pt 7 title "tarnwell API, 1 thread, 1 core", \\
     "{data}" using 1:3 with linespoints lw 2 pt 5 dt 2 title "nginx, 1 worker, 1 core", \\
     "{data}" using 1:4 with linespoints lw 2 pt 7 title "tarnwell daemon, 2 threads, 2 cores", \\
     "{data}" using 1:5 with linespoints lw 2 pt 5 dt 2 title "nginx, 2 workers, 2 cores"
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


def main():
    args = parse_args()
    if args.rounds < 1:
        raise SystemExit("--rounds must be at least 1")
    bins = {
        "tarnwell": os.path.join(args.build, "cmd", "tarnwell", "tarnwell"),
        "api_serve": os.path.join(args.build, "bench", "api", "bench_api_serve"),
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
    with tempfile.TemporaryDirectory(prefix="tarnwell-report-") as tmp:
        os.chmod(tmp, 0o755)  # nginx workers run as nobody
        r["health"], r["rss_256"] = health_rows(args, bins, tmp)
        r["status"] = status_rows(args, bins, tmp)
        log("RSS at rest")
        r["rss_idle"] = idle_rss(args, bins, tmp)
        r["startup"] = startup(args, bins, tmp)
    r["tmux"] = tmux_probe(args, bins)
    r["reconcile"] = reconcile_rows(args, bins)
    raw = dict(r, health={f"{c} core {n} conn": v for (c, n), v in r["health"].items()},
               environment=env)
    with open(os.path.join(args.out, "latest.json.tmp"), "w") as f:
        json.dump(raw, f, indent=1, sort_keys=True)
    os.replace(os.path.join(args.out, "latest.json.tmp"), os.path.join(args.out, "latest.json"))
    text = markdown(args, r, env)
    with open(os.path.join(args.out, "latest.md.tmp"), "w") as f:
        f.write(text)
    os.replace(os.path.join(args.out, "latest.md.tmp"), os.path.join(args.out, "latest.md"))
    plot(args, r, args.out)
    print(text)
    log(f"report.py: {time.time() - began:.0f} s; wrote {args.out}/latest.md, latest.png and "
        "latest.json")


if __name__ == "__main__":
    main()
