// A model's Task call end to end through the probe driver and the loopback gateway: the parent
// reads a file and delegates; the child's request carries the explorer's prompt, the project
// folder and that Read result; the parent gets the child's findings. Then `probe subagent` runs
// a child directly, and refuses a type that does not exist.
//   node subagent_probe.test.mjs <probe> <fake-gateway>
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { check, finish, startGateway, stop, scratchDir } from './chat_lib.mjs';

const [probeBin, gatewayBin] = process.argv.slice(2);

function run(args, env, cwd) {
  return new Promise((resolve) => {
    const p = spawn(path.resolve(probeBin), args, { env: { ...process.env, ...env }, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    p.on('exit', (code) => resolve({ code, out, err }));
  });
}

const toolCall = (id, name, args) => [
  { tool_call: { index: 0, id, name } },
  { tool_call: { index: 0, arguments: JSON.stringify(args) } },
  { finish: 'tool_calls' },
];

async function main() {
  const home = scratchDir('solvaren-subagent-e2e-');
  const project = path.join(home, 'project');
  mkdirSync(project);
  writeFileSync(path.join(project, 'notes.txt'), 'the needle is on line one\n');
  const script = {
    api_key: 'K',
    responses: [
      { events: [{ text: 'Vou ler. ' }, ...toolCall('r1', 'Read', { path: path.join(project, 'notes.txt') }),
        { usage: { input: 100, output: 10 } }, { done: true }] },
      { events: [...toolCall('t1', 'Task', { type: 'explorer', task: 'find the needle' }), { done: true }] },
      { events: [{ text: 'The needle is in notes.txt line 1.' }, { finish: 'stop' },
        { usage: { input: 50, output: 7 } }, { done: true }] },
      { events: [{ text: 'Pronto.' }, { finish: 'stop' }, { done: true }] },
      // probe subagent: the child answers at once.
      { events: [{ text: 'Direct findings.' }, { finish: 'stop' }, { done: true }] },
    ],
  };
  const scriptFile = path.join(home, 'gateway.json');
  writeFileSync(scriptFile, JSON.stringify(script));
  const gw = await startGateway(gatewayBin, scriptFile);
  try {
    const env = { HOME: home };
    const r = await run(['run', '--gateway', gw.origin + '/api', '--autonomy', '2', 'leia e delegue'], env, project);
    const lines = r.out.split('\n');
    check(r.code === 0 && lines.includes('STOP done'), 'the parent run ends "done"', r.code);
    check(lines.some((l) => /^EVENT done\|success\|subagent\|\[explorer\] done \(57 tokens, 0s\)$/.test(l)),
      'the event "[explorer] done (N tokens, 0s)"', lines.filter((l) => l.includes('subagent')));
    check(lines.includes('EVENT thinking|running|[explorer] 5%|Agent explorer started'), 'the child reports its start');

    const reqs = await (await fetch(gw.origin + '/__requests')).json();
    check(reqs.length === 4, 'parent, parent, child, parent: four requests', reqs.length);
    const child = JSON.parse(reqs[2].body);
    const system = child.messages.find((m) => m.role === 'system').content;
    const user = child.messages.find((m) => m.role === 'user').content;
    check(system.includes('You are a fast code-explorer subagent.'), 'the child runs with the explorer\'s prompt');
    check(system.includes('- Working directory: ' + project + '\n') && system.includes('- Platform: linux\n') &&
      system.includes('(starting with /)'), 'the child is told the project folder and the platform', system.slice(-300));
    check(user.startsWith('find the needle\n\n<recently_read_files>\n') && user.includes('the needle is on line one') &&
      user.endsWith('\n</recently_read_files>'), 'the parent\'s Read result goes along', user);
    const last = reqs[3].body;
    check(last.includes('[Task] [Subagent explorer result]\\nThe needle is in notes.txt line 1.'),
      'the parent reads the child\'s findings', last.slice(0, 200));

    const direct = await run(['subagent', '--gateway', gw.origin + '/api', 'analyzer', 'look around'], env, project);
    check(direct.code === 0 && direct.out.split('\n').includes('RESULT "Direct findings."'), 'probe subagent prints the output',
      direct.out + direct.err);
    const bad = await run(['subagent', '--gateway', gw.origin + '/api', 'nope', 'x'], env, project);
    check(bad.code === 1 && bad.err.trim().endsWith('spawn failed: tipo de subagent não encontrado: nope'),
      'an unknown type is refused', bad.err);
    const reqsAfter = await (await fetch(gw.origin + '/__requests')).json();
    check(reqsAfter.length === 5, 'the refused type asked the gateway nothing', reqsAfter.length);
    const usage = await run(['subagent', 'explorer'], env, project);
    check(usage.code === 2, 'a missing task is a usage error', usage.code);
  } finally {
    await stop(gw.proc);
    rmSync(home, { recursive: true, force: true });
  }
  finish();
}

main().catch((e) => { console.error(e); process.exit(1); });
