// ---- help: clients and debug ---------------------------------------------------------------------

// Adds hooks to a tab's, keeping any another part registered before.
function chainHooks(tab, more) {
  const prev = tabHooks[tab] || {};
  const both = {};
  for (const k of ['setup', 'show', 'leave', 'tick']) {
    if (!prev[k] && !more[k]) continue;
    both[k] = (...a) => { if (prev[k]) prev[k](...a); if (more[k]) more[k](...a); };
  }
  tabHooks[tab] = both;
}

// Client samples: each names what to install and a program against this node's address.
function clientSamples(origin) {
  return [
    { name: 'HTTP (curl)', install: 'any curl', code:
      'curl -s ' + origin + '/api/status\n' +
      'curl -s -X POST ' + origin + '/api/sql \\\n  -H "content-type: application/json" \\\n  -d \'{"query": "SELECT 42 AS answer"}\'' },
    { name: 'Python', install: 'python3 (standard library only)', code:
      'import json, urllib.request\n\n' +
      'API = "' + origin + '"\n\n' +
      'def call(path, body=None):\n' +
      '    data = None if body is None else json.dumps(body).encode()\n' +
      '    req = urllib.request.Request(API + path, data=data, headers={"content-type": "application/json"})\n' +
      '    with urllib.request.urlopen(req) as r:\n' +
      '        return json.load(r)\n\n' +
      'print(call("/api/sql", {"query": "SELECT 42 AS answer"})["rows"])\n' +
      'print(call("/api/doc/find", {"collection": "notes", "filter": {}, "limit": 10}))' },
    { name: 'JavaScript (Node.js 18+ or a browser)', install: 'nothing: fetch is built in', code:
      'const API = ' + JSON.stringify(origin) + ';\n' +
      'const call = async (path, body) => (await fetch(API + path, body === undefined ? {} : {\n' +
      '  method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body),\n' +
      '})).json();\n\n' +
      'console.log((await call("/api/sql", { query: "SELECT 42 AS answer" })).rows);' },
    { name: 'Go', install: 'the standard library', code:
      'body := strings.NewReader(`{"query": "SELECT 42 AS answer"}`)\n' +
      'res, err := http.Post("' + origin + '/api/sql", "application/json", body)\n' +
      'if err != nil {\n\tlog.Fatal(err)\n}\ndefer res.Body.Close()\nio.Copy(os.Stdout, res.Body)' },
  ];
}

function sqlSamples(host) {
  return [
    { name: 'psql', code: 'psql "host=' + host + ' port=5433"' },
    { name: 'JDBC (DBeaver, DataGrip, …)', code: 'jdbc:postgresql://' + host + ':5433/' },
    { name: 'Python (psycopg)', code: 'import psycopg\nconn = psycopg.connect(host="' + host + '", port=5433)\nprint(conn.execute("SELECT 42").fetchall())' },
    { name: 'Arrow Flight SQL (ADBC)', code: 'from adbc_driver_flightsql import dbapi\nconn = dbapi.connect("grpc://' + host + ':47820")' },
  ];
}

function sampleBlock(s) {
  return h('div', { class: 'sample' },
    h('h4', null, s.name, s.install ? h('span', { class: 'muted' }, ' · ' + s.install) : null),
    h('div', { class: 'row' }, h('pre', { class: 'mono code' }, s.code), copyButton('Copy', () => s.code)));
}

async function renderClients() {
  const origin = location.origin;
  $('hc-origin').textContent = origin;
  const langs = clear($('hc-langs'));
  for (const s of clientSamples(origin)) langs.appendChild(sampleBlock(s));
  const sql = clear($('hc-sql'));
  const host = location.hostname.includes(':') ? '[' + location.hostname + ']' : location.hostname;
  for (const s of sqlSamples(host)) sql.appendChild(sampleBlock(s));
  $('hc-probe').textContent = 'asking whether they listen…';
  try {
    const p = await api('api/sqlserve');
    $('hc-probe').textContent = 'On this node: PostgreSQL wire (port ' + p.pgPort + ') ' + (p.pg ? 'is up' : 'is not running') +
      '; Flight SQL (port ' + p.flightPort + ') ' + (p.flight ? 'is up' : 'is not running') + '.';
  } catch (e) {
    $('hc-probe').textContent = 'the probe failed: ' + e.message;
  }
}

