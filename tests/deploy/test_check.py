"""tarnwell-check: the effective configuration, the daemon's refusals, round trips."""

import os
import re
import unittest

from common import CHECK_BIN, EXAMPLE, check, harness, run

USAGE = "usage: tarnwell-check CONFIG\n"

# What an empty file loads to: every key, every default.
EMPTY = """\
accounts: []
pool:
  dedicated: []
  autonomous:
    prefix: ""
    min: 2
    max: 10
  shared_projects_dir: ""
quota:
  poll_interval: 30s
  window_5h_threshold: 0.0
  window_week_threshold: 0.0
  reactivate_cooldown: 0s
checkpoint:
  dir: ""
  interval: 1m0s
  keep: 20
mcp_http:
  listen: "127.0.0.1:9090"
  bearer_token_env: ""
  enable_trigger: false
"""

# Texts that a careless writer would break: quotes, escapes, every kind of control and
# line-break character, characters YAML refuses raw, non-ASCII, edge spaces, YAML syntax.
HARD_TEXT = (r'"a\"b\\c\0\x01\a\b\t\n\v\f\r\e\x1f\x7f\x80\x85\u00a0\u2028\u2029\ufeff'
             r'\ufffe\uffff\U0001F600 é  end "')
HARD = f"""\
accounts:
  - name: {HARD_TEXT}
    home: ~/a//b/./c/../d/
    limits: {{hourly_msgs: -9223372036854775808, weekly_msgs: 9223372036854775807}}
    priority: 2.9
  - name: 123
    home: "~"
pool:
  dedicated:
    - {{name: '  spaced  ', project: "~/"}}
    - {{name: "#not: a comment", project: "/srv/x y"}}
  autonomous: {{prefix: "- [x]", min: -1, max: 0}}
  shared_projects_dir: 'it''s'
quota:
  poll_interval: -2562047h47m16.854775808s
  window_5h_threshold: -.inf
  window_week_threshold: .nan
  reactivate_cooldown: 1.5ns
checkpoint: {{dir: "~/ck", interval: 2562047h47m16.854775807s, keep: -5}}
mcp_http: {{listen: "", bearer_token_env: "null", enable_trigger: yes}}
"""


