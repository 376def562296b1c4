#!/usr/bin/env python3
"""The leak judge of the AddressSanitizer build, for the programs that run GTK and WebKitGTK.

Those libraries keep caches, interned strings and the objects of their own threads until the
process ends, so LeakSanitizer reports them at exit. A suppression cannot tell them from a leak of
ours: it matches any frame of the leak's stack, and a string our code forgot to free after a
library handed it over (jsc_value_to_string, g_strdup, a getter that returns ownership) has a
frame of that library in its stack too. Debian's libraries are stripped, so their private
functions have no names to match either; the functions they export do.

So the leak is judged by where our code handed control to a library: walking from the
allocation towards the start of the stack, the first frame of ours, and the library function it
called (the frame just before it). The leak is the library's own when that function only runs
the library's machinery (MACHINERY below) or when the stack has no frame of ours at all and
starts in a thread the library made; every other leak is ours and fails the run: memory our code
allocated itself, anything a library function returned to our code, and a stack that cannot be
read to its start.

  leaks.py run --ours DIR --logs DIR -- COMMAND [ARG...]
      runs COMMAND with the sanitizers' reports written into the (new or empty) folder --logs,
      leak stacks unwound in full, then judges every report written there. The exit status is
      COMMAND's when it failed, else 1 when a report fails the run, else 0.
  leaks.py check --ours DIR LOG...
      judges reports already written (with the settings `run` uses).

--ours names the build tree: a frame is ours when its module (the program or a library) lies
beneath it. A report other than a leak (an AddressSanitizer error: the run's exit code is 0
for the leaks' sake, so the error would not fail the command) fails the run as well. A report
that cannot be read is an error (status 2), never a pass.
"""
import functools
import os
import re
import sys
import subprocess

# The library functions whose allocations below them belong to the library: each runs the
# library's own machinery and hands nothing it allocates to its caller.
MACHINERY = {
    # GTK's start: the display connection, settings, themes and input methods, kept for the
    # process's life.
    "gtk_init": "GTK's start",
    "gtk_init_check": "GTK's start",
    # The main loop: what the libraries allocate while they dispatch events, draw and lay out
    # (fontconfig's and pango's caches, JavaScriptCore's interned strings, WebKit's page objects).
    # A callback of ours run by the loop is a frame of ours, so what it allocates or is handed is
    # judged by the function it called, not by the loop.
    "gtk_main": "the main loop",
    "gtk_main_iteration": "the main loop",
    "gtk_main_iteration_do": "the main loop",
    "g_main_context_iteration": "the main loop",
    "g_main_loop_run": "the main loop",
}

# GObject's constructors: the instance they return is the caller's (GLib allocates it in
# g_type_create_instance); what the type's own code allocates while it builds the instance (a web
# view's page, its process pool) is the library's.
CONSTRUCTORS = {"g_object_new", "g_object_new_valist", "g_object_new_with_properties", "g_object_newv"}
INSTANCE = "g_type_create_instance"

# Where a thread the library started begins (glibc's).
THREAD_STARTS = {"clone", "clone3", "start_thread"}

# The run's settings, after the caller's own. Leak stacks are unwound in full (the libraries are
# built without frame pointers, so the fast unwinder stops at their first frame) and as deep as
# the sanitizer allows; the module of every frame is printed, the one thing the judge trusts to
# tell our frames from a library's. The leak check's exit code is 0: the libraries' leftovers
# must not fail the command; the judge fails the run instead. GLib's slice allocator is turned to
# malloc so that a GObject of ours left behind is a leak the sanitizer can see.
STACK_FORMAT = "    #%n %p %F %L @ %m"
MAX_FRAMES = 255


def sanitizer_options(logs):
    return ":".join([
        "detect_leaks=1",
        "fast_unwind_on_malloc=0",
        "malloc_context_size=%d" % MAX_FRAMES,
        "exitcode=0",
        "log_path=%s" % os.path.join(logs, "leaks"),
        "log_exe_name=1",
        'stack_trace_format="%s"' % STACK_FORMAT,
    ])


class Unreadable(Exception):
    pass


SEPARATOR = re.compile(r"^=+$")
LEAKS_START = re.compile(r"^==(?:[^=]*==)?\d+==ERROR: LeakSanitizer: detected memory leaks$")
LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:$")
FRAME = re.compile(r"^    #(\d+) 0x[0-9a-f]+ (.*) @ (.*)$")
FUNCTION = re.compile(r"^in (\S+?)(?:\+0x[0-9a-f]+)?(?:\s|$)")
LEAKS_END = re.compile(r"^SUMMARY: AddressSanitizer: \d+ byte\(s\) leaked in \d+ allocation\(s\)\.$")


class Frame:
    def __init__(self, line, text, module):
        self.line = line
        m = FUNCTION.match(text)
        self.function = m.group(1) if m else None
        self.module = module


class Leak:
    def __init__(self, header, where):
        self.header = header
        self.where = where
        self.frames = []


