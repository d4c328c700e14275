"""The install layout, the service unit and the man page, as a packager or operator sees them."""

import os
import re
import shutil
import tempfile
import unittest

from common import SOURCE_DIR, run

BUILD_DIR = os.environ.get("TARNWELL_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
MAN_PAGE = os.path.join(SOURCE_DIR, "docs", "tarnwell.8")
CHECK_MAN_PAGE = os.path.join(SOURCE_DIR, "docs", "tarnwell-check.8")
UNIT = "lib/systemd/system/tarnwell.service"
INSTALLED = sorted([
    "bin/tarnwell",
    "bin/tarnwell-check",
    "bin/tarnwell-probe",
    "share/man/man8/tarnwell-check.8",
    "share/man/man8/tarnwell.8",
    "share/man/man8/tarnwell-probe.8",
    UNIT,
    "lib/systemd/system/tarnwell-probe.service",
    "lib/systemd/system/tarnwell-probe.timer",
    "share/doc/tarnwell/config.example.yaml",
    "share/doc/tarnwell/config.yaml",
    "share/doc/tarnwell/prometheus/blackbox.yml",
    "share/doc/tarnwell/prometheus/tarnwell-alerts.yml",
    "share/doc/tarnwell/prometheus/tarnwell-alerts.test.yml",
    "share/doc/tarnwell/README.md",
])


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, names in os.walk(root) for f in names)


def exec_start(unit_path):
    with open(unit_path) as f:
        return [l for l in f.read().splitlines() if l.startswith("ExecStart=")]


def need(tool):
    return unittest.skipUnless(shutil.which(tool), f"{tool} is not installed")


class Install(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tarnwell-install-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def install(self, prefix, destdir=None):
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir:
            env["DESTDIR"] = destdir
        status, out, err = run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], env=env)
        self.assertEqual(status, 0, out.decode() + err)

    def test_prefix_holds_the_layout_and_the_unit_names_it(self):
        prefix = os.path.join(self.tmp, "opt")
        self.install(prefix)
        print("\ninstalled:\n  " + "\n  ".join(files_under(prefix)))
        self.assertEqual(files_under(prefix), INSTALLED)
        for exe in ("bin/tarnwell", "bin/tarnwell-check"):
            self.assertTrue(os.access(os.path.join(prefix, exe), os.X_OK), exe)
        self.assertEqual(exec_start(os.path.join(prefix, UNIT)),
                         [f"ExecStart={prefix}/bin/tarnwell -config /etc/tarnwell/config.yaml"])
        # The installed programs work from there.
        status, out, err = run([os.path.join(prefix, "bin/tarnwell-check"),
                                os.path.join(prefix, "share/doc/tarnwell/config.example.yaml")])
        # Loaded; its one finding is the relative state folder that `make run` uses.
        self.assertEqual(status, 3, err)
        self.assertEqual([l.split(": ")[1] for l in err.splitlines()], ["checkpoint.dir"])
        status, _, err = run([os.path.join(prefix, "bin/tarnwell"), "-h"])
        self.assertEqual(status, 0)
        self.assertTrue(err.startswith("Usage of "), err)

    def test_destdir_stages_without_entering_the_unit(self):
        stage = os.path.join(self.tmp, "stage")
        self.install("/usr", destdir=stage)
        self.assertEqual(files_under(stage), ["usr/" + f for f in INSTALLED])
        self.assertEqual(exec_start(os.path.join(stage, "usr", UNIT)),
                         ["ExecStart=/usr/bin/tarnwell -config /etc/tarnwell/config.yaml"])

    @need("systemd-analyze")
    def test_systemd_accepts_the_installed_unit(self):
        prefix = os.path.join(self.tmp, "opt")
        self.install(prefix)
        # Documentation=man:tarnwell(8) is looked up too, in the installed man folder.
        env = dict(os.environ, MANPATH=os.path.join(prefix, "share", "man"))
        unit = os.path.join(prefix, UNIT)
        units = [unit] + [os.path.join(prefix, "lib/systemd/system", u)
                          for u in ("tarnwell-probe.service", "tarnwell-probe.timer")]
        status, out, err = run(["systemd-analyze", "verify", *units], env=env)
        self.assertEqual((status, out.decode() + err), (0, ""))
        self.assertEqual(exec_start(units[1]), [
            f"ExecStart={prefix}/bin/tarnwell-probe -config /etc/tarnwell/config.yaml "
            "--prometheus --output /var/lib/tarnwell-probe/tarnwell.prom"])
        # The check is not vacuous: a misspelt key in a copy is reported.
        broken = os.path.join(self.tmp, "tarnwell.service")
        with open(unit) as f, open(broken, "w") as g:
            g.write(f.read().replace("KillMode=process", "KilMode=process"))
        status, out, err = run(["systemd-analyze", "verify", broken], env=env)
        self.assertIn("Unknown key 'KilMode'", out.decode() + err)