class Check(unittest.TestCase):
    def setUp(self):
        self.sb = harness.Sandbox()

    def tearDown(self):
        self.sb.close()

    def write(self, name, text):
        path = self.sb.path(name)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        return path

    def assert_round_trip(self, out, home=None):
        """The output, loaded again (under another HOME if given), prints the same."""
        again = self.write("again.yaml", out)
        env = dict(self.sb.env, HOME=home) if home else None
        status, out2, err = check(self.sb, again, env=env)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out2, out)

    def test_empty_file_prints_every_default(self):
        for name, text in [("empty", ""), ("null", "~\n"), ("comment", "# nothing\n")]:
            with self.subTest(file=name):
                status, out, err = check(self.sb, self.write(name + ".yaml", text))
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, EMPTY)

    def test_example_holds_every_key_at_its_default(self):
        status, out, err = check(self.sb, EXAMPLE)
        self.assertEqual((status, err), (0, ""))
        # The example differs from the defaults only in the local checkpoint folder.
        self.assertEqual(out, EMPTY.replace('  dir: ""', '  dir: "run/checkpoint"'))
        with open(EXAMPLE) as f:
            example = f.read()
        for key in re.findall(r"^ *(?:- )?(\w+):", out, re.M):
            self.assertRegex(example, rf"(?m)^#? *(- )?{key}:", key)
        self.assert_round_trip(out)

    def test_hard_values_round_trip(self):
        home = self.sb.home
        status, out, err = check(self.sb, self.write("hard.yaml", HARD))
        self.assertEqual((status, err), (0, ""))
        for line in [
            '  - name: "a\\"b\\\\c\\0\\x01\\a\\b\\t\\n\\v\\f\\r\\e\\x1f\\x7f\\x80\\x85\u00a0'
            '\\u2028\\u2029\\ufeff\\ufffe\\uffff\U0001F600 é  end "',
            f'    home: "{home}/a/b/d"',
            "      hourly_msgs: -9223372036854775808",
            "    priority: 2",
            '  - name: "123"',
            '    home: "~"',
            '    - name: "  spaced  "',
            f'      project: "{home}"',
            '    prefix: "- [x]"',
            "    min: -1",
            "    max: 10",
            "  shared_projects_dir: \"it's\"",
            "  poll_interval: -2562047h47m16.854775808s",
            "  window_5h_threshold: -.inf",
            "  window_week_threshold: .nan",
            "  reactivate_cooldown: 1ns",
            f'  dir: "{home}/ck"',
            "  keep: -5",
            '  listen: "127.0.0.1:9090"',
            '  bearer_token_env: "null"',
            "  enable_trigger: true",
        ]:
            self.assertIn(line + "\n", out)
        # Paths are already absolute: another HOME changes nothing.
        self.assert_round_trip(out, home="/elsewhere")

    def test_floats_read_back_exactly(self):
        for text, shown in [("0.1", "0.1"), ("1", "1.0"), ("-0.0", "-0.0"), ("1e300", "1e+300"),
                            ("5e-324", "5e-324"), ("123456789", "123456789.0"),
                            ("1.7976931348623157e308", "1.7976931348623157e+308"),
                            (".INF", ".inf"), ("-.Inf", "-.inf"), (".NaN", ".nan")]:
            with self.subTest(value=text):
                path = self.write("f.yaml", f"quota:\n  window_week_threshold: {text}\n")
                status, out, err = check(self.sb, path)
                self.assertEqual((status, err), (0, ""))
                self.assertIn(f"  window_week_threshold: {shown}\n", out)
                self.assert_round_trip(out)

    def test_load_failures_carry_the_daemons_fatal_message(self):
        os.makedirs(self.sb.path("folder.yaml"))
        cases = {
            "missing": (None, "reading config "),
            "folder": ("folder.yaml", "reading config "),
            "syntax": ("pool: [\n", "parsing config "),
            "top-level list": ("- a\n", "parsing config "),
            "type mismatch": ("checkpoint:\n  keep: \"20\"\npool:\n  dedicated: 3\n",
                              "parsing config "),
            "repeated key": ("pool: {}\npool: {}\n", "parsing config "),
            "bad duration": ("quota:\n  poll_interval: 30\n", "parsing config "),
            "bad bytes": (b"pool: \xff\xfe\n", "parsing config "),
        }
        for name, (text, start) in cases.items():
            with self.subTest(case=name):
                if name == "missing":
                    path = self.sb.path("absent.yaml")
                elif name == "folder":
                    path = self.sb.path(text)
                else:
                    path = self.write("bad.yaml", text)
                status, out, err = check(self.sb, path)
                self.assertEqual((status, out), (1, ""))
                self.assertTrue(err.startswith(f"config load failed: {start}{path}: "), err)
                self.assertTrue(err.endswith("\n"), err)
                self.assertIsNone(harness.LINE_RE.match(err), "no timestamp")
                # The daemon ends on exactly this message, timestamped.
                dstatus, _, derr = self.sb.run("-config", path)
                self.assertEqual(dstatus, 1)
                self.assertEqual(harness.parse_line(derr.splitlines()[-1])[1] + "\n", err)

    def test_messages_name_the_expanded_path(self):
        status, out, err = check(self.sb, "~/conf/pool.yaml")
        self.assertEqual(status, 1)
        self.assertIn(f"reading config {self.sb.home}/conf/pool.yaml: ", err)

    def test_usage(self):
        cases = [((), 2, "", USAGE), (("a.yaml", "b.yaml"), 2, "", USAGE),
                 (("-config", "a.yaml"), 2, "", "tarnwell-check: unknown option: -config\n" + USAGE),
                 (("-h",), 0, USAGE, ""), (("--help",), 0, USAGE, ""),
                 (("--help", "a.yaml"), 2, "", USAGE)]
        for args, want_status, want_out, want_err in cases:
            with self.subTest(args=args):
                self.assertEqual(check(self.sb, *args), (want_status, want_out, want_err))

    def test_double_hyphen_admits_a_path_with_a_leading_hyphen(self):
        self.write("-odd.yaml", "pool:\n  autonomous:\n    min: 4\n")
        status, out, err = check(self.sb, "--", "-odd.yaml")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("    min: 4\n", out)

    def test_unwritable_output_fails(self):
        with open("/dev/full", "wb") as full:
            status, _, err = run([CHECK_BIN, EXAMPLE], stdout=full)
        self.assertEqual(status, 1)
        self.assertEqual(err, "tarnwell-check: writing standard output: no space left on device\n")


if __name__ == "__main__":
    unittest.main()