def parse(path):
    """The leaks of one log, and its lines outside any leak report (other reports)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Unreadable("cannot read %s: %s" % (path, e.strerror))
    try:
        lines = data.decode("utf-8").split("\n")
    except UnicodeDecodeError:
        raise Unreadable("cannot read %s: not the sanitizer's text" % path)
    leaks, other = [], []
    i = 0

    def where(n):
        return "%s:%d" % (path, n + 1)

    while i < len(lines):
        line = lines[i]
        if not LEAKS_START.match(line):
            if line.strip() and not SEPARATOR.match(line):
                other.append(line)
            i += 1
            continue
        i += 1
        while True:
            if i >= len(lines):
                raise Unreadable("cannot read %s: the leak report ends before its summary" % path)
            line = lines[i]
            if LEAKS_END.match(line):
                i += 1
                break
            if not line.strip():
                i += 1
                continue
            if not LEAK_HEADER.match(line):
                raise Unreadable("cannot read %s: not a leak of the report: %r" % (where(i), line))
            leak = Leak(line, where(i))
            i += 1
            while i < len(lines) and lines[i].strip():
                m = FRAME.match(lines[i])
                if not m or int(m.group(1)) != len(leak.frames):
                    raise Unreadable("cannot read %s: not a frame of the stack (written with %r?): %r"
                                     % (where(i), STACK_FORMAT, lines[i]))
                leak.frames.append(Frame(lines[i], m.group(2), m.group(3)))
                i += 1
            if not leak.frames:
                raise Unreadable("cannot read %s: a leak without its stack" % leak.where)
            leaks.append(leak)
    return leaks, other


def judge(leak, ours):
    """(ours?, why)."""
    frames = leak.frames
    first = next((i for i, f in enumerate(frames) if is_ours(f.module, ours)), None)
    if first is None:
        bottom = frames[-1].function
        if len(frames) < MAX_FRAMES and bottom in THREAD_STARTS:
            return False, "a thread of the library's"
        return True, "a stack with no frame of ours that does not start a thread (cut short?)"
    if first <= 1:  # frame 0 is the sanitizer's allocator
        return True, "allocated by our code itself"
    entry = frames[first - 1]
    name = entry.function
    if name is None:
        return True, "our code called a function of %s without a name" % os.path.basename(entry.module)
    if name in MACHINERY:
        return False, name
    if name in CONSTRUCTORS:
        if any(f.function == INSTANCE for f in frames[:first - 1]):
            return True, "an object our code made with %s" % name
        return False, name + " (the type's own code)"
    return True, "our code called %s" % name


@functools.lru_cache(maxsize=None)
def is_ours(module, ours):
    module = os.path.realpath(module)
    return any(module == d or module.startswith(d + os.sep) for d in ours)


def check(paths, ours):
    """Prints what fails the run; returns the number of such reports."""
    ours = tuple(os.path.realpath(d) for d in ours)
    failures = 0
    libraries = {}
    for path in paths:
        leaks, other = parse(path)
        if other:
            failures += 1
            print("a sanitizer report that is not a leak (%s):" % path)
            for line in other:
                print("  " + line)
        for leak in leaks:
            mine, why = judge(leak, ours)
            if mine:
                failures += 1
                print("leak of ours (%s, %s): %s" % (why, leak.where, leak.header))
                for f in leak.frames:
                    print(f.line)
            else:
                libraries[why] = libraries.get(why, 0) + 1
    if libraries:
        print("[leaks] the libraries' own, left to them: " +
              ", ".join("%d under %s" % (n, why) if not why.startswith("a thread") else "%d in their threads" % n
                        for why, n in sorted(libraries.items(), key=lambda kv: -kv[1])))
    return failures


def usage():
    print(__doc__, file=sys.stderr)
    return 2


def main(argv):
    if not argv or argv[0] not in ("run", "check"):
        return usage()
    mode, rest = argv[0], argv[1:]
    ours, logs, tail = [], None, []
    while rest:
        a = rest.pop(0)
        if a == "--ours" and rest:
            ours.append(rest.pop(0))
        elif a == "--logs" and rest and mode == "run":
            logs = rest.pop(0)
        elif a == "--" and mode == "run":
            tail = rest
            break
        elif mode == "check" and not a.startswith("--"):
            tail.append(a)
        else:
            return usage()
    if not ours or not tail or (mode == "run" and not logs):
        return usage()
    for d in ours:
        if not os.path.isdir(d):
            print("leaks.py: error: --ours %s is not a folder" % d, file=sys.stderr)
            return 2
    try:
        if mode == "check":
            return 1 if check(tail, ours) else 0
        os.makedirs(logs, exist_ok=True)
        if os.listdir(logs):
            print("leaks.py: error: the log folder %s is not empty" % logs, file=sys.stderr)
            return 2
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS", ""), sanitizer_options(os.path.abspath(logs))) if o)
        # Suppressions by name would hide a leak of ours before the judge sees it.
        lsan = [o for o in env.get("LSAN_OPTIONS", "").split(":") if o and not o.startswith("suppressions=")]
        env["LSAN_OPTIONS"] = ":".join(lsan)
        env["G_SLICE"] = "always-malloc"
        try:
            status = subprocess.run(tail, env=env).returncode
        except OSError as e:
            print("leaks.py: error: cannot start %s: %s" % (tail[0], e.strerror), file=sys.stderr)
            return 2
        sys.stdout.flush()
        paths = sorted(os.path.join(logs, n) for n in os.listdir(logs))
        failures = check(paths, ours)
        if status != 0:
            return status if status > 0 else 128 - status
        return 1 if failures else 0
    except Unreadable as e:
        print("leaks.py: error: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
