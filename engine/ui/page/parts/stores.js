// ---- stores --------------------------------------------------------------------------------------
// External Parquet stores: roots and the blob tier, the manifests of the chosen root with their
// actions, queries over a root, the long store jobs followed every second, and the lineage drawing.

const storeUI = {
  root: '',            // the chosen root
  roots: [],
  jobs: new Map(),     // job key -> {op, into} for jobs started from this page
  timer: null,         // the job poll, while a job started here runs and the tab is shown
};

function storeErr(e) { return e && e.message ? e.message : String(e); }

async function loadStoreTier() {
  const dl = $('st-tier');
  let t;
  try { t = await api('api/store/tier'); } catch (e) { return; }
  clear(dl);
  const fact = (k, v) => { dl.appendChild(h('dt', null, k)); dl.appendChild(h('dd', null, v)); };
  if (!t || !t.attached) { fact('tier', 'no blob tier attached'); return; }
  fact('root', t.root);
  fact('objects', String(t.objects) + (t.pending ? ' (' + t.pending + ' pending)' : ''));
  fact('held here', t.localBlobs + ' blobs, ' + humanSize(t.localBytes) + (t.budget ? ' of ' + humanSize(t.budget) : ''));
  fact('evicted', String(t.evicted));
  fact('this run', t.uploadedThisRun + ' up, ' + t.evictedThisRun + ' evicted, ' + t.fetchedThisRun + ' fetched');
  if (t.lastFailure) fact('last failure', t.lastFailure);
}

async function loadStoreRoots() {
  let r;
  try { r = await api('api/store/roots'); } catch (e) { return; }
  storeUI.roots = (r && r.roots) || [];
  if (!storeUI.root && storeUI.roots.length) storeUI.root = storeUI.roots[0].root;
  renderStoreRoots();
}

function renderStoreRoots() {
  const ul = clear($('st-roots'));
  $('st-roots-none').hidden = storeUI.roots.length > 0;
  for (const row of storeUI.roots) {
    const li = h('li', { class: row.root === storeUI.root ? 'on' : '', onclick: () => chooseStoreRoot(row.root) },
      h('span', { class: 'path mono' }, row.root),
      row.mine ? null : h('span', { class: 'muted' }, 'shared by ' + (row.by || '?')),
      row.mine ? h('button', { class: 'small', title: row.shared ? 'stop offering it to the library' : 'offer it to the library',
        onclick: (ev) => { ev.stopPropagation(); shareStoreRoot(row.root, !row.shared); } }, row.shared ? 'unshare' : 'share') : null,
      row.mine ? h('button', { class: 'small', title: 'forget this root (the files stay)',
        onclick: (ev) => { ev.stopPropagation(); deleteStoreRoot(row.root); } }, 'delete') : null);
    ul.appendChild(li);
  }
  $('st-cur').textContent = storeUI.root || 'no root chosen';
}

async function addStoreRoot(root) {
  const r = await post('api/store/roots', { root });
  if (r && r.error) throw new Error(r.error);
  return r.root;
}

async function shareStoreRoot(root, shared) {
  $('st-root-err').textContent = '';
  try {
    const r = await post('api/store/roots/share', { root, shared });
    if (r && r.error) $('st-root-err').textContent = r.error;
  } catch (e) { $('st-root-err').textContent = storeErr(e); }
  loadStoreRoots();
}

async function deleteStoreRoot(root) {
  if (!window.confirm('Forget the store root ' + root + '? Its files stay where they are.')) return;
  $('st-root-err').textContent = '';
  try {
    const r = await post('api/store/roots/delete', { root });
    if (r && r.error) $('st-root-err').textContent = r.error;
  } catch (e) { $('st-root-err').textContent = storeErr(e); }
  if (storeUI.root === root) storeUI.root = '';
  await loadStoreRoots();
  loadManifests();
}

function chooseStoreRoot(root) {
  storeUI.root = root;
  renderStoreRoots();
  clear($('st-result'));
  $('st-qnote').textContent = '';
  $('st-qerr').textContent = '';
  loadManifests();
}

// ---- manifests and their actions ----

async function loadManifests() {
  const box = clear($('st-manifests'));
  if (!storeUI.root) return;
  let r;
  try { r = await api('api/store/manifests?root=' + enc(storeUI.root)); } catch (e) { box.appendChild(h('div', { class: 'err' }, storeErr(e))); return; }
  if (r.error) {
    box.appendChild(h('div', { class: 'muted' }, r.error));
    return;
  }
  for (const m of r.manifests || []) box.appendChild(manifestBox(m));
}

