"""The daemon and the probe run inside the sandboxes their units give them, against the pool's
tmux server run outside, the way systemd would run the three units.

systemd is not PID 1 here, so the sandboxes are built by hand from what each unit says, as
systemd.exec(5) describes them: a user namespace mapping root and the service user to
themselves (PrivateUsers=), a mount namespace where every mount but the state folder and the
API file systems is read-only (ProtectSystem=strict, which covers ProtectHome=read-only),
hidden home folders and a private /tmp where the unit asks for them, a private /dev
(PrivateDevices=), no capabilities, no new privileges, the unit's umask, and seccomp filters
for SystemCallFilter=, RestrictAddressFamilies=, RestrictNamespaces= and
MemoryDenyWriteExecute=, loaded through libseccomp, which systemd itself uses, with the sets
this machine's systemd defines. The daemon's tmux clients run in its sandbox, as they would.
Not built: ProtectProc= and ProcSubset= (a /proc of its own needs a PID namespace the unit
does not have; the daemon reads nothing under /proc, and the probe's unit keeps /proc/net),
IPAddressAllow= (everything here is loopback), the cgroup limits, and settings that refuse
what neither program does: LockPersonality=, RestrictRealtime=, RestrictSUIDSGID= and the
Protect{Clock,Hostname,Kernel*,ControlGroups}= settings.

The folders that stand for /run/tarnwell, /var/lib/tarnwell, /var/lib/tarnwell-probe,
/etc/tarnwell and /usr/local/bin live in one folder under /run (/var/lib where /run may not
run programs), outside what either sandbox hides."""

import ctypes
import errno
import grp
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from common import harness
from test_notify import Receiver
from test_units import DAEMON, PROBE, TMUX, exec_lines, unit_settings

PROBE_BIN = os.environ.get("TARNWELL_PROBE_BIN", "")
UNIT_BINARIES = {"/usr/local/bin/tarnwell": "tarnwell",
                 "/usr/local/bin/tarnwell-probe": "tarnwell-probe"}

