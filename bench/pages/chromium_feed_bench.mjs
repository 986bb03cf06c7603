// Main-thread time per caption message of the main page in Debian's Chromium, against a
// scripted bridge: the stream of two busy lanes at 10-20 rows per lane and again at 300 rows
// per lane, in one run, for each built pages folder given.
//   node chromium_feed_bench.mjs PAGES_MODULES_DIR NAME=DIST_DIR... [--seconds=S]
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { busyLanes, history } from './stream.mjs';

const [modules, ...rest] = process.argv.slice(2);
const seconds = Number(rest.find((a) => a.startsWith('--seconds='))?.slice(10) ?? 20);
const variants = rest.filter((a) => !a.startsWith('--')).map((a) => a.split('='));
if (!modules || variants.length === 0) {
  console.error('usage: chromium_feed_bench.mjs PAGES_MODULES_DIR NAME=DIST_DIR... [--seconds=S]');
  process.exit(2);
}
const { chromium } = createRequire(path.resolve(modules, 'package.json'))('playwright-core');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

function serve(dist) {
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://localhost').pathname;
    const file = path.join(dist, name === '/' ? 'index.html' : name);
    if (!file.startsWith(dist + path.sep) || !fs.existsSync(file)) return response.writeHead(404).end();
    response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The shell's bridge as the page sees it: every command succeeds, "inputs" lists one device.
function installBridge() {
  const handlers = new Map();
  const calls = [];
  window.bench = {
    calls,
    send: (ref, message) => handlers.get(ref)(JSON.parse(JSON.stringify(message))),
  };
  const devices = JSON.stringify({
    inputs: [{ name: 'Microphone', primary: true, uid: 'pulse:mic' }],
    output: 'pulse:speakers',
  });
  window.pendrel = {
    invoke(command, args = {}) {
      calls.push({ command, args });
      return Promise.resolve(command === 'inputs' ? devices : null);
    },
    channel(onMessage) {
      const ref = `channel-${handlers.size + 1}`;
      handlers.set(ref, onMessage);
      return ref;
    },
  };
}

// Plays the timed messages in the page, each in a task of its own as the shell delivers them.
function play({ ref, timed }) {
  return new Promise((resolve) => {
    const start = performance.now();
    let next = 0;
    function tick() {
      const now = performance.now() - start;
      while (next < timed.length && timed[next].at <= now) window.bench.send(ref, timed[next++].message);
      if (next < timed.length) setTimeout(tick, Math.max(0, timed[next].at - now));
      else setTimeout(resolve, 300);
    }
    tick();
  });
}

// CPU time of the renderers' main threads below this process (a thread whose id is its process's), in
// seconds: the task durations of the page count time spent waiting for a core on a busy machine.
const browserPid = process.pid; // the browser runs below this process
function parentOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}
function ours(pid) {
  for (let p = pid; p > 1; p = parentOf(p)) if (p === browserPid) return true;
  return false;
}
function rendererMainThreadSeconds() {
  let total = 0;
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer') || !ours(Number(pid))) continue;
      total += Number(fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]) / 1e9;
    } catch {
      // the process ended meanwhile
    }
  }
  return total;
}

async function taskSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const value = (name) => metrics.find((m) => m.name === name).value;
  return { task: value('TaskDuration'), layout: value('LayoutDuration'), script: value('ScriptDuration'), cpu: rendererMainThreadSeconds() };
}

async function measure(page, cdp, stream, ids) {
  const timed = busyLanes({ ...stream, ids, ms: seconds * 1000 });
  const before = await taskSeconds(cdp);
  await page.evaluate(play, { ref: stream.ref, timed });
  const after = await taskSeconds(cdp);
  const per = (key) => ((after[key] - before[key]) * 1000) / timed.length;
  const rows = await page.evaluate(() => ({
    system: document.querySelectorAll('article.system').length,
    mic: document.querySelectorAll('article.mic').length,
  }));
  return { messages: timed.length, ms: per('cpu'), taskMs: per('task'), layoutMs: per('layout'), scriptMs: per('script'), rows };
}

async function run(browser, name, dist) {
  const server = await serve(dist);
  const context = await browser.newContext({ viewport: { width: 940, height: 600 } });
  await context.addInitScript(installBridge);
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await page.getByRole('button', { name: 'Start' }).click();
  await page.waitForFunction(() => window.bench.calls.filter((c) => c.command === 'source').length >= 2);
  const calls = await page.evaluate(() => window.bench.calls);
  const start = calls.find((c) => c.command === 'start').args;
  const sources = calls.filter((c) => c.command === 'source');
  const token = (lane) => sources.findLast((c) => c.args.lane === lane).args.token;
  const stream = { session: start.session, ref: start.output, tokens: { system: token(0), mic: token(1) } };
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const ids = { system: 1000001, mic: 2000001 };

  const send = (messages) => page.evaluate(([ref, list]) => list.forEach((m) => window.bench.send(ref, m)), [stream.ref, messages]);
  await send(history({ ...stream, ids, rows: 10 }));
  const few = await measure(page, cdp, stream, ids);
  await send(history({ ...stream, ids, rows: 300 }));
  await page.waitForTimeout(500);
  const full = await measure(page, cdp, stream, ids);
  await context.close();
  server.close();
  return { name, few, full, ratio: full.ms / few.ms };
}

const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const chromiumPath = (process.env.PATH ?? '')
  .split(path.delimiter)
  .map((dir) => path.join(dir, 'chromium'))
  .find((file) => fs.existsSync(file));
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });

for (const [name, dist] of variants) {
  const result = await run(browser, name, path.resolve(dist));
  const line = (phase) =>
    `${phase.ms.toFixed(2)} ms/msg main-thread CPU (task ${phase.taskMs.toFixed(2)}, layout ${phase.layoutMs.toFixed(2)}, script ${phase.scriptMs.toFixed(2)}; ` +
    `${phase.messages} msgs, ${phase.rows.system}+${phase.rows.mic} rows at end)`;
  console.log(`${name}: few rows ${line(result.few)}`);
  console.log(`${name}: 300 rows ${line(result.full)}`);
  console.log(`${name}: ratio ${result.ratio.toFixed(2)}`);
}
await browser.close();
