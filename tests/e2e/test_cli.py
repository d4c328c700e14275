"""The command line and configuration start-up, seen from outside."""

import datetime
import os
import unittest

import harness
from harness import parse_line

USAGE = ("Usage of {prog}:\n"
         "  -config string\n"
         "    \tpath to YAML config file (default \"config.yaml\")\n")


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()
        self.usage = USAGE.format(prog=harness.BIN)

    def tearDown(self):
        self.sb.close()

    def test_help_forms_print_only_the_usage(self):
        for arg in ("-h", "-help", "--h", "--help", "-h=x"):
            with self.subTest(arg=arg):
                status, out, err = self.sb.run(arg)
                self.assertEqual(status, 0)
                self.assertEqual(out, "")
                self.assertEqual(err, self.usage)

    def test_errors_print_message_and_usage_with_status_2(self):
        cases = [
            (["-config"], "flag needs an argument: -config"),
            (["--verbose"], "flag provided but not defined: -verbose"),
            (["-x=1"], "flag provided but not defined: -x"),
            (["---x"], "bad flag syntax: ---x"),
            (["-=x"], "bad flag syntax: -=x"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.sb.run(*args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertEqual(err, message + "\n" + self.usage)

    def test_missing_file_logs_exactly_two_lines(self):
        status, _, err = self.sb.run("-config", "~/conf/missing.yaml")
        self.assertEqual(status, 1)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        messages = [parse_line(l)[1] for l in lines]
        self.assertEqual(messages[0], "tarnwell v0.1.0 starting (config=~/conf/missing.yaml)")
        path = os.path.join(self.sb.home, "conf/missing.yaml")
        self.assertEqual(messages[1], f"config load failed: reading config {path}: "
                                      f"open {path}: no such file or directory")

    def test_default_path_and_words_before_options(self):
        # "run" stops option parsing, so config.yaml in the working folder is read.
        status, _, err = self.sb.run("run", "now", "-config", "x.yaml")
        self.assertEqual(status, 1)
        first = parse_line(err.splitlines()[0])[1]
        self.assertEqual(first, "tarnwell v0.1.0 starting (config=config.yaml)")
        self.assertIn("reading config config.yaml: ", err)

    def test_bad_configuration_is_fatal(self):
        cases = {
            "syntax": "pool: [\n",
            "type": "pool:\n  autonomous:\n    min: lots\n",
            "duration": "quota:\n  poll_interval: 30\n",
            "cycle": "a: &x [1, *x]\n",
            "deep": "[" * 100000 + "]" * 100000 + "\n",
            "utf8": "pool:\n  autonomous:\n    prefix: \xff\n",
        }
        for name, text in cases.items():
            with self.subTest(case=name):
                with open(self.sb.config_path, "w", encoding="latin-1") as f:
                    f.write(text)
                status, _, err = self.sb.run("-config", self.sb.config_path, timeout=30)
                self.assertEqual(status, 1, err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertTrue(parse_line(lines[1])[1].startswith(
                    f"config load failed: parsing config {self.sb.config_path}: "), lines[1])

    def test_directory_as_config_is_fatal(self):
        status, _, err = self.sb.run("-config", self.sb.root)
        self.assertEqual(status, 1)
        self.assertIn(f"config load failed: reading config {self.sb.root}: ", err)

    def test_good_file_banner_and_summary_in_utc(self):
        self.sb.write_config("accounts:\n  - name: a\n  - name: b\n"
                             f"checkpoint:\n  dir: {self.sb.checkpoint}\n"
                             f"mcp_http:\n  listen: 127.0.0.1:{self.sb.port}\n"
                             "pool:\n  autonomous:\n    min: 0\n")
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        d = self.sb.start()
        d.wait_for(r"^config loaded")
        after = datetime.datetime.now(datetime.timezone.utc)
        d.kill()
        self.assertEqual(d.messages()[:2], [
            f"tarnwell v0.1.0 starting (config={self.sb.config_path})",
            "config loaded: 2 account(s), pool min=2 max=10",
        ])
        for line in d.lines[:2]:
            when, _ = parse_line(line)
            # TZ is set to Asia/Tokyo for the daemon; the stamps must still be UTC.
            self.assertLessEqual(before, when)
            self.assertLessEqual(when, after)


if __name__ == "__main__":
    unittest.main()