# Run as root by the test; argv[1] is the sandbox (JSON), the rest what it runs. It builds the
# namespaces, drops to the service user, loads the filters and execs, so the program keeps
# this process's PID, as a unit's main process does.
ENTER = r"""
import ctypes, json, os, re, sys

plan = json.loads(sys.argv[1])
argv = sys.argv[2:]
libc = ctypes.CDLL(None, use_errno=True)
seccomp = ctypes.CDLL("libseccomp.so.2", use_errno=True)
CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_BIND, MS_MOVE, MS_REC, MS_PRIVATE = 4096, 8192, 16384, 1 << 18
MOUNT_ATTR_RDONLY, AT_FDCWD, AT_RECURSIVE, AT_SYMLINK_NOFOLLOW = 1, -100, 0x8000, 0x100
NR_MOUNT_SETATTR = 442


def check(result, what):
    if result < 0:
        e = ctypes.get_errno() if result == -1 else -result
        raise OSError(e, f"{what}: {os.strerror(e)}")


def mount(source, target, fstype, flags, data=None):
    check(libc.mount(source and source.encode(), target.encode(), fstype and fstype.encode(),
                     ctypes.c_ulong(flags), data and data.encode()), f"mount {target}")


class MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64), ("userns_fd", ctypes.c_uint64)]


def read_only(target):
    attr = MountAttr(MOUNT_ATTR_RDONLY, 0, 0, 0)
    check(libc.syscall(NR_MOUNT_SETATTR, AT_FDCWD, target.encode(), AT_SYMLINK_NOFOLLOW,
                       ctypes.byref(attr), ctypes.sizeof(attr)), f"read-only {target}")


def under(path, folders):
    return any(path == f or path.startswith(f.rstrip("/") + "/") for f in folders)


# PrivateUsers=: root and the service user mapped to themselves, nobody else. Only a process
# outside the new namespace may write a map of two users: a child forked first does it.
uid, gid = plan["uid"], plan["gid"]
r, w = os.pipe()
child = os.fork()
if child == 0:
    os.read(r, 1)
    parent = os.getppid()
    for name, text in (("uid_map", f"0 0 1\n{uid} {uid} 1\n"),
                       ("gid_map", f"0 0 1\n{gid} {gid} 1\n")):
        with open(f"/proc/{parent}/{name}", "w") as f:
            f.write(text)
    os._exit(0)
check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
os.write(w, b"x")
_, status = os.waitpid(child, 0)
if status != 0:
    sys.exit("the user namespace's map could not be written")

# ProtectSystem=strict: every mount read-only but /proc, /sys, /dev and the state folders.
mount(None, "/", None, MS_REC | MS_PRIVATE)
for path in plan["writable"]:
    mount(path, path, None, MS_BIND | MS_REC)
with open("/proc/self/mountinfo") as f:
    points = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
              for line in f]
for point in points:
    if not under(point, ["/proc", "/sys", "/dev"] + plan["writable"]) and os.path.exists(point):
        read_only(point)
if plan["private_tmp"]:
    for path in ("/tmp", "/var/tmp"):
        mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
for path in plan["inaccessible"]:  # ProtectHome=yes
    if os.path.isdir(path):
        mount("tmpfs", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=000")
if plan["private_devices"]:
    stage = plan["stage"]
    mount("tmpfs", stage, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755")
    for node in ("null", "zero", "full", "random", "urandom", "tty"):
        open(os.path.join(stage, node), "w").close()
        mount("/dev/" + node, os.path.join(stage, node), None, MS_BIND)
    os.mkdir(os.path.join(stage, "shm"))
    mount("/dev/shm", os.path.join(stage, "shm"), None, MS_BIND)
    mount(stage, "/dev", None, MS_MOVE)

# User=, Group=, CapabilityBoundingSet= (empty), NoNewPrivileges=, UMask=.
for cap in range(64):
    libc.prctl(24, cap, 0, 0, 0)  # PR_CAPBSET_DROP; past the last capability it fails
os.setgroups([])
os.setresgid(gid, gid, gid)
os.setresuid(uid, uid, uid)
check(libc.prctl(38, 1, 0, 0, 0), "no_new_privs")
os.umask(plan["umask"])


# The filters, each loaded as a filter of its own as systemd does: the kernel runs them all
# and the strictest answer wins. libseccomp returns -errno rather than setting errno.
def errno_action(code):
    return 0x00050000 | code


ALLOW = 0x7FFF0000
seccomp.seccomp_init.restype = ctypes.c_void_p
seccomp.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]


class Cmp(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int), ("datum_a", ctypes.c_uint64),
                ("datum_b", ctypes.c_uint64)]


CMP_GE, CMP_EQ, CMP_MASKED_EQ = 5, 4, 7


def load(default, rules):
    # rules: (action, syscall name, [(arg, op, a, b)]); names this kernel lacks are left out.
    ctx = ctypes.c_void_p(seccomp.seccomp_init(default))
    if not ctx:
        sys.exit("seccomp_init failed")
    for action, name, cmps in rules:
        nr = seccomp.seccomp_syscall_resolve_name(name.encode())
        if nr < 0:
            continue
        array = (Cmp * max(1, len(cmps)))(*[Cmp(*c) for c in cmps])
        check(seccomp.seccomp_rule_add_array(ctx, ctypes.c_uint32(action), nr,
                                             ctypes.c_uint(len(cmps)), array), f"rule {name}")
    check(seccomp.seccomp_load(ctx), "seccomp_load")


extra = []
if plan["families"] is not None:  # RestrictAddressFamilies=
    for family in range(46):  # AF_MAX
        if family not in plan["families"]:
            extra.append((errno_action(97), "socket", [(0, CMP_EQ, family, 0)]))
    extra.append((errno_action(97), "socket", [(0, CMP_GE, 46, 0)]))  # EAFNOSUPPORT
if plan["restrict_namespaces"]:  # every CLONE_NEW* flag refused; clone3 unreadable: ENOSYS
    for flag in (0x00020000, 0x02000000, 0x04000000, 0x08000000, 0x10000000, 0x20000000,
                 0x40000000, 0x00000080):
        for name in ("clone", "unshare"):
            extra.append((errno_action(1), name, [(0, CMP_MASKED_EQ, flag, flag)]))
    extra.append((errno_action(1), "setns", []))
    extra.append((errno_action(38), "clone3", []))
if plan["mdwe"]:  # MemoryDenyWriteExecute=
    extra.append((errno_action(1), "mmap", [(2, CMP_MASKED_EQ, 6, 6)]))
    for name in ("mprotect", "pkey_mprotect"):
        extra.append((errno_action(1), name, [(2, CMP_MASKED_EQ, 4, 4)]))
    extra.append((errno_action(1), "shmat", [(2, CMP_MASKED_EQ, 0o100000, 0o100000)]))
if extra:
    load(ALLOW, extra)
# Last, as systemd does: the allow list need not let seccomp() itself through.
if plan["allow"] is not None:  # SystemCallFilter=, SystemCallErrorNumber=
    load(errno_action(plan["errno"]), [(ALLOW, name, []) for name in plan["allow"]])

os.chdir(plan["cwd"])
os.execve(argv[0], argv, plan["env"])
"""

