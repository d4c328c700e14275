"""The performance report's own rules: which rounds of the reference count as its steady
phase (the graded goals judge only those), the per-round ratios and wrk's error counts. A
fault here makes the report grade against the wrong rounds or hide dropped requests."""

import importlib.util
import os
import unittest

from common import SOURCE_DIR

_spec = importlib.util.spec_from_file_location(
    "bench_report", os.path.join(SOURCE_DIR, "bench", "report.py"))
report = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(report)


def rounds(*pairs):
    """Reference rounds from (req/s, p99 µs), each with a p50 of 1 ms."""
    return [{"rps": rps, "p50": 1_000, "p99": p99} for rps, p99 in pairs]


class PhaseTest(unittest.TestCase):
    def test_phases(self):
        # (case, reference rounds, bimodal, steady rounds)
        cases = [
            ("steady, small noise", rounds((50e3, 3e3), (52e3, 3e3), (49e3, 3e3), (51e3, 3e3)),
             False, [0, 1, 2, 3]),
            ("a wide spread of small steps is noise, every round stays",
             rounds((40e3, 3e3), (45e3, 3e3), (50e3, 3e3), (55e3, 3e3), (62e3, 3e3)),
             False, [0, 1, 2, 3, 4]),
            ("two clusters: only the fast one counts",
             rounds((18e3, 5e3), (85e3, 3e3), (19e3, 5e3), (84e3, 3e3), (86e3, 3e3)),
             True, [1, 3, 4]),
            ("a big step but under the spread's threshold",
             rounds((60e3, 3e3), (60e3, 3e3), (78e3, 3e3)), False, [0, 1, 2]),
            ("delayed-ACK tail in some rounds: those go, the row is bimodal",
             rounds((50e3, 41e3), (52e3, 3e3), (51e3, 3e3), (49e3, 40e3)), True, [1, 2]),
            ("a p99 near 40 ms without a tail over p50 is load, not delayed ACKs",
             [{"rps": 50e3, "p50": 20e3, "p99": 40e3}] * 3, False, [0, 1, 2]),
            ("the tail in every round: no steady phase",
             rounds((30e3, 41e3), (31e3, 42e3), (30e3, 40e3)), False, []),
            ("a fast phase of one round of five is not a steady phase",
             rounds((20e3, 3e3), (21e3, 3e3), (80e3, 3e3), (20e3, 3e3), (22e3, 3e3)), True, []),
            ("one round run: it is the steady phase", rounds((50e3, 3e3)), False, [0]),
            ("a round with no answers at all", rounds((0, 3e3), (50e3, 3e3)), False, [0, 1]),
            ("an answer of one segment has no delayed-ACK rounds",
             rounds((80e3, 3e3), (86e3, 42e3), (84e3, 5e3)), False, [0, 1, 2], 33),
        ]
        for name, ref, bimodal, steady, *body in cases:
            with self.subTest(name):
                ph = report.phase(ref, *body)
                self.assertEqual(ph["bimodal"], bimodal)
                self.assertEqual(ph["steady"], steady)

    def test_graded_against_the_steady_rounds(self):
        ref = rounds((18e3, 5e3), (80e3, 3e3), (19e3, 5e3), (82e3, 3e3))
        ours = [dict(r, rps=x) for r, x in zip(ref, (18e3, 20e3, 19e3, 20.5e3))]
        row = {"rounds": {"ours": ours, "ref": ref}, "phase": report.phase(ref)}
        # Paired by round; over every round the median (0.625×) would pass the 0.5× goal, but
        # nginx was in its slow phase in two of them.
        self.assertEqual(report.round_ratios(row, "rps"), [1.0, 0.25, 1.0, 0.25])
        cell = report.phase_goal("status_rps_1000", (1_000, "realistic"), row, "rps")
        self.assertIn("2 of 4 rounds: 0.25×", cell)
        self.assertTrue(cell.endswith("**missed**"), cell)
        row["phase"] = report.phase(rounds((30e3, 41e3), (31e3, 42e3), (30e3, 40e3), (30e3, 41e3)))
        self.assertIn("no steady phase",
                      report.phase_goal("status_rps_1000", (1_000, "realistic"), row, "rps"))
        # A row the goal does not judge stays ungraded whatever its phase.
        self.assertEqual(report.phase_goal("status_rps_1000", (10, "realistic"), row, "rps"), "—")


class WrkErrorsTest(unittest.TestCase):
    def test_parse(self):
        head = ("Running 3s test @ http://127.0.0.1:8080/health\n  4 threads and 1024 "
                "connections\n  359472 requests in 3.00s, 52.08MB read\n")
        cases = [
            ("nothing failed", head + "Requests/sec: 119779.52\n",
             {"connect": 0, "read": 0, "write": 0, "timeout": 0, "non2xx": 0}),
            ("socket errors", head + "  Socket errors: connect 12, read 263, write 1, timeout "
             "7\nRequests/sec: 119779.52\n",
             {"connect": 12, "read": 263, "write": 1, "timeout": 7, "non2xx": 0}),
            ("non-2xx answers and socket errors", head + "  Socket errors: connect 0, read 3, "
             "write 0, timeout 0\n  Non-2xx or 3xx responses: 41\nRequests/sec: 1.0\n",
             {"connect": 0, "read": 3, "write": 0, "timeout": 0, "non2xx": 41}),
        ]
        for name, out, want in cases:
            with self.subTest(name):
                self.assertEqual(report.api.wrk_errors(out), want)


if __name__ == "__main__":
    unittest.main()