function manifestBox(m) {
  const note = h('div', { class: 'note muted' });
  const forms = h('div');
  const say = (text, bad) => { note.textContent = text; note.className = 'note ' + (bad ? 'err' : 'muted'); };
  const cols = (m.columns || []).slice(0, 8).map((c) => c.column + ' ' + c.verdict).join(' · ');
  const derived = m.derived ? [
    h('span', { class: 'muted' }, (m.derived.by ? 'by ' + m.derived.by + ' ' : '') + 'from ' + m.derived.sourceRoot + '/' + m.derived.sourceName),
  ] : [];
  const act = (label, fn, title) => h('button', { class: 'small', title: title || '', onclick: fn }, label);
  const box = h('div', { class: 'st-man' },
    h('div', { class: 'head' },
      h('span', { class: 'name' }, m.name),
      h('span', { class: 'muted' }, m.members + ' files · ' + Number(m.rows).toLocaleString() + ' rows · ' + humanSize(m.bytes)),
      derived,
      m.mirror ? h('span', { class: 'muted' }, 'mirrors ' + m.mirror.table) : null),
    cols ? h('div', { class: 'st-cols' }, cols) : null,
    h('div', { class: 'acts' },
      act('Analyse again', () => analyzeStore(m.name)),
      act('Check', () => checkStore(m, say)),
      act('Remove…', () => removeStore(m, say), 'a dry run first, then the removal after you confirm'),
      act('Copy…', () => jobForm(forms, m, 'copy', say)),
      act('Cluster…', () => jobForm(forms, m, 'cluster', say)),
      act('Extract…', () => jobForm(forms, m, 'extract', say)),
      m.derived && m.derived.refreshable ? act('Refresh', () => startStoreJob('refresh', { root: storeUI.root, name: m.name }, say)) : null,
      act('Query', () => { $('st-sql').value = 'SELECT * FROM "' + m.name.replace(/"/g, '""') + '" LIMIT 20'; $('st-sql').focus(); })),
    forms, note);
  return box;
}

async function analyzeStore(name) {
  const out = $('st-an-note');
  if (!storeUI.root) { out.textContent = 'choose or add a root first'; return; }
  out.textContent = 'analysing…';
  try {
    const r = await post('api/store/analyze', { root: storeUI.root, name: name || $('st-an-name').value.trim() });
    out.textContent = r.error ? r.error : 'analysed ' + r.manifest.name + ': ' + r.manifest.members + ' files, ' +
      Number(r.manifest.rows).toLocaleString() + ' rows in ' + r.ms + ' ms';
  } catch (e) { out.textContent = storeErr(e); }
  loadManifests();
  loadStoreGraph();
}

async function checkStore(m, say) {
  say('checking…');
  try {
    const r = await post('api/store/check', { root: storeUI.root, name: m.name });
    if (r.error) { say(r.error, true); return; }
    const parts = [];
    parts.push(r.stale && r.stale.length ? r.stale.length + ' of ' + r.members + ' files changed since the analysis: ' + r.stale.slice(0, 5).join(', ') : 'all ' + r.members + ' files as analysed');
    if (r.sourceChanged) parts.push('the source changed: ' + r.cutAt + ' rows at the cut, ' + r.sourceNow + ' now');
    if (r.sourceUnreadable) parts.push('the source at ' + r.sourceUnreadable + ' cannot be read');
    say(parts.join('; '), (r.stale && r.stale.length) || r.sourceChanged);
  } catch (e) { say(storeErr(e), true); }
}

async function removeStore(m, say) {
  say('counting…');
  try {
    const dry = await post('api/store/rm', { root: storeUI.root, name: m.name });
    if (dry.error) { say(dry.error, true); return; }
    const what = dry.files + ' file(s), ' + humanSize(dry.bytes) + ' under ' + dry.root + ' (' + dry.how + ')';
    if (!window.confirm('Remove ' + m.name + ': ' + what + '? This deletes the files.')) { say('nothing removed'); return; }
    const r = await post('api/store/rm', { root: storeUI.root, name: m.name, go: true });
    if (r.error) { say(r.error, true); return; }
    say(r.removed ? 'removed ' + what : 'nothing removed');
  } catch (e) { say(storeErr(e), true); return; }
  await loadStoreRoots();
  loadManifests();
  loadStoreGraph();
}

// The small form of a copy, cluster or extract.
function jobForm(holder, m, op, say) {
  clear(holder);
  const into = h('input', { type: 'text', placeholder: 'into: a new directory, s3://, gs:// or az:// prefix', size: 40 });
  const by = h('input', { type: 'text', placeholder: op === 'cluster' ? 'cluster by column' : 'key column', size: 16 });
  const parts = h('input', { type: 'text', placeholder: 'parts (default: as many as now)', size: 22 });
  const keys = h('textarea', { rows: 3, placeholder: 'keys, one per line' });
  const keysPath = h('input', { type: 'text', placeholder: 'or a keys file the node can read', size: 32 });
  const go = h('button', { class: 'small primary' }, 'Start ' + op);
  go.addEventListener('click', () => {
    const body = { root: storeUI.root, name: m.name, into: into.value.trim() };
    if (op !== 'copy') body.by = by.value.trim();
    if (op === 'cluster' && parts.value.trim() !== '') body.parts = Number(parts.value);
    if (op === 'extract') { body.keys = keys.value; if (keysPath.value.trim()) body.keysPath = keysPath.value.trim(); }
    startStoreJob(op, body, say);
    clear(holder);
  });
  holder.appendChild(h('div', { class: 'form' }, into, op !== 'copy' ? by : null, op === 'cluster' ? parts : null,
    op === 'extract' ? keysPath : null, go, h('button', { class: 'small', onclick: () => clear(holder) }, 'cancel')));
  if (op === 'extract') holder.appendChild(h('div', { class: 'form' }, keys));
  into.focus();
}

async function startStoreJob(op, body, say) {
  say(op + ': starting…');
  try {
    const r = await post('api/store/' + op, body);
    if (r.error) { say(r.error, true); return; }
    storeUI.jobs.set(r.job, { op, into: body.into || '' });
    say(op + ': ' + r.status + ' — follow it under Store jobs');
  } catch (e) { say(storeErr(e), true); return; }
  pollStoreJobs();
}

// ---- jobs ----

async function pollStoreJobs() {
  let all;
  try { all = await api('api/jobs'); } catch (e) { return; }
  const keys = Object.keys(all || {}).filter((k) => k.startsWith('store:')).sort();
  const ul = clear($('st-jobs'));
  $('st-jobs-none').hidden = keys.length > 0;
  let running = false;
  for (const k of keys) {
    const j = all[k];
    const parts = k.split(':');
    const op = parts[1] || '';
    if (j.status === 'running') running = true;
    const mine = storeUI.jobs.get(k);
    if (mine && j.status !== 'running' && !mine.finished) {
      mine.finished = true;
      // A dataset a job created becomes a root of its own.
      if (j.status === 'done' && mine.into && op !== 'refresh') {
        try { await addStoreRoot(mine.into); } catch (e) { /* shown by the next roots load */ }
      }
      loadStoreRoots();
      loadManifests();
      loadStoreGraph();
    }
    const li = h('li', { class: 'st-job ' + j.status },
      h('div', { class: 'row' },
        h('span', { class: 'state' }, j.status),
        h('span', { class: 'mono' }, k.slice('store:'.length)),
        j.status === 'running' && j.cancellable ? h('button', { class: 'small', onclick: () => cancelStoreJob(k) }, 'cancel') : null),
      j.total > 1 ? h('div', { class: 'bar', title: j.done + ' of ' + j.total },
        h('span', { style: { width: Math.min(100, Math.round(100 * j.done / j.total)) + '%' } })) : null,
      j.total > 1 ? h('div', { class: 'muted' }, j.done + ' of ' + j.total) : null,
      j.note ? h('div', { class: 'note' }, j.note) : null,
      j.error ? h('div', { class: 'err' }, typeof j.error === 'string' ? j.error : JSON.stringify(j.error)) : null);
    ul.appendChild(li);
  }
  if (running && state.tab === 'stores') {
    if (storeUI.timer === null) storeUI.timer = setInterval(pollStoreJobs, 1000);
  } else if (storeUI.timer !== null) {
    clearInterval(storeUI.timer);
    storeUI.timer = null;
  }
}

async function cancelStoreJob(key) {
  try { await post('api/store/cancel', { job: key }); } catch (e) { /* the poll shows the state */ }
  pollStoreJobs();
}

// ---- query ----

async function runStoreQuery() {
  const btn = $('st-run');
  const table = clear($('st-result'));
  $('st-qerr').textContent = '';
  $('st-qnote').textContent = '';
  if (!storeUI.root) { $('st-qerr').textContent = 'choose or add a root first'; return; }
  const query = $('st-sql').value.trim();
  if (!query) return;
  btn.disabled = true;
  const t0 = performance.now();
  try {
    const r = await post('api/store/query', { root: storeUI.root, query });
    if (r.error) { $('st-qerr').textContent = r.error; return; }
    const cols = r.columns || [];
    table.appendChild(h('thead', null, h('tr', null, cols.map((c) => h('th', null, c)))));
    const body = h('tbody');
    for (const row of r.rows || []) {
      body.appendChild(h('tr', null, cols.map((c) => {
        const v = row[c];
        return h('td', { class: 'mono' }, v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));
      })));
    }
    table.appendChild(body);
    let note = (r.rows || []).length + ' row(s) · read ' + r.filesRead + ' of ' + r.filesTotal + ' file(s) · ' +
      Math.round(performance.now() - t0) + ' ms';
    if (r.cost) note += ' · ' + r.cost.text;
    $('st-qnote').textContent = note;
  } catch (e) {
    $('st-qerr').textContent = storeErr(e);
  } finally {
    btn.disabled = false;
  }
}

// ---- lineage ----

async function loadStoreGraph() {
  let g;
  try { g = await api('api/store/graph'); } catch (e) { return; }
  drawStoreGraph(g || { nodes: [], edges: [] });
}

// Stores left to right by their distance from a source; derived sets behind their source marked.
function drawStoreGraph(g) {
  const svg = $('st-graph');
  clear(svg);
  const nodes = g.nodes || [], edges = g.edges || [];
  $('st-graph-none').hidden = edges.length > 0;
  if (!nodes.length || !edges.length) { svg.setAttribute('width', 10); svg.setAttribute('height', 10); return; }
  const depth = new Map(nodes.map((n) => [n.key, 0]));
  for (let round = 0; round < nodes.length; round++) {
    let moved = false;
    for (const e of edges) {
      const d = (depth.get(e.from) || 0) + 1;
      if (depth.has(e.to) && depth.get(e.to) < d && d <= nodes.length) { depth.set(e.to, d); moved = true; }
    }
    if (!moved) break;
  }
  const W = 230, H = 62, GX = 70, GY = 18;
  const cols = new Map();
  const pos = new Map();
  for (const n of nodes) {
    const d = depth.get(n.key) || 0;
    const row = cols.get(d) || 0;
    cols.set(d, row + 1);
    pos.set(n.key, { x: 10 + d * (W + GX), y: 10 + row * (H + GY) });
  }
  let maxX = 0, maxY = 0;
  for (const p of pos.values()) { maxX = Math.max(maxX, p.x + W); maxY = Math.max(maxY, p.y + H); }
  svg.setAttribute('width', maxX + 10);
  svg.setAttribute('height', maxY + 10);
  for (const e of edges) {
    const a = pos.get(e.from), b = pos.get(e.to);
    if (!a || !b) continue;
    const x1 = a.x + W, y1 = a.y + H / 2, x2 = b.x, y2 = b.y + H / 2, mx = (x1 + x2) / 2;
    svg.appendChild(s('path', { d: 'M' + x1 + ',' + y1 + ' C' + mx + ',' + y1 + ' ' + mx + ',' + y2 + ' ' + x2 + ',' + y2,
      class: e.behind ? 'behind' : '' }, s('title', null, e.kind + (e.by ? ' by ' + e.by : '') +
      (e.behind ? ' — behind: cut at ' + e.cutAt + ' rows, the source has ' + e.nowAt : ''))));
    svg.appendChild(s('text', { x: mx - 30, y: (y1 + y2) / 2 - 4, class: e.behind ? 'sub behind' : 'sub' },
      e.kind + (e.behind ? ' · behind' : '')));
  }
  for (const n of nodes) {
    const p = pos.get(n.key);
    const cls = n.missing ? 'missing' : n.registered ? 'registered' : '';
    svg.appendChild(s('rect', { x: p.x, y: p.y, width: W, height: H, rx: 8, class: cls }, s('title', null, n.key)));
    svg.appendChild(s('text', { x: p.x + 10, y: p.y + 20 }, n.name));
    const root = n.root.length > 34 ? '…' + n.root.slice(-33) : n.root;
    svg.appendChild(s('text', { x: p.x + 10, y: p.y + 37, class: 'sub' }, root));
    svg.appendChild(s('text', { x: p.x + 10, y: p.y + 53, class: 'sub' },
      n.missing ? 'missing' : Number(n.rows).toLocaleString() + ' rows · ' + n.members + ' files'));
  }
}

tabHooks.stores = {
  setup() {
    $('st-root-add').addEventListener('click', async () => {
      const input = $('st-root-new');
      const root = input.value.trim();
      $('st-root-err').textContent = '';
      if (!root) return;
      try {
        storeUI.root = await addStoreRoot(root);
        input.value = '';
      } catch (e) { $('st-root-err').textContent = storeErr(e); return; }
      await loadStoreRoots();
      loadManifests();
    });
    $('st-analyze').addEventListener('click', () => analyzeStore(''));
    $('st-run').addEventListener('click', runStoreQuery);
    $('st-sql').addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) runStoreQuery(); });
  },
  async show() {
    loadStoreTier();
    await loadStoreRoots();
    loadManifests();
    pollStoreJobs();
    loadStoreGraph();
  },
  leave() {
    if (storeUI.timer !== null) { clearInterval(storeUI.timer); storeUI.timer = null; }
  },
  tick() {
    loadStoreTier();
  },
};
