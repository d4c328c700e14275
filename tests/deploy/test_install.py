"""The install layout, the units and the man pages, as a packager or operator sees them."""

import os
import shutil
import tempfile
import unittest

from common import SOURCE_DIR, man_stand_ins, need, run

BUILD_DIR = os.environ.get("TARNWELL_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
MAN_PAGE = os.path.join(SOURCE_DIR, "docs", "tarnwell.8")
CHECK_MAN_PAGE = os.path.join(SOURCE_DIR, "docs", "tarnwell-check.8")
UNITS = "lib/systemd/system"
UNIT = f"{UNITS}/tarnwell.service"
# Every page of docs/ is installed.
MAN_PAGES = sorted(f"share/man/man8/{p}" for p in os.listdir(os.path.join(SOURCE_DIR, "docs"))
                   if p.endswith(".8"))
INSTALLED = sorted(MAN_PAGES + [
    "bin/tarnwell",
    "bin/tarnwell-check",
    "bin/tarnwell-probe",
    UNIT,
    f"{UNITS}/tarnwell-probe.service",
    f"{UNITS}/tarnwell-probe.timer",
    f"{UNITS}/tarnwell-tmux.service",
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
        # Debian's tmux, whatever the prefix.
        self.assertEqual(exec_start(os.path.join(stage, "usr", UNITS, "tarnwell-tmux.service")),
                         ["ExecStart=/usr/bin/tmux -D"])

    @need("systemd-analyze")
    def test_systemd_accepts_the_installed_units(self):
        prefix = os.path.join(self.tmp, "opt")
        self.install(prefix)
        units = [os.path.join(prefix, UNITS, u) for u in (
            "tarnwell.service", "tarnwell-tmux.service", "tarnwell-probe.service",
            "tarnwell-probe.timer")]
        # verify runs `man` for each Documentation=man:PAGE: the installed pages first, then
        # stand-ins for other programs' pages a minimal system leaves out, then the system's
        # (the trailing colon).
        stand_ins = man_stand_ins(os.path.join(self.tmp, "stand-in-man"), units,
                                  os.path.join(prefix, "share", "man"))
        env = dict(os.environ, MANPATH=os.path.join(prefix, "share", "man") + ":" +
                   (stand_ins + ":" if stand_ins else ""))
        status, out, err = run(["systemd-analyze", "verify", *units], env=env)
        self.assertEqual((status, out.decode() + err), (0, ""))
        self.assertEqual(exec_start(units[2]), [
            f"ExecStart={prefix}/bin/tarnwell-probe -config /etc/tarnwell/config.yaml "
            "--prometheus --output /var/lib/tarnwell-probe/tarnwell.prom"])
        # The check is not vacuous: a misspelt key in a copy is reported.
        broken = os.path.join(self.tmp, "tarnwell.service")
        with open(units[0]) as f, open(broken, "w") as g:
            g.write(f.read().replace("KillSignal=SIGTERM", "KilSignal=SIGTERM"))
        status, out, err = run(["systemd-analyze", "verify", broken], env=env)
        self.assertIn("Unknown key 'KilSignal'", out.decode() + err)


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
                        "SERVICE", "SIGNALS", "EXIT STATUS", "ENVIRONMENT"),
             ("-config", "HOME", "PATH", "mcp_http.bearer_token_env", "NOTIFY_SOCKET",
              "SIGTERM", "SIGHUP", "/health", "/status", "state.json", "tarnwell-check",
              "tarnwell-tmux.service", "TMUX_TMPDIR=/run/tarnwell", "TARNWELL_TOKEN=")),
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