const dbg = { timers: [], next: 0, lines: [], missed: false };
const DBG_TEST_SENTENCE = 'the quick brown fox jumps over the lazy dog';
const DBG_KEEP = 5000;

function stopDebug() {
  for (const t of dbg.timers) clearInterval(t);
  dbg.timers = [];
}

function startDebug() {
  stopDebug();
  loadDebug();
  loadDebugLog();
  dbg.timers.push(setInterval(loadDebug, 5000), setInterval(loadDebugLog, 1500));
}

function dbgBytes(n) { return humanSize(n) + ' (' + n + ')'; }
function dbgDuration(sec) {
  sec = Number(sec) || 0;
  const d = Math.floor(sec / 86400), hh = Math.floor(sec % 86400 / 3600), m = Math.floor(sec % 3600 / 60), s2 = sec % 60;
  return (d ? d + 'd ' : '') + (d || hh ? hh + 'h ' : '') + (d || hh || m ? m + 'm ' : '') + s2 + 's';
}

async function loadDebug() {
  let d, jobs;
  try {
    [d, jobs] = await Promise.all([api('api/debug'), api('api/jobs')]);
  } catch (e) {
    $('hd-err').textContent = e.message;
    return;
  }
  $('hd-err').textContent = '';
  const facts = clear($('hd-facts'));
  const fact = (k, v) => { facts.appendChild(h('dt', null, k)); facts.appendChild(h('dd', null, v)); };
  fact('version', d.version || 'unstamped');
  fact('process', d.pid + ' · ' + d.os + '/' + d.arch + ' · ' + d.cpus + ' CPUs');
  fact('executable', d.exe);
  fact('directory', d.dir || '?');
  fact('built with', d.toolchain);
  fact('up', dbgDuration(d.uptimeSec));
  fact('live tasks', String(d.tasks));
  fact('heap in use', dbgBytes(d.heapInuse));
  fact('live heap', dbgBytes(d.heapAlloc));
  fact('from the system', dbgBytes(d.sys));
  fact('collections', d.numGC + (d.lastGCMs ? ' · last ' + ago(d.lastGCMs) : ''));
  fact('ports', 'wire ' + d.wirePort + ' · console ' + (d.uiBind || '?'));
  if (d.pprof) fact('profiling', d.pprof);

  const tr = clear($('hd-traces'));
  for (const name of ['sync', 'pipe', 'pex']) {
    const box = h('input', { type: 'checkbox', dataset: { trace: name } });
    box.checked = !!(d.traces && d.traces[name]);
    box.addEventListener('change', async () => {
      try {
        const r = await post('api/debug/trace', { name, on: box.checked });
        box.checked = !!r.on;
        $('hd-trace-err').textContent = '';
      } catch (e) { $('hd-trace-err').textContent = e.message; }
    });
    tr.appendChild(h('label', { class: 'switch trace' }, box, ' ' + name));
  }

  const gpu = clear($('hd-gpu'));
  const g = d.gpu || {};
  if (!g.present) gpu.appendChild(h('p', { class: 'muted' }, 'no GPU found'));
  for (const dev of g.gpus || []) {
    const figs = dev.hasStats ? [
      dev.memTotalMB ? Math.round(dev.memUsedMB || 0) + ' / ' + Math.round(dev.memTotalMB) + ' MB' : '',
      (dev.utilPct || 0) + '%', dev.tempC ? dev.tempC + '°C' : '', dev.powerW ? dev.powerW + ' W' : '',
    ].filter(Boolean).join(' · ') : (dev.cores ? dev.cores + ' cores' : '');
    gpu.appendChild(h('p', null, dev.vendor + ' ' + dev.name, h('span', { class: 'muted' }, (dev.driver ? ' · driver ' + dev.driver : '') + (figs ? ' · ' + figs : ''))));
  }
  if (g.via) gpu.appendChild(h('p', { class: 'meta' }, 'via ' + g.via + (g.note ? ' · ' + g.note : '')));

  const em = clear($('hd-embedder'));
  const e = d.embedder || {};
  const ef = (k, v) => { em.appendChild(h('dt', null, k)); em.appendChild(h('dd', null, v)); };
  ef('configured', e.configured ? (e.builtin ? 'built-in' : 'outside server') : 'no');
  if (e.url) ef('address', e.url);
  if (e.model) ef('model', e.model);
  if (e.configured) ef('reachable', e.reachable ? 'yes' + (e.version ? ' · ' + e.version : '') : 'no');
  if (e.device) ef('device', e.device);
  for (const m of e.loaded || []) ef('loaded', m.name + ' · ' + Math.round(m.sizeMB) + ' MB · ' + m.gpuPct + '% on GPU');
  if (e.error) ef('error', e.error);

  const env = clear($('hd-env'));
  for (const v of d.env || []) env.appendChild(h('tr', null, h('td', { class: 'mono' }, v.name), h('td', { class: 'mono' }, v.value)));
  if (!(d.env || []).length) env.appendChild(h('tr', null, h('td', { class: 'muted' }, 'no VEXIL_ settings')));

  const jl = clear($('hd-jobs'));
  const keys = Object.keys(jobs || {});
  for (const k of keys) {
    const j = jobs[k];
    jl.appendChild(h('li', null, h('span', { class: 'mono' }, k), ' ', h('span', { class: 'chip' }, j.status),
      j.total > 0 ? ' ' + j.done + '/' + j.total : '', j.note ? h('span', { class: 'muted' }, ' ' + j.note) : '',
      j.error ? h('span', { class: 'err' }, ' ' + (typeof j.error === 'string' ? j.error : JSON.stringify(j.error))) : ''));
  }
  if (!keys.length) jl.appendChild(h('li', { class: 'muted' }, 'no jobs'));
  $('hd-log-note').textContent = logNote(d.logCaptured);
}

