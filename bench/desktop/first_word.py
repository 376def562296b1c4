#!/usr/bin/env python3
"""The first word of an answer, and typing while diagrams are drawn: the real window against the
terminal console, on the same loopback gateway.

  xvfb-run -a -s "-screen 0 1280x800x24" python3 bench/desktop/first_word.py BUILD [options]

First word. The gateway answers at once with a first word, pauses (--pause ms, so the first word's
own frame is what is timed), then sends the rest. In the window (solvaren-window-check, a fresh
home per session) each message is typed into the composer and sent with a Return pressed through
the toolkit, as the keyboard does; the page stamps, on its own clock, when the first word reached
it and the first frame after it (the frame that shows it). In the console (under a
pseudo-terminal) the message is written with its Return and the first word is looked for in what
the console prints. "Enter to first word" is from the Return to that frame (window) or to the
word's bytes on the terminal (console). Each session sends --messages messages after --warm ones;
the first message of a session is reported apart ("new session").

Typing. A project whose saved chat holds 25 answers, each with a diagram, is opened; as soon as
the chat is shown (its diagrams start to be drawn) --keys keys are typed into the composer
--gap ms apart; each key's latency is from the key to the next frame after the page handled it.
The page's clock and the key's time are both the wall clock (the page's timeOrigin + now()).

Prints one line per measured part and a summary; the figures go to bench/README.md by hand.
"""
import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

FIRST = 'Primeira'