NOTIFY_WAIT = 30.0


def syscall_sets():
    """{"@set": [names and @sets]} as this machine's systemd defines them."""
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], capture_output=True,
                         text=True, timeout=60, check=True).stdout
    sets, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = sets.setdefault(line.strip(), [])
        elif line.startswith("    ") and not line.strip().startswith("#") and current is not None:
            current.append(line.strip())
        elif not line.strip():
            current = None
    return sets


def expand(names, sets):
    out = set()
    for name in names:
        out |= expand(sets[name], sets) if name.startswith("@") else {name}
    return out


def allowed_syscalls(unit, sets):
    """The allow list SystemCallFilter= makes, assignments read in order; systemd starts an
    allow list with @default."""
    values = unit.get(("Service", "SystemCallFilter"), [])
    if not values:
        return None
    if values[0].startswith("~"):
        raise AssertionError("a deny-list SystemCallFilter= is not emulated here")
    allow = expand(["@default"], sets)
    for value in values:
        if value.startswith("~"):
            allow -= expand(value[1:].split(), sets)
        else:
            allow |= expand(value.split(), sets)
    return sorted(allow)


def one(unit, key, default=None):
    values = unit.get(("Service", key))
    return values[-1] if values else default


def yes(unit, key):
    value = one(unit, key, "no")
    if value not in ("yes", "no"):
        raise AssertionError(f"{key}={value} is not emulated here")
    return value == "yes"


def free_id():
    """A UID, equal to a GID, that no user, group or process has: the service user."""
    used = {int(p) for p in os.listdir("/proc") if p.isdigit()}
    owners = set()
    for pid in used:
        try:
            owners.add(os.stat(f"/proc/{pid}").st_uid)
        except FileNotFoundError:
            pass
    for n in range(61000, 65000):
        try:
            pwd.getpwuid(n)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(n)
            continue
        except KeyError:
            pass
        if n not in owners:
            return n
    raise unittest.SkipTest("no free UID for the service user")


def skip_unless_possible():
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to build the units' sandboxes")
    for tool in ("tmux", "setpriv", "systemd-analyze"):
        if not shutil.which(tool):
            raise unittest.SkipTest(f"{tool} is not installed")
    try:
        ctypes.CDLL("libseccomp.so.2")
    except OSError:
        raise unittest.SkipTest("libseccomp.so.2 is missing: the system-call filters cannot be "
                                "built")
    p = subprocess.run(["unshare", "--user", "--mount", "true"], capture_output=True, timeout=30)
    if p.returncode != 0:
        raise unittest.SkipTest("unshare of mount and user namespaces is refused: "
                                + p.stderr.decode().strip())


