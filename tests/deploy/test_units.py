"""The shipped systemd units: what they say, read as systemd reads them, what systemd-analyze
makes of them, and the pool's tmux server run the way its unit runs it."""

import os
import re
import shlex
import signal
import subprocess
import sys
import unittest

from common import SOURCE_DIR, harness, need, run

DEPLOY = os.path.join(SOURCE_DIR, "deploy")
DAEMON, TMUX, PROBE = "tarnwell.service", "tarnwell-tmux.service", "tarnwell-probe.service"
SERVICES = (DAEMON, TMUX, PROBE)
# The environment every unit gives tmux, so that each of them, and the operator, reach the
# one server whose socket is in /run/tarnwell.
SHARED_ENVIRONMENT = ["TMUX_TMPDIR=/run/tarnwell",
                      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]
TOKEN_FILE = "-/etc/tarnwell/token.env"
# The most exposure each unit may show in `systemd-analyze security` (0 to 10): the probe's
# goal, and for the others what their jobs leave, so that a lost setting shows.
EXPOSURE_AT_MOST = {PROBE: 3.0, DAEMON: 2.0, TMUX: 5.0}


def unit_settings(name):
    """{(section, key): [values]} of a shipped unit, in the order written."""
    settings, section = {}, None
    with open(os.path.join(DEPLOY, name)) as f:
        for line in f:
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
            elif line and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault((section, key), []).append(value)
    return settings


def last(settings, section, key):
    """The value that counts: the last assignment of a single-valued key."""
    return settings[(section, key)][-1]


def words(settings, section, key):
    """The space-separated values of a list key (After=, Wants=) over all its assignments."""
    return [w for v in settings.get((section, key), []) for w in v.split()]