def pct(xs, p):
    s = sorted(xs)
    if not s:
        return float('nan')
    k = (len(s) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def summary(xs):
    if not xs:
        return 'no samples'
    return f'median {statistics.median(xs):.0f} ms, p90 {pct(xs, 90):.0f} ms, min {min(xs):.0f}, max {max(xs):.0f} (n={len(xs)})'


def start_gateway(build, work, pause):
    # The first piece ends its word (a blank after it), as a model's pieces do: the console's
    # writer, which wraps at word ends, shows a word once it is whole.
    events = [{'text': FIRST + ' '}, {'sleep_ms': pause}] + [{'text': 'palavra '}] * 20 + [{'finish': 'stop'}, {'done': True}]
    script = os.path.join(work, 'gateway.json')
    with open(script, 'w') as f:
        json.dump({'api_key': 'K', 'default': {'events': events}}, f)
    proc = subprocess.Popen([os.path.join(build, 'tests/fakes/gateway/fake-gateway'), '--port', '0', '--script', script],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = proc.stdout.readline()
    m = re.match(r'FAKE-GATEWAY (http://\S+)', line)
    if not m:
        proc.kill()
        sys.exit('the gateway did not start: ' + line)
    return proc, m.group(1)


def make_home(work, name, origin, transcript=None):
    """A home with project "p" active; with a transcript, a second project "d" holds it."""
    home = os.path.join(work, name)
    project = os.path.join(home, '.solvaren-desktop', 'projects', 'p')
    drawn = os.path.join(home, '.solvaren-desktop', 'projects', 'd')
    os.makedirs(os.path.join(home, '.solvaren'))
    os.makedirs(project)
    cfg = os.path.join(home, '.solvaren', 'config.yaml')
    with open(cfg, 'w') as f:
        f.write(f'cloud:\n  endpoint: {origin}/api\n  api_key: K\n')
    os.chmod(cfg, 0o600)
    projects = [{'id': 'p', 'name': 'P', 'path': project, 'created_at': 1, 'has_workspace': False}]
    if transcript is not None:
        sessions = os.path.join(drawn, '.solvaren', 'sessions')
        os.makedirs(sessions)
        with open(os.path.join(sessions, 'desktop-transcript.json'), 'w') as f:
            json.dump(transcript, f, indent=2)
        projects.append({'id': 'd', 'name': 'Diagrams', 'path': drawn, 'created_at': 2, 'has_workspace': True})
    with open(os.path.join(home, '.solvaren-desktop', 'projects.json'), 'w') as f:
        json.dump(projects, f)
    with open(os.path.join(home, '.solvaren-desktop', 'ui-state.json'), 'w') as f:
        json.dump({'active_project_id': 'p'}, f)
    return home, project


def env_for(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=home + '/.config', XDG_DATA_HOME=home + '/.local/share',
               XDG_CACHE_HOME=home + '/.cache', XDG_STATE_HOME=home + '/.local/state')
    env.pop('NO_COLOR', None)
    return env


def run_window(build, home, project, steps):
    cmd = [os.path.join(build, 'tests/e2e/solvaren-window-check'), '--home', home] + steps
    out = subprocess.run(cmd, cwd=project, env=env_for(home), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=900).stdout
    typed = [float(m.group(1)) for m in re.finditer(r'^typed-at \d+ ([0-9.]+)$', out, re.M)]
    results = re.findall(r'^ok   run → (".*")$', out, re.M)
    failed = [l for l in out.splitlines() if l.startswith('FAIL')]
    if failed:
        sys.exit('window run failed:\n' + '\n'.join(failed[:5]))
    return typed, [json.loads(json.loads(r)) for r in results if r.startswith('"{') or r.startswith('"[')]


WALL = 'const wall = () => performance.timeOrigin + performance.now();'


def window_first_words(build, work, origin, sessions, warm, messages, settle):
    first, later, arrive_to_frame = [], [], []
    for s in range(sessions):
        home, project = make_home(work, f'window-{warm}-{s}', origin)
        steps = ['--wait', 'the project is shown', "return !document.getElementById('composer').disabled",
                 '--run', WALL + """
                 window.__fw = { runs: [], cur: null };
                 window.shell.on('token', () => {
                   const r = window.__fw.cur;
                   if (!r || r.arrive) return;
                   r.arrive = wall();
                   requestAnimationFrame(() => { r.frame = wall(); });
                 });
                 window.shell.on('stream_end', () => {
                   if (window.__fw.cur) window.__fw.runs.push(window.__fw.cur);
                   window.__fw.cur = null;
                 });
                 // A person looks at the window a moment before the first message is sent.
                 await new Promise((r) => setTimeout(r, SETTLE));
                 return 'ready';""".replace('SETTLE', str(settle))]
        for i in range(warm + messages):
            steps += ['--run', f"""const c = document.getElementById('composer');
                      c.value = 'mensagem {i}'; c.dispatchEvent(new Event('input')); c.focus();
                      window.__fw.cur = {{}}; return 1;""",
                      '--type-timed', '\n', '0',
                      '--wait', f'answer {i}',
                      f"return window.__fw.runs.length === {i + 1} && !document.getElementById('composer').disabled"]
        steps += ['--run', 'await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100)));'
                           'return JSON.stringify({ runs: window.__fw.runs });']
        typed, results = run_window(build, home, project, steps)
        runs = results[-1]['runs']
        if os.environ.get('FIRST_WORD_DETAIL'):
            print('session', s, [(round(r.get('arrive', t) - t), round(r.get('frame', t) - t)) for t, r in zip(typed, runs)])
        for i, (t, r) in enumerate(zip(typed, runs)):
            if i < warm:
                continue
            if 'frame' not in r or 'arrive' not in r:
                print(f'session {s}, message {i}: no frame after the first word was seen (left out)')
                continue
            (first if i == 0 and warm == 0 else later).append(r['frame'] - t)
            arrive_to_frame.append(r['frame'] - r['arrive'])
        shutil.rmtree(home, ignore_errors=True)
    return first, later, arrive_to_frame


def console_first_words(build, work, origin, sessions, warm, messages):
    first, later = [], []
    binary = os.path.join(build, 'apps/console/solvaren-console')
    for s in range(sessions):
        home, project = make_home(work, f'console-{warm}-{s}', origin)
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(project)
            env = env_for(home)
            env['TERM'] = 'xterm'
            os.execve(binary, [binary], env)
        seen = b''

        def wait_for(pattern, start, limit=60):
            nonlocal seen
            until = time.time() + limit
            while time.time() < until:
                i = seen.find(pattern, start)
                if i >= 0:
                    return i
                r, _, _ = select.select([fd], [], [], 0.5)
                if r:
                    try:
                        seen += os.read(fd, 65536)
                    except OSError:
                        break
            sys.exit(f'the console did not show {pattern!r}:\n' + seen[-2000:].decode(errors='replace'))

        prompt = '❯'.encode()
        at = wait_for(prompt, 0) + 1
        for i in range(warm + messages):
            mark = len(seen)
            sent = time.time()
            os.write(fd, f'mensagem {i}\r'.encode())
            wait_for(FIRST.encode(), mark)
            got = time.time()
            wait_for(prompt, seen.find(FIRST.encode(), mark))
            if i >= warm:
                (first if i == 0 and warm == 0 else later).append((got - sent) * 1000)
        os.write(fd, b'/exit\r')
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
        os.close(fd)
        shutil.rmtree(home, ignore_errors=True)
    return first, later


DIAGRAM = '```mermaid\nflowchart TD\n' + ''.join(
    f'  N{i}[Etapa {i} do pedido {{n}}] -->|passo {i}| N{i + 1}{{{{Decisão {i}}}}}\n  N{i} --> M{i}[(Registro {i})]\n'
    for i in range(12)) + '```'



def window_typing(build, work, origin, keys, gap):
    transcript = []
    for n in range(25):
        transcript.append({'role': 'user', 'content': f'desenhe o fluxo {n}', 'timestamp': 1})
        transcript.append({'role': 'assistant', 'content': f'O fluxo {n}:\n\n' + DIAGRAM.replace('{n}', str(n)) +
                           '\n\nÉ isso.', 'timestamp': 1})
    home, project = make_home(work, 'window-typing', origin, transcript)
    text = ('abcdefghijklmnopqrstuvwxyz' * 4)[:keys]
    # The project of the diagrams is opened and the typing begins at once: the keys are watched
    # from then on, and the page notes when the chat was shown and when its last diagram was drawn.
    steps = ['--wait', 'the empty project is shown', "return !document.getElementById('composer').disabled",
             '--run', WALL + """
             window.__ty = { frames: [] };
             const c = document.getElementById('composer');
             c.addEventListener('keydown', () => { requestAnimationFrame(() => window.__ty.frames.push(wall())); });
             new MutationObserver(() => {
               const t = window.__ty;
               if (!t.shown && document.querySelectorAll('#transcript .message').length === 50) {
                 t.shown = wall();
                 t.drawnAtStart = document.querySelectorAll('.mermaid-thumb svg').length;
               }
               if (t.shown && !t.allDrawn && document.querySelectorAll('.mermaid-thumb svg').length === 25) t.allDrawn = wall();
             }).observe(document.getElementById('transcript'), { childList: true, subtree: true });
             document.querySelector('.project-item[data-id="d"]').click();
             c.focus();
             return 'ready';""",
             '--type-timed', text, str(gap),
             '--run', """await new Promise((r) => setTimeout(r, 500));
             return JSON.stringify({ frames: window.__ty.frames, drawnAtStart: window.__ty.drawnAtStart,
               drawnAtEnd: document.querySelectorAll('.mermaid-thumb svg').length, shown: window.__ty.shown,
               drawnAtStart: window.__ty.drawnAtStart });""",
             '--wait', 'every diagram is drawn', "return document.querySelectorAll('.mermaid-thumb svg').length === 25",
             '--run', "return JSON.stringify({ allDrawn: window.__ty.allDrawn, shown: window.__ty.shown });"]
    typed, results = run_window(build, home, project, steps)
    r, done = results[-2], results[-1]
    lat = [f - t for t, f in zip(typed, r['frames'])]
    shutil.rmtree(home, ignore_errors=True)
    drawing = (done['allDrawn'] - done['shown']) if done.get('allDrawn') else float('nan')
    # Only the keys typed once the chat was shown count: they are typed while its diagrams are drawn.
    if os.environ.get('FIRST_WORD_DETAIL'):
        print('keys (ms after the chat was shown, latency):', [(round(t - r['shown']), round(x)) for x, t in zip(lat, typed)])
    lat = [x for x, t in zip(lat, typed) if t >= r['shown']]
    return lat, r['drawnAtStart'], r['drawnAtEnd'], len(typed), len(r['frames']), drawing, typed[0] - r['shown']


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build')
    ap.add_argument('--sessions', type=int, default=5)
    ap.add_argument('--messages', type=int, default=6)
    ap.add_argument('--warm', type=int, default=0, help='messages sent before the measured ones')
    ap.add_argument('--pause', type=int, default=300)
    ap.add_argument('--settle', type=int, default=1500, help='ms between the window being shown and the first message')
    ap.add_argument('--keys', type=int, default=40)
    ap.add_argument('--gap', type=int, default=120)
    ap.add_argument('--only', choices=['first', 'typing'], default=None)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if not os.environ.get('DISPLAY'):
        sys.exit('no display: run under xvfb-run')
    work = tempfile.mkdtemp(prefix='solvaren-first-word-', dir=os.environ.get('TMPDIR'))
    gw = None
    try:
        gw, origin = start_gateway(build, work, a.pause)
        print(f'{datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC, load {os.getloadavg()[0]:.1f}, '
              f'{os.cpu_count()} cores; ' + ' '.join(sys.argv))
        if a.only in (None, 'first'):
            wf, wl, af = window_first_words(build, work, origin, a.sessions, a.warm, a.messages, a.settle)
            cf, cl = console_first_words(build, work, origin, a.sessions, a.warm, a.messages)
            later_label = 'later messages' if a.warm == 0 else f'after {a.warm} messages'
            if a.warm == 0:
                print(f'window  Enter → first word painted, new session: {summary(wf)}')
            print(f'window  Enter → first word painted, {later_label}: {summary(wl)}')
            print(f'window  first word reached the page → its frame: {summary(af)}')
            if a.warm == 0:
                print(f'console Enter → first word on the terminal, new session: {summary(cf)}')
            print(f'console Enter → first word on the terminal, {later_label}: {summary(cl)}')
        if a.only in (None, 'typing'):
            lat, at_start, at_end, nkeys, nframes, drawing, first_key = window_typing(build, work, origin, a.keys, a.gap)
            print(f'window  key → next frame while 25 diagrams are drawn (typing began {-first_key:.0f} ms before the '
                  f'chat was shown, {at_start} drawn then, {at_end} when the typing ended, all {drawing:.0f} ms after '
                  f'the chat was shown; {nkeys} keys, {nframes} frames; the keys after the chat was shown): {summary(lat)}')
        print(f'load after {os.getloadavg()[0]:.1f}')
    finally:
        if gw:
            gw.send_signal(signal.SIGTERM)
            gw.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
