"""The daemon end to end: real tmux, real signals, real HTTP clients."""

import datetime
import json
import os
import signal
import socket
import stat
import time
import unittest

import harness
from harness import get, parse_line, wait_http

SHUTDOWN = "shutdown signal received \u2014 flushing state and exiting"


class DaemonTest(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()
        self.started = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)

    def tearDown(self):
        self.sb.close()

    def assert_utc_layout(self, d):
        now = datetime.datetime.now(datetime.timezone.utc)
        for line in d.lines:
            when, _ = parse_line(line)  # raises on a bad layout
            self.assertLessEqual(self.started, when, line)
            self.assertLessEqual(when, now, line)


class CleanRun(DaemonTest):
    def run_and_stop(self, sig):
        project = self.sb.path("proj")
        os.makedirs(project)
        self.sb.write_config(dedicated=[("web", project)], min_=2)
        d = self.sb.start()
        d.wait_for(r"^tarnwell v0\.1\.0 started, API on 127\.0\.0\.1:%d$" % self.sb.port)
        status, headers, body = wait_http(self.sb.port)
        self.assertEqual((status, body), (200, b'{"status":"ok","version":"0.1.0"}'))
        self.assertEqual(headers["Content-Type"], "application/json")
        status, _, body = get(self.sb.port, "/status")
        self.assertEqual(status, 200)
        doc = json.loads(body)
        self.assertEqual(sorted(doc["sessions"]), ["qel-auto-0", "qel-auto-1", "web"])
        self.assertEqual({v["state"] for v in doc["sessions"].values()}, {"idle"})
        d.signal(sig)
        self.assertEqual(d.wait(), 0)
        return d

    def check_log_and_file(self, d):
        cfg = self.sb.config_path
        self.assertEqual(d.messages(), [
            f"tarnwell v0.1.0 starting (config={cfg})",
            "config loaded: 0 account(s), pool min=2 max=10",
            "state loaded (0 sessions tracked)",
            f"[lifecycle] EnsureAllSessions: created session \"web\" (workdir={self.sb.path('proj')})",
            "[lifecycle] EnsureAllSessions: created autonomous session \"qel-auto-0\"",
            "[lifecycle] EnsureAllSessions: created autonomous session \"qel-auto-1\"",
            f"tarnwell v0.1.0 started, API on 127.0.0.1:{self.sb.port}",
            SHUTDOWN,
        ])
        self.assert_utc_layout(d)
        self.assertEqual(self.sb.sessions(), ["qel-auto-0", "qel-auto-1", "web"])
        st = os.stat(self.sb.state_file)
        self.assertEqual(stat.S_IMODE(st.st_mode) & ~0o600, 0)
        self.assertFalse(os.path.exists(self.sb.state_file + ".tmp"))
        with open(self.sb.state_file) as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "sessions": {\n    "qel-auto-0": {\n      "state": "idle"'))
        self.assertTrue(text.endswith("\n}"))
        return json.loads(text)

    def test_sigterm_stop_writes_state_and_second_start_reads_it(self):
        d = self.run_and_stop(signal.SIGTERM)
        first = self.check_log_and_file(d)
        # Hand-mark a live member as working: a second start leaves it alone.
        first["sessions"]["web"]["state"] = "working"
        first["sessions"]["web"]["task"] = "build docs"
        with open(self.sb.state_file, "w") as f:
            json.dump(first, f)
        d2 = self.sb.start()
        d2.wait_for(r"^state loaded \(3 sessions tracked\)$")
        d2.wait_for(r"started, API on")
        status, _, body = wait_http(self.sb.port)
        status, _, body = get(self.sb.port, "/status")
        self.assertEqual(json.loads(body)["sessions"]["web"],
                         {"state": "working", "task": "build docs"})
        d2.signal(signal.SIGTERM)
        self.assertEqual(d2.wait(), 0)
        self.assertFalse(any("EnsureAllSessions" in m for m in d2.messages()), d2.lines)

    def test_sigint_stop(self):
        d = self.run_and_stop(signal.SIGINT)
        self.check_log_and_file(d)


class Recreation(DaemonTest):
    def test_killed_session_is_recreated_within_one_period(self):
        self.sb.write_config(min_=1)
        d = self.sb.start()
        d.wait_for(r"started, API on")
        self.assertEqual(self.sb.sessions(), ["qel-auto-0"])
        self.sb.tmux("kill-session", "-t", "=qel-auto-0", check=True)
        d.wait_for(r'^\[lifecycle\] RECREATED: session "qel-auto-0" was absent \(state=idle\) '
                   "\u2014 creating$", timeout=25)
        deadline = time.monotonic() + 5
        while self.sb.sessions() != ["qel-auto-0"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.sb.sessions(), ["qel-auto-0"])
        _, _, body = get(self.sb.port, "/status")
        self.assertEqual(json.loads(body)["sessions"]["qel-auto-0"]["state"], "idle")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0)
        self.assert_utc_layout(d)


class Failures(DaemonTest):
    def test_closed_standard_streams_still_stop_cleanly(self):
        # With stderr closed, later descriptors (the listener, the temporary state file)
        # must not take their numbers and receive log lines.
        import subprocess
        self.sb.write_config(min_=1)
        proc = subprocess.Popen(
            [harness.BIN, "-config", self.sb.config_path], cwd=self.sb.root, env=self.sb.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=lambda: os.close(2))
        try:
            wait_http(self.sb.port)
            self.assertEqual(os.readlink(f"/proc/{proc.pid}/fd/2"), "/dev/null")
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=20), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(self.sb.state_file) as f:
            self.assertEqual(json.load(f)["sessions"]["qel-auto-0"]["state"], "idle")

    def test_busy_port_is_fatal_without_state_file(self):
        self.sb.write_config(min_=1)
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", self.sb.port))
            busy.listen()
            d = self.sb.start()
            self.assertEqual(d.wait(), 1)
        last = d.messages()[-1]
        self.assertTrue(last.startswith("API server error: "), d.lines)
        self.assertIn("address already in use", last)
        self.assertFalse(os.path.exists(self.sb.state_file))
        self.assert_utc_layout(d)

    def test_bad_state_file_is_fatal_before_any_tmux_command(self):
        fake = self.sb.fake_tmux(harness.NO_SESSIONS)
        self.sb.write_config(min_=2)
        for name, content, is_dir in [("malformed", b'{"sessions": ', False),
                                      ("directory", b"", True)]:
            with self.subTest(case=name):
                if os.path.isdir(self.sb.state_file):
                    os.rmdir(self.sb.state_file)
                elif os.path.exists(self.sb.state_file):
                    os.remove(self.sb.state_file)
                if is_dir:
                    os.makedirs(self.sb.state_file)
                else:
                    with open(self.sb.state_file, "wb") as f:
                        f.write(content)
                d = self.sb.start(path_prefix=fake.dir)
                self.assertEqual(d.wait(), 1)
                verb = "reading" if is_dir else "parsing"
                self.assertTrue(d.messages()[-1].startswith(
                    f"state init failed: {verb} state file {self.sb.state_file}: "), d.lines)
                self.assertEqual(len(d.lines), 3, d.lines)
                self.assertEqual(fake.calls(), [])

    def test_sigterm_during_provisioning_ends_by_the_signal(self):
        # No session exists, and a creation takes long enough to be caught running.
        fake = self.sb.fake_tmux('case "$1" in\n'
                                 '  has-session) exit 1 ;;\n'
                                 '  new-session) sleep 30 ;;\n'
                                 'esac\n')
        self.sb.write_config(min_=2)
        d = self.sb.start(path_prefix=fake.dir)
        d.wait_for(r"^state loaded")
        deadline = time.monotonic() + 10
        while not any(c[0] == "new-session" for c in fake.calls()):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), -signal.SIGTERM)
        # Ended inside the first creation: nothing was asked of tmux after it.
        self.assertEqual(fake.calls(), [["has-session", "-t", "=qel-auto-0"],
                                        ["new-session", "-d", "-s", "qel-auto-0"]])
        self.assertNotIn(SHUTDOWN, d.messages())
        self.assertFalse(os.path.exists(self.sb.state_file))

    def test_second_signal_during_stop_still_exits_zero(self):
        # A large table makes the flush take a while.
        sessions = {f"s{i:06d}": {"state": "idle", "task": "x" * 40} for i in range(200000)}
        with open(self.sb.state_file, "w") as f:
            json.dump({"sessions": sessions}, f)
        self.sb.write_config(min_=1)
        d = self.sb.start()
        d.wait_for(r"started, API on", timeout=60)
        d.signal(signal.SIGTERM)
        d.wait_for("^shutdown signal received")
        for _ in range(5):
            d.signal(signal.SIGINT)
            d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(timeout=60), 0)
        with open(self.sb.state_file) as f:
            self.assertEqual(len(json.load(f)["sessions"]), 200001)
        self.assertFalse(os.path.exists(self.sb.state_file + ".tmp"))

    def test_unwritable_checkpoint_warns_and_keeps_old_file(self):
        old = b'{"sessions": {"keep": {"state": "failed"}}}'
        with open(self.sb.state_file, "wb") as f:
            f.write(old)
        # A folder where the temporary file must go: root is not stopped by mode bits.
        os.makedirs(self.sb.state_file + ".tmp")
        self.sb.write_config(min_=1)
        d = self.sb.start()
        d.wait_for(r"started, API on")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0)
        msgs = d.messages()
        self.assertEqual(msgs[-2], SHUTDOWN)
        self.assertTrue(msgs[-1].startswith("state flush warning: writing state tmp: "), msgs[-1])
        self.assertIn(self.sb.state_file + ".tmp", msgs[-1])
        with open(self.sb.state_file, "rb") as f:
            self.assertEqual(f.read(), old)


if __name__ == "__main__":
    unittest.main()
