"""Shared set-up of the deploy suites: the end-to-end harness and the built programs."""

import os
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
