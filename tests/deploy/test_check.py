"""tarnwell-check: the effective configuration, the daemon's refusals, round trips."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from common import CHECK_BIN, EXAMPLE, SOURCE_DIR, check, harness, run

USAGE = "usage: tarnwell-check [-config] CONFIG [--bind-test] [--unit FILE]\n"

# A finding on standard error: "FILE:LINE: KEY: PROBLEM (hint: HINT) [KIND]", without LINE for
# a key that the file does not give.
FINDING_RE = re.compile(r"^(.*?):(?:(\d+):)? (?P<key>[\w.\[\]]+): (?P<text>.*) "
                        r"\[(?P<kind>fatal|advice)\]$")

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
        # The sessions' shell is judged from SHELL when no tmux server answers: a known one,
        # whatever shell runs the suite.
        self.sb.env["SHELL"] = "/bin/sh"

    def tearDown(self):
        self.sb.close()

    def write(self, name, text):
        path = self.sb.path(name)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        return path

    def assert_loaded(self, status, err, keys=()):
        """Loaded, with findings for exactly these keys (status 3) or none (status 0)."""
        found = [FINDING_RE.match(line) for line in err.splitlines()]
        self.assertTrue(all(found), err)
        self.assertEqual([m.group(3) for m in found], list(keys), err)
        self.assertEqual({m.group("kind") for m in found}, {"advice"} if keys else set(), err)
        self.assertEqual(status, 3 if keys else 0, err)

    def assert_round_trip(self, out, home=None, keys=("checkpoint.dir",)):
        """The output, loaded again (under another HOME if given), prints the same."""
        again = self.write("again.yaml", out)
        env = dict(self.sb.env, HOME=home) if home else None
        status, out2, err = check(self.sb, again, env=env)
        self.assert_loaded(status, err, keys)
        self.assertEqual(out2, out)

    def test_empty_file_prints_every_default(self):
        for name, text in [("empty", ""), ("null", "~\n"), ("comment", "# nothing\n")]:
            with self.subTest(file=name):
                status, out, err = check(self.sb, self.write(name + ".yaml", text))
                self.assert_loaded(status, err, ["checkpoint.dir"])  # empty: "/state.json"
                self.assertEqual(out, EMPTY)

    def test_example_holds_every_key_at_its_default(self):
        status, out, err = check(self.sb, EXAMPLE)
        self.assert_loaded(status, err, ["checkpoint.dir"])  # relative, for `make run`
        # The example differs from the defaults only in the local checkpoint folder.
        self.assertEqual(out, EMPTY.replace('  dir: ""', '  dir: "run/checkpoint"'))
        with open(EXAMPLE) as f:
            example = f.read()
        for key in re.findall(r"^ *(?:- )?(\w+):", out, re.M):
            self.assertRegex(example, rf"(?m)^#? *(- )?{key}:", key)
        self.assert_round_trip(out)  # every key written out: none of them unknown

    def test_hard_values_round_trip(self):
        home = self.sb.home
        status, out, err = check(self.sb, self.write("hard.yaml", HARD))
        self.assert_loaded(status, err, [
            "accounts[0].priority", "pool.dedicated[1].name", "pool.dedicated[1].project",
            "pool.autonomous.max", "checkpoint.dir", "mcp_http.bearer_token_env"])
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
        # Paths are already absolute: another HOME changes nothing. The rendering writes the
        # whole numbers and defaults the daemon runs with, so only the host's findings stay.
        self.assert_round_trip(out, home="/elsewhere", keys=[
            "pool.dedicated[1].name", "pool.dedicated[1].project", "checkpoint.dir",
            "mcp_http.bearer_token_env"])

    def test_floats_read_back_exactly(self):
        for text, shown in [("0.1", "0.1"), ("1", "1.0"), ("-0.0", "-0.0"), ("1e300", "1e+300"),
                            ("5e-324", "5e-324"), ("123456789", "123456789.0"),
                            ("1.7976931348623157e308", "1.7976931348623157e+308"),
                            (".INF", ".inf"), ("-.Inf", "-.inf"), (".NaN", ".nan")]:
            with self.subTest(value=text):
                path = self.write("f.yaml", f"quota:\n  window_week_threshold: {text}\n")
                status, out, err = check(self.sb, path)
                self.assert_loaded(status, err, ["checkpoint.dir"])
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
                 (("-config",), 2, "", USAGE), (("-config", "a.yaml", "b.yaml"), 2, "", USAGE),
                 (("-config", "a.yaml", "-config", "a.yaml"), 2, "", USAGE),
                 (("-c", "a.yaml"), 2, "", "tarnwell-check: unknown option: -c\n" + USAGE),
                 (("-h",), 0, USAGE, ""), (("--help",), 0, USAGE, ""),
                 (("--help", "a.yaml"), 2, "", USAGE)]
        for args, want_status, want_out, want_err in cases:
            with self.subTest(args=args):
                self.assertEqual(check(self.sb, *args), (want_status, want_out, want_err))

    def test_double_hyphen_admits_a_path_with_a_leading_hyphen(self):
        self.write("-odd.yaml", "pool:\n  autonomous:\n    min: 4\n")
        status, out, err = check(self.sb, "--", "-odd.yaml")
        self.assert_loaded(status, err, ["checkpoint.dir"])
        self.assertIn("    min: 4\n", out)

    def findings(self, text, *args, env=None, kinds=False):
        """(status, [(line, key, problem and hint)]) of a file holding text; with kinds, each
        entry is (line, key, kind, problem and hint). The status must be the one the kinds
        call for."""
        status, out, err = check(self.sb, *args, self.write("lint.yaml", text), env=env)
        self.assertNotEqual(out, "", err)  # the effective configuration, findings or not
        found = [FINDING_RE.match(line) for line in err.splitlines()]
        self.assertTrue(all(found), err)
        seen = {m.group("kind") for m in found}
        self.assertEqual(status, 1 if "fatal" in seen else 3 if seen else 0, err)
        if kinds:
            return status, [(int(m.group(2) or 0), m.group(3), m.group("kind"), m.group("text"))
                            for m in found]
        self.assertEqual(seen - {"advice"}, set(), err)
        return status, [(int(m.group(2) or 0), m.group(3), m.group("text")) for m in found]

    def test_findings_name_the_line_the_key_and_what_the_daemon_does(self):
        state = self.sb.path("state")
        os.makedirs(state)
        good = f"checkpoint:\n  dir: {state}\n"
        # Each case: the text after a clean checkpoint section, then (line, key, words of the
        # finding) for each finding, in line order.
        cases = {
            "clean": ("pool:\n  autonomous: {min: 3}\n", []),
            "unknown key with a near one": ("pool:\n  autonomus:\n    min: 3\n",
                                            [(4, "pool.autonomus", 'did you mean "autonomous"?')]),
            "another case": ("Pool: {}\n", [(3, "Pool", 'did you mean "pool"?')]),
            "unknown key with none near": ("owner: ops\n", [(3, "owner", "which the daemon ignores")]),
            "unknown key in a list entry": ("pool:\n  dedicated:\n    - {name: a, projekt: /}\n",
                                            [(5, "pool.dedicated[0].projekt", '"project"?')]),
            "zero min": ("pool:\n  autonomous:\n    min: 0\n",
                         [(5, "pool.autonomous.min", "the daemon uses 2")]),
            "zero keep and interval": ("  keep: 0\n  interval: 0s\nquota: {poll_interval: 0h}\n",
                                       [(3, "checkpoint.keep", "the daemon uses 20"),
                                        (4, "checkpoint.interval", "0 stands for unset (1m), "
                                         "though the daemon uses the key for nothing: the state "
                                         "is written only at the orderly stop (hint: remove the "
                                         "key)"),
                                        (5, "quota.poll_interval", "the daemon uses 30s")]),
            "fraction": ("pool:\n  autonomous: {min: 2.7}\n",
                         [(4, "pool.autonomous.min", "the daemon cuts it to 2")]),
            "whole float": ("pool:\n  autonomous: {min: 3.0}\n", []),
            "names": ("pool:\n  dedicated:\n    - {name: web}\n    - {name: a.b}\n"
                      "    - {name: '=web'}\n    - {name: web}\n"
                      "    - {name: ''}\n    - {name: qel-auto-1}\n    - {name: qel-auto-2}\n",
                      [(6, "pool.dedicated[1].name", 'turns "." and ":" into "_"'),
                       (8, "pool.dedicated[3].name", "is also pool.dedicated[0]"),
                       (9, "pool.dedicated[4].name", "an empty name, which tmux refuses"),
                       (10, "pool.dedicated[5].name", "autonomous member 1")]),
            "fraction to zero": ("pool:\n  autonomous: {min: 0.5, max: -0.5}\n",
                                 [(4, "pool.autonomous.min", "cuts it to 0, which stands for "
                                   "unset, and uses 2"),
                                  (4, "pool.autonomous.max", "cuts it to 0, which stands")]),
            "zero in other spellings": ("pool:\n  autonomous: {min: 0x0, max: -0}\n",
                                        [(4, "pool.autonomous.min", "the daemon uses 2"),
                                         (4, "pool.autonomous.max", "the daemon uses 10")]),
            "the largest numbers": ("pool:\n  autonomous: {min: 9223372036854775807, "
                                    "max: 0x7fffffffffffffff}\n  keep_x: 1\n",
                                    [(4, "pool.autonomous.min", "9223372036854775807 members"),
                                     (5, "pool.keep_x", "which the daemon ignores")]),
            "a pool larger than a pass can visit": (
                "pool:\n  autonomous:\n    min: 1000000000\n",
                [(5, "pool.autonomous.min", "1000000000 members, more than a pass can visit in "
                  "its 15 s: each pass asks tmux about every member in turn")]),
            # 601 entries, 600 members: the daemon runs one session for both qel-auto-0s.
            "the largest pool advised": ("pool:\n  dedicated: [{name: qel-auto-0}, {name: b}]\n"
                                         "  autonomous: {min: 599}\n",
                                         [(4, "pool.dedicated[0].name", "autonomous member 0")]),
            "one member more": ("pool:\n  dedicated: [{name: a}, {name: b}]\n"
                                "  autonomous: {min: 599}\n",
                                [(5, "pool.autonomous.min", "601 members, more than")]),
            "dedicated alone": ("pool:\n  autonomous: {min: -1}\n  dedicated:\n" +
                                "".join(f"    - {{name: d{i}}}\n" for i in range(601)),
                                [(5, "pool.dedicated", "601 members, more than")]),
            "through an alias": ("x: &m {name: qel-auto-0}\npool:\n  dedicated: [{name: a},\n"
                                 "    *m]\nquota: &z {min: 0}\n",
                                 [(3, "x", "which the daemon ignores"),
                                  (6, "pool.dedicated[1].name", "autonomous member 0"),
                                  (7, "quota.min", "which the daemon ignores")]),
            "relative project": ("pool:\n  dedicated: [{name: a, project: src/a}]\n",
                                 [(4, "pool.dedicated[0].project", "is relative")]),
            "prefix": ("pool:\n  autonomous: {prefix: 'a.', min: 1}\n",
                       [(4, "pool.autonomous.prefix", 'turns "." and ":" into "_"')]),
            "project folders": (f"pool:\n  dedicated:\n    - {{name: a, project: {state}}}\n"
                                f"    - {{name: b, project: {state}/none}}\n"
                                f"    - {{name: c, project: {self.sb.path('lint.yaml')}}}\n",
                                [(6, "pool.dedicated[1].project", "does not exist"),
                                 (7, "pool.dedicated[2].project", "is not a folder")]),
            # Lines as the YAML reader counts them: CR LF, a lone CR, NEL, LS and PS each end
            # one line.
            "lines ended by CR LF": ("pool:\r\n  autonomus: {}\r\n", [(4, "pool.autonomus",
                                                                     "")]),
            "lines ended by a lone CR": ("pool:\r  dedicated: []\r  autonomus: {}\r",
                                         [(5, "pool.autonomus", "")]),
            "lines ended by NEL, LS and PS": ("pool:\x85  dedicated: []\u2028\u2029"
                                              "  autonomus: {}\n", [(6, "pool.autonomus", "")]),
        }
        for name, (text, want) in cases.items():
            with self.subTest(case=name):
                status, got = self.findings(good + text)
                self.assertEqual(status, 3 if want else 0, got)
                self.assertEqual([(line, key) for line, key, _ in got],
                                 [(line, key) for line, key, _ in want])
                for (_, _, words), (_, _, problem) in zip(want, got):
                    self.assertIn(words, problem)

    def test_findings_about_the_state_folder(self):
        rel = ("checkpoint: {dir: run/state}\n", "is relative")
        missing = (f"checkpoint: {{dir: {self.sb.path('none')}}}\n",
                   "does not exist: the state will not be saved, and the stop will still "
                   "report success")
        empty = ("checkpoint: {keep: 3}\n", 'empty, so the state file is "/state.json"')
        for name, (text, words) in {"relative": rel, "missing": missing, "empty": empty}.items():
            with self.subTest(case=name):
                status, got = self.findings(text)
                self.assertEqual(status, 3)
                self.assertEqual([key for _, key, _ in got], ["checkpoint.dir"])
                self.assertIn(words, got[0][2])
        if os.geteuid() != 0:  # root may write anywhere: access() says yes
            locked = self.sb.path("locked")
            os.makedirs(locked, mode=0o555)
            status, got = self.findings(f"checkpoint: {{dir: {locked}}}\n")
            self.assertIn("is not writable by this user", got[0][2])

    def test_findings_about_a_state_folder_others_can_write(self):
        def setting(name):
            try:
                with open(f"/proc/sys/fs/{name}") as f:
                    return int(f.read())
            except (OSError, ValueError):
                return 0
        off = [f"fs.{n}" for n in ("protected_symlinks", "protected_regular") if setting(n) < 1]
        replace = "they can replace or remove the state file that the next start reads"
        plant = "they can plant a state file while there is none"
        sticky_all = None  # the kernel's protections cover a sticky folder open to all
        if off:
            sticky_all = (f"(writable by every user; sticky, but {' and '.join(off)} "
                          f"{'are' if len(off) > 1 else 'is'} off): {plant}",)
        # Each case: the folder's mode, whether nobody owns it, and the words of the finding
        # (None: no finding).
        cases = {
            "own": (0o700, False, None),
            "readable by all": (0o755, False, None),
            "writable by all": (0o777, False, (f"(writable by every user and not sticky): "
                                               f"{replace}",)),
            "writable by the group": (0o770, False, ("(writable by its group and not sticky)",)),
            "sticky, writable by all": (0o1777, False, sticky_all),
            "sticky, writable by the group": (0o1770, False, (
                "(writable by its group; sticky, but the kernel refuses planted links only in "
                f"folders that every user can write): {plant}",)),
            "another user's": (0o755, True, (f"(owned by nobody, uid 65534): {replace}",)),
            "another user's, sticky": (0o1777, True, ("(owned by nobody, uid 65534", replace)),
        }
        for i, (name, (mode, nobody, words)) in enumerate(cases.items()):
            with self.subTest(case=name):
                if nobody and os.geteuid() != 0:
                    self.skipTest("needs root to give a folder to another user")
                folder = self.sb.path(f"state-{i}")
                os.makedirs(folder)
                os.chmod(folder, mode)
                if nobody:
                    os.chown(folder, 65534, 65534)
                status, got = self.findings(f"checkpoint: {{dir: {folder}}}\n")
                if words is None:
                    self.assertEqual((status, got), (0, []))
                    continue
                self.assertEqual(status, 3)
                self.assertEqual([(line, key) for line, key, _ in got], [(1, "checkpoint.dir")])
                problem = got[0][2]
                self.assertIn(f'"{folder}" can be written by users other than this one ', problem)
                for w in words:
                    self.assertIn(w, problem)
                self.assertTrue(problem.endswith(
                    "(hint: give the folder to the user the daemon runs as, mode 700)"), problem)

    def test_findings_about_the_token(self):
        state = self.sb.path("state")
        os.makedirs(state)
        text = f"checkpoint: {{dir: {state}}}\nmcp_http: {{bearer_token_env: TW_TEST_TOKEN}}\n"
        cases = [(None, "is unset in this environment"), ("", "is empty in this environment"),
                 ("two words", "no request matches it"), ("tok=en", "no request matches it"),
                 ("abc-._~+/09==", None)]
        for value, words in cases:
            with self.subTest(value=value):
                env = dict(self.sb.env)
                env.pop("TW_TEST_TOKEN", None)
                if value is not None:
                    env["TW_TEST_TOKEN"] = value
                status, got = self.findings(text, env=env)
                if words is None:
                    self.assertEqual((status, got), (0, []))
                    continue
                self.assertEqual(status, 3)
                self.assertEqual([(line, key) for line, key, _ in got],
                                 [(2, "mcp_http.bearer_token_env")])
                self.assertIn(words, got[0][2])

    def test_bind_test_tries_the_address(self):
        state = self.sb.path("state")
        os.makedirs(state)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            text = f"checkpoint: {{dir: {state}}}\nmcp_http: {{listen: '127.0.0.1:{port}'}}\n"
            self.assertEqual(self.findings(text), (0, []))
            status, got = self.findings(text, "--bind-test", kinds=True)
            self.assertEqual(status, 1)
            self.assertEqual([(line, key, kind) for line, key, kind, _ in got],
                             [(2, "mcp_http.listen", "fatal")])
            self.assertIn("address already in use", got[0][3])
        # Free again: bound and released, nothing left listening.
        self.assertEqual(self.findings(text, "--bind-test"), (0, []))
        self.assertEqual(self.findings(text, "-config"), (0, []))
        path = self.write("eq.yaml", text)
        for flag in ("-config=", "--config="):
            self.assertEqual(check(self.sb, flag + path)[0], 0, flag)

    def test_fatal_findings_are_the_starts_the_daemon_does_not_survive(self):
        """Each mistake the daemon cannot start with, or ends on right after its start: the
        check's one fatal finding and status 1, and the daemon on the same file really ending
        with status 1 on the message the finding quotes."""
        state = self.sb.path("state")
        os.makedirs(state)
        corrupt = self.sb.path("corrupt")
        os.makedirs(corrupt)
        with open(os.path.join(corrupt, "state.json"), "w") as f:
            f.write('{"sessions": {"a": {"state": "idle"}}\n')  # cut short
        plain_file = self.sb.path("plain")
        open(plain_file, "w").close()
        port = harness.free_port()

        def text(listen=f"127.0.0.1:{port}", folder=state):
            # No member: the daemon touches no tmux on its way to the listener.
            return (f"pool: {{autonomous: {{min: -1}}}}\ncheckpoint: {{dir: {folder}}}\n"
                    f"mcp_http: {{listen: '{listen}'}}\n")
        # Each case: the file, the check's options, then the finding's line, key and words.
        cases = {
            "port beyond 65535": (text("localhost:99999"), (), 3, "mcp_http.listen",
                                  "address 99999: invalid port"),
            "a port alone": (text("9090"), (), 3, "mcp_http.listen",
                             "address 9090: missing port in address"),
            "a host that does not resolve": (text("tarnwell-check.invalid:9090"), (), 3,
                                             "mcp_http.listen",
                                             "lookup tarnwell-check.invalid: "),
            "an address in use": (text(), ("--bind-test",), 3, "mcp_http.listen",
                                  "bind: address already in use"),
            # Bound at port 0 even without --bind-test (RFC 5737's documentation network).
            "an address this host does not have": (
                text("192.0.2.1:9090"), (), 3, "mcp_http.listen",
                "listen tcp 192.0.2.1:9090: bind: cannot assign requested address"),
            "a link-local address without its interface": (
                text("[fe80::1]:9090"), (), 3, "mcp_http.listen", "listen tcp [fe80::1]:9090: "),
            "a state file cut short": (text(folder=corrupt), (), 2, "checkpoint.dir",
                                       f"state init failed: parsing state file {corrupt}/"
                                       "state.json: "),
            "a file where the state folder goes": (text(folder=plain_file), (), 2,
                                                   "checkpoint.dir",
                                                   f"state init failed: reading state file "
                                                   f"{plain_file}/state.json: "),
        }
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", port))
            taken.listen()
            for name, (body, args, line, key, words) in cases.items():
                with self.subTest(case=name):
                    status, got = self.findings(body, *args, kinds=True)
                    self.assertEqual([(l, k, kind) for l, k, kind, _ in got],
                                     [(line, key, "fatal")], got)
                    problem = got[0][3]
                    self.assertIn(words, problem)
                    # sb.run waits at most 20 s and kills the daemon by its PID after that.
                    dstatus, _, derr = self.sb.run("-config", self.sb.path("lint.yaml"))
                    self.assertEqual(dstatus, 1, derr)
                    last = harness.parse_line(derr.splitlines()[-1])[1]
                    self.assertIn(last, problem)

    def as_user(self, user, argv):
        """argv as user (real and effective ids, that user's group alone)."""
        import pwd
        pw = pwd.getpwnam(user)
        return ["setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}", "--clear-groups",
                *argv]

    def test_what_only_the_daemons_user_sees(self):
        """Run as another user than the daemon's, the check must not call fatal what only its
        own user meets, nor pass what only the daemon's user meets: each row runs the check as
        one user and the daemon as the unit's, and the daemon's fate matches the kind."""
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run as other users")
        os.chmod(self.sb.root, 0o755)  # the other users read the files under it
        closed = self.sb.path("closed")  # a service's state folder: StateDirectoryMode=0700
        import pwd
        daemon = pwd.getpwnam("daemon")
        os.makedirs(closed)
        os.chown(closed, daemon.pw_uid, daemon.pw_gid)
        os.chmod(closed, 0o700)
        cut = self.sb.path("cut")
        os.makedirs(cut)
        with open(os.path.join(cut, "state.json"), "w") as f:
            f.write('{"sessions": {')
        os.chown(cut, daemon.pw_uid, daemon.pw_gid)
        os.chown(os.path.join(cut, "state.json"), daemon.pw_uid, daemon.pw_gid)
        os.chmod(cut, 0o700)
        nobodys = self.sb.path("nobodys")
        os.makedirs(nobodys)
        os.chown(nobodys, 65534, 65534)
        os.chmod(nobodys, 0o700)
        port = harness.free_port()

        def text(folder=closed, listen=f"127.0.0.1:{port}"):
            return (f"pool: {{autonomous: {{min: -1}}}}\ncheckpoint: {{dir: {folder}}}\n"
                    f"mcp_http: {{listen: '{listen}'}}\n")
        # Each case: the file, the unit's user, the check's user, then (kind, words) of the one
        # finding or None, and whether the daemon, as the unit's user, stays up.
        cases = {
            "the state folder of the daemon's user, checked as another": (
                text(), "daemon", "nobody",
                ("advice", "this user (nobody, uid 65534) cannot read the state file, so whether "
                 f"the daemon, as daemon, takes it is not known: reading state file {closed}/"
                 "state.json: open "), True),
            "the same checked as the daemon's user": (text(), "daemon", "daemon", None, True),
            "a state file cut short, checked as the daemon's user": (
                text(cut), "daemon", "daemon", ("fatal", "state init failed: parsing state "
                                                f"file {cut}/state.json"), False),
            "a privileged port for a user without the capability": (
                text(nobodys, "127.0.0.1:80"), "nobody", "nobody",
                ("fatal", "API server error: listen tcp 127.0.0.1:80: bind: permission "
                 "denied"), False),
            "a privileged port, checked as root for that user": (
                text(nobodys, "127.0.0.1:80"), "nobody", "root",
                ("fatal", "API server error: listen tcp 127.0.0.1:80: bind: permission "
                 "denied (nobody has no CAP_NET_BIND_SERVICE for a port below"), False),
        }
        for name, (body, unit_user, check_user, want, stays) in cases.items():
            with self.subTest(case=name):
                config = self.write("user.yaml", body)
                unit = self.write_unit(f"User={unit_user}\n", name="user.service")
                os.chmod(config, 0o644)
                os.chmod(unit, 0o644)
                status, out, err = run(self.as_user(check_user, [CHECK_BIN, "--unit", unit,
                                                                 config]), env=self.sb.env)
                found = [FINDING_RE.match(line) for line in err.splitlines()]
                self.assertTrue(all(found), err)
                if want is None:
                    self.assertEqual((status, err), (0, ""))
                else:
                    self.assertEqual([m.group("kind") for m in found], [want[0]], err)
                    self.assertEqual(status, 1 if want[0] == "fatal" else 3, err)
                    self.assertIn(want[1], found[0].group("text"))
                proc = subprocess.Popen(self.as_user(unit_user, [harness.BIN, "-config", config]),
                                        cwd="/", env=self.sb.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                d = harness.Daemon(proc)
                self.sb.daemons.append(d)
                if stays:
                    harness.wait_http(port)  # started and listening
                    d.kill()
                else:
                    d.wait()
                    self.assertEqual(proc.returncode, 1, d.lines)

    def test_advice_on_what_keeps_the_pool_from_living(self):
        """What the daemon starts with, but loses the pool or its monitors over: the status,
        the kind and the words of each finding, and a clean file beside them."""
        state = self.sb.path("state")
        os.makedirs(state)
        empty_bin = self.sb.path("empty-bin")
        os.makedirs(empty_bin)
        head = f"checkpoint: {{dir: {state}}}\n"
        pool = "pool: {autonomous: {min: 1}}\n"
        # Each case: the text after head (one member unless it says otherwise), changes to the
        # environment, then (line, key, words) of the one finding expected, or None for none.
        cases = {
            "clean": ("", {}, None),
            "a shell that refuses logins": (
                "", {"SHELL": "/usr/sbin/nologin"},
                (2, "pool", 'the sessions\' shell "/usr/sbin/nologin" (from SHELL in this '
                 "environment) refuses every login and ends at once: every session ends as soon "
                 "as it is created and is created again at every pass, while /status records "
                 "the members as idle (hint: set SHELL to a login shell")),
            "a shell that ends at once": ("", {"SHELL": "/bin/false"},
                                          (2, "pool", '"/bin/false" (from SHELL in this '
                                           "environment) ends at once")),
            "no shell that tmux takes: its own /bin/sh": ("", {"SHELL": "relative/sh"}, None),
            "no tmux on PATH": ("", {"PATH": empty_bin},
                                (2, "pool", f'tmux is not on the daemon\'s PATH ("{empty_bin}" '
                                 "in this environment): it holds no tmux, so every tmux command "
                                 "fails and no member is ever created")),
            "no tmux, and no pool to want it": ("pool: {autonomous: {min: -1}}\n",
                                                {"PATH": empty_bin}, None),
            "an unset token": ("mcp_http: {bearer_token_env: TW_UNSET_TOKEN}\n", {},
                               (3, "mcp_http.bearer_token_env",
                                "TW_UNSET_TOKEN is unset in this environment: if the daemon's "
                                "is the same, every request, /health included, gets 401")),
            "port 0": ("mcp_http: {listen: '127.0.0.1:0'}\n", {},
                       (3, "mcp_http.listen", '"127.0.0.1:0" asks for port 0, so the kernel '
                        "picks a free port at each start, which no monitor can know")),
            "no port at all": ("mcp_http: {listen: '127.0.0.1:'}\n", {},
                               (3, "mcp_http.listen", "asks for port 0")),
        }
        for name, (text, changes, want) in cases.items():
            with self.subTest(case=name):
                env = dict(self.sb.env, **changes)
                env.pop("TW_UNSET_TOKEN", None)
                body = head + (text if text.startswith("pool:") else pool + text)
                status, got = self.findings(body, env=env, kinds=True)
                if want is None:
                    self.assertEqual((status, got), (0, []))
                    continue
                line, key, words = want
                self.assertEqual(status, 3)
                self.assertEqual([(l, k, kind) for l, k, kind, _ in got],
                                 [(line, key, "advice")], got)
                self.assertIn(words, got[0][3])

    def test_the_shell_a_running_tmux_server_would_start(self):
        """A server that answers has the last word: its default-shell, whatever SHELL says."""
        state = self.sb.path("state")
        os.makedirs(state)
        text = f"checkpoint: {{dir: {state}}}\npool: {{autonomous: {{min: 1}}}}\n"
        env = dict(self.sb.env, SHELL="/bin/sh")
        self.assertEqual(self.findings(text, env=env), (0, []))
        try:
            for cmd in (["-f", "/dev/null", "new-session", "-d", "-s", "other"],
                        ["set-option", "-g", "default-shell", "/usr/sbin/nologin"]):
                subprocess.run(["tmux", *cmd], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=20, check=True)
            status, got = self.findings(text, env=env)
            socket_path = os.path.join(os.path.realpath(self.sb.tmux_tmpdir),
                                       f"tmux-{os.getuid()}", "default")
            self.assertEqual([(l, k) for l, k, _ in got], [(2, "pool")])
            self.assertIn('the sessions\' shell "/usr/sbin/nologin" (from the default-shell '
                          f"option of the tmux server at {socket_path}) refuses every login",
                          got[0][2])
            self.assertIn("(hint: set-option -g default-shell /bin/bash on that server",
                          got[0][2])
        finally:
            self.sb.tmux("kill-server")
        # The server gone, nothing is started to ask it: SHELL decides again.
        self.assertEqual(self.findings(text, env=env), (0, []))
        self.assertEqual(self.sb.sessions(), [])

    def test_a_tmux_server_that_does_not_answer(self):
        """A socket that is there but never answers, asked by the real tmux or by a client that
        closes its output and never exits: advice, within the check's limit (run() raises on a
        hang), and the client killed."""
        state = self.sb.path("state")
        os.makedirs(state)
        text = f"checkpoint: {{dir: {state}}}\npool: {{autonomous: {{min: 1}}}}\n"
        folder = os.path.join(os.path.realpath(self.sb.tmux_tmpdir), f"tmux-{os.getuid()}")
        os.makedirs(folder, mode=0o700)
        socket_path = os.path.join(folder, "default")
        fake_bin = self.sb.path("fake-bin")
        os.makedirs(fake_bin)
        fake = os.path.join(fake_bin, "tmux")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nexec >&-\nexec /bin/sleep 631\n")
        os.chmod(fake, 0o755)
        words = (f"the tmux server at {socket_path} is there but did not answer within 3s: "
                 "every tmux command will time out, so no member is ever created or found alive")
        with socket.socket(socket.AF_UNIX) as server:
            server.bind(socket_path)
            server.listen()  # accepts into its queue, never reads
            for name, path in [("the real tmux", self.sb.env["PATH"]),
                               ("a client that closes its output and stays", fake_bin)]:
                with self.subTest(case=name):
                    env = dict(self.sb.env, PATH=path)
                    status, got = self.findings(text, env=env)
                    self.assertEqual([(l, k) for l, k, _ in got], [(2, "pool")], got)
                    self.assertIn(words, got[0][2])
        left = subprocess.run(["pgrep", "-f", "^/bin/sleep 631$"], capture_output=True, text=True)
        self.assertEqual(left.stdout, "", "the client was left running")

    def write_unit(self, body, name="tarnwell.service"):
        return self.write(name, "[Unit]\nDescription=x\n\n[Service]\n" + body)

    def test_unit_gives_the_daemon_its_environment(self):
        """--unit: the token, PATH and shell come from the unit's User=, Environment= and
        EnvironmentFile= lines over systemd's defaults, not from the check's environment."""
        state = self.sb.path("state")
        os.makedirs(state)
        token_file = self.write("token.env", "# the API's token\n TW_TOKEN = \"abc-123\" \n")
        other_file = self.write("other.env", "TW_TOKEN='two words'\n")
        percent_file = self.write("to%ken.env", "TW_TOKEN=abc\n")
        cr_file = self.write("cr.env", "ID=x\rTW_TOKEN=abc\n")
        loop = self.sb.path("loop.env")
        os.symlink(loop, loop)
        empty_bin = self.sb.path("empty-bin")
        os.makedirs(empty_bin)
        missing = self.sb.path("missing.env")
        # A tmux in the folder the check runs in, which only an empty or "." PATH entry finds.
        cwd = self.sb.path("cwd")
        os.makedirs(cwd)
        relative_tmux = self.write("cwd/tmux", "#!/bin/sh\nexit 1\n")
        os.chmod(relative_tmux, 0o755)
        text = (f"checkpoint: {{dir: {state}}}\npool: {{autonomous: {{min: 1}}}}\n"
                "mcp_http: {bearer_token_env: TW_TOKEN}\n")
        unit_where = "in the environment {} gives the daemon"
        # Each case: the [Service] lines, then (file, line, key, kind, words) of each finding;
        # file "unit" is the unit file, "config" the configuration.
        cases = {
            "the token from an environment file": (
                f"EnvironmentFile=-{token_file}\n", []),
            "the token after a lone CR in an environment file": (
                f"EnvironmentFile={cr_file}\n", []),
            "the token from Environment=, quoted": (
                'Environment="TW_TOKEN=abc" "PATH=/usr/bin:/bin"\n', []),
            "escapes systemd decodes": (
                r"Environment=TW_TOKEN=\101b\u0063" "\n", []),
            "a quote left open: systemd ignores the line": (
                'Environment="TW_TOKEN=abc\n',
                [("config", 3, "mcp_http.bearer_token_env", "advice",
                  "TW_TOKEN is unset " + unit_where),
                 ("unit", 5, "Environment", "advice",
                  'systemd ignores this line from the word that sets TW_TOKEN on ("Invalid '
                  'syntax, ignoring")')]),
            "an escape systemd refuses: the words before it stand": (
                r"Environment=TW_TOKEN=abc X=a\qb" "\n",
                [("unit", 5, "Environment", "advice",
                  "systemd ignores this line from the word that sets X on")]),
            "a specifier the check does not expand": (
                "Environment=TW_TOKEN=%i\n",
                [("config", 3, "mcp_http.bearer_token_env", "advice",
                  "the value of TW_TOKEN holds the specifier %i, which the check does not "
                  "expand, so whether a request can match it is not known")]),
            "an environment file over a specifier": (
                f"Environment=TW_TOKEN=%i\nEnvironmentFile={token_file}\n", []),
            "%% in a path is a percent sign": (
                f"EnvironmentFile={percent_file.replace('%', '%%')}\n", []),
            "an environment file overrides Environment=": (
                f"Environment=TW_TOKEN=abc\nEnvironmentFile={other_file}\n",
                [("config", 3, "mcp_http.bearer_token_env", "advice",
                  "holds characters a bearer token cannot carry")]),
            "an empty Environment= forgets the lines before it": (
                "Environment=TW_TOKEN=abc\nEnvironment=\n",
                [("config", 3, "mcp_http.bearer_token_env", "advice",
                  "TW_TOKEN is unset " + unit_where)]),
            "an optional environment file that is missing": (
                f"EnvironmentFile=-{missing}\n",
                [("config", 3, "mcp_http.bearer_token_env", "advice",
                  f"TW_TOKEN is unset {unit_where} (EnvironmentFile=-{missing} is missing): "
                  "every request, /health included, gets 401 (hint: set TW_TOKEN in an "
                  "EnvironmentFile= of the unit)")]),
            "a required environment file that is missing": (
                f"Environment=TW_TOKEN=abc\nEnvironmentFile={missing}\n",
                [("unit", 6, "EnvironmentFile", "fatal",
                  f'"{missing}" does not exist, and without a leading "-" systemd refuses to '
                  "start the unit")]),
            "a required environment file that is a folder": (
                f"Environment=TW_TOKEN=abc\nEnvironmentFile={state}\n",
                [("unit", 6, "EnvironmentFile", "fatal",
                  f"read {state}: is a directory, and without a leading \"-\" systemd refuses "
                  "to start the unit")]),
            "a required environment file under a file": (
                f"Environment=TW_TOKEN=abc\nEnvironmentFile={token_file}/x\n",
                [("unit", 6, "EnvironmentFile", "fatal",
                  f"open {token_file}/x: not a directory, and without a leading")]),
            "a required environment file that is a loop of links": (
                f"Environment=TW_TOKEN=abc\nEnvironmentFile={loop}\n",
                [("unit", 6, "EnvironmentFile", "fatal",
                  f"open {loop}: too many levels of symbolic links, and without")]),
            "an optional environment file that is a folder": (
                f"Environment=TW_TOKEN=abc\nEnvironmentFile=-{state}\n", []),
            "a glob of environment files": (
                f"EnvironmentFile={self.sb.root}/tok*.env\n", []),
            "a required glob that matches nothing": (
                f"Environment=TW_TOKEN=abc\nEnvironmentFile={self.sb.root}/none*.env\n",
                [("unit", 6, "EnvironmentFile", "fatal",
                  f'"{self.sb.root}/none*.env" matches no file, and without a leading "-" '
                  "systemd refuses to start the unit")]),
            "an optional glob that matches nothing": (
                f"EnvironmentFile=-{self.sb.root}/none*.env\n",
                [("config", 3, "mcp_http.bearer_token_env", "advice",
                  f"TW_TOKEN is unset {unit_where} (EnvironmentFile=-{self.sb.root}/none*.env "
                  "is missing)")]),
            "a PATH without tmux": (
                f"Environment=TW_TOKEN=abc PATH={empty_bin}\n",
                [("config", 2, "pool", "advice",
                  f'tmux is not on the daemon\'s PATH ("{empty_bin}" {unit_where}): ')]),
            # The daemon's own search: an empty entry, trailing here, is the current folder,
            # and a tmux found through it is refused, not passed over.
            "a PATH whose empty entry finds tmux": (
                f"Environment=TW_TOKEN=abc PATH={empty_bin}:\n",
                [("config", 2, "pool", "advice",
                  'the first tmux on it, "./tmux", is found through the relative entry "", '
                  "which the daemon refuses")]),
            "a user whose shell is nologin": (
                "User=nobody\nEnvironment=TW_TOKEN=abc\n",
                [("config", 2, "pool", "advice",
                  'the sessions\' shell "/usr/sbin/nologin" (from nobody\'s passwd entry) '
                  "refuses every login and ends at once")]),
            "SHELL set over the user's": (
                "User=nobody\nEnvironment=TW_TOKEN=abc SHELL=/bin/sh\n", []),
            "a user this machine does not have": (
                "User=tarnwell-check-nobody\nEnvironment=TW_TOKEN=abc\n",
                [("unit", 5, "User", "fatal", '"tarnwell-check-nobody" names no user of this '
                  "machine: systemd refuses to start the unit")]),
        }
        for name, (service, want) in cases.items():
            with self.subTest(case=name):
                if "nobody" in service and "tarnwell-check-nobody" not in service:
                    try:
                        import pwd
                        if pwd.getpwnam("nobody").pw_shell != "/usr/sbin/nologin":
                            self.skipTest("nobody's shell is not /usr/sbin/nologin here")
                    except KeyError:
                        self.skipTest("no user nobody")
                unit = self.write_unit(service)
                # The check's own environment holds a good token and a login shell; the
                # unit's must be the one that counts.
                env = dict(self.sb.env, TW_TOKEN="from-the-check", SHELL="/bin/sh")
                status, out, err = run([CHECK_BIN, "--unit", unit, self.write("lint.yaml", text)],
                                       env=env, cwd=cwd)
                out = out.decode()
                self.assertNotEqual(out, "")
                found = [FINDING_RE.match(line) for line in err.splitlines()]
                self.assertTrue(all(found), err)
                files = {unit: "unit", self.sb.path("lint.yaml"): "config"}
                got = [(files.get(m.group(1), m.group(1)), int(m.group(2) or 0), m.group(3),
                        m.group("kind")) for m in found]
                self.assertEqual(got, [w[:4] for w in want], err)
                for m, w in zip(found, want):
                    self.assertIn(w[4].format(unit), m.group("text"))
                kinds = {w[3] for w in want}
                self.assertEqual(status, 1 if "fatal" in kinds else 3 if kinds else 0, err)
                self.assertNotIn("from-the-check", err)
                self.assertNotIn("abc", err)  # a token's value is never shown

    def test_unit_sandbox_decides_where_the_daemon_writes(self):
        """--unit: the folders the unit's ProtectSystem=, ProtectHome=, PrivateTmp=, Paths= lists
        and StateDirectory= family leave the daemon, as systemd 252 mounts them (the longest
        entry holding a folder decides; nothing reopens an inaccessible one)."""
        import pwd
        with open(os.path.join(SOURCE_DIR, "deploy", "tarnwell.service")) as f:
            shipped = f.read()
        with open(os.path.join(SOURCE_DIR, "deploy", "config.yaml")) as f:
            shipped_config = f.read()
        # The shipped unit as this machine can run it: the test's user, its private tmux folder.
        me = pwd.getpwuid(os.getuid()).pw_name
        shipped = re.sub(r"(?m)^User=tarnwell$", f"User={me}", shipped)
        shipped = shipped.replace("TMUX_TMPDIR=/run/tarnwell", f"TMUX_TMPDIR={self.sb.tmux_tmpdir}")
        strict_line = shipped.splitlines().index("ProtectSystem=strict") + 1
        srv = "/srv/tarnwell-check-none"
        state = self.sb.path("state")
        os.makedirs(os.path.join(state, "rw"))
        vartmp = tempfile.mkdtemp(prefix="tarnwell-check-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, vartmp, True)
        home = "/home/tarnwell-check-none"

        def cfg(folder, project=None):
            pool = (f"pool: {{dedicated: [{{name: a, project: {project}}}], "
                    "autonomous: {min: 0}}\n" if project else "pool: {autonomous: {min: 0}}\n")
            return f"checkpoint: {{dir: {folder}}}\n{pool}"

        def unit(body):
            return "[Unit]\nDescription=x\n\n[Service]\n" + body

        read_only = "is read-only for the daemon under its unit ({}, line {}): the stop's state " \
                    "write fails with \"read-only file system\""
        # Each case: the unit's text, the configuration's, then (file, line, key, kind, words)
        # of each finding about the sandbox; line 5 is a body's first line.
        cases = {
            "the shipped unit and configuration": (shipped, shipped_config, []),
            "the shipped unit, the state under /srv": (
                shipped, shipped_config.replace("dir: /var/lib/tarnwell", f"dir: {srv}"),
                [("config", 23, "checkpoint.dir", "advice",
                  f'"{srv}" ' + read_only.format("ProtectSystem=strict", strict_line) +
                  f": the state will not be saved, and the stop will still report success "
                  f"(hint: open it with a drop-in, systemctl edit tarnwell.service: [Service] "
                  f"ReadWritePaths={srv}; ")]),
            "a drop-in's ReadWritePaths= opens it": (
                shipped + f"\n[Service]\nReadWritePaths=-{srv}\n",
                shipped_config.replace("dir: /var/lib/tarnwell", f"dir: {srv}"), []),
            "a ReadWritePaths= that does not exist fails the start": (
                unit(f"ProtectSystem=strict\nReadWritePaths={srv} {state}\n"), cfg(state),
                [("unit", 6, "ReadWritePaths", "fatal",
                  f'"{srv}" does not exist, and without a leading "-" systemd fails the unit\'s '
                  "start (status 226/NAMESPACE)")]),
            "ProtectSystem=yes: /usr": (
                unit("ProtectSystem=yes\n"), cfg("/usr/tarnwell-check-none"),
                [("config", 1, "checkpoint.dir", "advice",
                  read_only.format("ProtectSystem=yes", 5))]),
            "ProtectSystem=yes leaves /etc": (unit("ProtectSystem=yes\n"), cfg("/etc"), []),
            "ProtectSystem=full: /etc": (
                unit("ProtectSystem=full\n"), cfg("/etc"),
                [("config", 1, "checkpoint.dir", "advice",
                  read_only.format("ProtectSystem=full", 5))]),
            "the last ProtectSystem= counts": (
                unit("ProtectSystem=strict\nProtectSystem=no\n"), cfg(state), []),
            "a StateDirectory= is writable, and made at the start": (
                unit("ProtectSystem=strict\nStateDirectory=tarnwell-check-none\n"),
                cfg("/var/lib/tarnwell-check-none"), []),
            "a ReadOnlyPaths= inside a ReadWritePaths=": (
                unit(f"ProtectSystem=strict\nReadWritePaths={self.sb.root}\n"
                     f"ReadOnlyPaths={state}\n"), cfg(state),
                [("config", 1, "checkpoint.dir", "advice",
                  read_only.format(f"ReadOnlyPaths={state}", 7))]),
            "a ReadWritePaths= inside it again": (
                unit(f"ReadOnlyPaths={state}\nReadWritePaths={state}/rw\n"), cfg(f"{state}/rw"),
                []),
            "an empty ReadWritePaths= forgets the lines before it": (
                unit(f"ProtectSystem=strict\nReadWritePaths={state}\nReadWritePaths=\n"),
                cfg(state),
                [("config", 1, "checkpoint.dir", "advice",
                  read_only.format("ProtectSystem=strict", 5))]),
            "nothing reopens an inaccessible folder": (
                unit(f"InaccessiblePaths={self.sb.root}\nReadWritePaths={state}\n"), cfg(state),
                [("config", 1, "checkpoint.dir", "advice",
                  f'"{state}" is inaccessible to the daemon under its unit (InaccessiblePaths='
                  f"{self.sb.root}, line 5)")]),
            "ProtectSystem=strict leaves the homes to ProtectHome=": (
                unit("ProtectSystem=strict\n"), cfg(f"{home}/state"), []),
            "ProtectHome=read-only: the state": (
                unit("ProtectSystem=strict\nProtectHome=read-only\n"), cfg(f"{home}/state"),
                [("config", 1, "checkpoint.dir", "advice",
                  read_only.format("ProtectHome=read-only", 6))]),
            "ProtectHome=read-only: a project is fine": (
                unit("ProtectHome=read-only\n"), cfg(state, f"{home}/p"), []),
            "ProtectHome=yes: a project": (
                unit("ProtectHome=yes\n"), cfg(state, f"{home}/p"),
                [("config", 2, "pool.dedicated[0].project", "advice",
                  f'"{home}/p" is hidden from the daemon under its unit (ProtectHome=yes, '
                  "line 5)")]),
            "ProtectHome=tmpfs: the state under /root": (
                unit("ProtectHome=tmpfs\n"), cfg("/root/tarnwell-check-none"),
                [("config", 1, "checkpoint.dir", "advice",
                  '"/root/tarnwell-check-none" is hidden from the daemon under its unit '
                  "(ProtectHome=tmpfs, line 5: an empty, read-only folder stands over it)")]),
            "PrivateTmp=: the unit's own /var/tmp": (
                unit("ProtectSystem=strict\nPrivateTmp=yes\n"), cfg(vartmp),
                [("config", 1, "checkpoint.dir", "advice",
                  f'"{vartmp}" is in the /tmp of its own that the daemon has under its unit '
                  "(PrivateTmp=yes, line 6), which starts empty and is removed at every stop")]),
            "a RuntimeDirectory= goes at every stop": (
                unit("RuntimeDirectory=tarnwell-check-none\n"), cfg("/run/tarnwell-check-none"),
                [("config", 1, "checkpoint.dir", "advice",
                  '"/run/tarnwell-check-none" is the unit\'s RuntimeDirectory=tarnwell-check-none '
                  "(line 5), which systemd removes at every stop")]),
        }
        ours = re.compile(r"under its unit|the unit's RuntimeDirectory")
        for name, (service, text, want) in cases.items():
            with self.subTest(case=name):
                unit_path = self.write("tarnwell.service", service)
                config = self.write("sandbox.yaml", text)
                status, out, err = check(self.sb, "--unit", unit_path, config)
                self.assertNotEqual(out, "", err)
                found = [FINDING_RE.match(line) for line in err.splitlines()]
                self.assertTrue(all(found), err)
                files = {unit_path: "unit", config: "config"}
                mine = [m for m in found
                        if files.get(m.group(1)) == "unit" or ours.search(m.group("text"))]
                got = [(files.get(m.group(1), m.group(1)), int(m.group(2) or 0), m.group(3),
                        m.group("kind")) for m in mine]
                self.assertEqual(got, [w[:4] for w in want], err)
                for m, w in zip(mine, want):
                    self.assertIn(w[4], m.group("text"))
                fatal = any(m.group("kind") == "fatal" for m in found)
                self.assertEqual(status, 1 if fatal else 3 if found else 0, err)
                self.assertEqual(fatal, any(w[3] == "fatal" for w in want), err)

    def test_unit_gives_the_home_that_expands_the_files_paths(self):
        import pwd
        home = pwd.getpwnam("daemon").pw_dir
        path = self.write("home.yaml", "checkpoint: {dir: ~/tw-state}\n")
        for service, want in [("User=daemon\n", f"{home}/tw-state"),
                              (f"User=daemon\nEnvironment=HOME={self.sb.root}\n",
                               f"{self.sb.root}/tw-state"),
                              ("", "~/tw-state")]:  # root: systemd sets no HOME
            with self.subTest(service=service):
                status, out, err = check(self.sb, "--unit", self.write_unit(service), path)
                self.assertIn(f'  dir: "{want}"\n', out, err)

    def test_unit_that_cannot_be_read_is_a_usage_error(self):
        path = self.write("c.yaml", "")
        for unit, words in [(self.sb.path("none.service"), "no such file or directory"),
                            (self.sb.root, "is a directory")]:
            with self.subTest(unit=unit):
                status, out, err = check(self.sb, "--unit", unit, path)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith(f"tarnwell-check: --unit: reading unit {unit}: "),
                                err)
                self.assertIn(words, err.lower())
        self.assertEqual(check(self.sb, path, "--unit")[0], 2)
        unit = self.write_unit("")
        self.assertEqual(check(self.sb, "--unit", unit, "--unit", unit, path)[0], 2)

    def test_pipes_and_fifos_never_hold_the_check(self):
        """A unit or environment file that is a FIFO no one writes reads as empty; a pipe that is
        written (--unit <(systemctl cat ...)) is read; one held open silently fails in bounded
        time. run() raises on a hang."""
        config = self.write("c.yaml", "pool: {autonomous: {min: -1}}\n")
        fifo = self.sb.path("fifo")
        os.mkfifo(fifo)
        env_fifo = self.write_unit(f"EnvironmentFile={fifo}\n", name="envfifo.service")
        for name, unit in [("a FIFO as the unit", fifo), ("a FIFO as its environment file",
                                                           env_fifo)]:
            with self.subTest(case=name):
                status, out, err = run([CHECK_BIN, "--unit", unit, config], env=self.sb.env,
                                       timeout=30)
                self.assertEqual(status, 3, err)  # only the empty checkpoint.dir
                self.assertEqual([m.group(3) for m in map(FINDING_RE.match, err.splitlines())],
                                 ["checkpoint.dir"], err)
        for name, text, words, want in [
                ("a pipe that is written", b"[Service]\nUser=tarnwell-check-nobody\n", "User",
                 1),
                ("a pipe held open and never written", None, "nothing written to it within", 2)]:
            with self.subTest(case=name):
                r, w = os.pipe()
                try:
                    if text is not None:
                        os.write(w, text)
                        os.close(w)
                        w = -1
                    p = subprocess.run([CHECK_BIN, "--unit", f"/dev/fd/{r}", config],
                                       env=self.sb.env, pass_fds=(r,), capture_output=True,
                                       stdin=subprocess.DEVNULL, timeout=30)
                finally:
                    os.close(r)
                    if w >= 0:
                        os.close(w)
                self.assertEqual(p.returncode, want, p.stderr)
                self.assertIn(words, p.stderr.decode())

    def test_a_key_cannot_forge_or_flood_the_report(self):
        state = self.sb.path("state")
        os.makedirs(state)
        text = (f"checkpoint: {{dir: {state}}}\n\"ok\\nfake.yaml:9: pool.autonomous.min\": 1\n"
                f"? {'k' * 100000}\n: 1\n")
        status, _, err = check(self.sb, self.write("keys.yaml", text))
        self.assertEqual(status, 3)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err[:300])
        self.assertTrue(all(len(l) < 400 for l in lines), [len(l) for l in lines])
        self.assertIn(':2: "ok\\nfake.yaml:9: pool.autonomous.min"', lines[0])

    def test_names_flagged_are_the_names_tmux_does_not_keep(self):
        """Each name, created on a private tmux server as the daemon creates it and looked for
        as the daemon looks for it: the check must flag exactly those tmux loses."""
        names = ["web", "=x", "a.b", "x:y", "w#{host}", "a##b", "a\\b", "$x", "a$b", "x$",
                 "c\tt", "sp ace", "\u00e9t\u00e9", "~x", "a-b_c", '"q"']
        state = self.sb.path("state")
        os.makedirs(state)
        sock = tempfile.mkdtemp(prefix="tarnwell-tmux-")
        env = {k: v for k, v in self.sb.env.items() if k != "TMUX"}
        env["TMUX_TMPDIR"] = sock
        try:
            for name in names:
                with self.subTest(name=name):
                    made = subprocess.run(["tmux", "new-session", "-d", "-s", name], env=env,
                                          stdin=subprocess.DEVNULL, capture_output=True)
                    kept = made.returncode == 0 and subprocess.run(
                        ["tmux", "has-session", "-t", "=" + name], env=env,
                        capture_output=True).returncode == 0
                    quoted = json.dumps(name)
                    _, got = self.findings(f"checkpoint: {{dir: {state}}}\n"
                                           f"pool: {{dedicated: [{{name: {quoted}}}]}}\n")
                    self.assertEqual(bool(got), not kept, got)
        finally:
            subprocess.run(["tmux", "kill-server"], env=env, capture_output=True)
            shutil.rmtree(sock, ignore_errors=True)

    def test_unwritable_output_fails(self):
        with open("/dev/full", "wb") as full:
            status, _, err = run([CHECK_BIN, EXAMPLE], stdout=full)
        self.assertEqual(status, 1)
        self.assertEqual(err, "tarnwell-check: writing standard output: no space left on device\n")


if __name__ == "__main__":
    unittest.main()
