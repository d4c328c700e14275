"""scripts/deps leaves the host's services alone: the group `make run` installs holds no package
that ships a service, and what another group's packages enable is disabled again.

The first test reads the real packages (the build group is installed wherever the suite runs);
the second runs the script against a folder standing for / with fake apt-get, dpkg-query and
systemctl, since installing real packages is not the suite's to do.
"""

import os
import subprocess
import tempfile
import textwrap
import unittest

from common import SOURCE_DIR

DEPS = os.path.join(SOURCE_DIR, "scripts", "deps")
UNIT_DIRS = ("/lib/systemd/system/", "/usr/lib/systemd/system/", "/etc/init.d/")
UNIT_SUFFIXES = (".service", ".socket", ".timer", ".path")


def listed(*groups):
    p = subprocess.run([DEPS, "--list", *groups], capture_output=True, text=True, check=True)
    return p.stdout.split()


class BuildGroup(unittest.TestCase):
    def test_no_package_of_the_build_group_ships_a_service(self):
        for pkg in listed():
            with self.subTest(pkg=pkg):
                p = subprocess.run(["dpkg-query", "-L", pkg], capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, f"{pkg} is not installed: {p.stderr}")
                units = [f for f in p.stdout.split("\n")
                         if f.startswith(UNIT_DIRS) and
                         (f.startswith("/etc/init.d/") or f.endswith(UNIT_SUFFIXES))]
                self.assertEqual(units, [])

    def test_every_group_adds_to_the_build_group_and_a_wrong_one_is_refused(self):
        core = listed()
        for group in ("test", "bench", "fuzz", "style", "package"):
            with self.subTest(group=group):
                more = listed(group)
                self.assertEqual(more[:len(core)], core)
                self.assertGreater(len(more), len(core))
        self.assertEqual(set(listed("all")),
                         (set(listed("test") + listed("bench") + listed("fuzz") +
                                    listed("style") + listed("package"))))
        p = subprocess.run([DEPS, "--list", "serve"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)
        self.assertIn("unknown group: serve", p.stderr)


FAKES = {
    # Nothing is installed yet.
    "dpkg-query": "exit 1",
    # "Installs" as Debian's maintainer scripts do: each package enables its service, unless
    # policy-rc.d says no to a start, which is recorded too.
    "apt-get": """
        echo "apt-get $*" >>"$LOG"
        case " $* " in *" install "*)
          test -x "$TARNWELL_DEPS_ROOT/usr/sbin/policy-rc.d" && echo "policy in place" >>"$LOG"
          w="$TARNWELL_DEPS_ROOT/etc/systemd/system/multi-user.target.wants"
          mkdir -p "$w"
          ln -sf /lib/systemd/system/prometheus.service "$w/prometheus.service"
          ln -sf /lib/systemd/system/man-db.timer "$w/man-db.timer";;
        esac""",
    "systemctl": """
        echo "systemctl $*" >>"$LOG"
        for u in "$@"; do
          case "$u" in -*) ;; disable) ;; *) rm -f "$TARNWELL_DEPS_ROOT"/etc/systemd/system/*.wants/"$u";; esac
        done""",
}


class Install(unittest.TestCase):
    def test_what_an_installation_enables_is_disabled_and_the_hosts_own_stay(self):
        if os.getuid() != 0:
            self.skipTest("the script asks sudo when not root")
        with tempfile.TemporaryDirectory() as root:
            bin_dir = os.path.join(root, "fakebin")
            os.makedirs(bin_dir)
            os.makedirs(os.path.join(root, "usr", "sbin"))
            for name, body in FAKES.items():
                path = os.path.join(bin_dir, name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n" + textwrap.dedent(body) + "\n")
                os.chmod(path, 0o755)
            own = os.path.join(root, "etc", "systemd", "system", "multi-user.target.wants")
            os.makedirs(own)
            os.symlink("/lib/systemd/system/postgresql.service",
                       os.path.join(own, "postgresql.service"))
            log = os.path.join(root, "log")
            env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"],
                       TARNWELL_DEPS_ROOT=root, LOG=log)
            p = subprocess.run([DEPS, "test"], env=env, capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(sorted(os.listdir(own)), ["postgresql.service"])
            self.assertFalse(os.path.exists(os.path.join(root, "usr", "sbin", "policy-rc.d")))
            with open(log) as f:
                lines = f.read().splitlines()
            self.assertIn("policy in place", lines)
            self.assertIn(f"systemctl --root={root} --quiet disable man-db.timer prometheus.service",
                          lines)
            for line in lines:
                if line.startswith("apt-get"):
                    self.assertIn("-o DPkg::Lock::Timeout=600", line)
            self.assertIn("disabled what the installation enabled: man-db.timer prometheus.service",
                          p.stderr)


if __name__ == "__main__":
    unittest.main()
