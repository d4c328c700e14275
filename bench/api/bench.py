#!/usr/bin/env python3
"""The status API against nginx, side by side, in one invocation.

Both servers run on the same CPUs with the same number of workers and serve the same
bytes: nginx answers /health with the 33-byte body and /status with a static file holding
exactly our /status document for a store of --records sessions. wrk, pinned to other CPUs,
runs against each in turn with the same threads, connections and duration; every setting is
measured --rounds times, alternating between the servers, and the median is reported.
Prints requests per second, p50/p99 latency, the servers' CPU time per request (steadier
than req/s on a shared machine), idle and peak RSS, and the ratios ours/nginx.
"""

import argparse
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HEALTH = b'{"status":"ok","version":"0.1.0"}'


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", required=True, help="the api_serve binary")
    p.add_argument("--threads", type=int, default=2, help="our threads = nginx workers")
    p.add_argument("--server-cpus", default="0-1", help="taskset list for both servers")
    p.add_argument("--wrk-cpus", default="4-7", help="taskset list for wrk")
    p.add_argument("--wrk-threads", type=int, default=4)
    p.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--records", type=int, default=1000)
    p.add_argument("--shape", choices=("realistic", "plain"), default="realistic",
                   help="the records' shape (make_state)")
    p.add_argument("--health-conns", default="64,256")
    p.add_argument("--status-conns", default="64")
    return p.parse_args()


def make_state(path, n, shape="realistic"):
    """A state file with n sessions.

    "realistic" is shaped as the daemon leaves a store: every record with a project, half of
    them assigned with a task, a third of those tasks holding a byte to escape (a quote, <,
    a tab) or non-ASCII text, a third of the records with a failure instant. "plain" has
    every shape the store holds but nothing to escape."""
    sessions = {}
    tricky = ('fix "flaky" test', "compare a < b", "step\tone", "résumé über naïve",
              "review <b>&</b>", "日本語のタスク")
    for i in range(n):
        name = f"qel-auto-{i}"
        if shape == "plain":
            kind = i % 4
            if kind == 0:
                rec = {"state": "working", "project": f"project-{i % 17}",
                       "assigned_at": "2026-03-01T08:15:42.5Z", "task": f"review change #{i}"}
            elif kind == 1:
                rec = {"state": "idle"}
            elif kind == 2:
                rec = {"state": "failed", "last_fail": "2026-03-01T08:15:42.731204Z"}
            else:
                rec = {"state": "idle", "project": "shared"}
        else:
            rec = {"state": ("working", "idle", "failed")[i % 3], "project": f"/srv/project-{i % 17}"}
            if i % 2 == 0:
                rec["assigned_at"] = f"2026-03-01T08:{i % 60:02}:42.{i % 1000:03}Z"
                task = f"review change #{i}"
                if i % 3 == 0:
                    task = f"{tricky[(i // 6) % len(tricky)]} #{i}"
                rec["task"] = task
            if i % 3 == 1:
                rec["last_fail"] = f"2026-02-{1 + i % 28:02}T{i % 24:02}:15:42.731204Z"
        sessions[name] = rec
    doc = {"sessions": sessions,
           "quota": {"paused": False, "active_account": "primary"},
           "updated_at": "2026-03-01T08:15:42.731204Z"}
    with open(path, "w") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def fetch(port, path):
    """The body of one GET, on a raw socket (HTTP/1.0, so the server closes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: bench\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"GET {path} on {port}: {head[:60]!r}")
    return body


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def idle_rss_empty_store(args):
    """VmRSS of our server over a fresh store, right after start."""
    p = subprocess.Popen([args.server, "--threads", str(args.threads)],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        p.stdout.readline()
        time.sleep(0.2)
        return rss_kib(p.pid, "VmRSS")
    finally:
        p.kill()
        p.wait()


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except OSError:
            pass
    return out


def to_us(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 1, "ms": 1000, "s": 1_000_000}[unit]


def cpu_ticks(pids):
    """User plus system time of the processes, in clock ticks."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total