function logNote(captured) {
  const parts = [];
  if (captured === false) parts.push('this node does not capture its log, so no lines arrive here');
  if (dbg.missed) parts.push('some lines were overwritten before the page read them');
  return parts.join('; ');
}

function logClass(text) {
  if (/\b(error|fail(ed|ure)?|panic|fatal|refused)\b/i.test(text)) return 'bad';
  if (/\b(warn(ing)?|retry|slow|timed? ?out)\b/i.test(text)) return 'warn';
  return '';
}

async function loadDebugLog() {
  let r;
  try { r = await api('api/log?since=' + dbg.next + '&limit=1000'); } catch (e) { return; }
  if (r.dropped) dbg.missed = true;
  for (const l of r.lines || []) dbg.lines.push({ seq: l.seq, ms: l.ms, text: l.text, cls: logClass(l.text) });
  if (dbg.lines.length > DBG_KEEP) dbg.lines.splice(0, dbg.lines.length - DBG_KEEP);
  dbg.next = r.next || dbg.next;
  $('hd-log-note').textContent = logNote(r.installed);
  if ((r.lines || []).length || r.dropped) drawDebugLog();
}

function drawDebugLog() {
  const pre = $('hd-log');
  const only = $('hd-problems').checked;
  const q = $('hd-filter').value.trim().toLowerCase();
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  clear(pre);
  for (const l of dbg.lines) {
    if (only && !l.cls) continue;
    if (q && !l.text.toLowerCase().includes(q)) continue;
    pre.appendChild(h('div', { class: 'logline ' + l.cls }, l.text));
  }
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

chainHooks('help', {
  setup() {
    $('hd-problems').addEventListener('change', drawDebugLog);
    $('hd-filter').addEventListener('input', drawDebugLog);
    $('hd-gc').addEventListener('click', async () => {
      $('hd-gc-out').textContent = 'collecting…';
      try {
        const r = await post('api/debug/gc');
        $('hd-gc-out').textContent = 'heap in use ' + humanSize(r.heapInuseBefore) + ' → ' + humanSize(r.heapInuseAfter) +
          ' · from the system ' + humanSize(r.sysAfter);
      } catch (e) { $('hd-gc-out').textContent = e.message; }
      loadDebug();
    });
    $('hd-embed').addEventListener('click', async () => {
      $('hd-embed-out').textContent = 'embedding…';
      try {
        const r = await post('api/debug/embed', { text: DBG_TEST_SENTENCE });
        $('hd-embed-out').textContent = r.error ? 'failed after ' + r.ms + ' ms: ' + r.error
          : r.dims + ' dimensions in ' + r.ms + ' ms (' + r.model + '): ' + r.head + ', …';
      } catch (e) { $('hd-embed-out').textContent = e.message; }
    });
  },
  show(sub) {
    if (sub === 'debug') startDebug();
    else stopDebug();
    if (sub === 'clients') renderClients();
  },
  leave() { stopDebug(); },
});