def seconds(value):
    """A systemd time span of one term ("5s", "60", "1min") in seconds."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(s|sec|min|m)?", value)
    return float(m.group(1)) * (60 if m.group(2) in ("min", "m") else 1)



class Units(unittest.TestCase):
    def setUp(self):
        self.units = {name: unit_settings(name) for name in SERVICES}

    def test_every_unit_reaches_the_same_tmux_server_as_the_same_user(self):
        for name, unit in self.units.items():
            with self.subTest(unit=name):
                self.assertEqual(unit[("Service", "Environment")], SHARED_ENVIRONMENT)
                self.assertEqual(last(unit, "Service", "User"), "tarnwell")
        tmux = self.units[TMUX]
        self.assertEqual(last(tmux, "Service", "ExecStart"), "/usr/bin/tmux -D")
        self.assertEqual(last(tmux, "Service", "RuntimeDirectory"), "tarnwell")
        # A folder removed at the stop would send every client to /tmp/tmux-UID instead.
        self.assertEqual(last(tmux, "Service", "RuntimeDirectoryPreserve"), "yes")

    def test_the_token_reaches_the_daemon_and_the_probe_but_no_session(self):
        table = [(DAEMON, [TOKEN_FILE]), (PROBE, [TOKEN_FILE]), (TMUX, None)]
        for name, files in table:
            with self.subTest(unit=name):
                self.assertEqual(self.units[name].get(("Service", "EnvironmentFile")), files)

    def test_the_daemon_pulls_the_server_in_without_tying_its_life_to_it(self):
        unit = self.units[DAEMON]
        self.assertIn(TMUX, words(unit, "Unit", "Wants"))
        self.assertIn(TMUX, words(unit, "Unit", "After"))
        # Either would stop or restart the daemon with the server, and a monitor would see the
        # daemon gone instead of the members missing.
        for key in ("Requires", "BindsTo", "PartOf", "Requisite"):
            self.assertNotIn(TMUX, words(unit, "Unit", key), key)
        # The sessions are elsewhere now: the daemon's unit ends all of its own at a stop.
        self.assertNotIn(("Service", "KillMode"), unit)

    def test_any_death_but_a_stop_brings_the_daemon_and_the_server_back(self):
        # on-failure would leave the daemon down after SIGHUP or a SIGTERM from outside, and
        # the server after a `tmux kill-server`: systemd counts all of them as clean exits.
        for name in (DAEMON, TMUX):
            with self.subTest(unit=name):
                self.assertEqual(last(self.units[name], "Service", "Restart"), "always")

    def test_a_start_that_always_fails_trips_the_start_limit(self):
        unit = self.units[DAEMON]
        interval = seconds(last(unit, "Unit", "StartLimitIntervalSec"))
        burst = int(last(unit, "Unit", "StartLimitBurst"))
        pause = seconds(last(unit, "Service", "RestartSec"))
        # burst + 1 starts, each failing at once, fall within the interval.
        self.assertLess(burst * pause, interval)

    def test_each_unit_has_limits_of_its_own_and_survives_an_oom_kill_inside(self):
        for name in (DAEMON, TMUX):
            with self.subTest(unit=name):
                unit = self.units[name]
                self.assertEqual(last(unit, "Service", "OOMPolicy"), "continue")
                for key in ("TasksMax", "MemoryMax"):
                    self.assertIn(("Service", key), unit)

    def test_the_service_configuration_names_only_absolute_paths(self):
        config = os.path.join(DEPLOY, "config.yaml")
        status, out, err = run([os.environ["TARNWELL_CHECK_BIN"], config])
        # Loaded; the one finding a machine without the service may give is the state folder.
        self.assertIn(status, (0, 3), err)
        for line in err.splitlines():
            self.assertIn(": checkpoint.dir: \"/var/lib/tarnwell\" ", line)
        self.assertIn('  dir: "/var/lib/tarnwell"\n', out.decode())
        self.assertEqual(last(self.units[DAEMON], "Service", "StateDirectory"), "tarnwell")


@need("systemd-analyze")
class Security(unittest.TestCase):
    def test_each_unit_is_exposed_no_more_than_its_job_needs(self):
        scores = {}
        for name, most in EXPOSURE_AT_MOST.items():
            with self.subTest(unit=name):
                status, out, err = run(["systemd-analyze", "security", "--offline=true",
                                        "--no-pager", os.path.join(DEPLOY, name)])
                self.assertEqual((status, err), (0, ""))
                m = re.search(rb"Overall exposure level for \S+: (\d+\.\d) (\w+)", out)
                self.assertIsNotNone(m, out.decode())
                scores[name] = f"{m.group(1).decode()} {m.group(2).decode()}"
                self.assertLessEqual(float(m.group(1)), most)
        print("\nexposure: " + ", ".join(f"{n} {s}" for n, s in scores.items()),
              file=sys.stderr)


def exec_lines(unit, key):
    """The argument vectors of a unit's Exec key, with systemd's quoting (the shell's, for the
    quotes these units use)."""
    return [shlex.split(v) for v in unit.get(("Service", key), [])]


@need("tmux")
class TmuxServer(unittest.TestCase):
    """ExecStartPre=, ExecStart= and ExecStartPost= of the tmux unit, run as systemd runs
    them, on a private TMUX_TMPDIR: the server, the check before it and its readiness wait
    behave as the unit's comments say."""

    def setUp(self):
        self.sb = harness.Sandbox()
        self.addCleanup(self.sb.close)
        unit = unit_settings(TMUX)
        [self.pre] = exec_lines(unit, "ExecStartPre")
        [self.start] = exec_lines(unit, "ExecStart")
        [self.ready] = exec_lines(unit, "ExecStartPost")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()

    def popen(self, argv):
        p = subprocess.Popen(argv, env=self.sb.env, cwd=self.sb.home, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def server_pid(self):
        status, out = self.sb.tmux("display-message", "-p", "#{pid}")
        return int(out) if status == 0 else None

    def test_the_unit_is_ready_only_once_its_own_server_answers(self):
        # The wait runs first, as a client that comes before the socket would: it must not
        # start a server of its own, which would leave the unit's one to exit.
        self.assertEqual(self.popen(self.pre).wait(timeout=20), 0)
        ready = self.popen(self.ready)
        server = self.popen(self.start)
        self.assertEqual(ready.wait(timeout=30), 0)
        self.assertEqual(self.server_pid(), server.pid)
        # exit-empty is off: no session, and the server stays.
        self.assertEqual(self.sb.tmux("show-options", "-s", "exit-empty"), (0, "exit-empty off"))
        self.assertEqual(self.sb.tmux("list-sessions"), (0, ""))
        self.assertIsNone(server.poll())

        # A second start against a live server starts none: it exits 1, the first stays. The
        # unit's own check refuses first, saying why.
        second = self.popen(self.start)
        self.assertEqual(second.wait(timeout=20), 1)
        self.assertEqual(self.server_pid(), server.pid)
        pre = self.popen(self.pre)
        self.assertEqual(pre.wait(timeout=20), 1)
        self.assertIn(b"a tmux server started outside tarnwell-tmux.service answers",
                      pre.stderr.read())

        # SIGTERM, systemd's stop: status 0 (a clean exit for Restart=), the sessions end.
        self.sb.tmux("new-session", "-d", "-s", "w", "sleep 600", check=True)
        _, pane = self.sb.tmux("display-message", "-p", "-t", "=w:", "#{pane_pid}")
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(timeout=20), 0)
        self.assertTrue(harness.gone(int(pane)), "the session's process outlived the server")


if __name__ == "__main__":
    unittest.main()
