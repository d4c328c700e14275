"""The Debian package as Debian builds it and as an operator meets it: built from a copy of the
tree with dpkg-buildpackage, checked by lintian and hardening-check, installed, run, installed
again over an edited configuration, removed and purged.

It installs into this machine, so it runs only as root on a disposable one, and only where no
tarnwell package, configuration or state is there already. Whatever happens, it purges the
package and takes away the user, the group and the folders it brought, unless they were there
before it.

systemd is not PID 1 here: the installation runs the maintainer scripts' way without it, and
their way with it (what they start, restart and stop) is run against stand-ins for systemctl
and the debhelper tools, in a mount namespace where /run/systemd/system exists.
"""

import grp
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from common import SOURCE_DIR, harness, man_stand_ins, run

NAME = "tarnwell"
USER = "tarnwell"
STATE = "/var/lib/tarnwell"
PROBE_STATE = "/var/lib/tarnwell-probe"
ETC = "/etc/tarnwell"
CONFIG = f"{ETC}/config.yaml"
TOKEN = f"{ETC}/token.env"
RUNTIME = "/run/tarnwell"
# debian/rules: where Debian 12's debhelper and systemd take the units from.
UNITS = "/lib/systemd/system"
PROGRAMS = ("tarnwell", "tarnwell-check", "tarnwell-probe")
UNIT_NAMES = ("tarnwell.service", "tarnwell-tmux.service", "tarnwell-probe.service",
              "tarnwell-probe.timer")
PROMETHEUS = ("blackbox.yml", "tarnwell-alerts.test.yml", "tarnwell-alerts.yml")
MAN_PAGES = sorted(p for p in os.listdir(os.path.join(SOURCE_DIR, "docs")) if p.endswith(".8"))
# Every file the package holds; everything else it leaves on the machine is made by its
# maintainer scripts or its units.
FILES = sorted(
    [CONFIG, "/usr/lib/sysusers.d/tarnwell.conf", "/usr/lib/tmpfiles.d/tarnwell.conf",
     "/usr/share/doc/tarnwell/README.md.gz", "/usr/share/doc/tarnwell/changelog.gz",
     "/usr/share/doc/tarnwell/copyright",
     "/usr/share/doc/tarnwell/examples/config.example.yaml"]
    + [f"/usr/sbin/{p}" for p in PROGRAMS]
    + [f"{UNITS}/{u}" for u in UNIT_NAMES]
    + [f"/usr/share/man/man8/{p}.gz" for p in MAN_PAGES]
    + [f"/usr/share/tarnwell/prometheus/{p}" for p in PROMETHEUS])
# A package build compiles the programs once more: as many jobs as the machine has CPUs, at
# most the 8 a build may take on a shared machine.
JOBS = min(os.cpu_count() or 1, 8)
TOOLS = ("dpkg", "dpkg-buildpackage", "dpkg-deb", "dh", "lintian", "hardening-check", "unshare",
         "setpriv", "runuser", "readelf", "systemd-analyze", "tmux")


def exists(path):
    return os.path.lexists(path)


def package_status():
    """dpkg's Status of the package, or None once it knows nothing of it."""
    p = subprocess.run(["dpkg-query", "-W", "-f=${Status}", NAME], capture_output=True,
                       text=True)
    return p.stdout if p.returncode == 0 else None