class Sandboxed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_possible()

    def setUp(self):
        self.units = {name: unit_settings(name) for name in (DAEMON, PROBE, TMUX)}
        self.procs = []
        self.addCleanup(self.end_procs)
        # /run stands for the folders of the service; /var/lib where /run may not run programs.
        parent = "/run" if not os.statvfs("/run").f_flag & os.ST_NOEXEC else "/var/lib"
        self.root = tempfile.mkdtemp(prefix="tarnwell-sandbox-", dir=parent)
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.chmod(self.root, 0o755)
        self.uid = free_id()
        self.port = harness.free_port()
        self.sets = syscall_sets()

        self.home = self.folder("home", 0o700)
        # The socket folder: RuntimeDirectory= of the tmux unit, with its mode.
        self.run_dir = self.folder(one(self.units[TMUX], "RuntimeDirectory"),
                                   int(one(self.units[TMUX], "RuntimeDirectoryMode", "0755"), 8))
        # StateDirectory= of each, with its mode: /var/lib/NAME.
        self.state = {}
        for name in (DAEMON, PROBE):
            unit = self.units[name]
            self.state[name] = self.folder(os.path.join("lib", one(unit, "StateDirectory")),
                                           int(one(unit, "StateDirectoryMode", "0755"), 8))
        self.bin = self.folder("bin", 0o755, owner=0)
        for src, name in ((harness.BIN, "tarnwell"), (PROBE_BIN, "tarnwell-probe")):
            shutil.copy(src, os.path.join(self.bin, name))
            os.chmod(os.path.join(self.bin, name), 0o755)
        self.etc = self.folder("etc", 0o755, owner=0)
        self.config = os.path.join(self.etc, "config.yaml")
        with open(self.config, "w") as f:
            f.write(harness.config_text(self.state[DAEMON], self.port,
                                        dedicated=[("web", self.home)], min_=2))
        os.chmod(self.config, 0o644)
        # A kernel or a container that refuses a step (mount_setattr, seccomp) is no fault of
        # the units: told by a sandbox that runs nothing but true.
        for name in (DAEMON, PROBE):
            p = self.enter(name, {}, ["/bin/true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
            err = p.communicate(timeout=60)[1].decode().strip()
            if p.returncode != 0:
                self.skipTest(f"the sandbox of {name} cannot be built here: "
                              + (err.splitlines() or ["?"])[-1])

    def folder(self, name, mode, owner=None):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        os.chmod(path, mode)
        os.chown(path, self.uid if owner is None else owner, self.uid if owner is None else 0)
        return path

    def stage(self, name):
        """An empty folder where the private /dev is put together before it is moved over /dev."""
        path = os.path.join(self.root, f"dev-{name}")
        os.makedirs(path, exist_ok=True)
        return path

    def end_procs(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)

    def unit_env(self, unit):
        """Environment= of the unit, TMUX_TMPDIR pointed at the stand-in, and what systemd adds
        for User=."""
        env = dict(v.split("=", 1) for v in unit.get(("Service", "Environment"), []))
        self.assertEqual(env.pop("TMUX_TMPDIR"), "/run/tarnwell")
        env.update(TMUX_TMPDIR=self.run_dir, HOME=self.home, USER="tarnwell", LOGNAME="tarnwell",
                   SHELL="/bin/sh")
        # Under the sanitizer build: LeakSanitizer's exit check stops the process's threads
        # with ptrace, which the units' system-call filters refuse, as they should.
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        return env

    def argv(self, unit):
        """ExecStart= of the unit, its paths replaced by the stand-ins."""
        [argv] = exec_lines(unit, "ExecStart")
        out = []
        for word in argv:
            word = UNIT_BINARIES.get(word) and os.path.join(self.bin, UNIT_BINARIES[word]) or word
            word = word.replace("/etc/tarnwell", self.etc)
            for name, path in self.state.items():
                word = word.replace("/var/lib/" + one(self.units[name], "StateDirectory"), path)
            out.append(word)
        return out

    def plan(self, name, env):
        unit = self.units[name]
        self.assertEqual(one(unit, "ProtectSystem"), "strict")
        self.assertIn(one(unit, "ProtectHome"), ("yes", "read-only"))
        self.assertEqual(one(unit, "PrivateUsers"), "yes")
        families = one(unit, "RestrictAddressFamilies")
        if families is not None:
            self.assertFalse(families.startswith("~"), "a deny list is not emulated here")
            families = [int(getattr(socket, f)) for f in families.split()]
        return {
            "uid": self.uid, "gid": self.uid, "env": env, "cwd": self.home,
            "writable": [self.state[name]],
            # ProtectHome=read-only is already what ProtectSystem=strict gives.
            "inaccessible": ["/home", "/root", "/run/user"] if one(unit, "ProtectHome") == "yes"
            else [],
            "private_tmp": yes(unit, "PrivateTmp"),
            "private_devices": yes(unit, "PrivateDevices"),
            "stage": self.stage(name),
            "umask": int(one(unit, "UMask", "0022"), 8),
            "allow": allowed_syscalls(unit, self.sets),
            "errno": getattr(errno, one(unit, "SystemCallErrorNumber", "EPERM")),
            "families": families,
            "restrict_namespaces": yes(unit, "RestrictNamespaces"),
            "mdwe": yes(unit, "MemoryDenyWriteExecute"),
        }

    def enter(self, name, env, argv=None, **popen):
        """The unit's ExecStart= (or argv) in the unit's sandbox."""
        p = subprocess.Popen([sys.executable, "-c", ENTER, json.dumps(self.plan(name, env)),
                              *(argv or self.argv(self.units[name]))], stdin=subprocess.DEVNULL,
                             **popen)
        self.procs.append(p)
        return p

    def as_user(self, argv, env, **popen):
        """argv as the service user, outside any sandbox."""
        p = subprocess.Popen(["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}",
                              "--clear-groups", "--", *argv], env=env, cwd=self.home,
                             stdin=subprocess.DEVNULL, **popen)
        self.procs.append(p)
        return p

    def tmux(self, *args):
        """A tmux client of the service user's, from outside: (status, output)."""
        p = self.as_user(["tmux", *args], self.unit_env(self.units[TMUX]), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
        out = p.communicate(timeout=20)[0].decode()
        return p.returncode, out

    def sessions(self):
        status, out = self.tmux("list-sessions", "-F", "#{session_name}")
        return sorted(out.split()) if status == 0 else None

    def start_server(self):
        [argv] = exec_lines(self.units[TMUX], "ExecStart")
        server = self.as_user(argv, self.unit_env(self.units[TMUX]), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while self.sessions() is None:
            self.assertIsNone(server.poll(), "tmux -D ended")
            self.assertLess(time.monotonic(), deadline, "tmux -D never answered")
            time.sleep(0.1)
        return server

    def start_daemon(self):
        notify = os.path.join(self.root, f"notify-{time.monotonic_ns()}.sock")
        rx = Receiver(notify)
        self.addCleanup(rx.close)
        os.chmod(notify, 0o666)  # as systemd's own socket is: any unit's user may send
        env = dict(self.unit_env(self.units[DAEMON]), NOTIFY_SOCKET=notify)
        d = harness.Daemon(self.enter(DAEMON, env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE))
        self.addCleanup(d.proc.stderr.close)
        return d, rx

    def receive(self, rx, d, text):
        """Waits for the notice text, skipping EXTEND_TIMEOUT_USEC ones, from the main PID."""
        deadline = time.monotonic() + NOTIFY_WAIT
        while True:
            got = rx.receive(timeout=min(1.0, max(0.1, deadline - time.monotonic())))
            d.pump(0)
            if got is None and d.proc.poll() is None and time.monotonic() < deadline:
                continue
            self.assertIsNotNone(got, f"no {text} within {NOTIFY_WAIT}s: {d.lines}")
            if not got[0].startswith("EXTEND_TIMEOUT_USEC="):
                self.assertEqual(got, (text, d.proc.pid), d.lines)
                return

    def stop_daemon(self, d, rx):
        d.signal(signal.SIGTERM)
        self.receive(rx, d, "STOPPING=1")
        self.assertEqual(d.wait(timeout=30), 0, d.lines)

    def probe(self):
        p = self.enter(PROBE, self.unit_env(self.units[PROBE]), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
        out, err = p.communicate(timeout=60)
        return p.returncode, out.decode(), err.decode()

    def test_the_daemon_and_the_probe_work_inside_their_units_sandboxes(self):
        server = self.start_server()
        d, rx = self.start_daemon()
        self.receive(rx, d, "READY=1")
        members = ["qel-auto-0", "qel-auto-1", "web"]
        deadline = time.monotonic() + 30
        while self.sessions() != members:
            self.assertLess(time.monotonic(), deadline, (self.sessions(), d.lines))
            d.pump(0.2)
        _, pid = self.tmux("display-message", "-p", "#{pid}")
        self.assertEqual(int(pid), server.pid, "the members are on the unit's server")
        self.assert_sandboxed(d.proc.pid, DAEMON)

        # The probe as its unit runs it: the metrics file in its own state folder.
        status, out, err = self.probe()
        self.assertEqual((status, out, err), (0, "", ""))
        with open(os.path.join(self.state[PROBE], "tarnwell.prom")) as f:
            metrics = f.read()
        for line in ("tarnwell_up 1", "tarnwell_probe_api_ok 1", "tarnwell_probe_tmux_ok 1"):
            self.assertIn(f"\n{line}\n", "\n" + metrics, metrics)
        for member in members:
            self.assertIn(f'tarnwell_session_alive{{session="{member}"}} 1\n', metrics)

        self.stop_daemon(d, rx)
        with open(os.path.join(self.state[DAEMON], "state.json")) as f:
            self.assertEqual(sorted(json.load(f)["sessions"]), members)
        self.assertEqual(self.sessions(), members, "a stop of the daemon leaves the sessions")

    def test_without_the_server_the_daemon_starts_none_of_its_own(self):
        # tmux 3.3a leaves its socket behind at any end (SIGTERM, kill-server): the client's
        # server then finds the name taken; in a folder without the socket it cannot make one.
        # (case, whether the folder is emptied after the stop, the reason tmux gives)
        cases = [("the stopped server's socket left", False, "Address already in use"),
                 ("the socket folder emptied", True, "Read-only file system")]
        socket_dir = os.path.join(self.run_dir, f"tmux-{self.uid}")
        for case, empty, reason in cases:
            with self.subTest(case):
                server = self.start_server()
                server.send_signal(signal.SIGTERM)
                self.assertEqual(server.wait(timeout=20), 0)
                if empty:
                    for name in os.listdir(socket_dir):
                        os.unlink(os.path.join(socket_dir, name))
                left = os.listdir(socket_dir)

                d, rx = self.start_daemon()
                self.receive(rx, d, "READY=1")
                m = d.wait_for(r"failed to create (autonomous )?session \"[^\"]+\": (.*)",
                               timeout=60)
                self.assertIn(f"error creating {socket_dir}/default ({reason})", m.group(2))
                self.stop_daemon(d, rx)
                self.assertIsNone(self.sessions(), "no server answers")
                self.assertEqual(os.listdir(socket_dir), left)
                self.assertEqual(live_processes(self.uid), [],
                                 "a process of the service user's outlived the daemon")
                # Those the daemon's clients started did end (zombies, left to init to reap):
                # none holds a session or a socket.

    def assert_sandboxed(self, pid, name):
        """The emulation took hold: the process is the service user in a namespace of its own,
        without privileges, filtered, with / read-only and its state folder writable."""
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        self.assertEqual(status["Uid"].split()[0], str(self.uid))
        self.assertEqual((status["NoNewPrivs"], status["Seccomp"], status["CapBnd"]),
                         ("1", "2", "0000000000000000"))
        self.assertGreaterEqual(int(status["Seccomp_filters"]), 2)
        with open(f"/proc/{pid}/uid_map") as f:
            self.assertEqual(sorted(tuple(l.split()) for l in f),
                             [("0", "0", "1"), (str(self.uid), str(self.uid), "1")])
        with open(f"/proc/{pid}/mountinfo") as f:
            options = {line.split()[4]: line.split()[5].split(",") for line in f}
        self.assertIn("ro", options["/"])
        self.assertIn("rw", options[self.state[name]])


def live_processes(uid):
    """The PIDs of uid's processes that have not ended: a zombie no init reaped yet counts as
    ended."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid == uid and not harness.ended(pid):
                out.append(pid)
        except FileNotFoundError:
            pass
    return out


if __name__ == "__main__":
    unittest.main()
