"""tarnwell-probe against the real daemon and a private tmux server: the plugin line and its
status, the Prometheus text, the token, the man page and the shipped blackbox module. Against a
hostile or mistaken world too: another user's listener on the daemon's port, answers beyond the
probe's limits, a pool of a billion, texts and instants a record should not hold."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from common import SOURCE_DIR, harness, need, run

PROBE_BIN = os.environ.get("TARNWELL_PROBE_BIN", "")
TOKEN = "s3cret-Token_1"
NOBODY = 65534

# Peak memory a probe may reach on the paths below: a few MiB are its own; the answers and the
# pool they face are hundreds of MiB and a billion members.
RSS_BOUND_KIB = 100 * 1024
# What a sanitizer runtime adds: ASan's quarantine (kept small) and redzones, TSan's shadow of
# every byte the probe holds.
SANITIZER_EXTRA_KIB = 64 * 1024

# Runs argv in a fresh interpreter and prints its status and the largest peak RSS among the
# processes it waited for (RUSAGE_CHILDREN: the probe, or a tmux child it reaped) on stderr;
# the probe's own output passes through.
MEASURE = """
import resource, subprocess, sys
status = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL).returncode
print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)
"""


# tmux 3.3's answer for a server that lacks the session asked for (exit 1 alone is no answer).
# The probe runs "tmux -S SOCKET has-session -t =NAME".
NO_SUCH_SESSION = ('case "$3" in has-session) echo "can\'t find session: ${5#=}" >&2; exit 1 ;; '
                   'esac\n')



def rfc3339(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class FakeApi:
    """A loopback HTTP server standing in for the daemon's API: /health answers 200, /status
    answers with status(), an iterable of byte chunks sent one after another (the length is
    given only when head says so), until the client goes away. Serves a bounded number of
    connections, each on a thread of its own."""

    def __init__(self, port, status, head=None):
        self.status, self.head = status, head
        self.sock = socket.create_server(("127.0.0.1", port))
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        served = 0
        while not self.stopping and served < 64:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            served += 1
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    request += chunk
                if request.startswith(b"GET /health "):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n"
                                 b'{"status":"ok"}')
                    return
                conn.sendall(self.head or b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                for chunk in self.status():
                    conn.sendall(chunk)
            except OSError:
                pass  # the probe stopped reading: what these answers are for

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


SQUATTER = r"""
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, port))
s.listen(8)
print("listening", flush=True)
while True:
    conn, _ = s.accept()
    conn.settimeout(5)
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            chunk = conn.recv(4096)
            if not chunk:
                break
            got += chunk
        if got:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n" b'{"sessions":{}}')
    except OSError:
        pass
    conn.close()
    print("heard", got.hex(), flush=True)  # "heard " alone: the client sent nothing