def dpkg(*args):
    """dpkg ARGS, waiting out another dpkg or apt that holds the lock (a parallel
    `scripts/deps`, say); returns the output or fails the test with it."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    deadline = time.monotonic() + 600
    while True:
        p = subprocess.run(["dpkg", *args], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=600)
        if p.returncode == 0:
            return p.stdout + p.stderr
        if "lock" in p.stderr and time.monotonic() < deadline:
            time.sleep(2)
            continue
        raise AssertionError(f"dpkg {' '.join(args)}: status {p.returncode}\n"
                             f"{p.stdout}{p.stderr}")


def user_exists():
    try:
        pwd.getpwnam(USER)
        return True
    except KeyError:
        return False


def group_exists():
    try:
        grp.getgrnam(USER)
        return True
    except KeyError:
        return False


def owner_and_mode(path):
    st = os.stat(path)
    return (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name,
            stat.S_IMODE(st.st_mode))


def copy_tree(dest):
    """The tree as it stands (committed or not, without what git ignores) copied to dest; a
    tree that is not a git checkout is copied without its build folders."""
    p = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z", "--cached", "--others",
                        "--exclude-standard"], capture_output=True)
    if p.returncode != 0:
        shutil.copytree(SOURCE_DIR, dest, symlinks=True,
                        ignore=shutil.ignore_patterns("build", "run", "obj-*", ".git"))
        return
    for rel in p.stdout.decode().split("\0"):
        src = os.path.join(SOURCE_DIR, rel)
        if not rel or not os.path.lexists(src):
            continue  # removed from the tree but not yet from git's index
        os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
        shutil.copy2(src, os.path.join(dest, rel), follow_symlinks=False)


def why_not():
    """The reason the package cannot be built and installed here, or None."""
    if os.geteuid() != 0:
        return "needs root: it installs the package into this machine (a disposable one)"
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        return (f"{', '.join(missing)} not installed (make test installs them: scripts/deps "
                "test package)")
    if package_status() is not None:
        return f"dpkg knows a {NAME} package here already: it is not the test's to replace"
    there = [p for p in (ETC, STATE, PROBE_STATE, RUNTIME) if exists(p)]
    if there:
        return f"{', '.join(there)} exists already: an operator's, not the test's to remove"
    return None


def elf_sections(path):
    p = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True,
                       check=True)
    return set(re.findall(r"\]\s+(\.\S+)", p.stdout))


def build_id(path):
    p = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True)
    return re.search(r"Build ID: ([0-9a-f]+)", p.stdout).group(1)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = why_not()
        if reason:
            raise unittest.SkipTest(reason)
        cls.tmp = tempfile.mkdtemp(prefix="tarnwell-package-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        # dpkg-buildpackage writes its results beside the tree: into tmp, never beside the
        # checkout.
        src = os.path.join(cls.tmp, "src")
        copy_tree(src)
        version = subprocess.run(["dpkg-parsechangelog", "-S", "Version"], cwd=src,
                                 capture_output=True, text=True, check=True).stdout.strip()
        arch = subprocess.run(["dpkg-architecture", "-q", "DEB_HOST_ARCH"], capture_output=True,
                              text=True, check=True).stdout.strip()
        env = dict(harness.clean_env(), DEB_BUILD_OPTIONS=f"parallel={JOBS}")
        started = time.monotonic()
        with open(os.path.join(cls.tmp, "build.log"), "wb") as log:
            p = subprocess.run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=src, env=env,
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               timeout=1500)
        with open(os.path.join(cls.tmp, "build.log"), errors="replace") as f:
            cls.build_log = f.read()
        if p.returncode != 0:
            raise AssertionError(f"dpkg-buildpackage: status {p.returncode}\n"
                                 + cls.build_log[-6000:])
        print(f"\npackage built in {time.monotonic() - started:.0f} s with {JOBS} jobs",
              file=sys.stderr)
        cls.deb = os.path.join(cls.tmp, f"{NAME}_{version}_{arch}.deb")
        cls.dbgsym = os.path.join(cls.tmp, f"{NAME}-dbgsym_{version}_{arch}.deb")
        cls.changes = os.path.join(cls.tmp, f"{NAME}_{version}_{arch}.changes")
        cls.version = version
        cls.arch = arch
        cls.unpacked = os.path.join(cls.tmp, "unpacked")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.unpacked], check=True)

    def test_the_build_is_debians_own_and_lintian_and_hardening_check_pass_it(self):
        # The package, its debug information and what an upload takes, beside the copy.
        self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n.startswith(NAME)), sorted(
            os.path.basename(p) for p in (self.deb, self.dbgsym, self.changes,
                                          self.changes.replace(".changes", ".buildinfo"))))
        # debhelper's CMake build in its own folder, without the test programs.
        self.assertIn("-DTARNWELL_TESTS=OFF", self.build_log)
        self.assertNotIn("build/default", self.build_log)
        self.assertNotIn("gtest", self.build_log.lower())
        # Stack clash protection probes only large stack frames, and hardening-check finds
        # none to tell by: the compiler's command lines show it.
        compiles = [l for l in self.build_log.splitlines() if "/usr/bin/c++" in l and " -c " in l]
        self.assertNotEqual(compiles, [])
        if self.arch in ("amd64", "arm64", "ppc64el", "s390x"):
            self.assertEqual([l for l in compiles if "-fstack-clash-protection" not in l], [])

        p = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                           check=True)
        files = sorted(l.split()[5][1:] for l in p.stdout.splitlines() if l.startswith("-"))
        self.assertEqual(files, FILES)

        # Stripped, with the debug information in the -dbgsym package under the build ID.
        p = subprocess.run(["dpkg-deb", "-c", self.dbgsym], capture_output=True, text=True,
                           check=True)
        debug = {l.split()[5][1:] for l in p.stdout.splitlines() if l.startswith("-")}
        for program in PROGRAMS:
            with self.subTest(program=program):
                path = os.path.join(self.unpacked, "usr", "sbin", program)
                self.assertNotIn(".debug_info", elf_sections(path))
                bid = build_id(path)
                self.assertIn(f"/usr/lib/debug/.build-id/{bid[:2]}/{bid[2:]}.debug", debug)

        p = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info",
                            self.changes], capture_output=True, text=True, timeout=600)
        print("\nlintian:\n" + (p.stdout or "(no tags)\n"), file=sys.stderr)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual([l for l in p.stdout.splitlines() if l[:2] in ("E:", "W:")], [])

        # Every protection hardening-check knows. Control-flow protection only where the
        # platform can give it: a program is marked only when every object it links is, and
        # Debian 12's C start files are not, so there no program has it, however built.
        skip = [] if self.platform_marks_control_flow() else ["--nocfprotection"]
        if skip:
            print("hardening-check: control-flow protection left out: a one-line program "
                  "built with -fcf-protection does not have it here either", file=sys.stderr)
        for program in PROGRAMS:
            with self.subTest(program=program):
                path = os.path.join(self.unpacked, "usr", "sbin", program)
                p = subprocess.run(["hardening-check", *skip, path], capture_output=True,
                                   text=True)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def platform_marks_control_flow(self):
        exe = os.path.join(self.tmp, "cf-protection")
        try:
            subprocess.run(["g++", "-x", "c++", "-O2", "-fcf-protection", "-o", exe, "-"],
                           input=b"int main() { return 0; }\n", capture_output=True, check=True)
            p = subprocess.run(["hardening-check", exe], capture_output=True, text=True)
            return "Control flow integrity: yes" in p.stdout
        finally:
            if exists(exe):
                os.remove(exe)

    def test_the_maintainer_scripts_start_nothing_and_removal_stops_every_unit(self):
        """Where systemd runs: installing enables and starts nothing, an upgrade restarts what
        runs of the daemon and the probe but never the tmux server (which would end every
        session), and only a removal stops the units, all four in one transaction."""
        scripts = os.path.join(self.tmp, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, scripts], check=True)
        fakes = os.path.join(self.tmp, "fakes")
        os.makedirs(fakes, exist_ok=True)
        log = os.path.join(self.tmp, "calls")
        # deb-systemd-helper answers as for units it has never seen: not installed by an
        # earlier version, and "was enabled", its default, which makes a plain install enable
        # them.
        bodies = {
            "deb-systemd-helper": 'for a; do case $a in debian-installed) exit 1;; esac; done',
            "deb-systemd-invoke": "", "systemctl": "", "systemd-sysusers": "",
            "systemd-tmpfiles": "",
        }
        for name, body in bodies.items():
            with open(os.path.join(fakes, name), "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >>"$CALLS"\n{body}\nexit 0\n')
            os.chmod(os.path.join(fakes, name), 0o755)
        services = "tarnwell-probe.service tarnwell-probe.timer tarnwell.service"
        table = [
            ("postinst", ["configure", ""],
             ["systemd-sysusers tarnwell.conf", "systemd-tmpfiles --create tarnwell.conf",
              "systemctl --system daemon-reload"]),
            ("postinst", ["configure", self.version],
             ["systemd-sysusers tarnwell.conf", "systemd-tmpfiles --create tarnwell.conf",
              "systemctl --system daemon-reload", f"deb-systemd-invoke try-restart {services}"]),
            ("preinst", ["upgrade", self.version], []),
            ("prerm", ["upgrade", self.version], []),
            ("prerm", ["remove"],
             ["deb-systemd-invoke stop tarnwell-probe.timer tarnwell-probe.service "
              "tarnwell.service tarnwell-tmux.service"]),
        ]
        for script, args, calls in table:
            with self.subTest(script=script, args=args):
                if exists(log):
                    os.remove(log)
                if not exists(os.path.join(scripts, script)):
                    self.assertEqual(calls, [], f"the package has no {script}")
                    continue
                env = dict(os.environ, PATH=fakes + ":" + os.environ["PATH"], CALLS=log)
                env.pop("DPKG_ROOT", None)
                p = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                     'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"',
                     "sh", "sh", os.path.join(scripts, script), *args],
                    env=env, capture_output=True, text=True, timeout=60)
                if p.returncode != 0 and ("mount" in p.stderr or "unshare" in p.stderr):
                    self.skipTest("no mount namespace here: " + p.stderr.strip())
                self.assertEqual(p.returncode, 0, p.stderr)
                seen = []
                if exists(log):
                    with open(log) as f:
                        seen = f.read().splitlines()
                # The enable state of units already known is debhelper's to keep; nothing is
                # enabled anew.
                self.assertEqual([c for c in seen if c.startswith("deb-systemd-helper")
                                  and " enable " in c + " "], [])
                self.assertEqual([c for c in seen if not c.startswith("deb-systemd-helper")],
                                 calls)

    def test_install_run_install_again_remove_and_purge(self):
        had_user, had_group = user_exists(), group_exists()
        self.addCleanup(self.clean_host, had_user, had_group)

        # Installed: the files where they belong, nothing enabled or started.
        dpkg("-i", self.deb)
        self.assertEqual(package_status(), "install ok installed")
        p = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}", NAME], capture_output=True,
                           text=True, check=True)
        self.assertEqual([l.split()[0] for l in p.stdout.splitlines() if l.strip()], [CONFIG])
        with open(os.path.join(SOURCE_DIR, "deploy", "config.yaml"), "rb") as f, \
                open(CONFIG, "rb") as g:
            self.assertEqual(g.read(), f.read())
        for name in PROMETHEUS:
            with open(os.path.join(SOURCE_DIR, "deploy", "prometheus", name), "rb") as f, \
                    open(f"/usr/share/tarnwell/prometheus/{name}", "rb") as g:
                self.assertEqual(g.read(), f.read(), name)
        self.assert_units_are_the_trees_for_sbin()
        wants = [os.path.join(d, n) for d, _, names in os.walk("/etc/systemd/system")
                 for n in names if n.startswith("tarnwell")]
        self.assertEqual(wants, [])

        # The user: the state folder as its home, a shell that keeps tmux sessions alive.
        pw = pwd.getpwnam(USER)
        self.assertEqual(grp.getgrgid(pw.pw_gid).gr_name, USER)
        if not had_user:
            self.assertLess(pw.pw_uid, 1000)  # a system user
            self.assertEqual(pw.pw_dir, STATE)
        with open("/etc/shells") as f:
            self.assertIn(pw.pw_shell, f.read().split())
        self.assertNotIn(os.path.basename(pw.pw_shell), ("nologin", "false", "true"))
        self.assertEqual(owner_and_mode(STATE), (USER, USER, 0o700))
        self.assertEqual(owner_and_mode(PROBE_STATE), (USER, USER, 0o755))
        self.assertEqual(owner_and_mode(CONFIG), ("root", "root", 0o644))

        self.assert_systemd_accepts_the_installed_units()
        self.assert_check_accepts_the_installed_configuration()
        self.assert_the_installed_daemon_keeps_its_pool_as_the_service_user(pw)

        # Installed again over an edited configuration, a token and a state: all kept.
        with open(CONFIG) as f:
            text = f.read()
        edited = text.replace("    min: 2 ", "    min: 3 ")
        self.assertNotEqual(edited, text)
        with open(CONFIG, "w") as f:
            f.write(edited)
        # As the README makes it.
        self.assertEqual(run(["install", "-m", "640", "-g", USER, "/dev/null", TOKEN])[0], 0)
        with open(TOKEN, "w") as f:
            f.write("TARNWELL_TOKEN=package-test\n")
        with open(f"{STATE}/state.json", "rb") as f:
            state = f.read()
        dpkg("-i", self.deb)
        self.assertEqual(package_status(), "install ok installed")
        with open(CONFIG) as f:
            self.assertEqual(f.read(), edited)
        self.assertEqual(sorted(os.listdir(ETC)), ["config.yaml", "token.env"])
        self.assertEqual(owner_and_mode(TOKEN), ("root", USER, 0o640))
        with open(f"{STATE}/state.json", "rb") as f:
            self.assertEqual(f.read(), state)
        self.assertEqual(owner_and_mode(STATE), (USER, USER, 0o700))

        # Removed: the configuration stays, the programs and units go.
        dpkg("-r", NAME)
        self.assertEqual(package_status(), "deinstall ok config-files")
        with open(CONFIG) as f:
            self.assertEqual(f.read(), edited)
        self.assertTrue(exists(TOKEN))
        self.assertEqual([f for f in FILES if exists(f) and f != CONFIG], [])
        # What dpkg leaves of a conffile it asked about goes at the purge too.
        with open(CONFIG + ".dpkg-old", "w") as f:
            f.write(text)

        # Purged: nothing is left but the user, its group and its home with the state (README,
        # "Debian package").
        dpkg("-P", NAME)
        self.assertIsNone(package_status())
        self.assertEqual([f for f in FILES + [ETC, PROBE_STATE, RUNTIME] if exists(f)], [])
        self.assertEqual(self.debhelper_state(), [])
        self.assertTrue(user_exists() and group_exists())
        with open(f"{STATE}/state.json", "rb") as f:
            self.assertEqual(f.read(), state)

    def assert_units_are_the_trees_for_sbin(self):
        """The installed units are deploy/'s, their programs in /usr/sbin and nothing else
        changed."""
        for unit in UNIT_NAMES:
            with self.subTest(unit=unit):
                with open(os.path.join(SOURCE_DIR, "deploy", unit)) as f:
                    tree = f.read()
                with open(os.path.join(UNITS, unit)) as f:
                    installed = f.read()
                self.assertEqual(installed, tree.replace("ExecStart=/usr/local/bin/",
                                                         "ExecStart=/usr/sbin/"))
                for line in installed.splitlines():
                    if line.startswith("ExecStart=/usr/sbin/"):
                        self.assertTrue(os.access(line.split("=", 1)[1].split()[0], os.X_OK))

    def assert_systemd_accepts_the_installed_units(self):
        units = [os.path.join(UNITS, u) for u in UNIT_NAMES]
        stand_ins = man_stand_ins(os.path.join(self.tmp, "stand-in-man"), units,
                                  "/usr/share/man")
        env = dict(os.environ)
        if stand_ins:
            env["MANPATH"] = stand_ins + ":"
        status, out, err = run(["systemd-analyze", "verify", *units], env=env, cwd="/")
        self.assertEqual((status, out.decode() + err), (0, ""))

    def assert_check_accepts_the_installed_configuration(self):
        # The check asks the tmux server of its environment for the sessions' shell: a folder
        # of its own, never the server of whoever runs the suite.
        tmux_dir = tempfile.mkdtemp(prefix="tarnwell-package-check-")
        self.addCleanup(shutil.rmtree, tmux_dir, ignore_errors=True)
        status, _, err = run(["/usr/sbin/tarnwell-check", CONFIG],
                             env=harness.clean_env(TMUX_TMPDIR=tmux_dir))
        self.assertIn(status, (0, 3), err)
        # As the README has the operator run it: the service user, the installed unit. The
        # package made the user, its shell, its home and the state folder: nothing of those
        # draws a finding.
        status, _, err = run(["runuser", "-u", USER, "--", "/usr/sbin/tarnwell-check", "--unit",
                              f"{UNITS}/tarnwell.service", CONFIG], env=harness.clean_env())
        print(f"\ntarnwell-check as {USER}: status {status}\n{err}", file=sys.stderr)
        self.assertIn(status, (0, 3), err)
        for finding in ("[fatal]", "checkpoint.dir", "shell", "User", "HOME"):
            self.assertNotIn(finding, err)

    def assert_the_installed_daemon_keeps_its_pool_as_the_service_user(self, pw):
        """The installed daemon, run as the service user in its home with the installed
        configuration (on a free loopback port, and a tmux server of its own): it creates the
        pool, whose sessions stay up with the user's shell, and writes its state at the stop."""
        tmux_dir = tempfile.mkdtemp(prefix="tarnwell-package-tmux-")
        self.addCleanup(shutil.rmtree, tmux_dir, ignore_errors=True)
        os.chown(tmux_dir, pw.pw_uid, pw.pw_gid)
        os.chmod(tmux_dir, 0o700)
        port = harness.free_port()
        config = os.path.join(tmux_dir, "config.yaml")
        with open(CONFIG) as f:
            text = f.read()
        self.assertIn("listen: 127.0.0.1:9090 ", text)
        with open(config, "w") as f:
            f.write(text.replace("listen: 127.0.0.1:9090 ", f"listen: 127.0.0.1:{port} "))
        os.chmod(config, 0o644)
        env = harness.clean_env(HOME=pw.pw_dir, USER=USER, LOGNAME=USER, SHELL=pw.pw_shell,
                                TMUX_TMPDIR=tmux_dir,
                                PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        as_user = ["setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}", "--init-groups",
                   "--"]

        def tmux(*args):
            p = subprocess.run([*as_user, "tmux", *args], env=env, cwd=pw.pw_dir,
                               capture_output=True, text=True, timeout=20)
            return p.returncode, p.stdout.strip()

        def end_server():
            status, pid = tmux("display-message", "-p", "#{pid}")
            tmux("kill-server")
            if status == 0 and not harness.gone(int(pid), within=10):
                os.kill(int(pid), signal.SIGKILL)
        self.addCleanup(end_server)

        d = harness.Daemon(subprocess.Popen(
            [*as_user, "/usr/sbin/tarnwell", "-config", config], env=env, cwd=pw.pw_dir,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        self.addCleanup(d.kill)
        self.addCleanup(d.proc.stderr.close)
        d.wait_for(r"started, API on 127\.0\.0\.1:%d" % port)
        # The line comes as the API's thread starts, not once it listens.
        status, _, body = harness.wait_http(port)
        self.assertEqual((status, json.loads(body)["status"]), (200, "ok"))
        # A shell that ends at once (nologin) would take its session with it.
        time.sleep(1)
        status, names = tmux("list-sessions", "-F", "#{session_name}")
        self.assertEqual((status, sorted(names.split())), (0, ["qel-auto-0", "qel-auto-1"]))
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.lines)
        with open(f"{STATE}/state.json") as f:
            self.assertEqual(sorted(json.load(f)["sessions"]), ["qel-auto-0", "qel-auto-1"])
        self.assertEqual(owner_and_mode(f"{STATE}/state.json"), (USER, USER, 0o600))

    @staticmethod
    def debhelper_state():
        """What deb-systemd-helper keeps about the package's units (links to make, masks)."""
        return [os.path.join(d, n) for d, _, names in os.walk("/var/lib/systemd")
                for n in names if n.startswith("tarnwell") and "deb-systemd-helper" in d]

    def clean_host(self, had_user, had_group):
        """Leaves the machine as the test found it, whatever step failed: each step is tried
        even when one before it fails (a purge that a broken maintainer script refuses still
        takes the user and the folders away), and the first failure is reported."""
        failures = []

        def attempt(step, *args, **kwargs):
            try:
                step(*args, **kwargs)
            except Exception as e:  # every step runs; the first failure is raised below
                failures.append(e)

        if package_status() is not None:
            attempt(dpkg, "-P", NAME)
        if not had_user and user_exists():
            attempt(subprocess.run, ["userdel", USER], check=True)
        if not had_group and group_exists():
            attempt(subprocess.run, ["groupdel", USER], check=True)
        # why_not() saw none of these before the test.
        for path in (STATE, PROBE_STATE, ETC, RUNTIME):
            shutil.rmtree(path, ignore_errors=True)
        if failures:
            raise failures[0]


if __name__ == "__main__":
    unittest.main()
