#!/usr/bin/env python3
"""Checks of the leak judge (leaks.py).
  Planted: a program of ours that drops a string a library handed it (planted-leak, built only
           under AddressSanitizer; PLANTED_LEAK and LEAKS_BUILD_DIR name it and its build tree).
  Judge:   reports written by hand."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
JUDGE = os.path.join(HERE, "leaks.py")


def judge(*args):
    r = subprocess.run([sys.executable, JUDGE, *args], capture_output=True, text=True, timeout=100)
    return r.returncode, r.stdout + r.stderr


class Planted(unittest.TestCase):
    def test_a_string_of_ours_dropped_is_reported_and_a_freed_one_is_not(self):
        program = os.environ["PLANTED_LEAK"]
        build = os.environ["LEAKS_BUILD_DIR"]
        for mode, ours in (("drop", True), ("free", False)):
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as logs:
                rc, out = judge("run", "--ours", build, "--logs", logs, "--", program, mode)
                if ours:
                    self.assertNotEqual(rc, 0, "the planted leak was not reported:\n" + out)
                    self.assertIn("leak of ours", out)
                    self.assertIn("jsc_value_to_string", out)
                else:
                    self.assertEqual(rc, 0, out)
                    self.assertNotIn("leak of ours", out)


if __name__ == "__main__":
    unittest.main()
