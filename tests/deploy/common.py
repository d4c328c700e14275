"""Shared set-up of the deploy suites: the end-to-end harness and the built programs."""

import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get(
    "TARNWELL_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import harness  # noqa: E402  (needs the path above)

CHECK_BIN = os.environ.get("TARNWELL_CHECK_BIN", "")
EXAMPLE = os.path.join(SOURCE_DIR, "deploy", "config.example.yaml")


def run(argv, env=None, cwd=None, stdout=subprocess.PIPE, timeout=60):
    """Runs argv to its end; returns (status, stdout bytes, stderr text)."""
    p = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                       stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def check(sb, *args, env=None):
    """tarnwell-check in the sandbox (its HOME); returns (status, stdout text, stderr text)."""
    status, out, err = run([CHECK_BIN, *args], env=env or sb.env, cwd=sb.root)
    return status, out.decode("utf-8"), err


def need(tool):
    """Skips a test where tool is not installed."""
    return unittest.skipUnless(shutil.which(tool), f"{tool} is not installed")


def man_stand_ins(folder, units, own_pages):
    """A man folder (created as folder) with an empty page for each man:PAGE(N) of another
    program (tmux's, say, where an image strips the system's pages) that the units name and
    neither own_pages (a man folder) nor the system has; None when there is none. For
    `systemd-analyze verify`, which runs `man` for each Documentation=. Reported, not hidden.
    The project's own pages get none: a unit that names one the install lacks fails the
    verify."""
    missing = []
    for unit in units:
        with open(unit) as f:
            docs = [l.split("=", 1)[1] for l in f.read().splitlines()
                    if l.startswith("Documentation=")]
        for name, section in re.findall(r"man:([\w.-]+)\((\d)\)", " ".join(docs)):
            if name.startswith("tarnwell"):
                continue
            installed = os.path.join(own_pages, f"man{section}", f"{name}.{section}")
            if os.path.exists(installed) or run(["man", "-w", f"{name}({section})"])[0] == 0:
                continue
            os.makedirs(os.path.join(folder, f"man{section}"), exist_ok=True)
            with open(os.path.join(folder, f"man{section}", f"{name}.{section}"), "w") as g:
                g.write(f".TH {name.upper()} {section}\n")
            missing.append(f"{name}({section})")
    if missing:
        print(f"\nno page yet for {', '.join(sorted(set(missing)))}: verified with a "
              "stand-in", file=sys.stderr)
    return folder if missing else None
