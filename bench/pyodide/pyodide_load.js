'use strict';
// Browser Python load time. Against one `brelmont ui` node on loopback with the runtime installed
// in a temporary directory:
//   page cold   the console page's browserPython in a fresh browser profile (empty caches):
//               from the first run of the cell "pass" to its answer, which starts the module worker,
//               imports pyodide.mjs from the node's /pyodide/ and loads the runtime;
//   page warm   the same in a new page of that profile after it loaded it (HTTP and code caches);
//   cell        a second run of "pass" on the ready worker (what a run adds to the above);
//   fetch cold / warm   fetching the six core files alone from /pyodide/ in a page;
//   node        loadPyodide() in a fresh Node.js process over the npm package's files.
// Median (and min, max) of the runs.
//   node bench/pyodide/pyodide_load.js <brelmont> [runs=5]
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const BRELMONT = process.argv[2] && path.resolve(process.argv[2]);
const RUNS = Number(process.argv[3] || 5);
const ROOT = path.join(__dirname, '..', '..');
const NPM = path.join(ROOT, 'node_modules', 'pyodide');
const pw = require(path.join(ROOT, 'node_modules', 'playwright-core'));
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const CORE = ['pyodide-lock.json', 'pyodide.asm.mjs', 'pyodide.asm.wasm', 'pyodide.js', 'pyodide.mjs', 'python_stdlib.zip'];

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
function stats(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1] };
}
function row(name, xs) {
  const st = stats(xs);
  console.log(`${name.padEnd(12)} median ${String(st.median).padStart(6)} ms   min ${String(st.min).padStart(6)}   max ${String(st.max).padStart(6)}   (${xs.length} runs)`);
}

async function startNode(work) {
  const dir = path.join(work, 'lib');
  fs.mkdirSync(dir, { recursive: true });
  const logPath = path.join(work, 'node.log');
  const out = fs.openSync(logPath, 'w');
  const env = Object.assign({}, process.env, { VEXIL_PYODIDE_DIR: path.join(work, 'pyodide') });
  const c = spawn(BRELMONT, ['ui', '--node-name', 'bench'], { cwd: dir, env, stdio: ['ignore', out, out] });
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const m = /ui: (https?):\/\/127\.0\.0\.1:(\d+)\//.exec(fs.readFileSync(logPath, 'utf8'));
    if (m) return { proc: c, origin: 'http://127.0.0.1:' + m[2] };
    if (c.exitCode !== null) throw new Error('the node exited; see ' + logPath);
    await sleep(100);
  }
  throw new Error('the node did not come up');
}

async function firstRun(page, origin) {
  await page.goto(origin + '/');
  await page.waitForFunction(() => typeof window.browserPython === 'object');
  return page.evaluate(async () => {
    const t0 = performance.now();
    const a = await browserPython.run('pass', () => {});
    const t1 = performance.now();
    const b = await browserPython.run('pass', () => {});
    const t2 = performance.now();
    if (a.error || b.error) throw new Error(a.error || b.error);
    return [Math.round(t1 - t0), Math.round(t2 - t1)];
  });
}

async function fetchAll(page, origin, files) {
  await page.goto(origin + '/');
  return page.evaluate(async (names) => {
    const t0 = performance.now();
    await Promise.all(names.map((n) => fetch('pyodide/' + n).then((r) => r.arrayBuffer())));
    return Math.round(performance.now() - t0);
  }, files);
}

async function main() {
  if (!BRELMONT) throw new Error('usage: pyodide_load.js <brelmont> [runs]');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pyodide-bench-'));
  let node = null;
  try {
    node = await startNode(work);
    const r = await fetch(node.origin + '/api/python/install', { method: 'POST', body: '{}' });
    if (!r.ok) throw new Error('install: HTTP ' + r.status);
    for (;;) {
      const b = (await (await fetch(node.origin + '/api/python/status')).json()).browser;
      if (!b.installing) { if (!b.installed) throw new Error('install failed: ' + b.error); break; }
      await sleep(200);
    }
    // A browser profile on disk per round, so the warm loads have the disk cache a user's browser has.
    const fresh = () => pw.chromium.launchPersistentContext(fs.mkdtempSync(path.join(work, 'profile-')),
      { executablePath: process.env.QF_CHROMIUM || '/usr/bin/chromium', headless: true, args: FLAGS });
    const cold = [], warm = [], cell = [], fcold = [], fwarm = [], nodeTimes = [];
    for (let i = 0; i < RUNS; i++) {
      const ctx = await fresh();
      const p1 = await ctx.newPage();
      const [c, run] = await firstRun(p1, node.origin);
      cold.push(c); cell.push(run);
      await p1.close();
      const p2 = await ctx.newPage();
      warm.push((await firstRun(p2, node.origin))[0]);
      await ctx.close();

      const fctx = await fresh();
      const f1 = await fctx.newPage();
      fcold.push(await fetchAll(f1, node.origin, CORE));
      fwarm.push(await fetchAll(await fctx.newPage(), node.origin, CORE));
      await fctx.close();

      const out = execFileSync(process.execPath, ['-e', `
        const { loadPyodide } = require(${JSON.stringify(path.join(NPM, 'pyodide.js'))});
        const t0 = performance.now();
        loadPyodide({ indexURL: ${JSON.stringify(NPM + '/')} }).then((py) => {
          py.runPython('pass');
          process.stdout.write(String(Math.round(performance.now() - t0)));
          process.exit(0);
        });`]);
      nodeTimes.push(Number(out.toString()));
      process.stderr.write('.');
    }
    process.stderr.write('\n');
    row('page cold', cold);
    row('page warm', warm);
    row('cell', cell);
    row('fetch cold', fcold);
    row('fetch warm', fwarm);
    row('node', nodeTimes);
  } finally {
    if (node) { try { process.kill(node.proc.pid, 'SIGTERM'); } catch (e) { /* gone */ } await sleep(500); }
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(1); });
