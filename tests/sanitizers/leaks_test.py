#!/usr/bin/env python3
"""Checks of the leak judge (leaks.py).
  Planted: a program of ours that drops a string a library handed it (planted-leak, built only
           under AddressSanitizer; PLANTED_LEAK and LEAKS_BUILD_DIR name it and its build tree).
  Judge:   reports written here, in the form the judge has the sanitizer write them."""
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
        # mode, what the judge must print (None: nothing, and the run passes)
        cases = [("drop", ["leak of ours", "jsc_value_to_string"]),
                 ("free", None),
                 # The run's leak exit code is 0; an error report must fail it all the same.
                 ("reuse", ["not a leak", "heap-use-after-free"])]
        for mode, expected in cases:
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as logs:
                rc, out = judge("run", "--ours", build, "--logs", logs, "--", program, mode)
                if expected:
                    self.assertNotEqual(rc, 0, "the planted fault was not reported:\n" + out)
                    for text in expected:
                        self.assertIn(text, out)
                else:
                    self.assertEqual(rc, 0, out)
                    self.assertNotIn("leak of ours", out)


# Modules of a made-up run; the build tree is the test's own folder.
ASAN = "/lib/x86_64-linux-gnu/libasan.so.8"
GLIB = "/lib/x86_64-linux-gnu/libglib-2.0.so.0"
GOBJECT = "/lib/x86_64-linux-gnu/libgobject-2.0.so.0"
GTK = "/lib/x86_64-linux-gnu/libgtk-3.so.0"
JSC = "/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0"
WEBKIT = "/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0"
FONTCONFIG = "/lib/x86_64-linux-gnu/libfontconfig.so.1"
LIBC = "/lib/x86_64-linux-gnu/libc.so.6"
OURS = "<build>/tests/e2e/solvaren-window-check"


def frame(n, function, module, build):
    module = module.replace("<build>", build)
    where = "in %s " % function if function else " "
    return "    #%d 0x%x %s(%s+0x%x) @ %s" % (n, 0x7f0000001000 + 16 * n, where, module, 0x1000 + n, module)


def leak_report(stack, build, kind="Direct"):
    lines = ["=" * 65, "==4242==ERROR: LeakSanitizer: detected memory leaks", "",
             "%s leak of 24 byte(s) in 1 object(s) allocated from:" % kind]
    lines += [frame(n, f, m, build) for n, (f, m) in enumerate(stack)]
    lines += ["", "SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).", ""]
    return "\n".join(lines)


MAIN = [("main", OURS), ("__libc_start_call_main", LIBC), ("__libc_start_main_impl", LIBC), ("_start", OURS)]
LOOP = [("g_main_context_dispatch", GLIB), (None, GLIB), ("g_main_loop_run", GLIB), ("gtk_main", GTK),
        ("solvaren::platform::WebKitHost::run", OURS)] + MAIN
ALLOC = [("__interceptor_malloc", ASAN), ("g_malloc", GLIB)]

# name, the stack from the allocation on, the leak is ours
CASES = [
    ("a string a library handed to a callback of ours run by the main loop",
     ALLOC + [("jsc_value_to_string", JSC), ("onScriptMessage", OURS), ("g_closure_invoke", GOBJECT)] + LOOP, True),
    ("a getter's copy taken by our code at start",
     ALLOC + [("g_strdup", GLIB), ("solvaren::platform::WebKitHost::run", OURS)] + MAIN, True),
    ("a cache the library fills while the main loop draws",
     [("__interceptor_realloc", ASAN), (None, FONTCONFIG), ("FcFontRenderPrepare", FONTCONFIG)] + LOOP, False),
    ("the library's own thread",
     [("__interceptor_malloc", ASAN), (None, FONTCONFIG), (None, GLIB), ("start_thread", LIBC), ("clone3", LIBC)], False),
    ("a stack with no frame of ours that was cut short",
     [("__interceptor_malloc", ASAN), (None, FONTCONFIG), (None, WEBKIT)], True),
    ("an object our code made and dropped",
     [("__interceptor_calloc", ASAN), ("g_malloc0", GLIB), ("g_slice_alloc0", GLIB), ("g_type_create_instance", GOBJECT),
      (None, GOBJECT), ("g_object_new_valist", GOBJECT), ("g_object_new", GOBJECT),
      ("solvaren::platform::WebKitHost::run", OURS)] + MAIN, True),
    ("what a web view's own code made while our code made the view",
     [("__interceptor_malloc", ASAN), (None, JSC), (None, WEBKIT), (None, GOBJECT), ("g_object_new_valist", GOBJECT),
      ("g_object_new", GOBJECT), ("solvaren::platform::WebKitHost::run", OURS)] + MAIN, False),
    ("memory our code allocated itself",
     [("operator new(unsigned long)", ASAN), ("solvaren::platform::WebKitHost::run", OURS)] + MAIN, True),
    ("a library function of ours' call without a name (a tail call)",
     ALLOC + [(None, JSC), ("onScriptMessage", OURS), ("g_closure_invoke", GOBJECT)] + LOOP, True),
]

ERROR_REPORT = """=================================================================
==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000018 at pc 0x55e2bbb6a2a4 bp 0x7fff029aacc0 sp 0x7fff029aacb8
WRITE of size 4 at 0x602000000018 thread T0
    #0 0x55e2bbb6a2a3 in main (<build>/tests/e2e/solvaren-window-check+0x1234) @ <build>/tests/e2e/solvaren-window-check
SUMMARY: AddressSanitizer: heap-buffer-overflow (<build>/tests/e2e/solvaren-window-check+0x1234) in main
"""


class Judge(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.build = os.path.join(self.dir.name, "build")
        os.mkdir(self.build)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def test_a_leak_is_ours_unless_the_library_call_of_ours_runs_the_librarys_machinery(self):
        for name, stack, ours in CASES:
            for kind in ("Direct", "Indirect"):
                with self.subTest(case=name, kind=kind):
                    log = self.write("leaks.check.4242", leak_report(stack, self.build, kind))
                    rc, out = judge("check", "--ours", self.build, log)
                    self.assertEqual(rc, 1 if ours else 0, out)
                    self.assertEqual("leak of ours" in out, ours, out)

    def test_a_report_other_than_a_leak_fails_the_run(self):
        log = self.write("leaks.check.4242", ERROR_REPORT.replace("<build>", self.build))
        rc, out = judge("check", "--ours", self.build, log)
        self.assertEqual(rc, 1, out)
        self.assertIn("ERROR: AddressSanitizer: heap-buffer-overflow", out)

    def test_a_report_it_cannot_read_is_an_error_not_a_pass(self):
        whole = leak_report(CASES[2][1], self.build)
        default_format = "\n".join(l.split(" @ ")[0] for l in whole.split("\n"))
        cases = [("cut before its summary", whole[:whole.index("SUMMARY")]),
                 ("written without the frames' modules", default_format),
                 ("a leak without its stack", whole.replace(whole[whole.index("    #0"):whole.index("\n\nSUMMARY")], "")),
                 ("not text", b"\x00\xff\xfe" * 40)]
        for name, data in cases:
            with self.subTest(case=name):
                rc, out = judge("check", "--ours", self.build, self.write("leaks.check.4242", data))
                self.assertEqual(rc, 2, out)
                self.assertIn("cannot read", out)
        rc, out = judge("check", "--ours", self.build, os.path.join(self.dir.name, "absent"))
        self.assertEqual(rc, 2, out)
        self.assertIn("cannot read", out)


if __name__ == "__main__":
    unittest.main()