def unit_settings(path):
    """{(section, key): value} of a unit file, the last assignment of each key winning."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
            elif line and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                settings[(section, key)] = value
    return settings


def seconds(value):
    """A systemd time span of one term ("5s", "60", "1min") in seconds."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(s|sec|min|m)?", value)
    return float(m.group(1)) * (60 if m.group(2) in ("min", "m") else 1)


class Unit(unittest.TestCase):
    """What the shipped unit does when the daemon dies, read from the file."""

    def setUp(self):
        self.unit = unit_settings(os.path.join(SOURCE_DIR, "deploy", "tarnwell.service"))

    def test_any_death_but_a_stop_brings_the_daemon_back(self):
        # on-failure would leave it down after SIGHUP, or a SIGTERM from outside: systemd
        # counts both as clean exits.
        self.assertEqual(self.unit[("Service", "Restart")], "always")

    def test_a_start_that_always_fails_trips_the_start_limit(self):
        interval = seconds(self.unit[("Unit", "StartLimitIntervalSec")])
        burst = int(self.unit[("Unit", "StartLimitBurst")])
        pause = seconds(self.unit[("Service", "RestartSec")])
        # burst + 1 starts, each failing at once, fall within the interval.
        self.assertLess(burst * pause, interval)

    def test_an_out_of_memory_kill_in_a_session_leaves_the_service_up(self):
        self.assertEqual(self.unit[("Service", "OOMPolicy")], "continue")

    def test_the_service_configuration_names_only_absolute_paths(self):
        config = os.path.join(SOURCE_DIR, "deploy", "config.yaml")
        status, out, err = run([os.environ["TARNWELL_CHECK_BIN"], config])
        # Loaded; the one finding a machine without the service may give is the state folder.
        self.assertIn(status, (0, 3), err)
        for line in err.splitlines():
            self.assertIn(": checkpoint.dir: \"/var/lib/tarnwell\" ", line)
        self.assertIn('  dir: "/var/lib/tarnwell"\n', out.decode())
        self.assertEqual(self.unit[("Service", "StateDirectory")], "tarnwell")


class ManPage(unittest.TestCase):
    @need("groff")
    def test_groff_is_clean(self):
        for page in (MAN_PAGE, CHECK_MAN_PAGE):
            with self.subTest(page=os.path.basename(page)):
                status, out, err = run(["groff", "-ww", "-z", "-man", page])
                self.assertEqual((status, out.decode() + err), (0, ""))

    @need("man")
    def test_man_renders_every_section(self):
        pages = [
            (MAN_PAGE, ("NAME", "SYNOPSIS", "OPTIONS", "CONFIGURATION", "API", "FILES",
                        "SIGNALS", "EXIT STATUS", "ENVIRONMENT"),
             ("-config", "HOME", "PATH", "mcp_http.bearer_token_env", "NOTIFY_SOCKET",
              "SIGTERM", "/health", "/status", "state.json", "tarnwell-check")),
            (CHECK_MAN_PAGE, ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                              "EXAMPLES", "SEE ALSO"),
             ("-config", "--bind-test", "checkpoint.dir", "mcp_http.listen", "hint:")),
        ]
        env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="")
        for page, sections, words in pages:
            with self.subTest(page=os.path.basename(page)):
                status, out, err = run(["man", "--warnings", "-l", page], env=env)
                self.assertEqual((status, err), (0, ""))
                text = out.decode()
                for section in sections:
                    self.assertIn(f"\n{section}\n", text)
                for word in words:
                    self.assertIn(word, text)


if __name__ == "__main__":
    unittest.main()