"""


class Probe(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()
        self.addCleanup(self.sb.close)

    def start(self, extra="", env=None, state=None):
        self.sb.write_config(dedicated=[("web", self.sb.home)], min_=2, extra=extra)
        if state is not None:
            with open(self.sb.state_file, "w") as f:
                json.dump(state, f)
            # Members that tmux already has keep the records the file gives them; those the
            # daemon creates start idle.
            for name in state["sessions"]:
                self.sb.tmux("new-session", "-d", "-s", name, check=True)
        d = self.sb.start(env=env)
        d.wait_for(r"started, API on")
        harness.wait_http(self.sb.port)
        return d

    def probe(self, *args, env=None):
        status, out, err = run([PROBE_BIN, "-config", self.sb.config_path, *args],
                               env=env or self.sb.env, cwd=self.sb.root)
        return status, out.decode(), err

    def test_all_alive_is_ok(self):
        self.start()
        status, out, err = self.probe()
        self.assertEqual(status, 0, out + err)
        self.assertTrue(out.startswith("TARNWELL OK - 3 members alive | members=3 alive=3 "), out)
        self.assertEqual(out.count("\n"), 1)

    def test_a_member_killed_is_critical_at_once_and_named(self):
        self.start()
        self.sb.tmux("kill-session", "-t", "=qel-auto-1", check=True)
        status, out, _ = self.probe("-v")
        self.assertEqual(status, 2, out)
        self.assertIn('TARNWELL CRITICAL - 1 of 3 members missing from tmux: "qel-auto-1"', out)
        rows = {line.split()[0]: line.split()[2] for line in out.splitlines()[2:]}
        self.assertEqual(rows, {"web": "yes", "qel-auto-0": "yes", "qel-auto-1": "no"})

    def test_api_down_is_critical(self):
        d = self.start()
        d.signal(15)
        d.wait()
        status, out, _ = self.probe()
        self.assertEqual(status, 2, out)
        self.assertIn("TARNWELL CRITICAL - API did not answer: connect: ", out)

    def test_a_failed_record_warns(self):
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        old = "2020-01-01T00:00:00Z"
        self.start(state={"sessions": {"web": {"state": "failed", "last_fail": old},
                                       "qel-auto-0": {"state": "idle", "last_fail": now}}})
        status, out, _ = self.probe()
        self.assertEqual(status, 1, out)
        self.assertIn('TARNWELL WARNING - failed: "web"; failed within 15m0s: "qel-auto-0"', out)
        status, out, _ = self.probe("--recent", "1ns")
        self.assertIn('TARNWELL WARNING - failed: "web" |', out)

    def test_token_from_a_file_or_the_environment(self):
        env = dict(self.sb.env, TW_TOKEN=TOKEN)
        self.start(extra="  bearer_token_env: TW_TOKEN\n", env=env)
        token_file = self.sb.path("token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        bare = {k: v for k, v in self.sb.env.items() if k != "TW_TOKEN"}
        self.assertEqual(self.probe("--token-file", token_file, env=bare)[0], 0)
        self.assertEqual(self.probe(env=env)[0], 0)
        status, out, _ = self.probe(env=bare)
        self.assertEqual(status, 3, out)
        self.assertTrue(out.startswith("TARNWELL UNKNOWN - a token is required: /health answered "
                                       "401 and TW_TOKEN is unset or empty | members=3 alive=3 "
                                       "time="), out)

    def test_token_files_in_either_form_and_tokens_that_cannot_be_sent(self):
        env = dict(self.sb.env, TW_TOKEN=TOKEN)
        self.start(extra="  bearer_token_env: TW_TOKEN\n", env=env)
        bare = {k: v for k, v in self.sb.env.items() if k != "TW_TOKEN"}
        cases = [("the units' environment file", f"# token\nOTHER=x\nTW_TOKEN={TOKEN}\n", 0),
                 ("empty", "", 3), ("blank lines", "\n\n", 3),
                 ("a line break inside", "abc\ndef\n", 3), ("a space inside", "ab cd", 3)]
        for name, text, want in cases:
            with self.subTest(case=name):
                path = self.sb.path("token")
                with open(path, "w") as f:
                    f.write(text)
                status, out, _ = self.probe("--token-file", path, env=bare)
                self.assertEqual(status, want, out)
                if want == 3:
                    self.assertTrue(out.startswith("TARNWELL UNKNOWN - "), out)

    @need("promtool")
    def test_prometheus_text_is_written_when_the_token_cannot_be_read(self):
        """A file left as it was would go on saying the API was read: it is written, with the
        API not read and tmux asked, and the status and the reason tell the unit's log."""
        env = dict(self.sb.env, TW_TOKEN=TOKEN)
        self.start(extra="  bearer_token_env: TW_TOKEN\n", env=env)
        self.sb.tmux("kill-session", "-t", "=qel-auto-1", check=True)
        out_file = self.sb.path("tarnwell.prom")
        with open(out_file, "w") as f:
            f.write("tarnwell_probe_api_ok 1\n")
        missing = self.sb.path("no-such-token")
        status, out, err = self.probe("--prometheus", "--output", out_file, "--token-file",
                                      missing, env=self.sb.env)
        self.assertEqual((status, out), (3, ""), err)
        self.assertTrue(err.startswith(f"TARNWELL UNKNOWN - reading token file {missing}: "), err)
        with open(out_file) as f:
            text = f.read()
        alive = self.samples(text)
        # The daemon may have made the member again already: alive or not, it was asked.
        self.assertIn(alive.pop('tarnwell_session_alive{session="qel-auto-1"}'), ("0", "1"))
        self.assertEqual(alive, {"tarnwell_up": "1", "tarnwell_probe_api_ok": "0",
                                 "tarnwell_probe_tmux_ok": "1",
                                 'tarnwell_session_alive{session="web"}': "1",
                                 'tarnwell_session_alive{session="qel-auto-0"}': "1"})

    def test_figures_of_an_answer_that_is_not_the_daemons_are_left_out(self):
        """An API that answered, but not as the daemon does, told nothing of its records: no
        figure for them, where a daemon that gave no answer at all holds none."""
        self.sb.write_config()
        env = self.fake_env()
        cases = [("not a status document", lambda: [b"[]"], "/status is not a status document"),
                 ("broken off", lambda: [b'{"sessions":{"qel-auto-0":'],
                  "/status is not a status document")]
        for name, body, reason in cases:
            with self.subTest(case=name):
                api = FakeApi(self.sb.port, body)
                try:
                    status, out, _ = self.probe(env=env)
                finally:
                    api.close()
                self.assertEqual(status, 2, out)
                self.assertTrue(out.startswith(f"TARNWELL CRITICAL - API did not answer: {reason} "
                                               "| members=2 alive=2 time="), out)
        status, out, _ = self.probe(env=env)
        self.assertTrue(out.startswith("TARNWELL CRITICAL - API did not answer: connect: connection "
                                       "refused | members=2 alive=2 failed=0 records=0 time="), out)

    def test_a_name_given_twice_is_one_member_and_one_series(self):
        self.sb.write_config(dedicated=[("web", self.sb.home), ("web", self.sb.home),
                                        ("qel-auto-0", self.sb.home)], min_=2)
        d = self.sb.start()
        d.wait_for(r"started, API on")
        harness.wait_http(self.sb.port)
        status, out, _ = self.probe()
        self.assertEqual(status, 0, out)
        self.assertIn("3 members alive | members=3 ", out)
        status, text, _ = self.probe("--prometheus")
        samples = [l.split(" ")[0] for l in text.splitlines() if l and not l.startswith("#")]
        self.assertEqual(len(samples), len(set(samples)), text)

    def test_unknown_when_the_configuration_does_not_load(self):
        status, out, _ = run([PROBE_BIN, "-config", self.sb.path("none.yaml")], env=self.sb.env)
        self.assertEqual(status, 3)
        self.assertTrue(out.decode().startswith("TARNWELL UNKNOWN - config load failed: "))
        for args in (["--bogus"], ["--recent", "soon"], ["--output", "x"], ["--daemon-user"],
                     ["--daemon-user", "no-such-user-here"], ["--daemon-user=4294967295"]):
            with self.subTest(args=args):
                self.assertEqual(run([PROBE_BIN, *args], env=self.sb.env)[0], 3)

    @need("promtool")
    def test_prometheus_text_is_valid_and_written_whole(self):
        self.start(state={"sessions": {
            "web": {"state": "failed", "last_fail": "2026-03-01T08:15:42.5Z"},
            "qel-auto-1": {"state": "idle", "last_fail": "1969-12-31T23:59:58.25Z"}}})
        self.sb.tmux("kill-session", "-t", "=qel-auto-0", check=True)
        out_file = self.sb.path("metrics", "tarnwell.prom")
        os.makedirs(os.path.dirname(out_file))
        status, out, err = run(["sh", "-c", 'umask 077; exec "$@"', "sh", PROBE_BIN, "-config",
                                self.sb.config_path, "--prometheus", "--output", out_file],
                               env=self.sb.env, cwd=self.sb.root)
        self.assertEqual((status, out, err), (0, b"", ""))
        self.assertEqual(os.listdir(os.path.dirname(out_file)), ["tarnwell.prom"])
        # Readable by the collector's user whatever the probe's umask.
        self.assertEqual(os.stat(out_file).st_mode & 0o777, 0o644)
        with open(out_file) as f:
            text = f.read()
        for line in ['tarnwell_up 1', 'tarnwell_probe_api_ok 1', 'tarnwell_probe_tmux_ok 1',
                     'tarnwell_session_alive{session="qel-auto-0"} 0',
                     'tarnwell_session_alive{session="web"} 1',
                     'tarnwell_session_state{session="web",state="failed"} 1',
                     'tarnwell_session_last_fail_timestamp_seconds{session="web"} '
                     '1772352942.500000000',
                     'tarnwell_session_last_fail_timestamp_seconds{session="qel-auto-1"} '
                     '-1.750000000', 'tarnwell_records 3']:
            self.assertIn(line + "\n", text)
        p = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                           capture_output=True)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, b""))

    def samples(self, text):
        """The Prometheus text's samples but the probe's duration, as {series: value}, once
        promtool has accepted the text."""
        p = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                           capture_output=True)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, b""), text)
        out = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                series, value = line.rsplit(" ", 1)
                out[series] = value
        self.assertIn("tarnwell_probe_duration_seconds", out, text)
        del out["tarnwell_probe_duration_seconds"]
        return out

    @need("promtool")
    def test_what_the_probe_says_in_each_state_of_the_host(self):
        """One daemon (with a token) and its tmux server, taken through the states a monitor
        meets; each gets its status, its line and its Prometheus series. What the probe could
        not learn is UNKNOWN and absent from the series, never a member missing or 0."""
        members = ["web", "qel-auto-0", "qel-auto-1"]
        env = dict(self.sb.env, TW_TOKEN=TOKEN)
        d = self.start(extra="  bearer_token_env: TW_TOKEN\n", env=env)
        regular = self.sb.path("a-file")
        open(regular, "w").close()
        elsewhere = self.sb.path("elsewhere")
        os.makedirs(elsewhere)
        uid = os.getuid()
        server = int(self.sb.tmux("display-message", "-p", "#{pid}")[1])
        # Another server, on a socket of its own, with a session that is no member.
        other = self.sb.path("other-tmux", "default")
        os.makedirs(os.path.dirname(other), mode=0o700)
        self.sb.tmux("-S", other, "new-session", "-d", "-s", "elsewhere", check=True)
        self.addCleanup(self.sb.tmux, "-S", other, "kill-server")
        stopped = []  # the server, while the probe meets it stopped

        def cont():
            while stopped:
                os.kill(stopped.pop(), signal.SIGCONT)
        self.addCleanup(cont)

        def series(up, api_ok, alive):
            want = {"tarnwell_up": up, "tarnwell_probe_api_ok": api_ok,
                    "tarnwell_probe_tmux_ok": "1" if alive is not None else "0"}
            for name, value in (alive or {}).items():
                want[f'tarnwell_session_alive{{session="{name}"}}'] = value
            if api_ok == "1":
                for name in members:
                    want[f'tarnwell_session_state{{session="{name}",state="idle"}}'] = "1"
                want["tarnwell_records"] = "3"
            return want

        all_alive = dict.fromkeys(members, "1")
        one_gone = dict(all_alive, **{"qel-auto-1": "0"})

        def kill_member():
            self.sb.tmux("kill-session", "-t", "=qel-auto-1")

        def hang():
            # Sent again by the cleanup only while still stopped: a later case ends the server,
            # and its PID may be another process's by then.
            os.kill(server, signal.SIGSTOP)
            stopped.append(server)

        def kill_server():
            # kill-server returns before the server has gone; a probe in between meets a
            # server that is exiting ("server exited unexpectedly"), which is not this case.
            self.sb.tmux("kill-server", check=True)
            harness.gone(server, within=10)

        def stop_daemon():
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait(), 0)

        missing = '1 of 3 members missing from tmux: "qel-auto-1"'
        down = "API did not answer: connect: connection refused"
        cases = [
            ("healthy", None, env, 0, "OK - 3 members alive | members=3 alive=3 failed=0 records=3",
             series("1", "1", all_alive)),
            ("a wrong token", None, dict(env, TW_TOKEN="wrong"), 3,
             "UNKNOWN - API refused the token: /health answered 401 | members=3 alive=3 time=",
             series("1", "0", all_alive)),
            ("no token", None, self.sb.env, 3,
             "UNKNOWN - a token is required: /health answered 401 and TW_TOKEN is unset or empty "
             "| members=3 alive=3 time=", series("1", "0", all_alive)),
            ("TMUX_TMPDIR a regular file", None, dict(env, TMUX_TMPDIR=regular), 3,
             f"UNKNOWN - tmux could not be asked about 3 of 3 members: tmux folder {regular}"
             f"/tmux-{uid}: not a directory | members=3 failed=0 records=3 time=",
             series("1", "1", None)),
            # A TMUX_TMPDIR that is not the pool's (or none, which is /tmp), as a probe run
            # by hand or by another user meets: no folder of the pool's server there, and
            # none made.
            ("TMUX_TMPDIR not the pool's", None, dict(env, TMUX_TMPDIR=elsewhere), 3,
             f"UNKNOWN - tmux could not be asked about 3 of 3 members: no tmux folder "
             f"{elsewhere}/tmux-{uid} (wrong user or TMUX_TMPDIR?) | members=3 failed=0 "
             "records=3 time=", series("1", "1", None)),
            # TMUX (a probe run inside a tmux session) names another server, which has none
            # of the members: the pool's is asked all the same.
            ("TMUX naming another server", None, dict(env, TMUX=f"{other},1,0"), 0,
             "OK - 3 members alive | members=3 alive=3 failed=0 records=3",
             series("1", "1", all_alive)),
            ("TMUX_TMPDIR below a regular file", None, dict(env, TMUX_TMPDIR=regular + "/tmux"),
             3, f"UNKNOWN - tmux could not be asked about 3 of 3 members: TMUX_TMPDIR {regular}"
             "/tmux: not a directory, so tmux would ask the server under /tmp instead | "
             "members=3 failed=0 records=3 time=", series("1", "1", None)),
            ("tmux hung", hang, env, 3,
             "UNKNOWN - tmux could not be asked about 3 of 3 members: has-session timed out "
             "after 10s | members=3 failed=0 records=3 time=", series("1", "1", None)),
            ("tmux going again, one member killed", lambda: (cont(), kill_member()), env, 2,
             f"CRITICAL - {missing} | members=3 alive=2 failed=0 records=3",
             series("1", "1", one_gone)),
            # The member seen missing is not hidden by the token's UNKNOWN.
            ("one member killed and a wrong token", kill_member, dict(env, TW_TOKEN="wrong"), 2,
             f"CRITICAL - API refused the token: /health answered 401; {missing} | members=3 "
             "alive=2 time=", series("1", "0", one_gone)),
            ("the daemon stopped",
             lambda: (self.sb.tmux("new-session", "-d", "-s", "qel-auto-1"), stop_daemon()), env,
             2, f"CRITICAL - {down} | members=3 alive=3 failed=0 records=0",
             series("0", "0", all_alive)),
            # No server on our own socket folder: every member is truly gone.
            ("the daemon stopped and the tmux server gone",
             kill_server, env, 2,
             f'CRITICAL - {down}; 3 of 3 members missing from tmux: "web", "qel-auto-0", '
             '"qel-auto-1" | members=3 alive=0 failed=0 records=0',
             series("0", "0", dict.fromkeys(members, "0"))),
        ]
        for name, before, case_env, want_status, want_line, want_series in cases:
            with self.subTest(case=name):
                # The daemon makes a killed member again at its next pass; a probe that ran
                # after it saw another state, and the case is run again.
                for _ in range(3):
                    if before:
                        before()
                    status, out, _ = self.probe(env=case_env)
                    _, text, _ = self.probe("--prometheus", env=case_env)
                    d.pump(0)
                    if not any("RECREATED" in m for m in d.messages()[-5:]) or name.startswith(
                            "the daemon stopped"):
                        break
                    d.lines.clear()
                self.assertEqual(status, want_status, out)
                self.assertEqual(out.count("\n"), 1, out)
                self.assertTrue(out.startswith("TARNWELL " + want_line), out)
                self.assertEqual(self.samples(text), want_series, text)
        self.assertEqual(os.listdir(elsewhere), [])

    def test_what_tmux_said_tells_missing_from_not_asked(self):
        """tmux exits 1 for "no such session", "no server" and real errors alike; only its
        message tells them apart. "No server" is a definite "missing" only on the pool's own
        socket, in a folder that is ours."""
        self.sb.write_config()
        self.serve(lambda: [b'{"sessions":{}}'])
        folder = self.tmux_folder()
        sock = os.path.join(folder, "default")
        missing = ('CRITICAL - 2 of 2 members missing from tmux: "qel-auto-0", "qel-auto-1" | '
                   "members=2 alive=0 failed=0 records=0")
        say = 'echo "{}" >&2; exit 1'.format

        def unknown(n, reason):
            return f"UNKNOWN - tmux could not be asked about {n} of 2 members: {reason} | members=2 "
        cases = [
            ("no such session", say("can't find session: ${5#=}"), missing),
            ("no such session, another name", say("can't find session: web"),
             unknown(2, "can't find session: web")),
            ("no such pane", say("can't find pane: ${5#=}"),
             unknown(2, "can't find pane: qel-auto-0")),
            ("no server, a stale socket", say(f"no server running on {sock}"), missing),
            ("no server, no socket",
             say(f"error connecting to {sock} (No such file or directory)"), missing),
            ("the socket refused", say(f"error connecting to {sock} (Permission denied)"),
             unknown(2, f"error connecting to {sock} (Permission denied)")),
            ("no server on another socket", say("no server running on /tmp/tmux-0/default"),
             unknown(2, "no server running on /tmp/tmux-0/default")),
            ("unsafe folder", say(f"directory {folder} has unsafe permissions"),
             unknown(2, f"directory {folder} has unsafe permissions")),
            ("exit 1 and nothing said", "exit 1",
             unknown(2, "has-session: exit status 1 and no message")),
            ("killed", "kill -9 $$", unknown(2, "signal: killed")),
            ("control characters", 'printf "bad\\033[31m|x\\n" >&2; exit 1',
             unknown(2, r'"bad\x1b[31m\x7cx"')),
            # U+009B is a terminal's CSI, as ESC [ is; a byte that is no UTF-8 is shown as such.
            ("a C1 control", 'printf "bad\\302\\2331mx\\n" >&2; exit 1',
             unknown(2, r'"bad\u009b1mx"')),
            ("not UTF-8", 'printf "bad\\377x\\n" >&2; exit 1', unknown(2, r'"bad\xffx"')),
            ("plain UTF-8", 'echo "größer" >&2; exit 1', unknown(2, "größer")),
            ("the second member fails", 'case "$5" in =qel-auto-0) exit 0 ;; esac; '
             + say("lost server"), unknown(1, "lost server")),
        ]
        for name, answer, want in cases:
            with self.subTest(case=name):
                env = self.fake_env(answer)
                status, out, _ = self.probe(env=env)
                self.assertEqual(status, 2 if want.startswith("CRITICAL") else 3, out)
                self.assertTrue(out.startswith("TARNWELL " + want), out)
        # Made unsafe, the folder no longer vouches for "no server".
        os.chmod(folder, 0o707)
        status, out, _ = self.probe(env=self.fake_env(say(f"no server running on {sock}")))
        self.assertEqual(status, 3, out)
        os.chmod(folder, 0o700)
        with self.subTest(case="no tmux at all"):
            empty = self.sb.path("empty")
            os.makedirs(empty)
            status, out, _ = self.probe(env=dict(self.sb.env, PATH=empty))
            self.assertEqual(status, 3, out)
            self.assertTrue(out.startswith(
                f'TARNWELL UNKNOWN - tmux could not be asked about 2 of 2 members: exec: "tmux": '
                f'not found in PATH "{empty}" | '), out)

    def tmux_folder(self):
        """The sandbox's tmux folder, made as the pool's server would make it."""
        folder = os.path.join(os.path.realpath(self.sb.tmux_tmpdir), f"tmux-{os.getuid()}")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        return folder

    def fake_env(self, answer=""):
        """The sandbox's environment with a fake tmux first on PATH, and the folder the pool's
        server would have made."""
        self.tmux_folder()
        fake = self.sb.fake_tmux(answer)
        return dict(self.sb.env, PATH=fake.dir + os.pathsep + self.sb.env.get("PATH", ""))

    def probe_measured(self, *args, env):
        """The probe in a fresh interpreter: (status, stdout text, peak RSS in KiB)."""
        env = dict(env)
        harness.small_quarantine(env)
        p = subprocess.run([sys.executable, "-c", MEASURE, PROBE_BIN, "-config",
                            self.sb.config_path, *args], env=env, cwd=self.sb.root,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        status, peak = (int(x) for x in p.stderr.split()[-2:])
        return status, p.stdout.decode(), peak

    def assert_small(self, peak_kib):
        bound = RSS_BOUND_KIB + (SANITIZER_EXTRA_KIB if harness.sanitizers(PROBE_BIN) else 0)
        self.assertLess(peak_kib, bound)

    def serve(self, status, head=None):
        api = FakeApi(self.sb.port, status, head)
        self.addCleanup(api.close)

    def python_for_nobody(self):
        """An interpreter that nobody may run, or the test is skipped."""
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to listen as another user")
        for python in (sys.executable, "/usr/bin/python3"):
            if subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               python, "-c", "pass"], cwd="/", capture_output=True).returncode == 0:
                return python
        self.skipTest("no Python interpreter that nobody may run")

    def squat(self, python, host):
        """A listener of nobody's on the sandbox's port; returns a function that ends it and gives
        back what each connection sent, in order."""
        p = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                              python, "-c", SQUATTER, host, str(self.sb.port)], cwd="/",
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.assertEqual(p.stdout.readline(), b"listening\n")

        def stop():
            p.terminate()
            lines = p.communicate(timeout=10)[0].decode().splitlines()
            return [bytes.fromhex(line.removeprefix("heard ")) for line in lines]
        return stop

    def test_a_listener_of_another_user_never_hears_the_token(self):
        python = self.python_for_nobody()
        hosts = ["127.0.0.1", "0.0.0.0"]
        try:
            with socket.create_server(("::1", 0), family=socket.AF_INET6):
                hosts += ["::1", "::"]
        except OSError:
            pass  # no IPv6 loopback here
        env = dict(self.fake_env(), TW_TOKEN=TOKEN)
        port = self.sb.port
        for host in hosts:
            with self.subTest(listener=host):
                address = f"[::1]:{port}" if ":" in host else f"127.0.0.1:{port}"
                configs = {}
                for token_env in ("TW_TOKEN", ""):
                    text = self.sb.config_text(token_env=token_env)
                    configs[token_env] = text.replace(f"127.0.0.1:{port}", f'"{address}"')
                heard = self.squat(python, host)
                try:
                    # With a token to lose or without one: neither may reach the listener.
                    refused = []
                    for text in configs.values():
                        self.sb.write_config(text)
                        refused.append(self.probe(env=env)[:2])
                    # Named as the daemon's user, the same listener is asked and hears the
                    # token, as it would have without the check.
                    self.sb.write_config(configs["TW_TOKEN"])
                    allowed = [self.probe("--daemon-user", user, env=env)[:2]
                               for user in ("nobody", str(NOBODY))]
                finally:
                    got = heard()
                self.assertEqual(got[:2], [b"", b""], got)
                self.assertEqual(len(got), 6, got)
                for request in got[2:]:
                    self.assertIn(f"\r\nAuthorization: Bearer {TOKEN}\r\n".encode(), request)
                for status, out in refused:
                    self.assertEqual(status, 3, out)
                    self.assertTrue(out.startswith(
                        f"TARNWELL UNKNOWN - the listener on {address} belongs to uid {NOBODY}, "
                        "not the daemon's | "), out)
                for status, out in allowed:
                    self.assertEqual(status, 0, out)
                    self.assertTrue(out.startswith("TARNWELL OK - 2 members alive | members=2 "
                                                   "alive=2 failed=0 records=0 "), out)

    def test_answers_beyond_the_limits_are_unknown_in_bounded_memory(self):
        mib = 1 << 20
        # About a MiB of records that name no member, repeated past the 256 MiB cap: read as
        # they come, they cost nothing to keep.
        records = b"".join(b'"x%d":{"state":"idle"},' % i for i in range(40000))
        deep = "/status is nested deeper than 10000 levels"
        large = "/status is larger than the 256 MiB the probe reads"
        cases = [
            ("a million brackets", None, lambda: [b"[" * 10**6], deep),
            ("deep within a record", None,
             lambda: [b'{"sessions":{"qel-auto-0":{"task":' + b"[" * 10**6], deep),
            ("a length past the cap",
             b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (300 * mib), lambda: [b"{"],
             large),
            ("records past the cap, to the close", None,
             lambda: [b'{"sessions":{'] + [records] * (300 * mib // len(records)), large),
        ]
        self.sb.write_config()
        env = self.fake_env()
        for name, head, body, want in cases:
            with self.subTest(case=name):
                if name.startswith("records") and harness.sanitizers(PROBE_BIN):
                    self.skipTest("a sanitizer build reads a few MB/s: 256 MiB would take "
                                  "minutes; the plain build runs this case")
                api = FakeApi(self.sb.port, body, head)
                try:
                    status, out, peak = self.probe_measured("--timeout", "60s", env=env)
                finally:
                    api.close()
                print(f"{name}: peak RSS {peak} KiB", file=sys.stderr)
                self.assertEqual(status, 3, out)
                self.assertTrue(out.startswith(f"TARNWELL UNKNOWN - {want} | members=2 alive=2 "
                                               "time="), out)
                self.assert_small(peak)

    def test_a_pool_of_a_billion_is_asked_within_the_budget_in_bounded_memory(self):
        self.sb.write_config(min_=10**9)
        env = self.fake_env(NO_SUCH_SESSION)  # every member asked is missing
        doc = {"sessions": {"qel-auto-3": {"state": "failed"}, "stranger": {"state": "failed"},
                            "qel-auto-999999999": {"state": "failed"}}}
        self.serve(lambda: [json.dumps(doc).encode()])
        status, out, peak = self.probe_measured("-v", env=env)
        print(f"a billion members: peak RSS {peak} KiB", file=sys.stderr)
        lines = out.splitlines()
        asked = len(lines) - 2  # the plugin line, the table's head, a row per member asked
        listed = ", ".join(f'"qel-auto-{i}"' for i in range(min(asked, 10)))
        if asked > 10:
            listed += f" and {asked - 10} more"
        self.assertEqual(status, 2, out[:2000])
        # Records are reported for members tmux was asked about and for those it was not,
        # and only for members.
        self.assertTrue(lines[0].startswith(
            f"TARNWELL CRITICAL - {asked} of 1000000000 members missing from tmux: {listed}; "
            f'failed: "qel-auto-3", "qel-auto-999999999"; tmux did not answer in time about '
            f"{10**9 - asked} members | members=1000000000 failed=2 records=3 "), lines[0])
        self.assertEqual(lines[2].split(), ["qel-auto-0", "-", "no", "-", "-"])
        self.assertEqual(lines[5].split(), ["qel-auto-3", "failed", "no", "-", "-"])
        self.assert_small(peak)

    def test_records_of_millions_of_members_are_not_all_kept(self):
        # With min at a billion nearly every name in /status is a member's, and each record
        # kept would cost memory: past what the probe keeps, the answer is UNKNOWN.
        self.sb.write_config(min_=10**9)
        env = self.fake_env()  # every member asked is alive
        records = b",".join(b'"qel-auto-%d":{"state":"idle"}' % i for i in range(100001))
        self.serve(lambda: [b'{"sessions":{', records, b"}}"])
        status, out, peak = self.probe_measured(env=env)
        print(f"100,001 members' records: peak RSS {peak} KiB", file=sys.stderr)
        self.assertEqual(status, 3, out[:2000])
        self.assertTrue(out.startswith("TARNWELL UNKNOWN - /status holds more than the 100000 "
                                       "members' records the probe keeps; "), out[:2000])
        self.assert_small(peak)

    def test_a_hung_tmux_costs_one_limit_and_leaves_the_rest_unasked(self):
        """The first question runs to the daemon's 10 s limit and is no answer, neither alive nor
        missing; the others are not asked. The API's own fault still shows. What the hung tmux
        started goes with it."""
        self.sb.write_config(min_=3)
        fake = self.sb.fake_tmux('case "$3" in has-session) sleep 60 & echo $! >"$here/child"; '
                                 'wait ;; esac\n')
        self.tmux_folder()
        env = dict(self.sb.env, PATH=fake.dir + os.pathsep + self.sb.env.get("PATH", ""))
        status, out, _ = self.probe(env=env)
        self.assertEqual(status, 2, out)
        self.assertTrue(out.startswith(
            "TARNWELL CRITICAL - API did not answer: connect: connection refused; tmux could not "
            "be asked about 3 of 3 members: has-session timed out after 10s | members=3 failed=0 "
            "records=0 time="), out)
        self.assertEqual(len(fake.calls()), 1, fake.calls())
        with open(fake.path("child")) as f:
            child = int(f.read())
        # Killed with its group: gone, or a zombie its new parent has yet to reap, once the
        # kill has been delivered (the probe waits for its own child only). Alive after the
        # bound, it was never sent one.
        ended = harness.gone(child, within=10)
        if not ended:
            os.kill(child, signal.SIGKILL)
        self.assertTrue(ended, "the hung tmux's child outlived the probe's kill")

    def test_records_that_would_mislead_a_reader(self):
        """A state word holding an escape sequence and a line break, and failures dated in the
        future (the clock was stepped back since) and in the recent past."""
        now = int(time.time())
        self.start(state={"sessions": {
            "web": {"state": "\x1b[31mred\nrow", "task": "a\x1b]0;title\x07"},
            "qel-auto-0": {"state": "idle", "last_fail": rfc3339(now + 3600)},
            "qel-auto-1": {"state": "idle", "last_fail": rfc3339(now - 60)}}})
        status, out, _ = self.probe("-v")
        self.assertEqual(status, 1, out)
        self.assertIn('TARNWELL WARNING - failed within 15m0s: "qel-auto-1"; failure dated in '
                      'the future: "qel-auto-0" | ', out)
        self.assertNotIn("\x1b", out)
        lines = out.splitlines()
        self.assertEqual(len(lines), 5, out)  # the plugin line, the table's head, three rows
        rows = {line.split()[0]: line for line in lines[2:]}
        self.assertEqual(rows["web"].split()[1], r'"\x1b[31mred\nrow"')
        self.assertIn(f" {rfc3339(now + 3600)} (in the future) ", rows["qel-auto-0"])
        self.assertRegex(rows["qel-auto-1"], rf" {rfc3339(now - 60)} \(\d+s\) ")
        status, text, _ = self.probe("--prometheus")
        self.assertIn('tarnwell_session_last_fail_timestamp_seconds{session="qel-auto-0"} '
                      f"{now + 3600}.000000000\n", text)
        self.assertIn('tarnwell_session_state{session="web",state="\x1b[31mred\\nrow"} 1\n', text)

    @need("groff")
    def test_man_page_renders_without_warnings(self):
        page = os.path.join(SOURCE_DIR, "docs", "tarnwell-probe.8")
        status, out, err = run(["groff", "-ww", "-z", "-man", page])
        self.assertEqual((status, out, err), (0, b"", ""))

    @need("prometheus-blackbox-exporter")
    def test_blackbox_module_probes_health_with_the_token(self):
        env = dict(self.sb.env, TW_TOKEN=TOKEN)
        self.start(extra="  bearer_token_env: TW_TOKEN\n", env=env)
        with open(os.path.join(SOURCE_DIR, "deploy", "prometheus", "blackbox.yml")) as f:
            module = f.read()
        token_file = self.sb.path("bb.token")
        config = self.sb.path("blackbox.yml")
        with open(config, "w") as f:
            f.write(module.replace("/etc/prometheus/tarnwell.token", token_file))
        port = harness.free_port()
        exporter = subprocess.Popen(
            ["prometheus-blackbox-exporter", f"--config.file={config}",
             f"--web.listen-address=127.0.0.1:{port}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(exporter.wait)
        self.addCleanup(exporter.terminate)
        harness.wait_http(port)
        url = (f"http://127.0.0.1:{port}/probe?module=tarnwell_health"
               f"&target=http://127.0.0.1:{self.sb.port}/health")
        for token, want in ((TOKEN, "probe_success 1"), ("wrong", "probe_success 0")):
            with self.subTest(token=token):
                with open(token_file, "w") as f:
                    f.write(token)
                with urllib.request.urlopen(url, timeout=10) as r:
                    self.assertIn(want + "\n", r.read().decode())


if __name__ == "__main__":
    unittest.main()
