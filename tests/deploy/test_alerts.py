"""The shipped alert rules as Prometheus loads them, held to the unit tests shipped beside
them; and those tests held to the faults they are there to catch, each of which must make
promtool fail in the test that names it."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from common import SOURCE_DIR, need

RULES_DIR = os.path.join(SOURCE_DIR, "deploy", "prometheus")
RULES = os.path.join(RULES_DIR, "tarnwell-alerts.yml")
RULE_TESTS = os.path.join(RULES_DIR, "tarnwell-alerts.test.yml")

# A rule's expression as someone might write it, the test group that must then fail, and
# what each stands for.
STALE_EXPR = re.compile(r"(- alert: TarnwellProbeStale\n\s+expr: >-\n)(.*?)(\n\s+labels:)", re.S)
MUTATIONS = [
    # absent() looks at the whole fleet: one host's missing file is hidden by the others'.
    ("the probe's file missing on one of two labelled hosts", STALE_EXPR,
     r'\1          time() - node_textfile_mtime_seconds{file=~".*tarnwell\\\\.prom"} > 120\n'
     r'          or absent(node_textfile_mtime_seconds{file=~".*tarnwell\\\\.prom"})\3'),
    # Every node host expected to have the file: the one without tarnwell pages.
    ("healthy hosts and a host without tarnwell fire nothing", STALE_EXPR,
     r'\1          up{job="node"} == 1 unless on(job, instance)'
     r' time() - node_textfile_mtime_seconds{job="node", file=~".*tarnwell\\\\.prom"} <= 120\3'),
    # Only hosts that had the file: a labelled host whose probe never wrote it stays silent.
    ("the probe's file missing on one of two labelled hosts", re.compile(
        r'(\n\s+)up\{job="node", tarnwell="true"\}\n\s+or '), r"\1"),
    # A daemon that does not answer is TarnwellDown's alone.
    ("the daemon down, tmux still answering", re.compile(r" and tarnwell_up == 1"), ""),
    # A refused token is no outage.
    ("the API refusing the probe's token warns about the monitoring and pages nobody",
     re.compile(r"expr: tarnwell_up == 0"), "expr: tarnwell_probe_api_ok == 0"),
    # A failure dated in the future has a negative age, below any "recent" bound.
    ("a recent failure told from an old one and one dated in the future",
     re.compile(r"\(time\(\) - (tarnwell_session_last_fail_timestamp_seconds) < 15 \* 60\) >= 0"),
     r"time() - \1 < 15 * 60"),
]



def promtool(*args, cwd=None):
    p = subprocess.run(["promtool", *args], cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    return p.returncode, (p.stdout + p.stderr).decode()


def alert_names(text):
    return re.findall(r"^\s*- alert: (\w+)$", text, re.M)


def read(path):
    with open(path) as f:
        return f.read()


@need("promtool")
class AlertRules(unittest.TestCase):
    def test_rules_load(self):
        status, out = promtool("check", "rules", RULES)
        self.assertEqual(status, 0, out)
        self.assertIn(f"SUCCESS: {len(alert_names(read(RULES)))} rules found", out)

    def test_rules_pass_their_unit_tests(self):
        status, out = promtool("test", "rules", RULE_TESTS)
        self.assertEqual(status, 0, out)

    def test_every_alert_is_tested_firing_and_silent_on_a_healthy_fleet(self):
        tests = read(RULE_TESTS)
        groups = re.split(r"^  - name: ", tests, flags=re.M)[1:]
        healthy = groups[0]
        self.assertTrue(healthy.startswith("healthy hosts"), healthy[:80])
        silent = set(re.findall(r"alertname: (\w+), exp_alerts: \[\]\}", healthy))
        firing = set(re.findall(r"alertname: (\w+)\n\s+exp_alerts:\n\s+- exp_labels:", tests))
        names = set(alert_names(read(RULES)))
        self.assertEqual(silent, names)
        self.assertEqual(firing, names)

    def test_the_unit_tests_catch_the_faults_they_stand_for(self):
        rules = read(RULES)
        for group, pattern, replacement in MUTATIONS:
            with self.subTest(group=group, pattern=pattern.pattern):
                mutated, count = pattern.subn(replacement, rules)
                self.assertEqual(count, 1, "the mutation no longer matches the rules")
                with tempfile.TemporaryDirectory(prefix="tarnwell-alerts-") as tmp:
                    with open(os.path.join(tmp, "tarnwell-alerts.yml"), "w") as f:
                        f.write(mutated)
                    shutil.copy(RULE_TESTS, tmp)
                    # The mutated rule still loads: the tests, not the parser, must refuse it.
                    status, out = promtool("check", "rules", "tarnwell-alerts.yml", cwd=tmp)
                    self.assertEqual(status, 0, out)
                    status, out = promtool("test", "rules", "tarnwell-alerts.test.yml", cwd=tmp)
                self.assertNotEqual(status, 0, out)
                failed = set(re.findall(r"^\s+name: (.*),$", out, re.M))
                self.assertIn(group, failed, out)


if __name__ == "__main__":
    unittest.main()
