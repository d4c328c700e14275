"""tarnwell-probe against the real daemon and a private tmux server: the plugin line and its
status, the Prometheus text, the token, and the shipped rules and blackbox module."""

import json
import os
import shutil
import subprocess
import time
import unittest
import urllib.request

from common import SOURCE_DIR, harness, run

PROBE_BIN = os.environ.get("TARNWELL_PROBE_BIN", "")
TOKEN = "s3cret-Token_1"


def need(tool):
    return unittest.skipUnless(shutil.which(tool), f"{tool} is not installed")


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
        self.assertEqual(status, 2)
        self.assertIn("API did not answer: /health answered 401", out)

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
        for args in (["--bogus"], ["--recent", "soon"], ["--output", "x"]):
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
        for line in ['tarnwell_up 1', 'tarnwell_session_alive{session="qel-auto-0"} 0',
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

    @need("promtool")
    def test_alert_rules_tell_a_recent_failure_from_one_dated_in_the_future(self):
        rules = os.path.join(SOURCE_DIR, "deploy", "prometheus", "tarnwell-alerts.yml")
        metric = "tarnwell_session_last_fail_timestamp_seconds"
        # At the 10-minute evaluation time() is 600: "recent" failed 5 minutes before, "old"
        # 30 minutes before, "ahead" is dated an hour after.
        series = {"recent": 300, "old": -1200, "ahead": 4200}
        summary = {
            "TarnwellMemberFailedRecently":
                "tarnwell member {} on  failed in the last 15 minutes",
            "TarnwellMemberFailureDatedInFuture":
                "tarnwell member {} on  has a failure dated in the future: the clock was "
                "stepped back since it was recorded",
        }
        want = {"TarnwellMemberFailedRecently": "recent",
                "TarnwellMemberFailureDatedInFuture": "ahead"}
        test = {"rule_files": [rules], "evaluation_interval": "1m", "tests": [{
            "interval": "1m",
            "input_series": [{"series": f'{metric}{{session="{name}"}}',
                              "values": f"{value}+0x20"} for name, value in series.items()],
            "alert_rule_test": [{
                "eval_time": "10m", "alertname": alert,
                "exp_alerts": [{"exp_labels": {"severity": "warning", "session": session},
                                "exp_annotations": {"summary": summary[alert].format(session)}}],
            } for alert, session in want.items()],
        }]}
        path = self.sb.path("rules_test.yml")
        with open(path, "w") as f:
            json.dump(test, f)  # JSON is YAML
        p = subprocess.run(["promtool", "test", "rules", path], capture_output=True)
        self.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode())

    @need("promtool")
    def test_alert_rules_load(self):
        rules = os.path.join(SOURCE_DIR, "deploy", "prometheus", "tarnwell-alerts.yml")
        p = subprocess.run(["promtool", "check", "rules", rules], capture_output=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn(b"SUCCESS: 6 rules found", p.stdout)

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
