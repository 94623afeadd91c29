'use strict';
// The console page in a real browser, tried as a new user would: Debian's chromium, headless,
// driven through playwright-core against `brelmont ui` processes on loopback. One browser and one
// node per library for the whole run; every wait is bounded; every process is ended by its pid.
//
// Environment: QF_BRELMONT_BIN (the host program), QF_SOURCE_DIR (for node_modules),
// QF_ARTIFACTS (where a screenshot per step goes), QF_CHROMIUM (default /usr/bin/chromium).

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');

const BRELMONT = process.env.QF_BRELMONT_BIN;
const SOURCE = process.env.QF_SOURCE_DIR;
const ARTIFACTS = process.env.QF_ARTIFACTS || path.join(os.tmpdir(), 'console-artifacts');
const CHROMIUM = process.env.QF_CHROMIUM || '/usr/bin/chromium';
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const WAIT = 20000;

const children = [];
let failures = 0;
let stepNo = 0;

function log(...a) { process.stderr.write(a.join(' ') + '\n'); }
function check(cond, what) {
  if (cond) { log('  ok  ', what); return; }
  failures++;
  log('  FAIL', what);
}
function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Ends every process this test started, by pid; SIGKILL when one outlives SIGTERM.
function killAll(signal) {
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) {
      try { process.kill(c.pid, signal); } catch (e) { /* gone */ }
    }
  }
}
process.on('exit', () => killAll('SIGKILL'));
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { killAll('SIGKILL'); process.exit(1); });

async function stopChild(c) {
  if (c.exitCode !== null || c.signalCode !== null) return;
  const done = new Promise((r) => c.once('exit', r));
  try { process.kill(c.pid, 'SIGTERM'); } catch (e) { return; }
  const t = setTimeout(() => { try { process.kill(c.pid, 'SIGKILL'); } catch (e) { /* gone */ } }, 15000);
  await done;
  clearTimeout(t);
}

// Starts `brelmont ui` in dir and waits (bounded) for its console address on standard error.
async function startNode(label, dir, extra) {
  fs.mkdirSync(dir, { recursive: true });
  const logPath = path.join(ARTIFACTS, label + '.log');
  const out = fs.openSync(logPath, 'w');
  // Host Python cells run with Debian's interpreter.
  const env = Object.assign({}, process.env, { ASAN_OPTIONS: 'detect_leaks=0', VEXIL_ALLOW_PYTHON: '1', VEXIL_PYTHON: '/usr/bin/python3' });
  const c = spawn(BRELMONT, ['ui', '--node-name', label].concat(extra || []), { cwd: dir, env, stdio: ['ignore', out, out] });
  children.push(c);
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const text = fs.readFileSync(logPath, 'utf8');
    const m = /ui: (https?):\/\/[0-9a-f.:[\]]+:(\d+)\//.exec(text);
    if (m && /is up/.test(text)) return { proc: c, port: Number(m[2]), dir, log: logPath };
    if (c.exitCode !== null) throw new Error(label + ' exited early; see ' + logPath);
    await sleep(100);
  }
  throw new Error(label + ' did not come up in 60s; see ' + logPath);
}