# What wrk counts as failed: its "Socket errors:" line (printed only when one is not zero)
# and its "Non-2xx or 3xx responses:" line.
WRK_ERRORS = ("connect", "read", "write", "timeout", "non2xx")


def wrk_errors(out):
    """wrk's error counts from its output, every one of WRK_ERRORS (0 when not printed)."""
    errors = dict.fromkeys(WRK_ERRORS, 0)
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors.update(zip(WRK_ERRORS, map(int, m.groups())))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors["non2xx"] = int(m.group(1))
    return errors


def raise_nofile(need):
    """For a child: its soft descriptor limit raised to `need`, as far as the hard one allows
    (wrk holds a descriptor per connection and dies at the soft limit's default of 1,024)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (need if hard == resource.RLIM_INFINITY else min(need, hard), hard))


def wrk(args, port, path, conns, duration, pids=()):
    """(req/s, p50 us, p99 us, server CPU us per request, {error kind: count})."""
    cmd = ["taskset", "-c", args.wrk_cpus, "wrk", f"-t{args.wrk_threads}", f"-c{conns}",
           f"-d{duration}s", "--latency", f"http://127.0.0.1:{port}{path}"]
    need = conns + 64
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < need:
        print(f"  warning: the hard descriptor limit is below the {need} wrk needs for "
              f"{conns} connections; its connects will fail", file=sys.stderr)
    before = cpu_ticks(pids)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True,
                         preexec_fn=lambda: raise_nofile(need)).stdout
    ticks = cpu_ticks(pids) - before
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    cpu = ticks * 1e6 / os.sysconf("SC_CLK_TCK") / max(requests, 1)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_us(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_us(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = wrk_errors(out)
    if any(errors.values()):
        print("  warning: wrk errors: " + ", ".join(f"{k} {v}" for k, v in errors.items() if v),
              file=sys.stderr)
    return rps, p50, p99, cpu, errors


NGINX_CONF = """daemon off;
master_process on;
worker_processes {workers};
worker_rlimit_nofile 20000;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 1000000000;
  open_file_cache max=16 inactive=60s;
  open_file_cache_valid 60s;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location = /health {{
      default_type application/json;
      return 200 '{health}';
    }}
    location = /status {{
      default_type application/json;
      alias {dir}/status.json;
    }}
  }}
}}
"""


class Servers:
    def __init__(self, args, tmp):
        self.procs = []
        state = os.path.join(tmp, "state.json")
        make_state(state, args.records, args.shape)
        ours = subprocess.Popen(
            ["taskset", "-c", args.server_cpus, args.server, "--state", state,
             "--threads", str(args.threads)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(ours)
        line = ours.stdout.readline().decode()
        if not line.startswith("listening "):
            raise SystemExit(f"{args.server} did not start")
        self.ours_pid = ours.pid
        self.ours_port = int(line.split()[1])
        time.sleep(0.2)
        self.ours_idle = rss_kib(ours.pid, "VmRSS")
        self.ours_idle_anon = rss_kib(ours.pid, "RssAnon")
        self.ours_idle_empty = idle_rss_empty_store(args)

        status = fetch(self.ours_port, "/status")
        if fetch(self.ours_port, "/health") != HEALTH:
            raise SystemExit("our /health body is not the expected one")
        with open(os.path.join(tmp, "status.json"), "wb") as f:
            f.write(status)
        self.status_bytes = len(status)

        self.nginx_port = free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=args.threads, dir=tmp, port=self.nginx_port,
                                      health=HEALTH.decode()))
        nginx = subprocess.Popen(
            ["taskset", "-c", args.server_cpus, "nginx", "-p", tmp, "-c", conf, "-e",
             os.path.join(tmp, "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(nginx)
        wait_port(self.nginx_port)
        time.sleep(0.2)
        self.nginx_pid = nginx.pid
        self.nginx_idle = self.nginx_rss("VmRSS")
        for path, want in (("/health", HEALTH), ("/status", status)):
            if fetch(self.nginx_port, path) != want:
                raise SystemExit(f"nginx {path} differs from ours")

    def nginx_rss(self, field):
        """(master, sum over the workers) in KiB."""
        workers = children(self.nginx_pid)
        return rss_kib(self.nginx_pid, field), sum(rss_kib(w, field) for w in workers)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM if p is self.procs[-1] else signal.SIGKILL)
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def main():
    args = parse_args()
    settings = [("/health", int(c)) for c in args.health_conns.split(",")]
    settings += [("/status", int(c)) for c in args.status_conns.split(",")]
    with tempfile.TemporaryDirectory(prefix="tarnwell-bench-") as tmp:
        os.chmod(tmp, 0o755)  # nginx workers run as nobody
        s = Servers(args, tmp)
        try:
            print(f"servers on CPUs {args.server_cpus} ({args.threads} threads / workers), "
                  f"wrk -t{args.wrk_threads} on CPUs {args.wrk_cpus}, {args.duration}s x "
                  f"{args.rounds} rounds; /status body {s.status_bytes} bytes "
                  f"({args.records} records)")
            for port in (s.ours_port, s.nginx_port):  # warm-up
                wrk(args, port, "/health", 64, 2)
            results = {}
            for path, conns in settings:
                runs = {"ours": [], "nginx": []}
                for r in range(args.rounds):
                    order = ["ours", "nginx"] if r % 2 == 0 else ["nginx", "ours"]
                    for who in order:
                        port = s.ours_port if who == "ours" else s.nginx_port
                        pids = [s.ours_pid] if who == "ours" else children(s.nginx_pid)
                        runs[who].append(wrk(args, port, path, conns, args.duration, pids))
                results[(path, conns)] = {
                    who: tuple(statistics.median(x[i] for x in v) for i in range(4))
                    for who, v in runs.items()}
            report(args, s, settings, results)
        finally:
            s.close()


def report(args, s, settings, results):
    print(f"\n{'endpoint':<9} {'conns':>5} {'server':<6} {'req/s':>10} {'p50':>9} {'p99':>9} "
          f"{'CPU/req':>9}")
    for key in settings:
        path, conns = key
        for who in ("ours", "nginx"):
            rps, p50, p99, cpu = results[key][who]
            print(f"{path:<9} {conns:>5} {who:<6} {rps:>10.0f} {p50:>7.0f}us {p99:>7.0f}us "
                  f"{cpu:>7.1f}us")
        o, n = results[key]["ours"], results[key]["nginx"]
        print(f"{'':<9} {'':>5} {'ratio':<6} {o[0] / n[0]:>9.2f}x {o[1] / n[1]:>8.2f}x "
              f"{o[2] / n[2]:>8.2f}x {o[3] / n[3]:>8.2f}x")
    ours_peak = rss_kib(s.ours_pid, "VmHWM")
    nginx_master_idle, nginx_workers_idle = s.nginx_idle
    nginx_master_peak, nginx_workers_peak = s.nginx_rss("VmHWM")
    mib = lambda k: k / 1024
    print(f"\nRSS  ours: idle {mib(s.ours_idle):.1f} MiB ({mib(s.ours_idle_anon):.1f} anonymous; "
          f"{mib(s.ours_idle_empty):.1f} MiB over an empty store), peak {mib(ours_peak):.1f} MiB")
    print(f"RSS nginx: idle {mib(nginx_workers_idle):.1f} MiB in {args.threads} workers "
          f"(+{mib(nginx_master_idle):.1f} master), peak {mib(nginx_workers_peak):.1f} MiB "
          f"(+{mib(nginx_master_peak):.1f} master)")
    print(f"RSS ratio ours/nginx (workers): idle {s.ours_idle / nginx_workers_idle:.2f}x, "
          f"peak {ours_peak / nginx_workers_peak:.2f}x")


if __name__ == "__main__":
    main()
