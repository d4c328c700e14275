"""Readiness notices to a service manager's socket, played here by the test itself."""

import os
import select
import signal
import socket
import struct
import time
import unittest

from common import harness

UCRED = struct.Struct("iII")  # pid, uid, gid
SHUTDOWN = "shutdown signal received \u2014 flushing state and exiting"


class Receiver:
    """A datagram socket standing in for the service manager's notification socket."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        # The manager learns the sender's PID from the credentials the kernel attaches.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind(address)

    def receive(self, timeout=20.0):
        """The next datagram as (text, sender pid); None when none came in time."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        data, ancdata, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(UCRED.size))
        pid = None
        for level, kind, payload in ancdata:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = UCRED.unpack(payload[:UCRED.size])[0]
        return data.decode(), pid

    def close(self):
        self.sock.close()


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


class Notify(unittest.TestCase):
    def sandbox(self):
        sb = harness.Sandbox()
        self.addCleanup(sb.close)
        sb.write_config(min_=1)
        return sb

    def receiver(self, address):
        rx = Receiver(address)
        self.addCleanup(rx.close)
        return rx

    def normalised_run(self, sb, env):
        """Starts, waits for /health, stops; returns the log messages with the sandbox's own
        path and port replaced, so that runs in different sandboxes compare."""
        d = sb.start(env=env)
        d.wait_for(r"started, API on")
        deadline = time.monotonic() + 20
        while not accepts(sb.port):
            self.assertLess(time.monotonic(), deadline, d.lines)
            time.sleep(0.05)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.lines)
        return [m.replace(sb.root, "ROOT").replace(str(sb.port), "PORT") for m in d.messages()]

    def test_ready_once_listening_and_stopping_at_sigterm(self):
        for kind in ("path", "abstract"):
            with self.subTest(socket=kind):
                sb = self.sandbox()
                if kind == "path":
                    name = bind_to = sb.path("notify.sock")
                else:
                    name = f"@tarnwell-test-{os.getpid()}-{time.monotonic_ns()}"
                    bind_to = "\0" + name[1:]
                rx = self.receiver(bind_to)
                d = sb.start(env=dict(sb.env, NOTIFY_SOCKET=name))

                self.assertEqual(rx.receive(), ("READY=1", d.proc.pid), d.lines)
                # Notified only once the listener is bound: the port takes connections now.
                self.assertTrue(accepts(sb.port))
                self.assertIsNone(rx.receive(timeout=0.5), "nothing before the stop")

                d.signal(signal.SIGTERM)
                self.assertEqual(rx.receive(), ("STOPPING=1", d.proc.pid))
                self.assertEqual(d.wait(), 0)
                self.assertIn(SHUTDOWN, d.messages())
                # Neither the daemon nor the tmux server it started sent anything else.
                self.assertIsNone(rx.receive(timeout=0.5))

    def test_without_a_usable_socket_the_daemon_runs_as_before(self):
        sb = self.sandbox()
        reference = self.normalised_run(sb, sb.env)
        self.assertEqual(reference[-1], SHUTDOWN)
        variants = {
            "a socket that listens": "LISTEN",
            "no such socket": "/nonexistent/notify.sock",
            "a relative path": "notify.sock",
            "empty": "",
            "a lone @": "@",
            "too long": "/" + "x" * 200,
        }
        for name, value in variants.items():
            with self.subTest(variant=name):
                sb = self.sandbox()
                if value == "LISTEN":
                    value = sb.path("n.sock")
                    self.receiver(value)
                self.assertEqual(self.normalised_run(sb, dict(sb.env, NOTIFY_SOCKET=value)),
                                 reference)


if __name__ == "__main__":
    unittest.main()