// A plain HTTP request to a node from the test itself (no Origin header, as a command-line tool).
function request(port, method, p, body) { return requestAt('127.0.0.1', port, method, p, body); }
function requestAt(host, port, method, p, body) {
  return new Promise((resolve, reject) => {
    // A connection per request: a kept-alive socket the node has closed would hang up the next call.
    const req = http.request({ host, port, method, path: p, timeout: WAIT, agent: false,
      headers: body === undefined ? {} : { 'content-length': Buffer.byteLength(body) } }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}
async function getJSON(port, p) {
  const r = await request(port, 'GET', p);
  return JSON.parse(r.body.toString('utf8'));
}

async function shot(page, name) {
  stepNo++;
  const file = path.join(ARTIFACTS, String(stepNo).padStart(2, '0') + '-' + name + '.png');
  await page.screenshot({ path: file, fullPage: false });
}

// Rows of the file table as {name, hash}.
function rows(page) {
  return page.$$eval('#f-rows tr[data-hash]', (trs) => trs.map((tr) => ({ name: tr.querySelector('.fname').textContent, hash: tr.dataset.hash })));
}
async function waitRow(page, name) {
  await page.waitForFunction((n) => Array.from(document.querySelectorAll('#f-rows .fname')).some((e) => e.textContent === n), name, { timeout: WAIT });
  return (await rows(page)).find((r) => r.name === name);
}

function makeCert(dir) {
  const key = path.join(dir, 'key.pem'), cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'],
  { stdio: 'ignore' });
  return { key, cert };
}

async function main() {
  if (!BRELMONT || !SOURCE) throw new Error('QF_BRELMONT_BIN and QF_SOURCE_DIR must be set');
  const pw = require(path.join(SOURCE, 'node_modules', 'playwright-core'));
  fs.rmSync(ARTIFACTS, { recursive: true, force: true });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'console-test-'));
  // The browser Python runtime installs into the test's own directory.
  process.env.VEXIL_PYODIDE_DIR = path.join(work, 'pyodide');
  let chrome = null;
  let browser = null;
  let context = null;
  try {
    const cert = makeCert(work);
    const A = await startNode('a', path.join(work, 'a', 'shelf'), ['--tls-cert', cert.cert, '--tls-key', cert.key]);
    const origin = 'http://127.0.0.1:' + A.port;
    const secure = 'https://127.0.0.1:' + A.port;

    // playwright starts chromium with a fresh --user-data-dir of its own and removes it at close;
    // as a launched server it hands over the browser's process, which the test ends by its pid.
    chrome = await pw.chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: FLAGS, timeout: 60000 });
    children.push(chrome.process());
    browser = await pw.chromium.connect(chrome.wsEndpoint(), { timeout: 60000 });
    context = await browser.newContext({ ignoreHTTPSErrors: true, acceptDownloads: true, viewport: { width: 1280, height: 820 } });
    const requests = [];
    const offOrigin = [];
    context.on('request', (r) => {
      requests.push(r.url());
      // A page's own calls go to the origin it was loaded from; navigations are the test's.
      let from = '';
      try { from = new URL(r.frame().url()).origin; } catch (e) { from = ''; }
      const to = /^(data|blob):/.test(r.url()) ? from : new URL(r.url()).origin;
      if (!r.isNavigationRequest() && from && from !== 'null' && to !== from) offOrigin.push(from + ' -> ' + r.url());
    });
    const problems = [];
    const watch = (page) => {
      page.on('pageerror', (e) => problems.push('page error: ' + e.message));
      page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
      page.on('console', (m) => {
        if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) problems.push('console: ' + m.text());
      });
      return page;
    };
    const page = watch(await context.newPage());

    log('step: the page loads with a strict policy');
    const res = await page.goto(origin + '/', { timeout: WAIT });
    const csp = res.headers()['content-security-policy'] || '';
    check(/default-src 'none'/.test(csp) && /script-src 'sha256-/.test(csp) && /connect-src 'self'/.test(csp), 'page served with a strict Content-Security-Policy');
    await page.waitForFunction(() => document.getElementById('hdr-lib').textContent === 'shelf', null, { timeout: WAIT });
    check(true, 'header shows the library');
    const tabs = await page.$$eval('#tabs button', (b) => b.map((x) => x.textContent));
    check(JSON.stringify(tabs) === JSON.stringify(['Files', 'Graph', 'Peers', 'Activity', 'Data', 'Stores', 'Notebooks', 'Pipelines', 'Libraries', 'Import', 'Help']), 'tabs of the built views only: ' + tabs.join(','));
    await page.evaluate(() => { window.__stay = 1; });
    await shot(page, 'loaded');

    log('step: upload with the button');
    const countBefore = await page.textContent('#hdr-counts');
    // Every text the upload line shows, as it changes.
    await page.evaluate(() => {
      window.__uploadTexts = [];
      new MutationObserver(() => window.__uploadTexts.push(document.getElementById('f-upload').textContent))
        .observe(document.getElementById('f-upload'), { childList: true, characterData: true, subtree: true });
    });
    const notes = Buffer.from('first line of notes\nsecond line\n');
    await page.setInputFiles('#f-input', { name: 'notes.txt', mimeType: 'text/plain', buffer: notes });
    const notesRow = await waitRow(page, 'notes.txt');
    check(!!notesRow, 'the uploaded file is listed');
    await page.waitForFunction((was) => document.getElementById('hdr-counts').textContent !== was, countBefore, { timeout: 3000 }).catch(() => {});
    const countAfter = await page.textContent('#hdr-counts');
    check(/^1 files/.test(countAfter) && countAfter !== countBefore, 'the header counts the upload at once: ' + countBefore + ' → ' + countAfter);
    const uploadTexts = await page.evaluate(() => window.__uploadTexts);
    check(uploadTexts.some((t) => /^adding notes\.txt — (\d+% · \d|sent, the node is storing it)/.test(t)),
      'the upload line shows its progress: ' + uploadTexts.slice(0, 4).join(' | '));
    await shot(page, 'uploaded');

    log('step: a file holding NUL bytes, by a drop');
    const binBytes = [0x56, 0x58, 0x00, 0x01, 0x02, 0xff, 0x00, 0x41];
    const dt = await page.evaluateHandle((bytes) => {
      const d = new DataTransfer();
      d.items.add(new File([new Uint8Array(bytes)], 'blob.bin', { type: 'application/octet-stream' }));
      return d;
    }, binBytes);
    await page.dispatchEvent('body', 'dragenter', { dataTransfer: dt });
    check(await page.isVisible('#dropzone'), 'a drag of files shows the drop zone');
    await shot(page, 'dropzone');
    await page.dispatchEvent('body', 'drop', { dataTransfer: dt });
    const binRow = await waitRow(page, 'blob.bin');
    check(!!binRow && !(await page.isVisible('#dropzone')), 'the dropped file is listed and the zone hides');
    check(await page.evaluate(() => window.__stay === 1), 'both were listed without reloading the page');
    await shot(page, 'dropped');

    log('step: a markup-like name runs nothing');
    const evil = '<img src=x onerror=window.__pwned=1>"\'&.txt';
    await page.setInputFiles('#f-input', { name: evil, mimeType: 'text/plain', buffer: Buffer.from('harmless') });
    const evilRow = await waitRow(page, evil);
    check(!!evilRow, 'the markup-like name is listed as text');
    await page.click('#f-rows tr[data-hash="' + evilRow.hash + '"]');
    await page.waitForFunction((n) => document.getElementById('d-name').textContent === n, evil, { timeout: WAIT });
    check(await page.evaluate(() => window.__pwned === undefined && document.querySelectorAll('main img, #drawer img').length === 0), 'no markup from the name ran or was built');
    await shot(page, 'markup-name');
    await page.keyboard.press('Escape');

    log('step: the list stays quiet until the catalog moves');
    const searchesBefore = requests.filter((u) => u.includes('/api/search')).length;
    await sleep(6000);
    check(requests.filter((u) => u.includes('/api/search')).length === searchesBefore, 'no list requests while nothing changed');
    const outside = await request(A.port, 'POST', '/api/add?name=' + encodeURIComponent('from-outside.txt'), 'added by another client');
    check(outside.status === 200, 'an upload from outside the page');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#f-rows .fname')).some((e) => e.textContent === 'from-outside.txt'), null, { timeout: 12000 });
    check(true, 'the list reloaded itself after the high-water mark moved');

    log('step: search narrows');
    await page.fill('#f-q', 'notes');
    await page.waitForFunction(() => {
      const names = Array.from(document.querySelectorAll('#f-rows .fname')).map((e) => e.textContent);
      return names.length === 1 && names[0] === 'notes.txt';
    }, null, { timeout: WAIT });
    check(true, 'searching "notes" lists notes.txt alone');
    await shot(page, 'search');
    await page.fill('#f-q', '');
    await waitRow(page, 'blob.bin');

    log('step: the drawer renames, tags and links');
    await page.click('#f-rows tr[data-hash="' + notesRow.hash + '"]');
    await page.waitForFunction(() => document.getElementById('d-name').textContent === 'notes.txt', null, { timeout: WAIT });
    await page.fill('#d-rename-input', '  renamed notes.txt ');
    await page.click('#d-rename');
    await page.waitForFunction(() => document.getElementById('d-name').textContent === 'renamed notes.txt', null, { timeout: WAIT });
    await page.fill('#d-tag-input', 'work');
    await page.click('#d-tag-add');
    await page.waitForFunction(() => document.getElementById('d-tags').textContent.includes('work'), null, { timeout: WAIT });
    await page.fill('#d-meta-key', 'project');
    await page.fill('#d-meta-value', 'alpha');
    await page.click('#d-meta-set');
    await page.waitForFunction(() => document.getElementById('d-meta').textContent.includes('alpha'), null, { timeout: WAIT });
    await page.fill('#d-link-target', 'blob.bin');
    await page.click('#d-link');
    await page.waitForFunction(() => document.getElementById('d-rels').textContent.includes('blob.bin'), null, { timeout: WAIT });
    const after = await getJSON(A.port, '/api/file/' + notesRow.hash);
    check(after.name === 'renamed notes.txt', 'the node has the trimmed new name');
    check(JSON.stringify(after.tags) === '["work"]' && after.meta.project === 'alpha', 'the node has the tag and the metadata');
    check((after.relations || []).some((r) => r.dir === 'out' && r.hash === binRow.hash && r.type === 'related'), 'the node has the relation');
    await shot(page, 'drawer');

    log('step: the download matches');
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: WAIT }), page.click('#d-download')]);
    const saved = path.join(work, 'download');
    await download.saveAs(saved);
    const got = fs.readFileSync(saved);
    check(got.equals(notes), 'the downloaded bytes equal the uploaded ones');

    log('step: the viewer shows text, then hex');
    await page.click('#d-view');
    await page.waitForSelector('#v-text', { timeout: WAIT });
    check((await page.textContent('#v-text')) === notes.toString(), 'text mode shows the file');
    await shot(page, 'viewer-text');
    await page.keyboard.press('Escape');
    check(!(await page.isVisible('#viewer')) && await page.isVisible('#drawer'), 'Escape closes the viewer first');
    await page.keyboard.press('Escape');
    check(!(await page.isVisible('#drawer')), 'then the drawer');
    await page.click('#f-rows tr[data-hash="' + binRow.hash + '"]');
    await page.waitForFunction(() => document.getElementById('d-name').textContent === 'blob.bin', null, { timeout: WAIT });
    await page.click('#d-view', { timeout: WAIT });
    await page.waitForSelector('#v-hex', { timeout: WAIT });
    const hex = await page.textContent('#v-hex');
    check(hex.startsWith('00000000  56 58 00 01 02 ff 00 41'), 'a file with a zero byte opens in hex mode');
    await shot(page, 'viewer-hex');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');

    log('step: deep links');
    await page.goto(origin + '/?tab=peers', { timeout: WAIT });
    await page.waitForSelector('#view-peers:not([hidden])', { timeout: WAIT });
    check(await page.isVisible('#tabs button.on[data-tab="peers"]'), '?tab=peers opens Peers');
    await shot(page, 'deeplink-peers');
    await page.goto(origin + '/#graph', { timeout: WAIT });
    await page.waitForSelector('#g-svg', { timeout: WAIT });
    check(await page.isVisible('#view-graph'), '#graph opens the Graph');
    await shot(page, 'deeplink-graph');
    await page.goto(origin + '/?tab=pipelines', { timeout: WAIT });
    await page.waitForSelector('#view-pipelines:not([hidden])', { timeout: WAIT });
    check(true, '?tab=pipelines opens Pipelines');
    await page.goto(origin + '/?tab=nosuchview', { timeout: WAIT });
    await page.waitForSelector('#view-files:not([hidden])', { timeout: WAIT });
    check(!(await page.isVisible('#view-graph')), 'a link to a view this build lacks opens Files');
    await page.goto(origin + '/?file=' + notesRow.hash, { timeout: WAIT });
    await page.waitForFunction(() => document.getElementById('d-name').textContent === 'renamed notes.txt', null, { timeout: WAIT });
    check(true, '?file= opens its drawer');
    await page.goto(origin + '/?file=' + binRow.hash + '&view=1', { timeout: WAIT });
    await page.waitForSelector('#v-hex', { timeout: WAIT });
    check(await page.isVisible('#viewer'), '?file=&view= opens its viewer');
    await shot(page, 'deeplink-viewer');

    log('step: narrow windows keep every tab reachable');
    for (const width of [800, 420]) {
      await page.setViewportSize({ width, height: 820 });
      const outside = await page.$$eval('#tabs button', (bs) => bs.filter((b) => { const r = b.getBoundingClientRect(); return r.right > window.innerWidth || r.left < 0; }).map((b) => b.textContent));
      check(outside.length === 0, 'at ' + width + ' px every tab is inside the window: ' + (outside.join(',') || 'all'));
      await shot(page, 'tabs-' + width);
    }
    await page.setViewportSize({ width: 1280, height: 820 });

    log('step: Activity and Help');
    // One long query in the log, a single word of thousands of characters (the log keeps the first
    // 4,000): the tab keeps to the window.
    const longQuery = "SELECT '" + 'x'.repeat(30000) + "' AS wide";
    const longRun = await request(A.port, 'POST', '/api/sql', JSON.stringify({ query: longQuery }));
    check(longRun.status === 200, 'a long query runs: ' + longRun.body.toString().slice(0, 120));
    await page.goto(origin + '/#activity', { timeout: WAIT });
    await page.waitForSelector('#a-cpu svg', { timeout: WAIT });
    check(await page.isHidden('#a-memory') && await page.isHidden('#a-kafka'), 'the memory and Kafka boxes stay hidden while their routes fail');
    const longCell = () => Array.from(document.querySelectorAll('#a-rows td')).find((td) => td.textContent.startsWith("SELECT 'xxxxxxxxxxxxxxxx"));
    await page.waitForFunction(longCell, null, { timeout: WAIT });
    for (const width of [1280, 420]) {
      await page.setViewportSize({ width, height: 820 });
      await page.waitForTimeout(400);
      const fit = await page.evaluate(() => {
        const cell = Array.from(document.querySelectorAll('#a-rows td')).find((td) => td.textContent.startsWith("SELECT 'xxxxxxxxxxxxxxxx"));
        const clip = cell.querySelector('[title]');
        return { page: document.documentElement.scrollWidth, view: window.innerWidth, table: cell.closest('table').getBoundingClientRect().right,
          cell: Math.round(cell.getBoundingClientRect().height), logged: cell.textContent.length, hover: clip ? clip.title.length : 0 };
      });
      check(fit.page <= fit.view && fit.table <= fit.view && fit.cell < 200 && fit.logged > 3000 && fit.hover === fit.logged,
        'at ' + width + ' px the long query stays inside the window, a few lines high, its whole text on hover: ' + JSON.stringify(fit));
      await shot(page, 'activity-' + width);
    }
    await page.setViewportSize({ width: 1280, height: 820 });
    await page.click('#tabs button[data-tab="help"]');
    await page.waitForFunction(() => document.getElementById('h-facts').textContent.includes('shelf'), null, { timeout: WAIT });
    check(await page.evaluate(() => location.hash === '#help'), 'switching tabs rewrites the fragment');
    await shot(page, 'about');

    log('step: a pipeline designed, saved, listed in Manage and paused there');
    await page.goto(origin + '/#pipelines/design', { timeout: WAIT });
    await page.waitForSelector('#pl-design:not([hidden])', { timeout: WAIT });
    // A design without steps is refused in words and nothing is stored.
    await page.fill('#pl-name', 'hollow');
    await page.click('#pl-save');
    await page.waitForFunction(() => document.getElementById('pl-design-err').textContent !== '', null, { timeout: WAIT });
    const hollowSaid = await page.textContent('#pl-design-err');
    check(/not saved: the pipeline has no steps/.test(hollowSaid) && await page.textContent('#pl-design-note') === '' &&
      !(await getJSON(A.port, '/api/pipelines')).some((r) => r.name === 'hollow'), 'an empty design is not saved: ' + hollowSaid);
    const hollowDoc = { _id: 'hollow', kind: 'pipeline-spec', spec: { version: 1, name: 'hollow', nodes: [], links: [] }, ts: Date.now() };
    const hollowPut = JSON.parse((await request(A.port, 'POST', '/api/doc/put', JSON.stringify({ collection: 'pipelines', document: hollowDoc }))).body.toString());
    check(hollowPut.error === 'spec has structural errors — not saved: the pipeline has no nodes', 'nor when it is put from outside: ' + JSON.stringify(hollowPut));
    await shot(page, 'pipeline-empty-refused');
    await page.click('#pl-palette button[data-type="source"]');
    await page.fill('#pl-form input[name="collection"]', 'events');
    await page.click('#pl-palette button[data-type="target"]');
    await page.fill('#pl-form input[name="collection"]', 'events_out');
    await page.click('.pl-node[data-id="source1"] .pl-out');
    await page.click('.pl-node[data-id="target1"] .pl-in');
    await page.fill('#pl-name', 'etl-demo');
    const designed = JSON.parse(await page.textContent('#pl-spec'));
    check(designed.name === 'etl-demo' && designed.nodes.length === 2 && designed.links.length === 1 &&
      designed.links[0].from === 'source1' && designed.links[0].to === 'target1', 'the Spec view shows the wired design');
    await shot(page, 'pipeline-design');
    // The designer saves through the document route; a build without it stores the same document
    // through the Kafka sink's collection mode, so the rest of the flow is still exercised.
    const putProbe = await request(A.port, 'POST', '/api/doc/put', '{}');
    if (putProbe.status !== 404) {
      await page.click('#pl-save');
      await page.waitForFunction(() => document.getElementById('pl-design-note').textContent === 'saved etl-demo', null, { timeout: WAIT });
      check(true, 'Save stored the design');
    } else {
      log('  note  /api/doc/put is not part of this build: the design is stored through /api/ingest');
      const doc = { _id: 'etl-demo', kind: 'pipeline-spec', spec: designed, ts: Date.now() };
      const r = await request(A.port, 'POST', '/api/ingest', JSON.stringify({ group: 'console-test', topic: 'designs', target: 'pipelines',
        mode: 'collection', records: [{ partition: 0, offset: 0, doc }] }));
      check(JSON.parse(r.body.toString()).applied === true, 'the design is stored');
    }
    await page.goto(origin + '/#pipelines/manage', { timeout: WAIT });
    await page.waitForSelector('#pl-rows tr[data-name="etl-demo"]', { timeout: WAIT });
    check(true, 'Manage lists the saved pipeline');
    // An empty definition stored by another road (the Kafka sink's collection mode) is listed as
    // one that cannot run, never as standing by.
    const hollowIn = await request(A.port, 'POST', '/api/ingest', JSON.stringify({ group: 'console-test', topic: 'hollow', target: 'pipelines',
      mode: 'collection', records: [{ partition: 0, offset: 0, doc: hollowDoc }] }));
    check(JSON.parse(hollowIn.body.toString()).applied === true, 'an empty definition stored through the sink: ' + hollowIn.body.toString());
    await page.waitForSelector('#pl-rows tr[data-name="hollow"]', { timeout: WAIT });
    const hollowRow = await page.$eval('#pl-rows tr[data-name="hollow"]', (tr) => ({ state: tr.querySelector('.pl-state').textContent,
      why: (tr.querySelector('.pl-invalid') || {}).textContent || '' }));
    check(hollowRow.state === 'not runnable' && /the pipeline has no nodes/.test(hollowRow.why), 'Manage lists it as not runnable, with why: ' + JSON.stringify(hollowRow));
    await page.selectOption('#pl-filter', 'standby');
    await page.waitForFunction(() => !document.querySelector('#pl-rows tr[data-name="hollow"]'), null, { timeout: WAIT }).catch(() => {});
    check(!(await page.$('#pl-rows tr[data-name="hollow"]')), 'and not among those standing by');
    await page.selectOption('#pl-filter', 'all');
    await page.waitForSelector('#pl-rows tr[data-name="etl-demo"]', { timeout: WAIT });
    await shot(page, 'pipeline-manage');
    await page.click('#pl-rows tr[data-name="etl-demo"] .pl-toggle');
    await page.waitForFunction(() => {
      const tr = document.querySelector('#pl-rows tr[data-name="etl-demo"]');
      return tr && tr.querySelector('.pl-state').textContent === 'paused';
    }, null, { timeout: WAIT });
    const listed = (await getJSON(A.port, '/api/pipelines')).find((r) => r.name === 'etl-demo');
    check(listed && listed.state === 'paused' && listed.stateBy === 'a', 'Pause there paused it on the node');
    await shot(page, 'pipeline-paused');

    log('step: the Pipelines History view reads the targets as runs');
    const outPut = await request(A.port, 'POST', '/api/doc/put', JSON.stringify({ collection: 'events_out', documents: [{ _id: 'r1' }] }));
    check(outPut.status === 200, 'a run written to the target: ' + outPut.body.toString());
    const histRow = (await getJSON(A.port, '/api/pipeline/history')).find((r) => r.name === 'etl-demo');
    const histTarget = histRow && histRow.targets.length === 1 ? histRow.targets[0] : {};
    check(histRow && JSON.stringify(histRow.sources) === '["events"]' && histTarget.name === 'events_out' &&
      histTarget.kind === 'collection' && histTarget.forked === false && histTarget.heads.length === 1 &&
      histTarget.heads[0].members === 1 && histTarget.heads[0].local === 1 && /^collection target, not pinned/.test(histRow.warn),
    'the history reads the target\'s one run and warns it is not pinned: ' + JSON.stringify(histRow));
    await page.click('#pl-views button[data-view="history"]');
    await page.waitForSelector('#pl-history .card.hist[data-name="etl-demo"] .hist-warn', { timeout: WAIT });
    check(await page.evaluate(() => location.hash === '#pipelines/history') && await page.isHidden('#pl-manage'),
      'History has its fragment and shows alone');
    const runCells = await page.$$eval('.card.hist[data-name="etl-demo"] .hist-target[data-target="events_out"] tbody tr td',
      (tds) => tds.map((td) => td.textContent));
    check(/not pinned/.test(await page.textContent('.card.hist[data-name="etl-demo"] .hist-warn')) && runCells.length === 5 &&
      runCells[0] === 'latest' && runCells[1] === histTarget.heads[0].hash && runCells[4] === '1 of 1',
    'the card shows the warning and the target\'s run: ' + runCells.join(' | '));
    await shot(page, 'pipeline-history');
    await page.goto(origin + '/#help/kafka', { timeout: WAIT });
    await page.waitForSelector('#h-kafka:not([hidden])', { timeout: WAIT });
    await shot(page, 'help-kafka');
    await page.goto(origin + '/#help/scaling', { timeout: WAIT });
    await page.waitForSelector('#h-scaling-chart svg', { timeout: WAIT });
    check(await page.isHidden('#h-about'), 'the Kafka sink and Scaling help views show alone');
    await shot(page, 'help-scaling');
    log('step: a Data query, a collection filter and saved filters');
    const put = await request(A.port, 'POST', '/api/doc/put',
      JSON.stringify({ collection: 'notes', documents: [{ _id: 'a', n: 1, topic: 'x' }, { _id: 'b', n: 2, topic: 'y' }] }));
    check(put.status === 200 && JSON.parse(put.body.toString()).ids.length === 2, 'two documents put from outside: ' + put.body.toString());
    await page.goto(origin + '/#data', { timeout: WAIT });
    await page.waitForSelector('#dq-rail li[data-kind="collection"][data-name="notes"]', { timeout: WAIT });
    await page.fill('#dq-editor', 'SELECT 40 + 2 AS answer, \'x\' AS label;');
    await page.click('#dq-run');
    await page.waitForFunction(() => document.getElementById('dq-rows').textContent !== '' || document.getElementById('dq-err').textContent !== '', null, { timeout: WAIT });
    const sqlHead = await page.$$eval('#dq-head th', (t) => t.map((x) => x.textContent));
    const sqlRow = await page.$$eval('#dq-rows tr:first-child td', (t) => t.map((x) => x.textContent));
    check(JSON.stringify(sqlHead) === '["answer","label"]' && JSON.stringify(sqlRow) === '["42","x"]',
      'the query\'s columns and row: ' + sqlHead + ' / ' + sqlRow + ' ' + (await page.textContent('#dq-err')));
    await shot(page, 'data-sql');
    // A capped answer says more rows match; a failed query then leaves none of it on screen.
    await page.fill('#dq-editor', 'SELECT range AS n FROM range(920)');
    await page.click('#dq-run');
    await page.waitForFunction(() => /^500 rows/.test(document.getElementById('dq-info').textContent), null, { timeout: WAIT });
    check(/more match/.test(await page.textContent('#dq-info')), 'a capped answer says more rows match: ' + await page.textContent('#dq-info'));
    await page.fill('#dq-editor', 'SELECT nope FROM range(2)');
    await page.click('#dq-run');
    await page.waitForFunction(() => document.getElementById('dq-err').textContent !== '', null, { timeout: WAIT });
    const afterFail = await page.evaluate(() => ({ rows: document.querySelectorAll('#dq-rows tr').length, head: document.querySelectorAll('#dq-head th').length,
      info: document.getElementById('dq-info').textContent, csv: document.getElementById('dq-csv').disabled, json: document.getElementById('dq-json').disabled }));
    check(afterFail.rows === 0 && afterFail.head === 0 && afterFail.info === '' && afterFail.csv && afterFail.json,
      'a failed query clears the earlier rows, their count and the exports: ' + JSON.stringify(afterFail));
    await shot(page, 'data-sql-failed');
    const pq = await request(A.port, 'POST', '/api/sql', JSON.stringify({ query: 'SELECT range AS n FROM range(1000)', format: 'parquet' }));
    check(pq.status === 200 && pq.body.subarray(0, 4).toString() === 'PAR1' && pq.headers['content-type'] === 'application/vnd.apache.parquet' &&
      Number(pq.headers['content-length']) === pq.body.length && /^\d+$/.test(pq.headers['x-query-ms'] || ''),
    'the Parquet answer comes whole with its length: ' + JSON.stringify(pq.headers));

    // The node's saved-filter route fails: the page keeps the filter in the browser and says so.
    const failFilters = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"error":"filters are down","filters":[]}' });
    await page.route('**/api/filters**', failFilters);
    await page.click('#dq-rail li[data-kind="collection"][data-name="notes"]');
    await page.waitForFunction(() => document.getElementById('dq-filters-kind').textContent === 'local to this browser', null, { timeout: WAIT });
    await page.fill('#dq-editor', '{"n": 2}');
    await page.click('#dq-run');
    await page.waitForFunction(() => document.getElementById('dq-rows').textContent.includes('"b"'), null, { timeout: WAIT });
    const docRows = await page.$$eval('#dq-rows tr', (t) => t.length);
    check(docRows === 1, 'the collection filter finds one document');
    // A filter that is not JSON is refused before it is sent, and nothing of the earlier answer stays
    // under the refusal: not its rows, its count, nor its exports.
    const answerShown = () => page.evaluate(() => ({ rows: document.querySelectorAll('#dq-rows tr').length, head: document.querySelectorAll('#dq-head th').length,
      info: document.getElementById('dq-info').textContent, csv: document.getElementById('dq-csv').disabled, json: document.getElementById('dq-json').disabled,
      err: document.getElementById('dq-err').textContent }));
    const beforeBad = await answerShown();
    check(beforeBad.rows === 1 && /^1 rows/.test(beforeBad.info) && !beforeBad.csv, 'the answer shows with its count and an export: ' + JSON.stringify(beforeBad));
    await page.fill('#dq-editor', '{"n": ');
    await page.click('#dq-run');
    await page.waitForFunction(() => /invalid JSON filter/.test(document.getElementById('dq-err').textContent), null, { timeout: WAIT });
    const afterBad = await answerShown();
    check(afterBad.rows === 0 && afterBad.head === 0 && afterBad.info === '' && afterBad.csv && afterBad.json,
      'a filter that is not JSON leaves no earlier rows, count or export under its error: ' + JSON.stringify(afterBad));
    await shot(page, 'data-filter-not-json');
    await page.fill('#dq-editor', '{"n": 2}');
    await page.fill('#dq-fname', 'second');
    await page.click('#dq-fsave');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#dq-filters option')).some((o) => o.textContent === 'second'), null, { timeout: WAIT });
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('vexil.filters.v1') || '{}'));
    check(Array.isArray(kept.notes) && kept.notes.length === 1 && kept.notes[0].name === 'second' && kept.notes[0].filter === '{"n": 2}',
      'the filter is kept in the browser: ' + JSON.stringify(kept));
    check((await getJSON(A.port, '/api/filters?collection=notes')).filters.length === 0, 'and not on the node');
    await shot(page, 'data-filter-local');
    await page.unroute('**/api/filters**', failFilters);

    // With the route back, the node's shared list is used and a saved filter goes there.
    await page.click('#dq-rail li[data-kind="collection"][data-name="notes"]');
    await page.waitForFunction(() => document.getElementById('dq-filters-kind').textContent === 'shared', null, { timeout: WAIT });
    await page.fill('#dq-editor', '{"topic": "x"}');
    await page.fill('#dq-fname', 'first');
    await page.click('#dq-fsave');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#dq-filters option')).some((o) => o.textContent === 'first'), null, { timeout: WAIT });
    const shared = await getJSON(A.port, '/api/filters?collection=notes');
    check(JSON.stringify(shared.filters) === JSON.stringify([{ collection: 'notes', filter: '{"topic": "x"}', name: 'first' }]),
      'the node keeps the shared filter: ' + JSON.stringify(shared));
    await page.selectOption('#dq-filters', { label: 'first' });
    check((await page.inputValue('#dq-editor')) === '{"topic": "x"}', 'choosing a saved filter fills the editor');

    log('step: the ERD and Import views');
    await page.click('#dt-erd');
    await page.waitForFunction(() => document.querySelectorAll('#de-canvas g.box').length >= 1, null, { timeout: WAIT });
    check(await page.evaluate(() => location.hash === '#data/erd'), 'the ERD view has its fragment');
    const boxText = await page.textContent('#de-canvas');
    check(/notes/.test(boxText) && /_deleted/.test(boxText) && /topic/.test(boxText), 'the ERD draws the collection with its fixed and sampled columns');
    await shot(page, 'data-erd');
    await page.click('#tabs button[data-tab="import"]');
    await page.click('#im-start');
    await page.waitForFunction(() => /JS surface/.test(document.getElementById('im-answer').textContent), null, { timeout: WAIT });
    const importSaid = await page.textContent('#im-answer');
    check(/not available here/.test(importSaid) && !/`/.test(importSaid), 'the import form shows the node\'s answer, naming no command: ' + importSaid);
    await shot(page, 'import');

    log('step: Libraries: remember one, and the directory without a rendezvous service');
    await page.goto(origin + '/#libraries', { timeout: WAIT });
    await page.waitForSelector('#view-libraries:not([hidden]) #lb-rail li.on[data-view="mine"]', { timeout: WAIT });
    await page.fill('#lb-add-lib', 'other-lib');
    await page.fill('#lb-add-addr', '127.0.0.1:9');
    await page.fill('#lb-add-note', '<b>not markup</b>');
    await page.click('#lb-add');
    await page.waitForFunction(() => /other-lib/.test(document.getElementById('lb-mine-rows').textContent), null, { timeout: WAIT });
    check(await page.evaluate(() => document.querySelectorAll('#lb-mine-rows b').length === 0), 'a remembered library is listed, its note as text');
    await page.click('#lb-rail li[data-view="public"]');
    await page.waitForFunction(() => /no rendezvous service/.test(document.getElementById('lb-public-note').textContent), null, { timeout: WAIT });
    check(await page.evaluate(() => location.hash === '#libraries/public'), 'Public says there is no directory and has its fragment');
    await shot(page, 'libraries');
    log('step: Stores: a root in the library analysed, queried with pruning, clustered and drawn');
    {
      const storeDir = path.join(A.dir, 'events', 'd');
      fs.mkdirSync(storeDir, { recursive: true });
      const stmts = [0, 1, 2].map((i) => "COPY (SELECT range AS id, 'u' || (range % 7) AS who FROM range(" + (i * 10) + ', ' +
        ((i + 1) * 10) + ")) TO '" + path.join(storeDir, 'f' + i + '.parquet') + "' (FORMAT parquet);").join('\n') + '\n';
      execFileSync(process.env.VEXIL_DUCKDB, [':memory:'], { input: stmts, stdio: ['pipe', 'ignore', 'inherit'] });
      await page.click('#tabs button[data-tab="stores"]');
      await page.fill('#st-root-new', 'events');
      await page.click('#st-root-add');
      await page.waitForFunction(() => /\/events$/.test(document.getElementById('st-cur').textContent), null, { timeout: WAIT });
      check(true, 'a relative root is added as a path in the library');
      await page.click('#st-analyze');
      await page.waitForFunction(() => document.querySelectorAll('#st-manifests .st-man').length === 1, null, { timeout: WAIT });
      await page.fill('#st-sql', 'SELECT id, who FROM events WHERE id = 12');
      await page.click('#st-run');
      await page.waitForFunction(() => /read 1 of 3 file/.test(document.getElementById('st-qnote').textContent), null, { timeout: WAIT });
      const cells = await page.$$eval('#st-result td', (t) => t.map((x) => x.textContent));
      check(JSON.stringify(cells) === JSON.stringify(['12', 'u5']), 'a pruned store query reads one file of three: ' + cells.join(','));
      await page.click('#st-manifests .st-man button:has-text("Cluster")');
      await page.fill('#st-manifests .st-man .form input[placeholder^="into"]', 'events-by-who');
      await page.fill('#st-manifests .st-man .form input[placeholder^="cluster by"]', 'who');
      await page.click('#st-manifests .st-man .form button.primary');
      await page.waitForFunction(() => document.querySelector('#st-jobs li.st-job.done') !== null, null, { timeout: 60000 });
      await page.waitForFunction(() => document.querySelectorAll('#st-graph rect').length === 2 && document.querySelectorAll('#st-graph path').length === 1,
        null, { timeout: WAIT });
      const roots = await page.$$eval('#st-roots .path', (e) => e.map((x) => x.textContent));
      check(roots.some((r) => /\/events-by-who$/.test(r)), 'the clustered copy is registered as a root and drawn from its source');
      await shot(page, 'stores');
      await page.$eval('#st-graph', (e) => e.scrollIntoView());
      await shot(page, 'stores-lineage');
    }

    log('step: a notebook runs host cells in its kernel');
    await page.click('#tabs button[data-tab="notebooks"]');
    await page.click('#nb-new');
    await page.waitForSelector('#nb-editor:not([hidden])', { timeout: WAIT });
    await page.selectOption('#nb-runtime', 'host');
    const cellBox = (n) => '#nb-cells .nb-cell:nth-child(' + n + ')';
    await page.click('#view-notebooks [data-add="python"]');
    await page.fill(cellBox(1) + ' textarea', 'x = 6*7');
    await page.click('#view-notebooks [data-add="python"]');
    await page.fill(cellBox(2) + ' textarea', 'x');
    await page.click('#nb-runall');
    await page.waitForFunction((sel) => /^42$/m.test(document.querySelector(sel).textContent), cellBox(2) + ' .nb-out', { timeout: 60000 });
    check(true, 'the second cell shows 42 from the first cell\'s x');
    await page.click('#nb-varsbtn');
    await page.waitForSelector('#nb-vars-body tr[data-name="x"]', { timeout: WAIT });
    check(/42/.test(await page.textContent('#nb-vars-body tr[data-name="x"]')), 'the variables panel lists x');
    await shot(page, 'notebook-host');

    log('step: HTML printed by a cell stays in a sandboxed frame');
    await page.click('#view-notebooks [data-add="python"]');
    // Inline styles (as pandas writes them) show without a content-policy report.
    const hostile = '<b id="nb-inner">bold</b><script>parent.document.body.dataset.pwned = "1"; top.__pwned = 1;</script>' +
      '<img src=x onerror="top.__pwned = 2"><p style="color: red">styled</p><style>b { color: red }</style>';
    await page.fill(cellBox(3) + ' textarea', 'import base64\nprint("data:text/html;base64," + base64.b64encode(' +
      JSON.stringify(hostile) + '.encode()).decode())');
    await page.click(cellBox(3) + ' .nb-head button:text-is("run")');
    await page.waitForSelector(cellBox(3) + ' .nb-out iframe', { timeout: 60000 });
    const sandbox = await page.getAttribute(cellBox(3) + ' .nb-out iframe', 'sandbox');
    const frame = await (await page.$(cellBox(3) + ' .nb-out iframe')).contentFrame();
    await frame.waitForSelector('#nb-inner', { timeout: WAIT });
    await sleep(500);
    const touched = await page.evaluate(() => ({ pwned: window.__pwned, data: document.body.dataset.pwned, inner: !!document.getElementById('nb-inner') }));
    check(sandbox === '' && touched.pwned === undefined && touched.data === undefined && !touched.inner,
      'the output shows in a frame without scripts, and the page is untouched: ' + JSON.stringify(touched));
    check(/^42$/m.test(await page.textContent(cellBox(2) + ' .nb-out')), 'earlier cells keep their output when a cell is added');
    await shot(page, 'notebook-html');

    log('step: show(fig) draws the figure once, as an image of its own size');
    await page.click('#view-notebooks [data-add="python"]');
    await page.fill(cellBox(4) + ' textarea', 'import matplotlib\nmatplotlib.use("Agg")\nimport matplotlib.pyplot as plt\n' +
      'fig = plt.figure(figsize=(8, 5))\nplt.plot([1, 3, 2])\nshow(fig)');
    await page.click(cellBox(4) + ' .nb-head button:text-is("run")');
    await page.waitForSelector(cellBox(4) + ' .nb-out img.nb-img', { timeout: 60000 });
    await sleep(300);
    const figs = await page.$$eval(cellBox(4) + ' .nb-out img, ' + cellBox(4) + ' .nb-out iframe', (els) => els.map((e) => e.tagName + ':' + (e.naturalWidth || 0)));
    check(figs.length === 1 && /^IMG:[1-9]/.test(figs[0]), 'one figure, not framed: ' + figs.join(' '));
    await page.$eval(cellBox(4), (e) => e.scrollIntoView());
    await shot(page, 'notebook-figure');
    // The sandbox reports the script it refused; that report is the point, not a fault.
    for (let i = problems.length - 1; i >= 0; i--) if (/Blocked script execution in 'about:srcdoc'/.test(problems[i])) problems.splice(i, 1);

    log('step: https on the same port');
    const tlsPage = watch(await context.newPage());
    await tlsPage.goto(secure + '/', { timeout: WAIT });
    await waitRow(tlsPage, 'blob.bin');
    check(await tlsPage.evaluate(() => location.protocol === 'https:'), 'the page and its list load over https');
    await shot(tlsPage, 'https');
    await tlsPage.close();

    log('step: a browser that refuses storage');
    const blocked = watch(await context.newPage());
    await blocked.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { configurable: true, get() { throw new DOMException('storage is off', 'SecurityError'); } });
    });
    await blocked.goto(origin + '/', { timeout: WAIT });
    await waitRow(blocked, 'blob.bin');
    await blocked.click('#f-rail li[data-kind="engine"]');
    await blocked.click('#f-rail li[data-kind="file"]');
    await waitRow(blocked, 'blob.bin');
    check(true, 'the page works with default preferences');
    await shot(blocked, 'no-storage');
    await blocked.close();

    log('step: Help\'s Debug view: process facts, the log, switches and the task dump');
    await page.goto(origin + '/#help/debug', { timeout: WAIT });
    await page.waitForFunction(() => /live tasks/.test(document.getElementById('hd-facts').textContent), null, { timeout: WAIT });
    check(/^\d+$/.test(await page.$eval('#hd-facts', (dl) => {
      const dts = Array.from(dl.querySelectorAll('dt'));
      const dt = dts.find((x) => x.textContent === 'live tasks');
      return dt ? dt.nextElementSibling.textContent : '';
    })), 'the process facts count the live tasks');
    await page.check('#hd-traces input[data-trace="sync"]');
    await page.waitForFunction(() => /debug: sync trace on \(from the page\)/.test(document.getElementById('hd-log').textContent), null, { timeout: WAIT });
    check((await getJSON(A.port, '/api/debug')).traces.sync === true, 'the sync trace switch is on, and its line shows in the log');
    await page.uncheck('#hd-traces input[data-trace="sync"]');
    await page.waitForFunction(() => /debug: sync trace off/.test(document.getElementById('hd-log').textContent), null, { timeout: WAIT });
    await page.click('#hd-gc');
    await page.waitForFunction(() => /heap in use/.test(document.getElementById('hd-gc-out').textContent), null, { timeout: WAIT });
    check(await page.$eval('#hd-tasks', (a) => a.getAttribute('href') === 'api/debug/tasks' && a.target === '_blank'), 'the task dump opens in a new window');
    const dump = await request(A.port, 'GET', '/api/debug/tasks');
    check(dump.status === 200 && /^\d+ tasks, \d+ distinct stacks\n/.test(dump.body.toString('utf8')) && /\(this request\)/.test(dump.body.toString('utf8')), 'the task dump names the asking task');
    await shot(page, 'debug');
    log('step: Help\'s Clients view stops the Debug timers');
    await page.click('#h-rail li:has-text("Clients")');
    await page.waitForFunction(() => /PostgreSQL wire \(port 5433\) is not running/.test(document.getElementById('hc-probe').textContent), null, { timeout: WAIT });
    check((await page.textContent('#hc-langs')).includes(origin + '/api/sql'), 'the client samples carry this node\'s address');
    check(/every stored version/.test(await page.textContent('#h-clients')) && /_deleted/.test(await page.textContent('#h-clients')),
      'the SQL help says a collection\'s view holds every version and shows the current documents\' query');
    const logCalls = () => requests.filter((u) => /\/api\/(log|debug)\b/.test(u)).length;
    const before = logCalls();
    await sleep(3500);
    check(logCalls() === before, 'no log or debug polling once another Help view is chosen');
    await shot(page, 'clients');

    log('step: the Peers tab\'s access card edits the policy');
    await page.goto(origin + '/#peers', { timeout: WAIT });
    await page.waitForFunction(() => document.getElementById('pa-path').textContent !== '', null, { timeout: WAIT });
    await page.fill('#pa-deny-in', '10.9.9.9');
    await page.click('#pa-deny-add');
    await page.waitForSelector('#pa-deny .chip[data-entry="10.9.9.9"]', { timeout: WAIT });
    await page.fill('#pa-allow-in', '10.9.9.9');
    await page.click('#pa-allow-add');
    await page.waitForSelector('#pa-allow .chip[data-entry="10.9.9.9"]', { timeout: WAIT });
    let pol = (await getJSON(A.port, '/api/access')).policy;
    check(JSON.stringify(pol.allow) === '["10.9.9.9"]' && pol.deny.length === 0, 'allowing an entry moves it off the deny list: ' + JSON.stringify(pol));
    await page.click('#pa-allow .chip[data-entry="10.9.9.9"] button');
    await page.waitForFunction(() => !document.querySelector('#pa-allow .chip'), null, { timeout: WAIT });
    pol = (await getJSON(A.port, '/api/access')).policy;
    check(pol.allow.length === 0 && pol.deny.length === 0, 'removing it leaves both lists empty');
    await shot(page, 'access');

    log('step: a rule that would shut this browser out is held back in words, and saved only when confirmed');
    let originC = '';
    {
      // C's console listens on an address of the test's network that is not a loopback one, which
      // the guard judges as it would a machine on the LAN.
      const LAN = '10.77.0.1';
      const held = Object.values(os.networkInterfaces()).flat().some((i) => i.address === LAN);
      check(held, 'the test network holds ' + LAN + ' (its command adds it)');
      const C = await startNode('c', path.join(work, 'c', 'shelf'), ['--bind', LAN]);
      originC = 'http://' + LAN + ':' + C.port;
      const pageC = watch(await context.newPage());
      await pageC.goto(originC + '/#peers', { timeout: WAIT });
      await pageC.waitForFunction(() => document.getElementById('pa-path').textContent !== '', null, { timeout: WAIT });
      const policyFile = (await pageC.textContent('#pa-path')).replace(/^policy file: /, '');
      const policyC = async () => JSON.parse((await requestAt(LAN, C.port, 'GET', '/api/access')).body.toString('utf8')).policy;
      for (const c of [
        { list: 'deny', entry: LAN, why: 'denied by ' + LAN },
        { list: 'deny', entry: 'lan', why: 'denied by lan' },
        { list: 'allow', entry: '192.168.0.0/16', why: 'not on the allow list' },
      ]) {
        await pageC.fill('#pa-' + c.list + '-in', c.entry);
        await pageC.click('#pa-' + c.list + '-add');
        await pageC.waitForSelector('#pa-confirm:not([hidden])', { timeout: WAIT });
        const said = await pageC.textContent('#pa-err');
        const kept = await policyC();
        check(said.includes('this rule would deny the address you are using (' + LAN + ', ' + c.why + '); the console would stop answering you') &&
          kept.allow.length === 0 && kept.deny.length === 0 && await pageC.inputValue('#pa-' + c.list + '-in') === c.entry,
        c.list + ' ' + c.entry + ' is held back with its reason and nothing changes: ' + said + ' ' + JSON.stringify(kept));
        await shot(pageC, 'access-held-' + c.entry.replace(/[^a-z0-9]/g, '-'));
        await pageC.click('#pa-confirm-no');
        await pageC.waitForSelector('#pa-confirm', { state: 'hidden', timeout: WAIT });
        await pageC.fill('#pa-' + c.list + '-in', '');
      }
      // A rule for another address is saved at once.
      await pageC.fill('#pa-deny-in', '10.9.9.9');
      await pageC.click('#pa-deny-add');
      await pageC.waitForSelector('#pa-deny .chip[data-entry="10.9.9.9"]', { timeout: WAIT });
      check(await pageC.isHidden('#pa-confirm') && JSON.stringify((await policyC()).deny) === '["10.9.9.9"]', 'a rule for another address needs no confirmation');
      // Confirmed, the rule is saved, and the console no longer answers this address.
      await pageC.fill('#pa-deny-in', LAN);
      await pageC.click('#pa-deny-add');
      await pageC.waitForSelector('#pa-confirm:not([hidden])', { timeout: WAIT });
      await pageC.click('#pa-confirm-yes');
      await pageC.waitForSelector('#pa-deny .chip[data-entry="' + LAN + '"]', { timeout: WAIT });
      const saved = JSON.parse(fs.readFileSync(policyFile, 'utf8'));
      check(JSON.stringify(saved.deny) === JSON.stringify(['10.77.0.1', '10.9.9.9']), 'confirmed, the deny rule is saved: ' + JSON.stringify(saved));
      const shut = await requestAt(LAN, C.port, 'GET', '/api/status').then(() => 'answered', (e) => e.message);
      check(shut !== 'answered', 'and a new connection from ' + LAN + ' is refused: ' + shut);
      await shot(pageC, 'access-confirmed');
      await pageC.close();
      await stopChild(C.proc);
    }

    log('step: two nodes: B joins A by A\'s invite link');
    const B = await startNode('b', path.join(work, 'b', 'shelf'));
    const originB = 'http://127.0.0.1:' + B.port;
    await page.goto(origin + '/#peers', { timeout: WAIT });
    // Loopback only: the node finds no address of its own, says so, and takes one given by hand.
    await page.click('#p-invite');
    await page.waitForFunction(() => document.getElementById('p-invite-err').textContent !== '', null, { timeout: WAIT });
    check(/host:port/.test(await page.textContent('#p-invite-err')), 'without an address the card shows the node\'s reason');
    const wireA = (await getJSON(A.port, '/api/status')).wirePort;
    await page.fill('#p-invite-host', '127.0.0.1:' + wireA);
    await page.click('#p-invite');
    await page.waitForFunction(() => document.getElementById('p-invite-link').value !== '' || document.getElementById('p-invite-err').textContent !== '', null, { timeout: WAIT });
    const link = await page.inputValue('#p-invite-link');
    check(/^\S+$/.test(link) && !(await page.isVisible('#p-invite-err')), 'A made an invite link ' + (await page.textContent('#p-invite-err')));
    await shot(page, 'invite');
    const pageB = watch(await context.newPage());
    await pageB.goto(originB + '/#peers', { timeout: WAIT });
    await pageB.fill('#p-link', link);
    await pageB.click('#p-join');
    await pageB.waitForFunction(() => /^(done|error)/.test(document.getElementById('p-join-status').textContent), null, { timeout: 120000 });
    const joinStatus = await pageB.textContent('#p-join-status');
    const joinNote = await pageB.textContent('#p-join-note');
    check(joinStatus === 'done', 'B\'s join job ends done: ' + joinStatus);
    check(/^joined a \([0-9a-f]{10}…\): sent \d+, received \d+ op\(s\) in \d+ round\(s\)/.test(joinNote), 'with the join note: ' + joinNote);
    await shot(pageB, 'joined');

    log('step: each Peers tab lists the other');
    const peerRow = (pg, name) => pg.waitForFunction((n) => Array.from(document.querySelectorAll('#p-rows tr[data-node] td:first-child')).some((td) => td.textContent === n), name, { timeout: 30000 });
    await peerRow(pageB, 'a');
    check(true, 'B lists A');
    await shot(pageB, 'peers-b');
    await peerRow(page, 'b');
    check(true, 'A lists B');
    await shot(page, 'peers-a');

    log('step: B fetches A\'s file from its peers');
    await pageB.click('#tabs button[data-tab="files"]');
    await pageB.waitForFunction(() => Array.from(document.querySelectorAll('#f-rows .fname')).some((e) => e.textContent === 'blob.bin'), null, { timeout: 30000 });
    await pageB.click('#f-rows tr[data-hash="' + binRow.hash + '"]');
    await pageB.waitForFunction(() => document.getElementById('d-name').textContent === 'blob.bin', null, { timeout: WAIT });
    await pageB.click('#d-fetch', { timeout: WAIT });
    await pageB.waitForSelector('#d-view', { timeout: 90000 });
    const heldB = await getJSON(B.port, '/api/file/' + binRow.hash);
    check(heldB.local === true, 'the file is local on B');
    const bytesB = await request(B.port, 'GET', '/api/blob/' + binRow.hash);
    check(bytesB.body.equals(Buffer.from(binBytes)), 'B serves the same bytes');
    await shot(pageB, 'fetched');

    log('step: a collection written on B is refused on A, and the refusal fetches and runs again');
    // A writes crew too: written on two nodes, it is still one collection with both members.
    const putA = JSON.parse((await request(A.port, 'POST', '/api/doc/put', JSON.stringify({ collection: 'crew', documents: [{ _id: 'c0', role: 'navigator' }] }))).body.toString('utf8'));
    check(!putA.error, 'A stores a document in crew ' + (putA.error || ''));
    const putB = JSON.parse((await request(B.port, 'POST', '/api/doc/put', JSON.stringify({ collection: 'crew', documents: [{ _id: 'c1', role: 'pilot' }] }))).body.toString('utf8'));
    check(!putB.error, 'B stores a document in crew ' + (putB.error || ''));
    const putB2 = JSON.parse((await request(B.port, 'POST', '/api/doc/put', JSON.stringify({ collection: 'cargo', documents: [{ _id: 'k1', kg: 5 }] }))).body.toString('utf8'));
    check(!putB2.error, 'B stores a document in cargo ' + (putB2.error || ''));
    const seenOnA = async (name) => {
      for (let i = 0; i < 60; i++) {
        await request(B.port, 'POST', '/api/sync', '{}');
        await request(A.port, 'POST', '/api/sync', '{}');
        const t = await getJSON(A.port, '/api/tables');
        if ((t.collections || []).some((c) => c.name === name && c.members > 0)) return true;
        await sleep(500);
      }
      return false;
    };
    const seenBoth = async () => {
      for (let i = 0; i < 60; i++) {
        await request(B.port, 'POST', '/api/sync', '{}');
        await request(A.port, 'POST', '/api/sync', '{}');
        const t = await getJSON(A.port, '/api/tables');
        if ((t.collections || []).some((c) => c.name === 'crew' && c.members >= 2)) return true;
        await sleep(500);
      }
      return false;
    };
    check(await seenOnA('crew') && await seenOnA('cargo') && await seenBoth(), 'A lists B\'s collections');
    const crewRows = (await getJSON(A.port, '/api/tables')).collections.filter((c) => c.name === 'crew');
    check(crewRows.length === 1 && crewRows[0].members === 2 && crewRows[0].local === 1,
      'crew, written on both nodes, is listed once with both members, one here: ' + JSON.stringify(crewRows));
    await page.goto(origin + '/#data', { timeout: WAIT });
    const railItem = (name) => page.locator('#dq-rail li', { hasText: name }).first();
    await page.waitForSelector('#dq-rail li[data-name="crew"]', { timeout: WAIT });
    check(await page.$$eval('#dq-rail li[data-name="crew"]', (l) => l.length) === 1, 'the Data rail lists crew once');
    await railItem('crew').click({ timeout: WAIT });
    await page.waitForFunction(() => /2 members, 1 here/.test(document.getElementById('dq-detail').textContent), null, { timeout: WAIT }).catch(() => {});
    check(/2 members, 1 here/.test(await page.textContent('#dq-detail')), 'the card counts both members: ' + await page.textContent('#dq-detail .meta'));
    await page.fill('#dq-editor', '{}');
    await page.click('#dq-run');
    await page.waitForSelector('#dq-fetch-missing', { timeout: WAIT });
    check(/needs every member local/.test(await page.textContent('#dq-err')), 'the find is refused with its reason: ' + await page.textContent('#dq-err'));
    await shot(page, 'refused-with-remedy');
    await page.click('#dq-fetch-missing');
    await page.waitForFunction(() => document.getElementById('dq-err').textContent === '' && /pilot/.test(document.getElementById('dq-rows').textContent), null, { timeout: 60000 }).catch(() => {});
    check(/pilot/.test(await page.textContent('#dq-rows')) && /navigator/.test(await page.textContent('#dq-rows')),
      'after the fetch the query ran again and shows B\'s document and A\'s: ' + await page.textContent('#dq-err'));
    // The card counts what arrived without the collection being chosen again.
    const cardMeta = () => page.evaluate(() => { const m = document.querySelector('#dq-detail .meta'); return m ? m.textContent : ''; });
    await page.waitForFunction(() => { const m = document.querySelector('#dq-detail .meta'); return m && /2 members, 2 here/.test(m.textContent); }, null, { timeout: WAIT }).catch(() => {});
    check(/2 members, 2 here/.test(await cardMeta()), 'after the fetch the card counts both members here: ' + await cardMeta());
    await page.waitForSelector('#transfers:not([hidden])', { timeout: 8000 }).catch(() => {});
    const panel = await page.textContent('#transfers').catch(() => '');
    check(/crew \(1 member\).*100%/.test(panel), 'the transfers panel shows the fetch with its progress: ' + panel);
    await shot(page, 'fetched-and-ran');

    log('step: notebook NoSQL, filter and Python find() cells over a partly held collection offer the same fetch');
    const putB3 = JSON.parse((await request(B.port, 'POST', '/api/doc/put', JSON.stringify({ collection: 'spares', documents: [{ _id: 's1', part: 'gasket' }] }))).body.toString('utf8'));
    check(!putB3.error, 'B stores a document in spares ' + (putB3.error || ''));
    check(await seenOnA('spares'), 'A lists spares');
    await page.goto(origin + '/', { timeout: WAIT });
    await page.waitForFunction(() => document.getElementById('hdr-lib').textContent === 'shelf', null, { timeout: WAIT });
    await page.click('#tabs button[data-tab="notebooks"]');
    await page.click('#nb-new');
    await page.waitForSelector('#nb-editor:not([hidden])', { timeout: WAIT });
    await page.waitForFunction(() => document.querySelectorAll('#nb-cells .nb-cell').length === 0, null, { timeout: WAIT });
    await page.selectOption('#nb-runtime', 'host');
    const heldCell = (n) => '#nb-cells .nb-cell:nth-child(' + n + ')';
    const heldCells = [
      { type: 'nosql', source: 'db.spares.find({})' },
      { type: 'filter', source: '{}', collection: 'spares' },
      { type: 'python', source: 'find("spares")' },
    ];
    for (let i = 0; i < heldCells.length; i++) {
      const c = heldCells[i];
      await page.click('#view-notebooks [data-add="' + c.type + '"]');
      await page.waitForFunction((n) => document.querySelectorAll('#nb-cells .nb-cell').length === n, i + 1, { timeout: WAIT });
      await page.fill(heldCell(i + 1) + ' textarea', c.source);
      if (c.collection) await page.fill(heldCell(i + 1) + ' .nb-head input[placeholder="collection"]', c.collection);
    }
    for (let i = 0; i < heldCells.length; i++) {
      await page.click(heldCell(i + 1) + ' .nb-head button:text-is("run")');
      const offered = await page.waitForSelector(heldCell(i + 1) + ' .nb-out button.fetch-missing', { timeout: 60000 }).then(() => true, () => false);
      check(offered, 'a ' + heldCells[i].type + ' cell over spares offers the fetch: ' + (await page.textContent(heldCell(i + 1) + ' .nb-out')).slice(0, 300));
    }
    await shot(page, 'notebook-refused-with-remedy');
    // A shown frame is a table in a sandboxed frame: its text is the frame's document.
    const cellText = (sel) => page.$eval(sel, (e) => e.textContent + Array.from(e.querySelectorAll('iframe')).map((f) => f.srcdoc || '').join(''));
    await page.click(heldCell(3) + ' .nb-out button.fetch-missing');
    await page.waitForFunction((sel) => /gasket/.test(document.querySelector(sel).textContent + Array.from(document.querySelectorAll(sel + ' iframe')).map((f) => f.srcdoc || '').join('')),
      heldCell(3) + ' .nb-out', { timeout: 60000 }).catch(() => {});
    const rerun = await cellText(heldCell(3) + ' .nb-out');
    check(/gasket/.test(rerun) && !/needs every member/.test(rerun), 'after the fetch the Python cell ran again and shows B\'s document: ' + rerun.slice(0, 300));
    await page.click(heldCell(1) + ' .nb-head button:text-is("run")');
    await page.waitForFunction((sel) => /gasket/.test(document.querySelector(sel).textContent), heldCell(1) + ' .nb-out', { timeout: 60000 }).catch(() => {});
    check(/gasket/.test(await page.textContent(heldCell(1) + ' .nb-out')), 'the NoSQL cell reads it too once it is here');
    await shot(page, 'notebook-fetched-and-ran');
    await page.goto(origin + '/#data', { timeout: WAIT });

    log('step: "keep this collection on this node" follows it on the host program');
    await railItem('cargo').click({ timeout: WAIT });
    const keepBox = page.locator('label.switch:has-text("keep this collection on this node") input');
    await keepBox.waitFor({ timeout: WAIT });
    check(!(await keepBox.isChecked()), 'the box starts unticked');
    await keepBox.check();
    await page.waitForFunction(() => /every member is here|stopped|could not/.test(Array.from(document.querySelectorAll('label.switch')).find((l) => /keep this collection/.test(l.textContent)).closest('.card').textContent), null, { timeout: 60000 }).catch(() => {});
    log('  keep card: ' + await page.evaluate(() => Array.from(document.querySelectorAll('label.switch')).find((l) => /keep this collection/.test(l.textContent)).closest('.card').textContent));
    check(await keepBox.isChecked(), 'the box stays ticked once the members are here');
    const cargo = (await getJSON(A.port, '/api/tables')).collections.find((c) => c.name === 'cargo');
    check(cargo && cargo.followed === true && cargo.local === cargo.members, 'the node follows cargo and holds its members: ' + JSON.stringify(cargo));
    await shot(page, 'kept');
    await page.reload();
    await railItem('cargo').click({ timeout: WAIT });
    await keepBox.waitFor({ timeout: WAIT });
    check(await keepBox.isChecked(), 'after a reload the box shows the node\'s state');

    log('step: B stops: its page says the node does not answer, and recovers when it is back');
    await pageB.goto(originB + '/', { timeout: WAIT });
    await pageB.waitForFunction(() => document.getElementById('hdr-lib').textContent === 'shelf', null, { timeout: WAIT });
    await stopChild(B.proc);
    await pageB.waitForSelector('#node-gone:not([hidden])', { timeout: 15000 });
    check(/does not answer/.test(await pageB.textContent('#node-gone')), 'the page says the node does not answer: ' + await pageB.textContent('#node-gone'));
    await shot(pageB, 'node-gone');
    // Back with its QUIC endpoint on (its STUN server a loopback port nothing answers on), so that
    // A's peer row for it carries QUIC addresses.
    const B2 = await startNode('b2', B.dir, ['--ui-port', String(B.port), '--nat', '--stun', '127.0.0.1:1']);
    await pageB.waitForFunction(() => /answers again/.test(document.getElementById('node-gone').textContent), null, { timeout: 20000 });
    check(true, 'the page notices the node is back');
    await shot(pageB, 'node-back');
    await pageB.waitForSelector('#node-gone', { state: 'hidden', timeout: 10000 });
    check(B2.port === B.port, 'B answers on its console port again');
    await pageB.close();

    log('step: browser Python: install the runtime from a cell, then cells run in a worker');
    await page.goto(origin + '/', { timeout: WAIT });
    await page.waitForFunction(() => document.getElementById('hdr-lib').textContent === 'shelf', null, { timeout: WAIT });
    const pyBefore = await page.evaluate(() => browserPython.status());
    check(pyBefore.browser.installed === false && pyBefore.browser.version === '314.0.7', 'the runtime starts uninstalled');
    const pyRun = (src, space) => page.evaluate(async ([s, sp]) => {
      const lines = [];
      const res = await browserPython.run(s, (stream, text) => lines.push([stream, text]), sp);
      return { res, lines };
    }, [src, space]);
    // A browser cell offers the install; the first cell of the page then says that the runtime is
    // loading until it prints, and the environment strip follows the install.
    await page.click('#tabs button[data-tab="notebooks"]');
    await page.click('#nb-new');
    await page.waitForSelector('#nb-editor:not([hidden])', { timeout: WAIT });
    await page.selectOption('#nb-runtime', 'browser');
    await page.waitForFunction(() => /Pyodide 314\.0\.7 \(not installed\)/.test(document.getElementById('nb-env').textContent), null, { timeout: WAIT });
    const pyCell = (n) => '#nb-cells .nb-cell:nth-child(' + n + ')';
    await page.click('#view-notebooks [data-add="python"]');
    await page.fill(pyCell(1) + ' textarea', 'x = 42\nprint("from the browser")');
    await page.click(pyCell(1) + ' .nb-head button:text-is("run")');
    await page.click(pyCell(1) + ' .nb-out button:text-is("install it")', { timeout: WAIT });
    await page.waitForFunction((sel) => /loading the browser Python runtime/.test(document.querySelector(sel).textContent), pyCell(1) + ' .nb-out', { timeout: 120000 });
    await shot(page, 'browser-python-loading');
    await page.waitForFunction((sel) => /from the browser/.test(document.querySelector(sel).textContent), pyCell(1) + ' .nb-out', { timeout: 120000 });
    check(!/loading/.test(await page.textContent(pyCell(1) + ' .nb-out')), 'the first browser cell said it was loading, then printed');
    const strip = await page.textContent('#nb-env');
    check(/Pyodide 314\.0\.7/.test(strip) && !/not installed/.test(strip), 'the environment strip shows the install: ' + strip);
    check(await page.evaluate(() => browserPython.loaded()) === true, 'the runtime is loaded for later cells');
    // Cells of one notebook keep their names, as a host kernel does.
    await page.click('#view-notebooks [data-add="python"]');
    await page.fill(pyCell(2) + ' textarea', 'print(x + 1)');
    await page.click(pyCell(2) + ' .nb-head button:text-is("run")');
    await page.waitForFunction((sel) => /^43$|Error/m.test(document.querySelector(sel).textContent), pyCell(2) + ' .nb-out', { timeout: 120000 });
    const second = await page.textContent(pyCell(2) + ' .nb-out');
    check(/^43$/m.test(second) && !/Error/.test(second), 'the second browser cell reads x of the first: ' + second.slice(0, 200));
    await shot(page, 'browser-python-names');
    const progress = await page.evaluate(async () => {
      const seen = [];
      await browserPython.install((p) => seen.push(p));
      return seen;
    });
    check(progress[progress.length - 1] === 'installed', 'an install reports its end: ' + progress.slice(-3).join(' / '));
    const ver = await pyRun('import sys\nprint(sys.version)');
    check(!ver.res.error && ver.lines.length > 0 && ver.lines[0][0] === 'out' && /^3\.14\./.test(ver.lines[0][1]),
      'a browser cell prints sys.version 3.14: ' + JSON.stringify(ver).slice(0, 200));
    const q = await pyRun('sql("SELECT 42 AS a")');
    const table = q.lines.find((l) => l[0] === 'out' && l[1].startsWith('data:text/html;base64,'));
    const html = table ? Buffer.from(table[1].slice('data:text/html;base64,'.length), 'base64').toString('utf8') : '';
    const resultLine = q.lines.find((l) => l[1].startsWith('__VEXIL_RESULT__'));
    const result = resultLine ? JSON.parse(resultLine[1].slice('__VEXIL_RESULT__'.length)) : null;
    check(!q.res.error && /<th>a<\/th>/.test(html) && /<td>42<\/td>/.test(html), 'sql() shows its table: ' + (q.res.error || html.slice(0, 120)));
    check(result && JSON.stringify(result.columns) === '["a"]' && result.count === 1 && JSON.stringify(result.rows).includes('42'),
      'with its result line: ' + JSON.stringify(result));
    // Names live per notebook: another notebook, or a run of none, does not see them.
    await pyRun('y = 6 * 7', 'nb-one');
    const keptNames = await pyRun('print(y)', 'nb-one');
    const other = await pyRun('print("y" in globals())', 'nb-two');
    const none = await pyRun('print("y" in globals())');
    check(keptNames.lines.length === 1 && keptNames.lines[0][1] === '42', 'a notebook\'s cells share names: ' + JSON.stringify(keptNames));
    check(other.lines.length === 1 && other.lines[0][1] === 'False' && none.lines.length === 1 && none.lines[0][1] === 'False',
      'other notebooks and runs of no notebook start with fresh names: ' + JSON.stringify([other, none]));
    const bad = await pyRun('raise ValueError("boom")');
    check(/ValueError: boom/.test(bad.res.error || ''), 'a raising cell answers its error');
    await shot(page, 'browser-python');

    log('step: B is killed: A lists it unreachable and no longer heard, and a fetch from it ends with its error');
    const lone = JSON.parse((await request(B2.port, 'POST', '/api/add?name=lone.txt', 'only B holds this')).body.toString('utf8'));
    check(/^[0-9a-f]{64}$/.test(lone.hash || ''), 'B adds a file only it holds: ' + JSON.stringify(lone));
    let aKnows = false;
    for (let i = 0; i < 60 && !aKnows; i++) {
      await request(B2.port, 'POST', '/api/sync', '{}');
      await request(A.port, 'POST', '/api/sync', '{}');
      aKnows = (await request(A.port, 'GET', '/api/file/' + lone.hash)).status === 200;
      if (!aKnows) await sleep(500);
    }
    check(aKnows, 'A learns of B\'s file');
    const bRow = () => page.evaluate(() => {
      const tr = Array.from(document.querySelectorAll('#p-rows tr[data-node]')).find((r) => r.cells[0].textContent === 'b');
      return tr ? tr.cells[5].textContent : '';
    });
    const quicCount = (text) => { const m = / (\d+) reachable over QUIC/.exec(text); return m ? Number(m[1]) : -1; };
    const bReach = () => page.evaluate(() => {
      const tr = Array.from(document.querySelectorAll('#p-rows tr[data-node]')).find((r) => r.cells[0].textContent === 'b');
      return tr ? tr.cells[2].textContent : '';
    });
    // A runs without a QUIC endpoint of its own: it reaches B over TCP whatever UDP addresses B gave.
    await page.goto(origin + '/#peers', { timeout: WAIT });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#p-rows tr[data-node] td:first-child')).some((td) => td.textContent === 'b'), null, { timeout: WAIT });
    const bannerOff = await page.textContent('#p-banner');
    const factsOff = await page.textContent('#p-self');
    check(/QUIC\s*off/.test(factsOff) && /QUIC off/.test(bannerOff) && quicCount(bannerOff) === -1 && await bReach() === 'TCP',
      'with QUIC off here, the banner counts no peer reachable over it and B is reached over TCP: ' + bannerOff + ' / ' + await bReach());
    await shot(page, 'peers-quic-off');
    // The same answer with this node's endpoint reported on: B's UDP addresses count while it answers.
    const quicOn = async (route) => {
      const res = await route.fetch();
      const j = await res.json();
      j.self = Object.assign({}, j.self, { quic_port: 4433 });
      await route.fulfill({ response: res, json: j });
    };
    await page.route('**/api/reachability', quicOn);
    await page.goto(origin + '/#peers', { timeout: WAIT });
    await page.waitForFunction(() => / reachable over QUIC/.test(document.getElementById('p-banner').textContent), null, { timeout: WAIT });
    const bannerBefore = await page.textContent('#p-banner');
    check(quicCount(bannerBefore) === 1 && await bReach() === 'QUIC', 'while B answers, the banner counts it reachable over QUIC: ' + bannerBefore);
    process.kill(B2.proc.pid, 'SIGKILL');
    await page.goto(origin + '/#peers', { timeout: WAIT });
    // A's next sync pass dials B and fails; the tab reads the peers every 5 seconds.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#p-rows tr[data-node]')).some((r) => r.cells[0].textContent === 'b' && /unreachable/.test(r.cells[5].textContent)), null, { timeout: 90000 }).catch(() => {});
    check(/unreachable/.test(await bRow()), 'A lists B unreachable: ' + await bRow());
    const banner = await page.textContent('#p-banner');
    check(/ 0 heard in the last minute/.test(banner), 'B is not counted as heard: ' + banner);
    check(quicCount(banner) === 0, 'nor as reachable beside its unreachable row: ' + banner);
    await shot(page, 'peer-unreachable');
    await page.unroute('**/api/reachability', quicOn);
    const fetchLone = JSON.parse((await request(A.port, 'POST', '/api/fetch', JSON.stringify({ hash: lone.hash }))).body.toString('utf8'));
    check(fetchLone.status === 'running', 'A starts the fetch: ' + JSON.stringify(fetchLone));
    await page.waitForFunction(() => /lone\.txt/.test(document.getElementById('t-list').textContent) && /failed: /.test(document.getElementById('t-list').textContent), null, { timeout: 60000 }).catch(() => {});
    const ended = await page.textContent('#t-list').catch(() => '');
    check(/lone\.txt.*failed: .+/.test(ended), 'the transfers panel ends the fetch with its error: ' + ended);
    await shot(page, 'fetch-failed');

    log('step: every request stayed on its page\'s origin');
    const allowed = [origin, secure, originB, originC];
    const strays = requests.filter((u) => !(/^(data|blob):/.test(u) || allowed.includes(new URL(u).origin)));
    check(strays.length === 0 && offOrigin.length === 0, 'requests off the origin: ' + (strays.concat(offOrigin).slice(0, 5).join(' ') || 'none'));
    const icons = [];
    for (const u of requests.filter((x) => /\/favicon\.ico$/.test(x))) icons.push((await request(A.port, 'GET', '/favicon.ico')).status);
    check(icons.every((st) => st === 204), 'a favicon request is answered without a 404: ' + icons.join(','));
    check(problems.length === 0, 'no page errors, dialogs or policy reports: ' + (problems.slice(0, 5).join(' | ') || 'none'));
  } finally {
    if (browser) await Promise.race([browser.close().catch(() => {}), sleep(15000)]);
    if (chrome) await Promise.race([chrome.close().catch(() => {}), sleep(15000)]);
    for (const c of children) await stopChild(c);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

const overall = setTimeout(() => { log('the test ran out of time'); killAll('SIGKILL'); process.exit(1); }, 560000);
main().then(() => {
  clearTimeout(overall);
  log(failures ? failures + ' check(s) failed' : 'all checks passed');
  process.exit(failures ? 1 : 0);
}, (e) => {
  clearTimeout(overall);
  log('error:', e && e.stack ? e.stack : String(e));
  process.exit(1);
});
