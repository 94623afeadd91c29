'use strict';
// The console page: one script over the node's JSON API. Every call uses a path relative to the
// page, so the page works through whatever address, port or scheme reached the node. Text from the
// catalog or from peers is always inserted as text, never as markup.
(function () {

// ---- helpers -------------------------------------------------------------------------------------

const $ = (id) => document.getElementById(id);

// Element builder: attrs may hold "class", "style" (an object), "on<event>" functions, "dataset"
// (an object) and plain attributes; children are nodes or texts (texts become text nodes).
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  setAttrs(el, attrs);
  append(el, kids);
  return el;
}
const SVGNS = 'http://www.w3.org/2000/svg';
function s(tag, attrs, ...kids) {
  const el = document.createElementNS(SVGNS, tag);
  setAttrs(el, attrs);
  append(el, kids);
  return el;
}
function setAttrs(el, attrs) {
  if (!attrs) return;
  for (const k of Object.keys(attrs)) {
    const v = attrs[k];
    if (v === undefined || v === null || v === false) continue;
    if (k === 'style') Object.assign(el.style, v);
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'text') el.textContent = String(v);
    else el.setAttribute(k, v === true ? '' : String(v));
  }
}
function append(el, kids) {
  for (const c of kids.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.appendChild(typeof c === 'object' ? c : document.createTextNode(String(c)));
  }
}
function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); return el; }

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Whether the node answers: a request that reaches nothing marks it gone; the page says so and
// asks every 2 seconds until it answers again, then refreshes what is shown.
const link = { down: false, since: 0 };
function nodeGone() {
  if (link.down) return;
  link.down = true;
  link.since = Date.now();
  const b = $('node-gone');
  b.hidden = false;
  b.className = 'gone';
  b.textContent = 'The node does not answer. Retrying…';
  document.body.classList.add('offline');
  (async () => {
    while (link.down) {
      await sleep(2000);
      try {
        const r = await fetch('api/status', { cache: 'no-store' });
        if (r.status > 0) { nodeBack(); return; }
      } catch (e) { /* still gone */ }
      b.textContent = 'The node does not answer (for ' + ago(link.since).replace(' ago', '') + '). Retrying every 2 seconds…';
    }
  })();
}
function nodeBack() {
  link.down = false;
  document.body.classList.remove('offline');
  const b = $('node-gone');
  b.className = 'back';
  b.textContent = 'The node answers again.';
  setTimeout(() => { if (!link.down) b.hidden = true; }, 4000);
  loadStatus().catch(() => {});
  if (typeof showTab === 'function' && state.tab) showTab(state.tab, location.hash.split('/').slice(1).join('/') || undefined);
}

async function api(path, options) {
  let res;
  try {
    res = await fetch(path, options);
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    nodeGone();
    throw new Error('the node does not answer');
  }
  let body = null;
  const text = await res.text();
  if (text !== '') {
    try { body = JSON.parse(text); } catch (e) { body = null; }
  }
  if (res.status < 200 || res.status > 299) {
    throw new Error(body && typeof body.error === 'string' ? body.error : String(res.status));
  }
  return body;
}
function post(path, body) {
  return api(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body || {}) });
}

// Preferences in local storage: every access guarded, so a browser that refuses storage just
// forgets them.
const store = {
  get(key, def) {
    try { const v = window.localStorage.getItem(key); return v === null ? def : v; } catch (e) { return def; }
  },
  set(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* storage refused */ }
  },
};

function humanSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (v >= 100 ? v.toFixed(0) : v.toFixed(1)) + ' ' + units[i];
}
function ago(ms) {
  if (!ms) return 'never';
  const d = Math.max(0, Date.now() - ms) / 1000;
  if (d < 60) return Math.round(d) + 's ago';
  if (d < 3600) return Math.round(d / 60) + 'm ago';
  if (d < 86400) return Math.round(d / 3600) + 'h ago';
  return Math.round(d / 86400) + 'd ago';
}
function when(ms) {
  if (!ms) return '';
  const d = new Date(ms);
  return d.toLocaleString();
}
function short(hash, n) { return String(hash || '').slice(0, n || 12); }
function enc(v) { return encodeURIComponent(v); }

// Copies a text: the clipboard service, else a hidden text area and the copy command, else the
// text handed over in a prompt.
async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) { await navigator.clipboard.writeText(text); return true; }
  } catch (e) { /* fall through */ }
  try {
    const ta = h('textarea', { readonly: true, style: { position: 'fixed', left: '-9999px', top: '0' } });
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    const ok = document.execCommand('copy');
    document.body.removeChild(ta);
    if (ok) return true;
  } catch (e) { /* fall through */ }
  window.prompt('copy by hand', text);
  return false;
}
function copyButton(label, textFn) {
  const b = h('button', { class: 'small' }, label);
  b.addEventListener('click', async (ev) => {
    ev.stopPropagation();
    const ok = await copyText(textFn());
    const was = label;
    b.textContent = ok ? 'copied' : was;
    setTimeout(() => { b.textContent = was; }, 1200);
  });
  return b;
}

// ---- state ---------------------------------------------------------------------------------------

const TABS = [
  { id: 'files', label: 'Files' },
  { id: 'graph', label: 'Graph' },
  { id: 'peers', label: 'Peers' },
  { id: 'activity', label: 'Activity' },
  { id: 'data', label: 'Data' },
  { id: 'stores', label: 'Stores' },
  { id: 'notebooks', label: 'Notebooks' },
  { id: 'pipelines', label: 'Pipelines' },
  { id: 'libraries', label: 'Libraries' },
  { id: 'import', label: 'Import' },
  { id: 'help', label: 'Help' },
];
const KINDS = [
  { id: 'file', label: 'Your files' },
  { id: 'table', label: 'Tables' },
  { id: 'collection', label: 'Collections' },
  { id: 'release', label: 'Releases' },
  { id: 'engine', label: 'Engine' },
];
const HELP_VIEWS = [
  { id: 'clients', label: 'Clients' }, { id: 'kafka', label: 'Kafka sink' }, { id: 'scaling', label: 'Scaling' },
  { id: 'debug', label: 'Debug' }, { id: 'about', label: 'About' },
];

const state = {
  tab: 'files',
  status: null,
  files: [],
  filesMark: null,     // the opsHigh the list was read at
  loading: 0,
  kind: store.get('files.kind', 'file'),
  open: new Set(),     // open groups
  showAll: new Set(),  // groups showing every member
  drawer: null,        // hash in the drawer
  drawerGen: 0,
  graph: null,
  graphKind: store.get('graph.kind', ''),
  graphConnectedTouched: false,
  rates: new Map(),    // transfer id -> {hist: [], seen}
  joinTimer: null,
};
if (!KINDS.some((k) => k.id === state.kind)) state.kind = 'file';

// ---- header and status ---------------------------------------------------------------------------

async function loadStatus() {
  const st = await api('api/status');
  state.status = st;
  const ver = $('hdr-version');
  const v = st.engineVersion || '';
  ver.textContent = v;
  ver.classList.toggle('dev', v === 'dev');
  ver.title = v === 'dev' ? 'an unstamped build: auto-update will not replace it' : '';
  $('hdr-lib').textContent = st.library || '';
  $('hdr-node').textContent = (st.nodeName || '') + ':' + (st.wirePort || 0);
  $('hdr-counts').textContent = (st.files || 0) + ' files · ' + (st.localBytes || 0) + ' local';
  $('hdr-peers').textContent = (st.peers || 0) + (st.peers === 1 ? ' peer' : ' peers');
  if (state.tab === 'help') renderAbout();
  return st;
}

// ---- tabs and location ---------------------------------------------------------------------------

// Tabs whose views live in files of their own (views/<tab>.html, parts/<tab>.js) register here:
// tabHooks[id] = { setup(), show(sub), leave(), tick() }, every member optional. setup runs once at
// start, show when the tab is shown (sub: the fragment after "/"), leave when another tab is shown
// after it, tick every 5 seconds while it is shown.
const tabHooks = {};

function buildTabs() {
  const nav = $('tabs');
  for (const t of TABS) {
    if (!$('view-' + t.id)) continue;
    nav.appendChild(h('button', { dataset: { tab: t.id }, onclick: () => showTab(t.id) }, t.label));
  }
}

function showTab(id, sub) {
  if (!TABS.some((t) => t.id === id) || !$('view-' + id)) { id = 'files'; sub = undefined; }
  const changed = state.tab !== id;
  const left = tabHooks[state.tab];
  if (changed && left && left.leave) left.leave();
  state.tab = id;
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('on', b.dataset.tab === id);
  for (const v of document.querySelectorAll('main > .view')) v.hidden = v.dataset.tab !== id;
  const frag = '#' + id + (sub ? '/' + sub : '');
  if (location.hash !== frag) history.replaceState(null, '', location.pathname + location.search + frag);
  if (id === 'files' && (changed || state.filesMark === null)) renderFiles();
  if (id === 'graph') loadGraph();
  if (id === 'peers') loadPeers();
  if (id === 'activity') loadActivity();
  if (id === 'pipelines') showPipelines(sub);
  else if (pl.timer) { clearInterval(pl.timer); pl.timer = null; }
  if (id === 'data') setDataView(sub);
  if (id === 'import') showImport();
  if (id === 'help') showHelp(sub || 'about');
  const hook = tabHooks[id];
  if (hook && hook.show) hook.show(sub);
}

function applyLocation() {
  const q = new URLSearchParams(location.search);
  let tab = q.get('tab');
  let sub;
  if (!tab) {
    const frag = location.hash.replace(/^#/, '');
    const slash = frag.indexOf('/');
    tab = slash < 0 ? frag : frag.slice(0, slash);
    sub = slash < 0 ? undefined : frag.slice(slash + 1);
  }
  showTab(tab || 'files', sub);
  const file = q.get('file');
  if (file && /^[0-9a-f]{64}$/.test(file)) {
    setTimeout(() => openDrawer(file), 300);
    if (q.get('view')) setTimeout(() => openViewer(file), 600);
  }
}

window.addEventListener('hashchange', () => {
  const frag = location.hash.replace(/^#/, '');
  const slash = frag.indexOf('/');
  const tab = slash < 0 ? frag : frag.slice(0, slash);
  const sub = slash < 0 ? undefined : frag.slice(slash + 1);
  if (tab && (tab !== state.tab || sub)) showTab(tab, sub);
});

// ---- files ---------------------------------------------------------------------------------------

function displayKind(r) {
  if (r.kind === 'member') {
    if (r.parent && r.parent.endsWith('.collection')) return 'collection';
    if (r.parent) return 'table';
    return 'engine';
  }
  return KINDS.some((k) => k.id === r.kind) ? r.kind : 'file';
}

function setLoading(d) {
  state.loading += d;
  $('f-loading').hidden = state.loading <= 0;
}

async function loadFiles(silent) {
  const q = $('f-q').value;
  const tag = $('f-tag').value.trim();
  const params = new URLSearchParams();
  if (q.trim()) params.set('q', q);
  if (tag) params.set('tag', tag);
  if ($('f-all').checked) params.set('all', '1');
  const mark = state.status ? state.status.opsHigh : null;
  if (!silent) setLoading(1);
  try {
    const rows = await api('api/search' + (params.toString() ? '?' + params.toString() : ''));
    state.files = Array.isArray(rows) ? rows : [];
    state.filesMark = mark;
    renderFiles();
  } catch (e) {
    if (!silent) { clear($('f-rows')); $('f-empty').hidden = false; $('f-empty').textContent = 'error: ' + e.message; }
  } finally {
    if (!silent) setLoading(-1);
  }
}

function versionKey(v) {
  const m = /^v?(\d+)\.(\d+)\.(\d+)/.exec(v || '');
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : [-1, -1, -1];
}
function cmpVersionDesc(a, b) {
  const x = versionKey(a), y = versionKey(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return y[i] - x[i];
  return a < b ? -1 : a > b ? 1 : 0;
}

function renderRail() {
  const rail = clear($('f-rail'));
  const counts = {};
  for (const r of state.files) { const k = displayKind(r); counts[k] = (counts[k] || 0) + 1; }
  const searching = $('f-q').value.trim() !== '';
  for (const k of KINDS) {
    rail.appendChild(h('li', {
      class: !searching && k.id === state.kind ? 'on' : '',
      dataset: { kind: k.id },
      onclick: () => { state.kind = k.id; store.set('files.kind', k.id); if (searching) $('f-q').value = ''; if (searching) loadFiles(); else renderFiles(); },
    }, h('span', null, k.label), h('span', { class: 'count' }, String(counts[k.id] || 0))));
  }
}

function holderNames(r) {
  return (r.holders || []).map((x) => x.name || short(x.nodeId, 8)).join(', ');
}

function fileRow(r, cls, label) {
  const meta = Object.keys(r.meta || {}).slice(0, 3).map((k) => k + '=' + r.meta[k]).join(' · ');
  const tags = (r.tags || []).map((t) => h('span', { class: 'chip' }, t));
  return h('tr', { class: 'click ' + (cls || ''), dataset: { hash: r.hash }, onclick: () => openDrawer(r.hash) },
    h('td', null, h('span', { class: 'fname' }, r.name), label ? h('span', { class: 'chip kind' }, label) : null,
      r.local ? null : h('span', { class: 'chip' }, r.partial ? 'partial' : 'remote'), tags),
    h('td', { class: 'num' }, humanSize(r.length)),
    h('td', { class: 'meta' }, meta),
    h('td', { class: 'hash' }, short(r.hash)),
    h('td', { class: 'meta' }, holderNames(r)));
}

// A group: a header row (which may open its manifest's drawer) and its members, newest first,
// 100 at a time.
function groupRows(out, key, title, manifest, members) {
  const open = state.open.has(key);
  const total = members.reduce((a, m) => a + (Number(m.length) || 0), 0);
  const head = h('tr', { class: 'group click', dataset: { group: key } },
    h('td', null, (open ? '▾ ' : '▸ '), h('span', { class: 'fname' }, title), ' ',
      h('span', { class: 'chip' }, members.length + (members.length === 1 ? ' member' : ' members')),
      manifest ? h('button', { class: 'small', onclick: (ev) => { ev.stopPropagation(); openDrawer(manifest.hash); } }, 'details') : null),
    h('td', { class: 'num' }, humanSize(total)), h('td'), h('td', { class: 'hash' }, manifest ? short(manifest.hash) : ''), h('td'));
  head.addEventListener('click', () => {
    if (state.open.has(key)) state.open.delete(key); else state.open.add(key);
    renderFiles();
  });
  out.push(() => head);
  if (!open) return;
  const sorted = members.slice().sort((a, b) => (b.ts || 0) - (a.ts || 0));
  const shown = state.showAll.has(key) ? sorted : sorted.slice(0, 100);
  for (const m of shown) out.push(() => fileRow(m, 'member'));
  if (shown.length < sorted.length) {
    out.push(() => h('tr', { class: 'more' }, h('td', { colspan: 5 },
      h('button', { class: 'small', onclick: () => { state.showAll.add(key); renderFiles(); } },
        'show all ' + sorted.length))));
  }
}

// Rows go in a few hundred at first and the rest in batches after, so a long list shows its first
// rows at once; a newer paint stops an older one.
let paintGen = 0;
function paintRows(tbody, makers) {
  const gen = ++paintGen;
  clear(tbody);
  let i = 0;
  const step = (n) => {
    if (gen !== paintGen) return;
    const frag = document.createDocumentFragment();
    for (const end = Math.min(makers.length, i + n); i < end; i++) frag.appendChild(makers[i]());
    tbody.appendChild(frag);
    if (i < makers.length) setTimeout(() => step(1000), 0);
  };
  step(200);
}

function renderFiles() {
  renderRail();
  const tbody = $('f-rows');
  const out = [];
  const rows = state.files;
  const searching = $('f-q').value.trim() !== '';
  if (searching) {
    for (const r of rows) out.push(() => fileRow(r, '', KINDS.find((k) => k.id === displayKind(r)).label));
  } else if (state.kind === 'file') {
    for (const r of rows) if (displayKind(r) === 'file') out.push(() => fileRow(r));
  } else if (state.kind === 'table' || state.kind === 'collection') {
    const suffix = state.kind === 'table' ? '.table' : '.collection';
    const groups = new Map();
    const group = (name) => {
      if (!groups.has(name)) groups.set(name, { manifests: [], members: [] });
      return groups.get(name);
    };
    for (const r of rows) {
      if (r.kind === state.kind && r.name.endsWith(suffix)) group(r.name).manifests.push(r);
      else if (r.kind === 'member' && displayKind(r) === state.kind) group(r.parent).members.push(r);
    }
    for (const name of [...groups.keys()].sort()) {
      const g = groups.get(name);
      const manifest = g.manifests.find((m) => m.head) || g.manifests[0] || null;
      groupRows(out, state.kind + ':' + name, name, manifest, g.members);
    }
  } else if (state.kind === 'release') {
    const groups = new Map();
    for (const r of rows) {
      if (displayKind(r) !== 'release') continue;
      const v = r.release || 'unversioned';
      if (!groups.has(v)) groups.set(v, []);
      groups.get(v).push(r);
    }
    const keys = [...groups.keys()].sort((a, b) => (a === 'unversioned') - (b === 'unversioned') || cmpVersionDesc(a, b));
    for (const v of keys) groupRows(out, 'release:' + v, v, null, groups.get(v));
  } else {
    const loose = [];
    for (const r of rows) {
      if (displayKind(r) !== 'engine') continue;
      if (r.kind === 'member') loose.push(r); else out.push(() => fileRow(r));
    }
    if (loose.length) groupRows(out, 'engine:loose', 'members no manifest names', null, loose);
  }
  paintRows(tbody, out);
  const empty = $('f-empty');
  empty.textContent = searching ? 'Nothing matches.' : 'Nothing here yet. Add files with the button or drop them anywhere on the page.';
  empty.hidden = out.length > 0;
}

let searchTimer = null;
function scheduleSearch() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => loadFiles(), 200);
}

// Posts a file's bytes, reporting the bytes sent as they go.
function sendFile(path, file, onProgress) {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', path);
    x.setRequestHeader('content-type', 'application/octet-stream');
    x.upload.onprogress = (ev) => { if (ev.lengthComputable) onProgress(ev.loaded, ev.total); };
    x.onload = () => {
      let body = null;
      try { body = JSON.parse(x.responseText); } catch (e) { body = null; }
      if (x.status < 200 || x.status > 299) reject(new Error(body && typeof body.error === 'string' ? body.error : String(x.status)));
      else resolve(body);
    };
    x.onerror = () => { nodeGone(); reject(new Error('the node does not answer')); };
    x.send(file);
  });
}

// Uploads go one at a time, in order; the list and the status reload after the last one.
let uploadQueue = Promise.resolve();
function upload(files) {
  const list = Array.from(files || []);
  if (!list.length) return uploadQueue;
  uploadQueue = uploadQueue.then(async () => {
    const note = $('f-upload');
    let failed = 0;
    for (let i = 0; i < list.length; i++) {
      const f = list[i];
      const which = f.name + (list.length > 1 ? ' (' + (i + 1) + ' of ' + list.length + ')' : '');
      note.textContent = 'adding ' + which + '…';
      try {
        await sendFile('api/add?name=' + enc(f.name), f, (sent, total) => {
          note.textContent = sent < total
            ? 'adding ' + which + ' — ' + Math.floor((100 * sent) / total) + '% · ' + humanSize(sent) + ' of ' + humanSize(total)
            : 'adding ' + which + ' — sent, the node is storing it…';
        });
      } catch (e) {
        failed++;
        note.textContent = 'could not add ' + f.name + ': ' + e.message;
      }
    }
    if (!failed) note.textContent = '';
    try { await loadStatus(); } catch (e) { /* next tick */ }
    await loadFiles(true);
  });
  return uploadQueue;
}

function setupDrop() {
  const zone = $('dropzone');
  let depth = 0;
  const isFiles = (ev) => {
    const types = Array.from((ev.dataTransfer && ev.dataTransfer.types) || []);
    return types.includes('Files') && !types.includes('application/x-vexil-palette');
  };
  document.addEventListener('dragenter', (ev) => {
    if (!isFiles(ev)) return;
    ev.preventDefault();
    depth++;
    zone.hidden = false;
  });
  document.addEventListener('dragover', (ev) => { if (isFiles(ev)) ev.preventDefault(); });
  document.addEventListener('dragleave', (ev) => {
    if (!isFiles(ev)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) zone.hidden = true;
  });
  document.addEventListener('drop', (ev) => {
    if (!isFiles(ev)) return;
    ev.preventDefault();
    depth = 0;
    zone.hidden = true;
    upload(ev.dataTransfer.files);
  });
}

// ---- drawer --------------------------------------------------------------------------------------

function closeDrawer() {
  state.drawer = null;
  state.drawerGen++;
  $('drawer').hidden = true;
}

async function openDrawer(hash) {
  const gen = ++state.drawerGen;
  const drawer = $('drawer');
  // Another file's details never stay on show while this one loads.
  if (state.drawer !== hash || drawer.hidden) {
    $('d-name').textContent = 'loading…';
    clear($('d-body'));
  }
  state.drawer = hash;
  drawer.hidden = false;
  let f;
  try {
    f = await api('api/file/' + hash);
  } catch (e) {
    if (gen !== state.drawerGen) return;
    $('d-name').textContent = short(hash, 16);
    clear($('d-body')).appendChild(h('p', { class: 'err' }, 'error: ' + e.message));
    return;
  }
  if (gen !== state.drawerGen) return;
  renderDrawer(f);
}

function section(title, ...kids) { return h('section', null, title ? h('h4', null, title) : null, kids); }

function renderDrawer(f) {
  $('d-name').textContent = f.name;
  const body = clear($('d-body'));
  const reopen = () => { if (state.drawer === f.hash) openDrawer(f.hash); };
  const err = h('p', { class: 'err' });
  const fail = (e) => { err.textContent = e.message; };

  // Name and rename.
  const nameInput = h('input', { type: 'text', value: f.name, id: 'd-rename-input' });
  const renameBtn = h('button', { id: 'd-rename' }, 'Rename');
  renameBtn.addEventListener('click', async () => {
    try {
      await post('api/rename', { hash: f.hash, name: nameInput.value.trim() });
      reopen();
      loadFiles(true);
    } catch (e) { fail(e); }
  });
  const holders = (f.holders || []).map((x) => x.name || short(x.nodeId, 8));
  body.appendChild(section(null,
    h('div', { class: 'row' }, nameInput, renameBtn),
    h('dl', { class: 'facts' },
      h('dt', null, 'size'), h('dd', null, humanSize(f.length) + ' (' + f.length + ' bytes)'),
      h('dt', null, 'type'), h('dd', null, f.mime || ''),
      h('dt', null, 'hash'), h('dd', { class: 'hash' }, f.hash),
      h('dt', null, 'here'), h('dd', null, f.local ? 'held on this node' : 'not held here'),
      h('dt', null, 'holders'), h('dd', null, holders.length ? holders.join(', ') : 'no other node'))));

  // Actions.
  const acts = h('div', { class: 'actions' });
  const progress = h('div', { class: 'progress', hidden: true }, h('div'));
  const jobNote = h('p', { class: 'muted', id: 'd-job' });
  if (f.local) {
    acts.appendChild(h('button', { id: 'd-view', onclick: () => openViewer(f.hash, f) }, 'View'));
    acts.appendChild(h('a', { id: 'd-download', href: 'api/blob/' + f.hash + '?dl=1', download: '' }, h('button', { tabindex: -1 }, 'Download')));
    const push = h('button', { id: 'd-push' }, 'Send to peers');
    push.addEventListener('click', () => sendToPeers(f, push, jobNote, reopen));
    acts.appendChild(push);
  } else {
    const fetchBtn = h('button', { id: 'd-fetch', class: 'primary' }, f.partial ? 'Resume fetch' : 'Fetch from peers');
    fetchBtn.addEventListener('click', () => fetchFromPeers(f, fetchBtn, jobNote, progress, reopen));
    acts.appendChild(fetchBtn);
  }
  const rm = h('button', { id: 'd-rm' }, 'Remove');
  let armed = false;
  rm.addEventListener('click', async () => {
    if (!armed) { armed = true; rm.textContent = 'Remove for every device?'; return; }
    try {
      await post('api/rm', { hash: f.hash });
      closeDrawer();
      loadFiles(true);
      loadStatus().catch(() => {});
    } catch (e) { fail(e); }
  });
  acts.appendChild(rm);
  body.appendChild(section(null, acts, progress, jobNote, err));

  // Tags.
  const tagInput = h('input', { type: 'text', placeholder: 'new tag', id: 'd-tag-input' });
  const tagList = h('div', { id: 'd-tags' });
  const tagChange = async (op, tag) => {
    try {
      const out = await post('api/file/' + f.hash + '/tags', { [op]: [tag] });
      f.tags = out.tags || [];
      drawTags();
      loadFiles(true);
    } catch (e) { fail(e); }
  };
  const drawTags = () => {
    clear(tagList);
    for (const t of f.tags || []) {
      tagList.appendChild(h('span', { class: 'chip' }, t, h('button', { title: 'remove tag', onclick: () => tagChange('rm', t) }, '×')));
    }
    if (!(f.tags || []).length) tagList.appendChild(h('span', { class: 'muted' }, 'no tags'));
  };
  drawTags();
  const addTag = h('button', { id: 'd-tag-add' }, 'Add tag');
  addTag.addEventListener('click', () => { const t = tagInput.value.trim(); if (t) { tagInput.value = ''; tagChange('add', t); } });
  body.appendChild(section('Tags', tagList, h('div', { class: 'row' }, tagInput, addTag)));

  // Metadata.
  const metaList = h('dl', { class: 'facts', id: 'd-meta' });
  const metaChange = async (payload) => {
    try {
      const out = await post('api/file/' + f.hash + '/meta', payload);
      f.meta = out.meta || {};
      drawMeta();
      loadFiles(true);
    } catch (e) { fail(e); }
  };
  const drawMeta = () => {
    clear(metaList);
    for (const k of Object.keys(f.meta || {}).sort()) {
      metaList.appendChild(h('dt', null, k));
      metaList.appendChild(h('dd', null, String(f.meta[k]), ' ', h('button', { class: 'small', onclick: () => metaChange({ del: [k] }) }, 'delete')));
    }
  };
  drawMeta();
  const mk = h('input', { type: 'text', placeholder: 'key', id: 'd-meta-key' });
  const mv = h('input', { type: 'text', placeholder: 'value', id: 'd-meta-value' });
  const setMeta = h('button', { id: 'd-meta-set' }, 'Set');
  setMeta.addEventListener('click', () => {
    const k = mk.value.trim();
    if (!k) return;
    metaChange({ set: { [k]: mv.value } });
    mk.value = ''; mv.value = '';
  });
  body.appendChild(section('Metadata', metaList, h('div', { class: 'row' }, mk, mv, setMeta)));

  // Relations.
  const rels = h('ul', { class: 'plain', id: 'd-rels' });
  for (const r of f.relations || []) {
    const other = r.hash;
    rels.appendChild(h('li', null,
      r.dir === 'out' ? '→ ' : '← ', h('span', { class: 'chip' }, r.type), ' ',
      h('a', { href: '#', onclick: (ev) => { ev.preventDefault(); openDrawer(other); } }, r.name), ' ',
      h('button', { class: 'small', onclick: async () => {
        try {
          await post('api/unlink', r.dir === 'out' ? { from: f.hash, to: other, type: r.type } : { from: other, to: f.hash, type: r.type });
          reopen();
        } catch (e) { fail(e); }
      } }, 'unlink')));
  }
  if (!(f.relations || []).length) rels.appendChild(h('li', { class: 'muted' }, 'no relations'));
  const listId = 'd-targets-' + state.drawerGen;
  const targets = h('datalist', { id: listId });
  for (const r of state.files) if (r.hash !== f.hash) targets.appendChild(h('option', { value: r.name }, short(r.hash)));
  const relType = h('input', { type: 'text', value: 'related', id: 'd-link-type', class: 'narrow' });
  const relTarget = h('input', { type: 'text', placeholder: 'file name or hash', list: listId, id: 'd-link-target' });
  const linkBtn = h('button', { id: 'd-link' }, 'Link');
  linkBtn.addEventListener('click', async () => {
    const want = relTarget.value.trim();
    let to = '';
    if (/^[0-9a-f]{64}$/.test(want)) to = want;
    else {
      const hit = state.files.find((r) => r.name === want && r.hash !== f.hash);
      if (hit) to = hit.hash;
    }
    if (!to) { err.textContent = 'no listed file named ' + want; return; }
    try {
      await post('api/link', { from: f.hash, to, type: relType.value.trim() });
      reopen();
    } catch (e) { fail(e); }
  });
  body.appendChild(section('Relations', rels, targets, h('div', { class: 'row' }, relType, relTarget, linkBtn)));

  // Versions.
  const vers = h('ul', { class: 'plain' });
  for (const v of f.versions || []) {
    vers.appendChild(h('li', null,
      h('a', { href: '#', class: 'hash', onclick: (ev) => { ev.preventDefault(); openDrawer(v.hash); } }, short(v.hash)), ' ',
      v.name, ' · ', humanSize(v.length), ' · ', when(v.ts),
      v.head ? h('span', { class: 'chip good' }, 'current') : null,
      v.local ? null : h('span', { class: 'chip' }, 'remote')));
  }
  body.appendChild(section('Versions', vers));

  // BitTorrent.
  if (f.infohash) {
    body.appendChild(section('BitTorrent',
      h('dl', { class: 'facts' }, h('dt', null, 'infohash'), h('dd', { class: 'hash' }, f.infohash),
        h('dt', null, 'piece length'), h('dd', null, humanSize(f.pieceLength))),
      h('div', { class: 'actions' }, copyButton('Copy magnet', () => f.magnet),
        f.local ? h('a', { href: 'api/file/' + f.hash + '/torrent' }, h('button', { tabindex: -1 }, '.torrent')) : null),
      h('p', { class: 'muted' }, state.status && state.status.seedOpen
        ? 'This node seeds to any BitTorrent client that knows the infohash.'
        : 'This node serves the bytes only to peers it has synced with.')));
  }
}

function sendToPeers(f, btn, note, reopen) {
  btn.disabled = true;
  post('api/push', { hash: f.hash }).then(() => {
    const key = 'push:' + f.hash;
    const timer = setInterval(async () => {
      let jobs;
      try { jobs = await api('api/jobs'); } catch (e) { return; }
      const j = jobs && jobs[key];
      if (!j) return;
      if (j.status === 'running') {
        note.textContent = j.total ? 'sent to ' + j.done + ' of ' + j.total + ' peers' + (j.note ? ' — ' + j.note : '') : (j.note || 'sending…');
        return;
      }
      clearInterval(timer);
      note.textContent = 'reached ' + j.done + ' of ' + j.total + ' peers' + (j.error ? ' — ' + j.error : '');
      setTimeout(reopen, 1500);
    }, 800);
  }).catch((e) => { btn.disabled = false; btn.textContent = e.message; });
}

function fetchFromPeers(f, btn, note, progress, reopen) {
  btn.disabled = true;
  let last = null;
  post('api/fetch', { hash: f.hash }).then((first) => {
    if (first && first.status === 'done' && first.startedAt === undefined) { reopen(); loadFiles(true); return; }
    const timer = setInterval(async () => {
      let jobs;
      try { jobs = await api('api/jobs'); } catch (e) { return; }
      const j = jobs && jobs[f.hash];
      if (!j) return;
      if (j.total > 0) {
        progress.hidden = false;
        progress.firstChild.style.width = Math.min(100, (100 * j.done) / j.total) + '%';
        const now = Date.now();
        let rate = '';
        if (last && now > last.at && j.done >= last.done) rate = ' · ' + humanSize(((j.done - last.done) * (f.pieceLength || 0) * 1000) / (now - last.at)) + '/s';
        last = { at: now, done: j.done };
        note.textContent = j.done + ' of ' + j.total + ' pieces' + rate + (j.note ? ' — ' + j.note : '');
      } else {
        note.textContent = j.note || 'fetching…';
      }
      if (j.status === 'running') return;
      clearInterval(timer);
      if (j.status === 'done') {
        note.textContent = 'fetched';
        reopen();
        loadFiles(true);
        loadStatus().catch(() => {});
      } else {
        btn.disabled = false;
        note.textContent = (j.error || 'failed') + (j.note ? ' — ' + j.note : '');
      }
    }, 500);
  }).catch((e) => { btn.disabled = false; btn.textContent = e.message; });
}

// ---- viewer --------------------------------------------------------------------------------------

const viewer = { hash: null, name: '', mime: '', total: 0, bytes: new Uint8Array(0), mode: 'text', gen: 0 };

function closeViewer() { viewer.gen++; viewer.hash = null; $('viewer').hidden = true; clear($('v-body')); }

async function openViewer(hash, f) {
  const gen = ++viewer.gen;
  if (!f) {
    try { f = await api('api/file/' + hash); } catch (e) { f = { hash, name: short(hash, 16), mime: '' }; }
  }
  if (gen !== viewer.gen) return;
  Object.assign(viewer, { hash, name: f.name, mime: f.mime || '', total: Number(f.length) || 0, bytes: new Uint8Array(0) });
  $('v-name').textContent = f.name;
  $('viewer').hidden = false;
  if (viewer.mime.startsWith('image/')) { viewer.mode = 'image'; drawViewer(); return; }
  viewer.mode = '';
  await loadChunk(gen);
}

async function loadChunk(gen) {
  const off = viewer.bytes.length;
  try {
    const res = await fetch('api/preview/' + viewer.hash + '?off=' + off + '&len=16384');
    if (!res.ok) {
      let msg = String(res.status);
      try { const b = await res.json(); if (b && b.error) msg = b.error; } catch (e) { /* status only */ }
      throw new Error(msg);
    }
    const len = Number(res.headers.get('x-file-length'));
    if (!Number.isNaN(len)) viewer.total = len;
    const chunk = new Uint8Array(await res.arrayBuffer());
    if (gen !== viewer.gen) return;
    const all = new Uint8Array(viewer.bytes.length + chunk.length);
    all.set(viewer.bytes, 0);
    all.set(chunk, viewer.bytes.length);
    viewer.bytes = all;
    if (!viewer.mode) viewer.mode = all.subarray(0, 1024).includes(0) ? 'hex' : 'text';
    drawViewer();
  } catch (e) {
    if (gen !== viewer.gen) return;
    clear($('v-body')).appendChild(h('p', { class: 'err' }, 'error: ' + e.message));
  }
}

function hexDump(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) {
    const row = bytes.subarray(i, i + 16);
    let hex = '', asc = '';
    for (let j = 0; j < 16; j++) {
      if (j < row.length) {
        hex += row[j].toString(16).padStart(2, '0') + ' ';
        asc += row[j] >= 32 && row[j] < 127 ? String.fromCharCode(row[j]) : '.';
      } else hex += '   ';
      if (j === 7) hex += ' ';
    }
    lines.push(i.toString(16).padStart(8, '0') + '  ' + hex + ' ' + asc);
  }
  return lines.join('\n');
}

function drawViewer() {
  const body = clear($('v-body'));
  for (const b of document.querySelectorAll('#viewer .modes button')) b.classList.toggle('on', b.dataset.mode === viewer.mode);
  $('v-body').dataset.mode = viewer.mode;
  const more = $('v-more');
  if (viewer.mode === 'image') {
    body.appendChild(h('img', { src: 'api/blob/' + viewer.hash, alt: viewer.name }));
    more.hidden = true;
    $('v-info').textContent = humanSize(viewer.total);
    return;
  }
  if (viewer.mode === 'hex') body.appendChild(h('pre', { id: 'v-hex' }, hexDump(viewer.bytes)));
  else body.appendChild(h('pre', { id: 'v-text' }, new TextDecoder('utf-8', { fatal: false }).decode(viewer.bytes)));
  more.hidden = viewer.bytes.length >= viewer.total;
  $('v-info').textContent = humanSize(viewer.bytes.length) + ' of ' + humanSize(viewer.total);
}

function setupViewer() {
  for (const b of document.querySelectorAll('#viewer .modes button')) {
    b.addEventListener('click', () => {
      viewer.mode = b.dataset.mode;
      if (viewer.mode !== 'image' && viewer.bytes.length === 0 && viewer.total > 0) loadChunk(viewer.gen);
      else drawViewer();
    });
  }
  $('v-more').addEventListener('click', () => loadChunk(viewer.gen));
  $('v-close').addEventListener('click', closeViewer);
  $('d-close').addEventListener('click', closeDrawer);
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    if (!$('viewer').hidden) closeViewer();
    else if (!$('drawer').hidden) closeDrawer();
  });
}

// ---- graph ---------------------------------------------------------------------------------------

async function loadGraph() {
  try {
    state.graph = await api('api/graph');
  } catch (e) {
    clear($('g-canvas')).appendChild(h('p', { class: 'err' }, 'error: ' + e.message));
    return;
  }
  drawGraph();
}

// Folds the catalog into drawn nodes of one kind: files and engine records one node each; table,
// collection and release records one node per table or collection file or per release version.
function foldGraph(kind) {
  const nodes = new Map();
  const owner = new Map();  // record hash -> node id
  const rows = (state.graph && state.graph.nodes) || [];
  const groupOf = (r) => {
    const k = displayKind(r);
    if (k === 'release') return 'release:' + (r.release || 'unversioned');
    if (k === 'table' || k === 'collection') return k + ':' + (r.kind === 'member' ? r.parent : r.name);
    return null;
  };
  const counts = {};
  const seenGroups = new Set();
  for (const r of rows) {
    const k = displayKind(r);
    const g = groupOf(r);
    if (g) { if (!seenGroups.has(g)) { seenGroups.add(g); counts[k] = (counts[k] || 0) + 1; } } else counts[k] = (counts[k] || 0) + 1;
    if (k !== kind) continue;
    const id = g || r.hash;
    owner.set(r.hash, id);
    let n = nodes.get(id);
    if (!n) {
      n = { id, name: g ? g.slice(g.indexOf(':') + 1) : r.name, hash: g ? '' : r.hash, head: g ? false : r.head,
        local: false, ts: 0, members: 0, edges: 0, release: k === 'release' ? (r.release || '') : '' };
      nodes.set(id, n);
    }
    if (g) {
      // The table or collection file, or the release manifest, gives the node its hash and current
      // flag; the rest count as its members.
      const manifest = k === 'release' ? /^vexil-release-v\d+\.\d+\.\d+\.json$/.test(r.name) : r.kind !== 'member';
      if (!manifest) n.members++;
      else if (!n.hash || r.head) { n.hash = r.hash; n.head = r.head; }
    }
    n.local = n.local || r.local;
    n.ts = Math.max(n.ts, r.ts || 0);
  }
  const edges = [];
  const seen = new Set();
  for (const e of (state.graph && state.graph.edges) || []) {
    const a = owner.get(e.from), b = owner.get(e.to);
    if (!a || !b || a === b) continue;
    const key = a + '\u0000' + b + '\u0000' + e.type;
    if (seen.has(key)) continue;
    seen.add(key);
    edges.push({ a, b, type: e.type, version: e.version });
    nodes.get(a).edges++;
    nodes.get(b).edges++;
  }
  return { nodes: [...nodes.values()], edges, counts };
}

function drawGraph() {
  const rows = (state.graph && state.graph.nodes) || [];
  const probe = foldGraph('file');
  let kind = state.graphKind;
  if (!KINDS.some((k) => k.id === kind) || !(probe.counts[kind] > 0)) {
    const first = KINDS.find((k) => probe.counts[k.id] > 0);
    kind = kind && KINDS.some((k) => k.id === kind) && !first ? kind : (first ? first.id : 'file');
  }
  const rail = clear($('g-rail'));
  for (const k of KINDS) {
    rail.appendChild(h('li', { class: k.id === kind ? 'on' : '', onclick: () => { state.graphKind = k.id; store.set('graph.kind', k.id); drawGraph(); } },
      h('span', null, k.label), h('span', { class: 'count' }, String(probe.counts[k.id] || 0))));
  }
  const g = foldGraph(kind);
  const filter = $('g-filter').value.trim().toLowerCase();
  let nodes = g.nodes.filter((n) => !filter || n.name.toLowerCase().includes(filter));
  const connected = $('g-connected');
  if (!state.graphConnectedTouched) connected.checked = nodes.length > 40;
  const total = nodes.length;
  let hiddenUnlinked = 0;
  if (connected.checked) {
    const before = nodes.length;
    nodes = nodes.filter((n) => n.edges > 0);
    hiddenUnlinked = before - nodes.length;
  }
  nodes.sort((a, b) => b.edges - a.edges || b.ts - a.ts);
  nodes = nodes.slice(0, 200);
  const ids = new Set(nodes.map((n) => n.id));
  const edges = g.edges.filter((e) => ids.has(e.a) && ids.has(e.b));
  $('g-note').textContent = 'drawing ' + nodes.length + ' of ' + total + (hiddenUnlinked ? ' · ' + hiddenUnlinked + ' unlinked hidden' : '') + (rows.length ? '' : ' · the catalog is empty');
  layoutAndDraw(nodes, edges, kind);
}

function layoutAndDraw(nodes, edges, kind) {
  const W = 1000, H = 560;
  const pos = new Map();
  nodes.forEach((n, i) => {
    const a = (i / Math.max(1, nodes.length)) * Math.PI * 2;
    const r = 150 + (i % 7) * 18;
    pos.set(n.id, { x: W / 2 + Math.cos(a) * r, y: H / 2 + Math.sin(a) * r, vx: 0, vy: 0 });
  });
  const P = nodes.map((n) => pos.get(n.id));
  const E = edges.map((e) => [pos.get(e.a), pos.get(e.b)]);
  // Fruchterman-Reingold with a pull towards the middle, cooled over a fixed number of rounds.
  const k = Math.min(70, Math.max(12, Math.sqrt((W * H) / Math.max(1, P.length)) * 0.3));
  let temp = W / 8;
  for (let it = 0; it < 200; it++) {
    for (const p of P) { p.vx = 0; p.vy = 0; }
    for (let i = 0; i < P.length; i++) {
      for (let j = i + 1; j < P.length; j++) {
        const dx = P[i].x - P[j].x, dy = P[i].y - P[j].y;
        const d = Math.max(1, Math.hypot(dx, dy));
        const f = (k * k) / d / d;
        P[i].vx += dx * f; P[i].vy += dy * f; P[j].vx -= dx * f; P[j].vy -= dy * f;
      }
    }
    for (const [a, b] of E) {
      const dx = b.x - a.x, dy = b.y - a.y;
      const d = Math.max(1, Math.hypot(dx, dy));
      const f = d / k;
      a.vx += dx * f; a.vy += dy * f; b.vx -= dx * f; b.vy -= dy * f;
    }
    for (const p of P) {
      p.vx += (W / 2 - p.x) * 0.06; p.vy += (H / 2 - p.y) * 0.06;
      const d = Math.max(1, Math.hypot(p.vx, p.vy));
      const step = Math.min(d, temp);
      p.x = Math.min(W - 30, Math.max(20, p.x + (p.vx / d) * step));
      p.y = Math.min(H - 20, Math.max(20, p.y + (p.vy / d) * step));
    }
    temp = Math.max(1, temp * 0.97);
  }
  const color = getComputedStyle(document.documentElement).getPropertyValue('--k-' + kind).trim() || '#5aa9ff';
  const svg = s('svg', { viewBox: '0 0 ' + W + ' ' + H, id: 'g-svg' });
  for (const e of edges) {
    const a = pos.get(e.a), b = pos.get(e.b);
    svg.appendChild(s('line', { x1: a.x, y1: a.y, x2: b.x, y2: b.y, stroke: '#3a4452', 'stroke-width': 1, 'stroke-dasharray': e.version ? '4 3' : null }));
  }
  for (const n of nodes) {
    const p = pos.get(n.id);
    const r = 5 + Math.min(14, Math.sqrt(n.members || 0) * 2);
    const c = s('circle', { cx: p.x, cy: p.y, r, fill: n.local ? color : '#0b0e12', stroke: n.head ? color : '#4a5360', 'stroke-width': n.head ? 2.5 : 1.2 },
      s('title', null, n.name + (n.members ? ' (' + n.members + ')' : '')));
    c.addEventListener('click', () => {
      if (kind === 'release') { state.kind = 'release'; store.set('files.kind', 'release'); state.open.add('release:' + (n.release || 'unversioned')); $('f-q').value = ''; showTab('files'); loadFiles(); return; }
      if (n.hash) openDrawer(n.hash);
    });
    svg.appendChild(c);
    svg.appendChild(s('text', { x: p.x + r + 3, y: p.y + 3 }, n.name.length > 28 ? n.name.slice(0, 27) + '…' : n.name));
  }
  clear($('g-canvas')).appendChild(svg);
}

// ---- peers ---------------------------------------------------------------------------------------

async function loadPeers() {
  let r;
  try {
    r = await api('api/reachability');
  } catch (e) {
    $('p-err').textContent = 'error: ' + e.message;
    return;
  }
  $('p-err').textContent = '';
  const self = r.self || {};
  const facts = clear($('p-self'));
  const fact = (k, v) => { facts.appendChild(h('dt', null, k)); facts.appendChild(h('dd', null, v)); };
  const st = state.status || {};
  fact('node', (st.nodeName || '') + ' · ' + short(st.nodeId, 16));
  fact('sync port', String(st.wirePort || ''));
  fact('QUIC', self.quic_port ? self.quic_port + (self.quic_ports > 1 ? ' (' + self.quic_ports + ' ports)' : '') : 'off');
  if (self.advertise) fact('advertises', self.advertise);
  if (self.public_udp) fact('public UDP', self.public_udp);
  fact('newest release', r.latest || 'none known');
  if (r.self_stale) fact('update', 'this node runs an older release');
  const t = r.transport || {};
  fact('connections', (t.quic || 0) + ' over QUIC, ' + (t.tcp || 0) + ' over TCP');

  const peers = Array.isArray(r.peers) ? r.peers : [];
  // With its own QUIC endpoint off this node dials every peer over TCP, whatever UDP addresses the
  // peer gave; with it on, a peer whose last dial failed is not reachable over anything.
  const quicOn = self.quic_port > 0;
  const overQuic = (p) => quicOn && (p.quic || []).length > 0;
  const quic = quicOn ? peers.filter((p) => overQuic(p) && p.reachable !== false).length + ' reachable over QUIC' : 'QUIC off: peers are reached over TCP';
  // Heard: the node's own judgement, which leaves out a peer whose last dial failed since its hello.
  const recent = peers.filter((p) => p.heard === true).length;
  const newest = r.latest ? peers.filter((p) => p.version === r.latest).length : 0;
  $('p-banner').textContent = peers.length + (peers.length === 1 ? ' peer' : ' peers') + ' · ' + quic + ' · ' +
    recent + ' heard in the last minute' + (r.latest ? ' · ' + newest + ' on the newest release (' + r.latest + ')' : '');

  const tbody = clear($('p-rows'));
  for (const p of peers) {
    const ver = h('td', null, p.version || '?');
    if (r.latest && p.stale) {
      const b = h('button', { class: 'small' }, 'update');
      b.addEventListener('click', async () => {
        b.disabled = true;
        try {
          const out = await post('api/update-peer', { host: p.host, port: p.port, node_id: p.node_id, wire_tls: p.wire_tls });
          b.textContent = out.msg || out.error || 'asked';
        } catch (e) { b.textContent = e.message; }
      });
      ver.appendChild(document.createTextNode(' '));
      ver.appendChild(b);
    } else if (r.latest && p.version === r.latest) {
      ver.appendChild(h('span', { class: 'chip good' }, 'newest'));
    }
    tbody.appendChild(h('tr', { dataset: { node: p.node_id } },
      h('td', null, p.name || ''),
      h('td', { class: 'mono' }, p.host ? (p.host.includes(':') ? '[' + p.host + ']' : p.host) + ':' + p.port : ''),
      h('td', null, overQuic(p) ? 'QUIC' : 'TCP'),
      ver,
      h('td', { class: 'hash' }, short(p.node_id, 16)),
      p.reachable === false
        ? h('td', null, h('span', { class: 'chip bad', title: p.error || 'the last attempt to reach it failed' }, 'unreachable'),
          ' heard ' + ago(p.last_seen), p.error ? h('div', { class: 'muted' }, p.error) : null)
        : h('td', null, ago(p.last_seen))));
  }
  if (!peers.length) tbody.appendChild(h('tr', null, h('td', { colspan: 6, class: 'muted' }, 'No peers yet: invite a device or join a library.')));
}

function setupPeers() {
  $('p-invite').addEventListener('click', async () => {
    $('p-invite-err').textContent = '';
    $('p-invite-out').hidden = true;
    try {
      // The node finds its own address when it can; a host:port given here overrides it.
      const host = $('p-invite-host').value.trim();
      const out = await post('api/invite', host ? { host } : {});
      $('p-invite-out').hidden = false;
      $('p-invite-link').value = out.link || '';
      $('p-invite-note').textContent = out.note || '';
      $('p-invite-host').required = false;
    } catch (e) {
      $('p-invite-err').textContent = e.message;
      // Without an address of its own the node needs one given here: the field says so.
      if (/host:port/.test(e.message) && !$('p-invite-host').value.trim()) {
        $('p-invite-host').required = true;
        $('p-invite-host').placeholder = 'host:port others reach this node at (required here)';
        $('p-invite-host').focus();
      }
    }
  });
  $('p-invite-copy').addEventListener('click', () => copyText($('p-invite-link').value));
  $('p-accept').addEventListener('click', async () => {
    const out = $('p-accept-out');
    try {
      const r = await post('api/invite/accept', { code: $('p-code').value.trim() });
      out.textContent = r.msg || '';
      setTimeout(() => { if (state.tab === 'peers') loadPeers(); }, 20000);
    } catch (e) { out.textContent = e.message; }
  });
  $('p-join').addEventListener('click', async () => {
    const status = $('p-join-status');
    const btn = $('p-join');
    try {
      const job = await post('api/join', { link: $('p-link').value.trim() });
      btn.disabled = true;
      showJoin(job);
      clearInterval(state.joinTimer);
      state.joinTimer = setInterval(async () => {
        let jobs;
        try { jobs = await api('api/jobs'); } catch (e) { return; }
        const j = jobs && jobs.join;
        if (!j) return;
        showJoin(j);
        if (j.status !== 'running') {
          clearInterval(state.joinTimer);
          state.joinTimer = null;
          btn.disabled = false;
          // A join may take the catalog as a snapshot without moving the operation mark: read the
          // list again whatever the mark says.
          loadStatus().catch(() => {}).then(() => loadFiles(true));
          if (state.tab === 'peers') loadPeers();
        }
      }, 1000);
    } catch (e) { status.textContent = e.message; }
  });
  $('p-join-code-copy').addEventListener('click', () => copyText($('p-join-code-text').value));
  $('p-update-self').addEventListener('click', async () => {
    const b = $('p-update-self');
    try {
      const out = await post('api/update-self', {});
      b.textContent = out.msg || out.error || 'asked';
    } catch (e) { b.textContent = e.message; }
  });
}

function showJoin(j) {
  $('p-join-status').textContent = j.status + (j.error ? ': ' + j.error : '');
  $('p-join-note').textContent = j.note || '';
  $('p-join-code').hidden = !j.code;
  $('p-join-code-text').value = j.code || '';
}

// ---- activity ------------------------------------------------------------------------------------

async function loadActivity() {
  const [util, queries, memory, kafka] = await Promise.all([
    api('api/utilization?since=0').catch(() => null),
    api('api/queries?limit=100').catch((e) => ({ error: e.message })),
    api('api/memory').catch(() => null),
    api('api/kafka').catch(() => null),
  ]);
  if (state.tab !== 'activity') return;
  // The agent-memory and Kafka boxes show only when their routes answer something to show.
  const events = memory && Array.isArray(memory.events) ? memory.events : [];
  $('a-memory').hidden = events.length === 0;
  const ml = clear($('a-memory-list'));
  for (const ev of events.slice(0, 20)) {
    ml.appendChild(h('li', null, when(ev.ms), ' · ', ev.op || '', ' · ', ev.agent || '', ' · ', ev.collection || '', ev.text ? ' — ' + ev.text : ''));
  }
  const present = kafka && kafka.present === true;
  $('a-kafka').hidden = !present;
  if (present) {
    $('a-kafka-age').textContent = 'updated ' + ago(Date.now() - (Number(kafka.ageMs) || 0));
    const facts = clear($('a-kafka-facts'));
    for (const k of Object.keys(kafka).sort()) {
      if (k === 'present' || k === 'ageMs') continue;
      const v = kafka[k];
      facts.appendChild(h('dt', null, k));
      facts.appendChild(h('dd', null, typeof v === 'object' ? JSON.stringify(v) : String(v)));
    }
  }
  const samples = util && Array.isArray(util.samples) ? util.samples : [];
  const qs = queries && Array.isArray(queries.queries) ? queries.queries : [];
  $('a-err').textContent = queries && queries.error ? 'error: ' + queries.error : '';
  drawCharts(samples, qs);
  const tbody = clear($('a-rows'));
  for (const q of qs) {
    tbody.appendChild(h('tr', null, h('td', null, when(q.started)), h('td', { class: 'num' }, ((Number(q.secs) || 0) * 1000).toFixed(0) + ' ms'),
      h('td', { class: 'num' }, String(q.rows || 0)),
      // A long query shows its first lines, broken anywhere, with the whole text on hover.
      h('td', { class: 'a-sql' }, h('div', { class: 'mono clip', title: q.sql || '' }, q.sql || ''), q.err ? h('div', { class: 'err clip', title: q.err }, q.err) : null)));
  }
  if (!qs.length) tbody.appendChild(h('tr', null, h('td', { colspan: 4, class: 'muted' }, 'No queries yet.')));
}

function queryClass(q) {
  if (q.err) return 'failed';
  if ((q.participants || []).some((p) => p.err)) return 'partial';
  if (q.origin && q.origin !== 'ui') return 'pg';
  return 'console';
}
const BAND = { console: 'rgba(90,169,255,.25)', pg: 'rgba(182,140,255,.25)', partial: 'rgba(224,176,74,.3)', failed: 'rgba(239,107,107,.35)' };

function drawChart(el, samples, series, queries, maxFixed, fmt) {
  // Drawn at the box's own width (the tab redraws on resize), so labels keep their shape.
  const W = Math.max(200, el.clientWidth || 600), H = 150, L = 44, B = 16;
  const svg = s('svg', { viewBox: '0 0 ' + W + ' ' + H });
  if (!samples.length) {
    svg.appendChild(s('text', { x: W / 2 - 40, y: H / 2 }, 'no samples yet'));
    clear(el).appendChild(svg);
    return;
  }
  const t0 = samples[0].at, t1 = Math.max(samples[samples.length - 1].at, t0 + 1);
  let max = maxFixed || 0;
  for (const sr of series) for (const x of samples) max = Math.max(max, Number(sr.get(x)) || 0);
  if (max <= 0) max = 1;
  const X = (t) => L + ((t - t0) / (t1 - t0)) * (W - L - 4);
  const Y = (v) => H - B - (v / max) * (H - B - 6);
  for (const q of queries) {
    const a = Math.max(t0, q.started), b = Math.min(t1, q.started + Math.max(200, (Number(q.secs) || 0) * 1000));
    if (b < t0 || a > t1) continue;
    svg.appendChild(s('rect', { x: X(a), y: 0, width: Math.max(1.5, X(b) - X(a)), height: H - B, fill: BAND[queryClass(q)] }));
  }
  svg.appendChild(s('line', { x1: L, y1: H - B, x2: W, y2: H - B, stroke: '#262c35' }));
  svg.appendChild(s('text', { x: 2, y: 12 }, fmt(max)));
  svg.appendChild(s('text', { x: 2, y: H - B }, fmt(0)));
  for (const sr of series) {
    const pts = samples.map((x) => X(x.at).toFixed(1) + ',' + Y(Number(sr.get(x)) || 0).toFixed(1)).join(' ');
    svg.appendChild(s('polyline', { points: pts, fill: 'none', stroke: sr.color, 'stroke-width': 1.5 }));
  }
  clear(el).appendChild(svg);
}

function drawCharts(samples, queries) {
  drawChart($('a-cpu'), samples, [{ get: (x) => x.cpu, color: '#5aa9ff' }], queries, 100, (v) => v.toFixed(0) + '%');
  const memTot = samples.reduce((m, x) => Math.max(m, Number(x.memTot) || 0), 0);
  drawChart($('a-mem'), samples, [{ get: (x) => x.rss, color: '#4cc38a' }, { get: (x) => x.memUsed, color: '#7f8a98' }], queries, memTot, humanSize);
  const net = samples.filter((x) => x.netOk !== false);
  drawChart($('a-net'), net, [{ get: (x) => x.netIn, color: '#4cc3b8' }, { get: (x) => x.netOut, color: '#e0b04a' }], queries, 0, (v) => humanSize(v) + '/s');
}

let resizeTimer = null;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => { if (state.tab === 'activity') loadActivity(); }, 250);
});

// ---- data ----------------------------------------------------------------------------------------

const FILTERS_KEY = 'vexil.filters.v1';
const dq = {
  view: 'query',
  tables: [],
  collections: [],
  target: null,      // {kind: 'table'|'collection', name, view}
  running: false,
  recent: [],        // {label, target, text}
  result: null,      // {columns, rows}
  filtersShared: true,
  filters: [],
  erd: null,
};

function isEngineCollection(name) {
  return name.startsWith('_') || name === 'pipelines' || name.startsWith('pipelines_cursors') ||
    name.startsWith('pipelines.cursors') || name.startsWith('subscribers_grants') || name.includes('_probe_');
}

function setDataView(view) {
  dq.view = view === 'erd' ? 'erd' : 'query';
  $('dt-query').classList.toggle('on', dq.view === 'query');
  $('dt-erd').classList.toggle('on', dq.view === 'erd');
  $('dq-view').hidden = dq.view !== 'query';
  $('de-view').hidden = dq.view !== 'erd';
  const frag = '#data' + (dq.view === 'erd' ? '/erd' : '');
  if (state.tab === 'data' && location.hash !== frag) history.replaceState(null, '', location.pathname + location.search + frag);
  if (dq.view === 'erd') loadErd(); else loadDataRail();
}

async function loadDataRail() {
  let t;
  try { t = await api('api/tables'); } catch (e) { $('dt-note').textContent = 'tables: ' + e.message; return; }
  $('dt-note').textContent = t.duckdb === false ? 'DuckDB is not installed on this node: SQL is unavailable' : '';
  dq.tables = Array.isArray(t.tables) ? t.tables : [];
  dq.collections = Array.isArray(t.collections) ? t.collections : [];
  dq.canKeep = t.canKeep === true;
  const byDb = new Map();
  const add = (db, item) => { if (!byDb.has(db)) byDb.set(db, []); byDb.get(db).push(item); };
  for (const x of dq.tables) add(x.database || 'main', { kind: 'table', name: x.name, view: x.view, row: x });
  for (const x of dq.collections) add(x.database || 'main', { kind: 'collection', name: x.name, view: x.name, row: x });
  const dbs = Array.from(byDb.keys()).sort((a, b) => (a === 'main' ? -1 : b === 'main' ? 1 : a < b ? -1 : a > b ? 1 : 0));
  const rail = clear($('dq-rail'));
  for (const db of dbs) {
    if (dbs.length > 1) rail.appendChild(h('li', { class: 'db' }, db));
    for (const it of byDb.get(db)) {
      const on = dq.target && dq.target.kind === it.kind && dq.target.name === it.name;
      rail.appendChild(h('li', { class: on ? 'on' : '', dataset: { kind: it.kind, name: it.name }, onclick: () => selectTarget(it) },
        h('span', null, it.view), h('span', { class: 'count' }, it.kind === 'table' ? String(it.row.members || 0) : 'docs')));
    }
  }
  if (!dq.tables.length && !dq.collections.length) rail.appendChild(h('li', { class: 'db' }, 'no tables or collections yet'));
}

function selectTarget(it) {
  dq.target = { kind: it.kind, name: it.name, view: it.view };
  for (const li of document.querySelectorAll('#dq-rail li')) {
    li.classList.toggle('on', li.dataset.kind === it.kind && li.dataset.name === it.name);
  }
  $('dq-target').textContent = it.kind + ' ' + it.view;
  const isColl = it.kind === 'collection';
  $('dq-builder').hidden = !isColl;
  $('dq-scatter').parentElement.hidden = isColl;
  for (const id of ['dq-filters', 'dq-fname', 'dq-fsave', 'dq-fdel']) $(id).hidden = !isColl;
  $('dq-filters-kind').textContent = '';
  // A refusal and its remedy belong to the target they were shown for.
  clear($('dq-err'));
  $('dq-editor').value = isColl ? '{}' : 'SELECT * FROM ' + it.view + ' LIMIT 100';
  const detail = clear($('dq-detail'));
  if (isColl) { renderCollection(detail, it); loadFilters(); } else renderTable(detail, it);
}

function renderTable(el, it) {
  const row = it.row || {};
  const cols = Array.isArray(row.schema) ? row.schema : [];
  const structure = h('div', { class: 'card' }, h('h3', null, 'Structure'),
    cols.length ? h('table', { class: 'grid' }, h('tbody', null, cols.map((c) => h('tr', null, h('td', { class: 'mono' }, c.name), h('td', { class: 'muted' }, c.type)))))
      : h('p', { class: 'muted' }, 'no schema recorded'),
    h('p', { class: 'meta' }, (row.members || 0) + ' members', row.union ? ' · union of ' + (row.stripes || []).length + ' stripes (' + row.union + ')' : '',
      row.stripeOf ? ' · stripe of ' + row.stripeOf : ''));
  const holders = h('ul', { class: 'plain' }, h('li', { class: 'muted' }, 'loading…'));
  const repMsg = h('span', { class: 'muted' });
  const host = h('input', { type: 'text', placeholder: 'host' });
  const port = h('input', { type: 'text', class: 'narrow', placeholder: 'port' });
  const addMsg = h('span', { class: 'muted' });
  const holdCard = h('div', { class: 'card' }, h('h3', null, 'Holders'), holders,
    h('div', { class: 'row' }, h('button', { class: 'small', onclick: async () => {
      repMsg.textContent = 'asking…';
      try { const r = await post('api/table/replicate', { table: it.name }); repMsg.textContent = r.error || r.msg || 'asked'; } catch (e) { repMsg.textContent = e.message; }
    } }, 'replicate here'), repMsg),
    h('div', { class: 'row' }, host, port, h('button', { class: 'small', onclick: async () => {
      addMsg.textContent = '';
      try {
        const r = await post('api/table/holders/add', { host: host.value, port: Number(port.value) });
        addMsg.textContent = r.error || ('added ' + r.name);
        loadHolders(it, holders);
      } catch (e) { addMsg.textContent = e.message; }
    } }, 'add holder'), addMsg));
  el.appendChild(h('div', { class: 'cards' }, structure, holdCard));
  loadHolders(it, holders);
}

async function loadHolders(it, ul) {
  let r;
  try { r = await api('api/table/' + enc(it.view) + '/holders'); } catch (e) { clear(ul).appendChild(h('li', { class: 'err' }, e.message)); return; }
  clear(ul);
  if (!r.dht) ul.appendChild(h('li', { class: 'muted' }, 'this node has no holder lookup'));
  for (const x of r.holders || []) {
    ul.appendChild(h('li', null, (x.name || x.host) + (x.self ? ' (this node)' : ''), ' ',
      h('span', { class: 'mono muted' }, x.host + ':' + x.port),
      x.of ? h('span', { class: 'chip' }, (x.members < 0 ? '?' : x.members) + ' of ' + x.of) : ''));
  }
  if (r.dht && !(r.holders || []).length) ul.appendChild(h('li', { class: 'muted' }, 'no holders known'));
}

function fieldsOf(docs) {
  const seen = new Map();
  for (const d of docs) {
    if (!d || typeof d !== 'object' || Array.isArray(d)) continue;
    for (const k of Object.keys(d)) {
      const v = d[k];
      const t = v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v;
      if (!seen.has(k)) seen.set(k, new Set());
      seen.get(k).add(t);
    }
  }
  return seen;
}

function collectionMeta(row) {
  return (row.members || 0) + ' members, ' + (row.local || 0) + ' here · ' + humanSize(row.bytes || 0);
}

// Reads the collection's counts again and shows them on its card while that card is the one on
// screen; the row read, or null.
async function refreshCollectionMeta(name) {
  const fresh = await api('api/tables').catch(() => null);
  const now = fresh && (fresh.collections || []).find((c) => c.name === name);
  if (!now) return null;
  if (dq.target && dq.target.kind === 'collection' && dq.target.name === name) dq.target.row = now;
  const meta = $('dq-coll-meta');
  if (meta && meta.dataset.name === name) meta.textContent = collectionMeta(now);
  return now;
}

function renderCollection(el, it) {
  const row = it.row || {};
  const fields = h('ul', { class: 'plain' }, h('li', { class: 'muted' }, 'loading…'));
  const keep = h('input', { type: 'checkbox' });
  keep.checked = row.followed === true;
  const keepMsg = h('span', { class: 'muted' });
  const meta = h('p', { class: 'meta', id: 'dq-coll-meta', dataset: { name: it.name } }, collectionMeta(row));
  keep.addEventListener('change', async () => {
    keep.disabled = true;
    try {
      if (!keep.checked) {
        const r = await post('api/table/replicate', { table: it.name, keep: false });
        keepMsg.textContent = r.error || r.msg || 'no longer kept here';
        if (r.error) keep.checked = true;
        return;
      }
      keepMsg.textContent = 'asking…';
      const r = await post('api/table/replicate', { table: it.name });
      if (r.error) { keep.checked = false; keepMsg.textContent = r.error; return; }
      keepMsg.textContent = r.msg || 'kept here';
      const ok = await fetchMembers(it.name, keepMsg);
      const now = await refreshCollectionMeta(it.name);
      if (now) keep.checked = now.followed === true;
      if (ok) { keepMsg.textContent = 'kept on this node: every member is here'; loadFields(); }
    } catch (e) { keepMsg.textContent = e.message; } finally { keep.disabled = false; }
  });
  const recallText = h('input', { type: 'text', placeholder: 'recall: ask in words' });
  const recallOut = h('ul', { class: 'plain' });
  const recall = async () => {
    clear(recallOut).appendChild(h('li', { class: 'muted' }, 'recalling…'));
    try {
      const r = await post('api/doc/recall', { collection: it.name, text: recallText.value, agent: 'ui' });
      clear(recallOut);
      if (r.error) { recallOut.appendChild(h('li', { class: 'err' }, r.error)); return; }
      for (const d of r.documents || []) recallOut.appendChild(h('li', { class: 'mono' }, JSON.stringify(d).slice(0, 300)));
    } catch (e) { clear(recallOut).appendChild(h('li', { class: 'err' }, e.message)); }
  };
  el.appendChild(h('div', { class: 'cards' },
    h('div', { class: 'card' }, h('h3', null, 'Fields'), fields, meta,
      // Offered only where the node can follow a collection.
      dq.canKeep ? h('label', { class: 'switch' }, keep, ' keep this collection on this node') : '', ' ', keepMsg),
    h('div', { class: 'card' }, h('h3', null, 'Recall'),
      h('div', { class: 'row' }, recallText, h('button', { class: 'small', onclick: recall }, 'recall')), recallOut)));
  const loadFields = async () => {
    let docs = null;
    try {
      const r = await post('api/doc/find', { collection: it.name, limit: 200 });
      if (!r.error) docs = r.documents || [];
    } catch (e) { /* try a sample */ }
    if (docs === null) {
      try { const r = await post('api/doc/sample', { collection: it.name, limit: 200 }); docs = r.error ? [] : (r.documents || []); } catch (e) { docs = []; }
    }
    clear(fields);
    const seen = fieldsOf(docs);
    if (!seen.size) fields.appendChild(h('li', { class: 'muted' }, 'no documents read'));
    for (const [k, types] of seen) fields.appendChild(h('li', null, h('span', { class: 'mono' }, k), ' ', h('span', { class: 'muted' }, Array.from(types).join(' | '))));
  };
  loadFields();
}

// Saved filters: the node's shared list, else the one kept in this browser.
function localFilters() {
  try { const v = JSON.parse(store.get(FILTERS_KEY, '{}')); return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; } catch (e) { return {}; }
}
function keepLocalFilter(coll, name, filter, remove) {
  const all = localFilters();
  const list = (Array.isArray(all[coll]) ? all[coll] : []).filter((f) => f && f.name !== name);
  if (!remove) list.push({ name, filter });
  all[coll] = list;
  store.set(FILTERS_KEY, JSON.stringify(all));
}

async function loadFilters() {
  const coll = dq.target && dq.target.name;
  if (!coll) return;
  let list = null;
  try {
    const r = await api('api/filters?collection=' + enc(coll));
    if (!r.error) list = (r.filters || []).map((f) => ({ name: f.name, filter: f.filter }));
  } catch (e) { /* the browser's list */ }
  dq.filtersShared = list !== null;
  if (list === null) list = (localFilters()[coll] || []).filter((f) => f && typeof f.name === 'string');
  dq.filters = list;
  renderFilters();
}

function renderFilters() {
  const sel = clear($('dq-filters'));
  sel.appendChild(h('option', { value: '' }, 'saved filters (' + dq.filters.length + ')'));
  dq.filters.forEach((f, i) => sel.appendChild(h('option', { value: String(i) }, f.name)));
  $('dq-filters-kind').textContent = dq.filtersShared ? 'shared' : 'local to this browser';
}

async function saveFilter() {
  const coll = dq.target && dq.target.name;
  const name = $('dq-fname').value.trim();
  if (!coll || !name) { $('dq-err').textContent = 'name the filter first'; return; }
  const filter = $('dq-editor').value.trim() || '{}';
  try { JSON.parse(filter); } catch (e) { $('dq-err').textContent = 'invalid JSON filter: ' + e.message; return; }
  let shared = false;
  try { const r = await post('api/filters', { collection: coll, name, filter }); shared = !r.error; } catch (e) { shared = false; }
  if (!shared) {
    keepLocalFilter(coll, name, filter, false);
    dq.filtersShared = false;
    dq.filters = localFilters()[coll] || [];
    renderFilters();
    return;
  }
  await loadFilters();
}

async function deleteFilter() {
  const coll = dq.target && dq.target.name;
  const i = $('dq-filters').value;
  if (!coll || i === '') return;
  const f = dq.filters[Number(i)];
  if (!f) return;
  if (dq.filtersShared) {
    try { await post('api/filters/delete', { collection: coll, name: f.name }); } catch (e) { /* reloaded below */ }
  } else {
    keepLocalFilter(coll, f.name, '', true);
  }
  await loadFilters();
}

function addToFilter() {
  let f;
  try { f = JSON.parse($('dq-editor').value.trim() || '{}'); } catch (e) { $('dq-err').textContent = 'invalid JSON filter: ' + e.message; return; }
  if (!f || typeof f !== 'object' || Array.isArray(f)) f = {};
  const field = $('dq-bfield').value.trim();
  if (!field) return;
  const raw = $('dq-bvalue').value;
  let v;
  try { v = JSON.parse(raw); } catch (e) { v = raw; }
  const ops = { '!=': '$ne', '>': '$gt', '>=': '$gte', '<': '$lt', '<=': '$lte', in: '$in', exists: '$exists' };
  const op = $('dq-bop').value;
  if (op === '=') f[field] = v;
  else if (op === 'in') f[field] = { $in: Array.isArray(v) ? v : [v] };
  else if (op === 'exists') f[field] = { $exists: v !== false };
  else f[field] = Object.assign(typeof f[field] === 'object' && f[field] !== null && !Array.isArray(f[field]) ? f[field] : {}, { [ops[op]]: v });
  $('dq-editor').value = JSON.stringify(f, null, 1);
}

async function runQuery() {
  if (dq.running) return;
  const t = dq.target;
  const text = $('dq-editor').value;
  $('dq-err').textContent = '';
  let body;
  if (t && t.kind === 'collection') {
    let filter;
    try { filter = JSON.parse(text.trim() || '{}'); } catch (e) {
      // The earlier answer is not this filter's: it goes, with its count and export.
      clearResult();
      $('dq-err').textContent = 'invalid JSON filter: ' + e.message;
      return;
    }
    body = { collection: t.name, filter };
  } else {
    body = { query: text };
    if ($('dq-scatter').checked) body.scatter = true;
  }
  dq.running = true;
  $('dq-run').disabled = true;
  const started = Date.now();
  const clock = setInterval(() => { $('dq-clock').textContent = ((Date.now() - started) / 1000).toFixed(1) + ' s'; }, 100);
  try {
    const r = await post('api/sql', body);
    if (r.error) throw new Error(r.error);
    dq.result = { columns: r.columns || [], rows: r.rows || [] };
    renderResult();
    // A capped answer says that more rows match than it shows.
    const shown = dq.result.rows.length + ' rows' + (r.more ? ' shown — more match; the console shows at most ' +
      dq.result.rows.length + ' (narrow the query, or export it as Parquet)' : '');
    $('dq-info').textContent = shown + (r.note ? ' · ' + r.note : '');
    const label = (t ? t.view + ': ' : '') + text.replace(/\s+/g, ' ').trim();
    dq.recent = [{ label: label.length > 52 ? label.slice(0, 51) + '…' : label, target: t, text }]
      .concat(dq.recent.filter((x) => !(x.text === text && x.target === t))).slice(0, 20);
    renderRecent();
  } catch (e) {
    // A failed query leaves no earlier answer on screen, nor its export.
    clearResult();
    showRefusal($('dq-err'), e.message, t && t.kind === 'collection' ? t.name : '', runQuery);
  } finally {
    clearInterval(clock);
    $('dq-clock').textContent = ((Date.now() - started) / 1000).toFixed(1) + ' s';
    dq.running = false;
    $('dq-run').disabled = false;
  }
}

// Fetches the members of a table or collection that this node lacks through the node's fetch
// job, showing its progress in note; true when every member arrived.
async function fetchMembers(name, note) {
  let first;
  try { first = await post('api/fetch', { table: name }); } catch (e) { note.textContent = e.message; return false; }
  if (first.error) { note.textContent = first.error; return false; }
  if (first.status === 'done' && first.startedAt === undefined) return true;
  const key = 'members:' + name;
  const until = Date.now() + 15 * 60 * 1000;
  while (Date.now() < until) {
    await sleep(500);
    let jobs;
    try { jobs = await api('api/jobs'); } catch (e) { continue; }
    const j = jobs && jobs[key];
    if (!j) continue;
    const pct = j.total > 0 ? Math.floor((100 * j.done) / j.total) + '% · ' + humanSize(j.done) + ' of ' + humanSize(j.total) : '';
    note.textContent = 'fetching: ' + (j.note || '') + (pct ? ' · ' + pct : '');
    if (j.status === 'running') continue;
    if (j.status === 'done') return true;
    note.textContent = 'fetching stopped: ' + (j.note ? j.note + ' — ' : '') + (j.error || 'failed');
    return false;
  }
  note.textContent = 'fetching: still running';
  return false;
}

// Shows a refused query in el; when members missing here are the reason, with the one action
// that fetches them and runs the query again.
function showRefusal(el, message, collection, rerun, id) {
  clear(el).textContent = message;
  let name = collection;
  if (!/needs every member local/.test(message)) {
    const m = /^(\S+) is held partly here/.exec(message);
    if (!m) return;
    name = m[1];
  }
  if (!name) return;
  const progress = h('span', { class: 'muted' });
  const btn = h('button', { class: 'small fetch-missing', id: id === undefined ? 'dq-fetch-missing' : id, onclick: async () => {
    btn.disabled = true;
    const ok = await fetchMembers(name, progress);
    btn.disabled = false;
    // What arrived shows on the collection's card at once, not when it is chosen again.
    await refreshCollectionMeta(name);
    if (ok) { progress.textContent = 'every member is here; running again…'; rerun(); }
  } }, 'fetch the missing members and run again');
  el.appendChild(h('span', null, ' ', btn, ' ', progress));
}

function renderRecent() {
  const sel = clear($('dq-recent'));
  sel.appendChild(h('option', { value: '' }, 'recent queries'));
  dq.recent.forEach((q, i) => sel.appendChild(h('option', { value: String(i) }, q.label)));
}

function cellText(v) {
  if (v === null || v === undefined) return '';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

function clearResult() {
  dq.result = null;
  clear($('dq-head'));
  clear($('dq-rows'));
  $('dq-info').textContent = '';
  $('dq-csv').disabled = $('dq-json').disabled = true;
}

function renderResult() {
  const { columns, rows } = dq.result;
  const head = clear($('dq-head'));
  for (const c of columns) head.appendChild(h('th', null, c));
  const body = clear($('dq-rows'));
  for (const row of rows) {
    const tr = h('tr');
    for (const c of columns) {
      const v = row[c];
      let text = cellText(v);
      if (typeof v === 'string' && /^[[{]/.test(v)) {
        try { text = JSON.stringify(JSON.parse(v), null, 1); } catch (e) { /* shown as it is */ }
      }
      const td = h('td', { class: 'cell mono', title: text.length > 60 ? 'click to expand' : null }, text);
      td.addEventListener('click', () => td.classList.toggle('open'));
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  $('dq-csv').disabled = $('dq-json').disabled = false;
}

function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = h('a', { href: url, download: name });
  document.body.appendChild(a);
  a.click();
  document.body.removeChild(a);
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function exportCSV() {
  if (!dq.result) return;
  const q = (s) => (/[",\n\r]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s);
  const lines = [dq.result.columns.map(q).join(',')];
  for (const r of dq.result.rows) lines.push(dq.result.columns.map((c) => q(cellText(r[c]))).join(','));
  download('result.csv', 'text/csv', lines.join('\n') + '\n');
}

function exportJSON() {
  if (dq.result) download('result.json', 'application/json', JSON.stringify(dq.result.rows, null, 1));
}

// ---- ERD -----------------------------------------------------------------------------------------

const ERD_FIXED = [['_id', 'text'], ['_ts', 'bigint'], ['_deleted', 'boolean'], ['doc', 'json']];
const ERD_GENERIC = new Set(['id', 'ts', 'name', 'status', 'description', 'kind', 'type', 'value', 'count', 'seq',
  'created', 'updated', 'time', 'date', 'text', 'key']);

function erdPosKey() { return 'erd.pos.' + ((state.status && state.status.library) || ''); }
function erdPositions() {
  try { const v = JSON.parse(store.get(erdPosKey(), '{}')); return v && typeof v === 'object' ? v : {}; } catch (e) { return {}; }
}

async function loadErd() {
  $('de-note').textContent = 'loading…';
  let t;
  try { t = await api('api/tables'); } catch (e) { $('de-note').textContent = e.message; return; }
  const showEngine = $('de-engine').checked;
  const boxes = [];
  for (const x of t.tables || []) {
    const cols = (Array.isArray(x.schema) ? x.schema : []).map((c) => [c.name, c.type]);
    boxes.push({ id: 't:' + x.view, name: x.view, kind: 'table', cols });
  }
  const colls = (t.collections || []).filter((c) => showEngine || !isEngineCollection(c.name));
  await Promise.all(colls.map(async (c) => {
    let docs = [];
    try { const r = await post('api/doc/sample', { collection: c.name, limit: 50 }); docs = r.error ? [] : (r.documents || []); } catch (e) { /* no fields */ }
    const seen = Array.from(fieldsOf(docs).keys()).filter((k) => !ERD_FIXED.some((f) => f[0] === k));
    boxes.push({ id: 'c:' + c.name, name: c.name, kind: 'collection', cols: ERD_FIXED.concat(seen.map((k) => [k, ''])) });
  }));
  const flows = [];
  try {
    const r = await post('api/doc/find', { collection: 'pipelines', filter: { kind: 'pipeline-spec' }, limit: 200 });
    for (const d of (r && r.documents) || []) {
      const nodes = d && d.spec && Array.isArray(d.spec.nodes) ? d.spec.nodes : [];
      const ends = (type) => nodes.filter((n) => n && n.type === type && n.attrs && n.attrs.collection).map((n) => String(n.attrs.collection).trim());
      for (const s1 of ends('source')) for (const t1 of ends('target')) flows.push([s1, t1]);
    }
  } catch (e) { /* no flows */ }
  dq.erd = { boxes, flows };
  drawErd();
}

function drawErd() {
  const { boxes, flows } = dq.erd;
  const byName = new Map();
  for (const b of boxes) if (!byName.has(b.name)) byName.set(b.name, b);
  // Joins: a specific column name shared by two to six boxes links each pair once.
  const owners = new Map();
  for (const b of boxes) {
    for (const [c] of b.cols) {
      if (ERD_FIXED.some((f) => f[0] === c) || ERD_GENERIC.has(c.toLowerCase())) continue;
      if (!owners.has(c)) owners.set(c, new Set());
      owners.get(c).add(b.id);
    }
  }
  const joins = new Map();
  for (const [c, set] of owners) {
    const ids = Array.from(set);
    if (ids.length < 2 || ids.length > 6) continue;
    for (let i = 0; i < ids.length; i++) for (let j = i + 1; j < ids.length; j++) {
      const k = ids[i] < ids[j] ? ids[i] + '|' + ids[j] : ids[j] + '|' + ids[i];
      if (!joins.has(k)) joins.set(k, []);
      joins.get(k).push(c);
    }
  }
  // Layout: columns by flow depth, sources left; boxes outside every flow after them.
  const depth = new Map();
  const flowEdges = flows.map(([a, b]) => [byName.get(a), byName.get(b)]).filter(([a, b]) => a && b && a !== b);
  for (const [a] of flowEdges) if (!depth.has(a.id)) depth.set(a.id, 0);
  for (let round = 0; round < boxes.length; round++) {
    let moved = false;
    for (const [a, b] of flowEdges) {
      const d = (depth.get(a.id) || 0) + 1;
      if ((depth.get(b.id) || 0) < d && d < boxes.length) { depth.set(b.id, d); moved = true; }
    }
    if (!moved) break;
  }
  const maxDepth = Math.max(-1, ...depth.values());
  const colsY = new Map();
  const pos = erdPositions();
  const W = 180, LINE = 14;
  const heightOf = (b) => 24 + Math.min(b.cols.length, 18) * LINE + (b.cols.length > 18 ? LINE : 0) + 6;
  let rest = 0;
  for (const b of boxes) {
    let col = depth.has(b.id) ? depth.get(b.id) : maxDepth + 1 + Math.floor(rest++ / 4);
    const y = colsY.get(col) || 10;
    b.x = 10 + col * (W + 50);
    b.y = y;
    colsY.set(col, y + heightOf(b) + 16);
    const p = pos[b.id];
    if (p && Number.isFinite(p.x) && Number.isFinite(p.y)) { b.x = p.x; b.y = p.y; }
  }
  const width = Math.max(800, ...boxes.map((b) => b.x + W + 20));
  const height = Math.max(640, ...boxes.map((b) => b.y + heightOf(b) + 20));
  const svg = s('svg', { viewBox: '0 0 ' + width + ' ' + height, preserveAspectRatio: 'xMinYMin meet' });
  svg.appendChild(s('defs', null, s('marker', { id: 'erd-arrow', viewBox: '0 0 10 10', refX: '10', refY: '5', markerWidth: '7', markerHeight: '7', orient: 'auto' },
    s('path', { d: 'M0,0 L10,5 L0,10 z', fill: '#e0b04a' }))));
  const center = (b) => [b.x + W / 2, b.y + heightOf(b) / 2];
  const links = s('g');
  const drawLinks = () => {
    clear(links);
    for (const [k, names] of joins) {
      const [a, b] = k.split('|').map((id) => boxes.find((x) => x.id === id));
      const [x1, y1] = center(a), [x2, y2] = center(b);
      links.appendChild(s('line', { class: 'join', x1, y1, x2, y2 }));
      links.appendChild(s('text', { class: 'label', x: (x1 + x2) / 2, y: (y1 + y2) / 2 - 3 }, names.join(', ')));
    }
    for (const [a, b] of flowEdges) {
      const [x1, y1] = center(a), [x2, y2] = center(b);
      links.appendChild(s('line', { class: 'flow', x1: a.x + W, y1, x2: b.x, y2, 'marker-end': 'url(#erd-arrow)' }));
    }
  };
  svg.appendChild(links);
  for (const b of boxes) {
    const g = s('g', { class: 'box', transform: 'translate(' + b.x + ',' + b.y + ')', dataset: { id: b.id } });
    g.appendChild(s('rect', { width: W, height: heightOf(b), rx: 6 }));
    g.appendChild(s('text', { x: 8, y: 16, 'font-weight': '600' }, (b.kind === 'table' ? '▦ ' : '{} ') + b.name));
    b.cols.slice(0, 18).forEach(([c, ty], i) => g.appendChild(s('text', { class: 'col', x: 10, y: 34 + i * LINE }, c + (ty ? '  ' + ty : ''))));
    if (b.cols.length > 18) g.appendChild(s('text', { class: 'col', x: 10, y: 34 + 18 * LINE }, '+' + (b.cols.length - 18) + ' more'));
    let drag = null;
    g.addEventListener('pointerdown', (ev) => { drag = { x: ev.clientX, y: ev.clientY, bx: b.x, by: b.y }; g.setPointerCapture(ev.pointerId); });
    g.addEventListener('pointermove', (ev) => {
      if (!drag) return;
      const scale = width / (svg.getBoundingClientRect().width || width);
      b.x = drag.bx + (ev.clientX - drag.x) * scale;
      b.y = drag.by + (ev.clientY - drag.y) * scale;
      g.setAttribute('transform', 'translate(' + b.x + ',' + b.y + ')');
      drawLinks();
    });
    g.addEventListener('pointerup', () => {
      if (!drag) return;
      drag = null;
      const all = erdPositions();
      all[b.id] = { x: Math.round(b.x), y: Math.round(b.y) };
      store.set(erdPosKey(), JSON.stringify(all));
    });
    svg.appendChild(g);
  }
  drawLinks();
  clear($('de-canvas')).appendChild(svg);
  clear($('de-copy')).appendChild(copyButton('copy SVG', () => new XMLSerializer().serializeToString(svg)));
  $('de-note').textContent = boxes.length + ' boxes · ' + joins.size + ' joins · ' + flowEdges.length + ' flows';
}

function setupData() {
  $('dt-query').addEventListener('click', () => setDataView('query'));
  $('dt-erd').addEventListener('click', () => setDataView('erd'));
  $('dq-run').addEventListener('click', runQuery);
  $('dq-editor').addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); runQuery(); } });
  $('dq-csv').addEventListener('click', exportCSV);
  $('dq-json').addEventListener('click', exportJSON);
  $('dq-badd').addEventListener('click', addToFilter);
  $('dq-fsave').addEventListener('click', saveFilter);
  $('dq-fdel').addEventListener('click', deleteFilter);
  $('dq-filters').addEventListener('change', () => {
    const f = dq.filters[Number($('dq-filters').value)];
    if (!f) return;
    $('dq-editor').value = f.filter;
    $('dq-fname').value = f.name;
  });
  $('dq-recent').addEventListener('change', () => {
    const q = dq.recent[Number($('dq-recent').value)];
    if (!q) return;
    if (q.target) {
      const it = q.target.kind === 'table' ? dq.tables.find((x) => x.name === q.target.name) : dq.collections.find((x) => x.name === q.target.name);
      selectTarget({ kind: q.target.kind, name: q.target.name, view: q.target.view, row: it || {} });
    }
    $('dq-editor').value = q.text;
  });
  $('de-engine').addEventListener('change', loadErd);
  $('de-layout').addEventListener('click', () => { store.set(erdPosKey(), '{}'); if (dq.erd) drawErd(); });
}

// ---- import --------------------------------------------------------------------------------------

let importTimer = null;

async function loadImports() {
  let r;
  try { r = await api('api/migrate/list'); } catch (e) { return; }
  const jobs = Array.isArray(r && r.jobs) ? r.jobs : [];
  const ul = clear($('im-jobs'));
  $('im-none').hidden = jobs.length > 0;
  for (const j of jobs) {
    ul.appendChild(h('li', null, String(j.target || j.id || ''), ' ', h('span', { class: 'muted' }, String(j.status || ''),
      j.done !== undefined ? ' · ' + j.done + ' documents' : '', j.error ? ' · ' + j.error : '')));
  }
}

function showImport() {
  loadImports();
  if (importTimer === null) {
    importTimer = setInterval(() => { if (state.tab === 'import') loadImports(); else { clearInterval(importTimer); importTimer = null; } }, 1500);
  }
}

function setupImport() {
  $('im-start').addEventListener('click', async () => {
    const body = {
      archive: $('im-archive').value.trim(), db: $('im-db').value.trim(), collection: $('im-coll').value.trim(),
      target: $('im-target').value.trim(), batch: Number($('im-batch').value) || 20000, bson: $('im-bson').value.trim(),
    };
    $('im-answer').textContent = 'starting…';
    try {
      const r = await post('api/migrate/start', body);
      $('im-answer').textContent = r && r.error ? r.error : 'started';
    } catch (e) { $('im-answer').textContent = e.message; }
    loadImports();
  });
}

// ---- help ----------------------------------------------------------------------------------------

function showHelp(view) {
  if (!HELP_VIEWS.some((v) => v.id === view)) view = 'about';
  const rail = clear($('h-rail'));
  for (const v of HELP_VIEWS) rail.appendChild(h('li', { class: v.id === view ? 'on' : '', onclick: () => showTab('help', v.id) }, v.label));
  for (const v of HELP_VIEWS) $('h-' + v.id).hidden = v.id !== view;
  if (view === 'about') renderAbout();
  if (view === 'scaling') drawScaling();
}

function renderAbout() {
  const st = state.status || {};
  const facts = clear($('h-facts'));
  const fact = (k, v) => { facts.appendChild(h('dt', null, k)); facts.appendChild(h('dd', null, v)); };
  fact('engine version', st.engineVersion || 'unstamped');
  fact('node', (st.nodeName || '') + ' (' + short(st.nodeId, 16) + ')');
  fact('library', st.library || '');
  fact('library directory', st.dir || '');
}

// ---- pipelines -----------------------------------------------------------------------------------

// The node types a design offers, with their ports and the attribute keys of their forms.
const PL_TYPES = {
  source: { in: false, out: true, attrs: ['type', 'collection', 'group', 'shards', 'partition', 'cursorField', 'idField', 'store', 'library'] },
  filter: { in: true, out: true, attrs: ['field', 'op', 'value', 'logic'] },
  rename: { in: true, out: true, attrs: ['pairs'] },
  select: { in: true, out: true, attrs: ['mode', 'fields'] },
  coerce: { in: true, out: true, attrs: ['field', 'type', 'onfail', 'dlq'] },
  compute: { in: true, out: true, attrs: ['field', 'expr'] },
  mask: { in: true, out: true, attrs: ['field', 'strategy'] },
  enrich: { in: true, out: true, attrs: ['collection', 'key', 'lookup', 'fields', 'prefix', 'onmiss', 'dlq'] },
  route: { in: true, out: true, attrs: ['routes'] },
  command: { in: true, out: true, attrs: ['command', 'timeout', 'dlq'] },
  model: { in: true, out: true, attrs: ['model', 'version', 'prefix', 'onerror', 'dlq', 'inputs', 'batch', 'timeout'] },
  decide: { in: true, out: true, attrs: ['decision', 'field', 'prefix', 'head', 'onabstain', 'dlq'] },
  sample: { in: true, out: true, attrs: ['every', 'fraction'] },
  dedupe: { in: true, out: true, attrs: ['field'] },
  set: { in: true, out: true, attrs: ['pairs'] },
  explode: { in: true, out: true, attrs: ['field', 'as', 'index'] },
  extract: { in: true, out: true, attrs: ['pairs'] },
  rollup: { in: true, out: true, attrs: ['group', 'aggs'] },
  target: { in: true, out: false, attrs: ['kind', 'collection', 'store'] },
};
const PL_MULTILINE = new Set(['pairs', 'routes', 'inputs', 'aggs', 'logic']);
const PL_FILTERS = [
  ['all', 'all states'], ['active', 'all but paused'], ['here', 'on this node'], ['running', 'streaming or running'],
  ['standby', 'standing by'], ['paused', 'paused'], ['parked', 'parked or failed'],
];
const pl = {
  view: 'manage',
  rows: [], placement: null, timer: null, cpu: new Map(),
  design: { name: '', nodes: [], links: [], realtime: false, selected: null, pending: null, budget: null, loadedTargets: null },
};

function plSetView(view, name) {
  if (view !== 'design' && view !== 'history') view = 'manage';
  pl.view = view;
  for (const b of document.querySelectorAll('#pl-views button')) b.classList.toggle('on', b.dataset.view === view);
  $('pl-manage').hidden = view !== 'manage';
  $('pl-design').hidden = view !== 'design';
  $('pl-history').hidden = view !== 'history';
  clearInterval(pl.timer);
  pl.timer = null;
  if (view === 'history') {
    loadHistory();  // parts/history.js
  } else if (view === 'manage') {
    loadManage();
    pl.timer = setInterval(() => { if (state.tab === 'pipelines' && pl.view === 'manage') loadManage(); }, 5000);
  } else {
    if (name) plLoadDesign(name);
    plListDesigns();
    plOffer();
    plDraw();
  }
}

function showPipelines(sub) {
  const parts = String(sub || '').split('/');
  plSetView(parts[0] || 'manage', parts.slice(1).join('/'));
}

// Who runs each pipeline, from the serving daemon's state here and the peers' reports.
function plOwners(placement) {
  const own = new Map();
  if (!placement) return own;
  const self = placement.self || {};
  const d = self.daemon;
  if (d && Array.isArray(d.pipelines)) for (const p of d.pipelines) if (p && p.name) own.set(p.name, { node: self.name || 'this node', here: true, st: p });
  for (const peer of placement.peers || []) {
    const pipes = (peer.res && peer.res.pipes) || {};
    for (const name of Object.keys(pipes)) if (!own.has(name)) own.set(name, { node: peer.name || short(peer.node_id, 8), here: false, st: pipes[name] });
  }
  return own;
}

function plState(row, owner) {
  // A stored definition that cannot run is never waiting to: no node takes it up.
  if (Array.isArray(row.errors) && row.errors.length) return 'invalid';
  if (row.state === 'paused') return 'paused';
  if (!owner) return 'standby';
  const st = owner.st || {};
  if (st.status === 'parked' || st.status === 'failed') return 'parked';
  return 'running';
}

async function loadManage() {
  let rows, placement;
  try {
    [rows, placement] = await Promise.all([api('api/pipelines'), api('api/pipeline/placement').catch(() => null)]);
  } catch (e) { $('pl-err').textContent = e.message; return; }
  $('pl-err').textContent = '';
  pl.rows = Array.isArray(rows) ? rows : [];
  pl.placement = placement;
  renderManage();
  renderPlacement();
}

function plControl(body) {
  return post('api/pipeline/control', body).then(() => { $('pl-err').textContent = ''; loadManage(); })
    .catch((e) => { $('pl-err').textContent = e.message; });
}

function plSpark(name, cores) {
  let hist = pl.cpu.get(name);
  if (!hist) { hist = []; pl.cpu.set(name, hist); }
  hist.push(Number(cores) || 0);
  if (hist.length > 10) hist.shift();
  const max = Math.max(0.1, ...hist);
  return s('svg', { viewBox: '0 0 100 20', preserveAspectRatio: 'none', class: 'spark' },
    s('polyline', { fill: 'none', stroke: '#4cc38a', points: hist.map((v, i) => (i * 100 / Math.max(1, hist.length - 1)).toFixed(1) + ',' + (19 - (v / max) * 18).toFixed(1)).join(' ') }));
}

function renderManage() {
  const filter = $('pl-filter').value;
  const owners = plOwners(pl.placement);
  const body = clear($('pl-rows'));
  let shown = 0;
  for (const r of pl.rows) {
    const lanes = Array.isArray(r.lanes) ? r.lanes : [];
    // Lanes fold under their workload: rates summed, lag and backlog the worst.
    let owner = owners.get(r.name);
    let inRate = 0, outRate = 0, lag = 0, backlog = 0, cores = 0, last = 0;
    for (const id of [r.name].concat(lanes)) {
      const o = owners.get(id);
      if (!o) continue;
      owner = owner || o;
      const st = o.st || {};
      inRate += Number(st.inRate) || 0;
      outRate += Number(st.outRate) || 0;
      lag = Math.max(lag, Number(st.lagMs) || 0);
      backlog = Math.max(backlog, Number(st.backlog) || 0);
      cores += Number(st.cpuCores) || 0;
      last = Math.max(last, Number(st.lastPass) || 0);
    }
    const st = plState(r, owner);
    const keep = filter === 'all' || (filter === 'active' && st !== 'paused') || (filter === 'here' && owner && owner.here) ||
      filter === st || (filter === 'parked' && st === 'invalid');
    if (!keep) continue;
    shown++;
    const paused = r.state === 'paused';
    const verdict = st !== 'running' ? '' : (backlog > 0 && outRate < inRate ? 'falling behind' : 'keeping up');
    const prio = h('select', { class: 'small', onchange: (ev) => plControl({ name: r.name, action: 'priority', value: ev.target.value }) },
      ['low', 'normal', 'high'].map((p) => h('option', { value: p, selected: p === r.priority }, p)));
    const mode = h('select', { class: 'small', onchange: (ev) => plControl({ name: r.name, action: 'mode', value: ev.target.value }) },
      ['stream', 'batch'].map((m) => h('option', { value: m, selected: (m === 'stream') === !!r.realtime }, m)));
    const pin = h('input', { type: 'text', class: 'narrow', placeholder: 'node id', value: r.pin || '' });
    pin.addEventListener('change', () => plControl({ name: r.name, action: 'pin', value: pin.value.trim() }));
    body.appendChild(h('tr', { dataset: { name: r.name } },
      h('td', null, h('strong', null, r.name), st === 'invalid' ? h('div', { class: 'err pl-invalid' }, 'cannot run: ' + r.errors[0]) : null,
        r.shardsError ? h('div', { class: 'err' }, r.shardsError) : null,
        lanes.length ? h('div', { class: 'muted' }, lanes.length + ' lanes') : null),
      h('td', null, mode), h('td', null, prio),
      h('td', { class: 'pl-state ' + st }, st === 'invalid' ? 'not runnable' : paused ? 'paused' : (st === 'standby' ? 'standing by' : st)),
      h('td', null, owner ? owner.node : ''), h('td', null, pin),
      h('td', null, last ? ago(last) : ''), h('td', { class: 'num' }, inRate.toFixed(1) + ' / ' + outRate.toFixed(1)),
      h('td', { class: 'num' }, lag ? Math.round(lag) + ' ms' : ''), h('td', null, verdict), h('td', null, plSpark(r.name, cores)),
      h('td', { class: 'acts' },
        h('button', { class: 'small pl-toggle', onclick: () => plControl({ name: r.name, action: paused ? 'start' : 'pause' }) }, paused ? 'Start' : 'Pause'),
        h('button', { class: 'small', onclick: () => plControl({ name: r.name, action: 'run-now' }) }, 'Run now'),
        h('button', { class: 'small', onclick: () => { location.hash = '#pipelines/design/' + r.name; } }, 'Edit'))));
    const plans = r.lanePlan || {};
    for (const id of lanes) {
      const lp = plans[id] || {};
      const lpaused = lp.state === 'paused';
      const lpin = h('input', { type: 'text', class: 'narrow', placeholder: 'node id', value: lp.pin || '' });
      lpin.addEventListener('change', () => plControl({ name: r.name, lane: id, action: 'pin', value: lpin.value.trim() }));
      body.appendChild(h('tr', { class: 'lane' },
        h('td', { class: 'mono' }, '↳ ' + id), h('td'), h('td'), h('td', null, lpaused ? 'paused' : ''),
        h('td', null, (owners.get(id) || {}).node || ''), h('td', null, lpin), h('td'), h('td'), h('td'), h('td'), h('td'),
        h('td', { class: 'acts' }, h('button', { class: 'small', onclick: () => plControl({ name: r.name, lane: id, action: lpaused ? 'start' : 'pause' }) }, lpaused ? 'Start' : 'Pause'))));
    }
    if (r.laneNotes) for (const c of Object.keys(r.laneNotes)) body.appendChild(h('tr', { class: 'lane' }, h('td', { colspan: 12, class: 'muted' }, c + ': ' + r.laneNotes[c])));
  }
  $('pl-empty').hidden = shown !== 0;
}

function renderPlacement() {
  const box = clear($('pl-placement'));
  const p = pl.placement;
  if (!p) { box.appendChild(h('p', { class: 'muted' }, 'placement unavailable')); return; }
  const line = (name, res, daemon, seen) => {
    res = res || {};
    const facts = [];
    if (res.cores > 0) facts.push(res.cores + ' cores');
    if (res.load1 >= 0) facts.push('load ' + Number(res.load1).toFixed(2));
    if (res.memFree > 0) facts.push(humanSize(res.memFree) + ' free');
    if (res.slots >= 0) facts.push(res.slots + ' slots');
    if (Array.isArray(res.caps) && res.caps.length) facts.push(res.caps.join(', '));
    return h('li', null, h('strong', null, name), ' ', h('span', { class: 'muted' }, facts.join(' · ')),
      daemon !== undefined ? h('span', { class: daemon ? 'ok' : 'muted' }, daemon ? ' · serving daemon running (' + ((daemon.pipelines || []).length) + ' pipelines)' : ' · no serving daemon') : null,
      seen ? h('span', { class: 'muted' }, ' · seen ' + ago(seen)) : null);
  };
  const ul = h('ul', { class: 'plain' });
  ul.appendChild(line((p.self && p.self.name) || 'this node', p.self && p.self.res, (p.self && p.self.daemon) || null));
  for (const peer of p.peers || []) ul.appendChild(line(peer.name || short(peer.node_id, 8), peer.res, undefined, peer.last_seen));
  box.appendChild(ul);
}

// ---- the designer ----

function plNewId(type) {
  let i = 1;
  while (pl.design.nodes.some((n) => n.id === type + i)) i++;
  return type + i;
}

function plAdd(type, x, y) {
  const k = pl.design.nodes.length;
  const n = { id: plNewId(type), type, x: x || 40 + (k % 4) * 200, y: y || 40 + Math.floor(k / 4) * 90 + (k % 2) * 30, attrs: {} };
  pl.design.nodes.push(n);
  pl.design.selected = n.id;
  plDraw();
}

function plSpec() {
  const d = pl.design;
  const spec = { version: 1, name: d.name, nodes: d.nodes.map((n) => {
    const attrs = {};
    for (const k of Object.keys(n.attrs)) if (n.attrs[k] !== '') attrs[k] = n.attrs[k];
    return { id: n.id, type: n.type, x: Math.round(n.x), y: Math.round(n.y), attrs: Object.keys(attrs).length ? attrs : null };
  }), links: d.links.map((l) => (l.port ? { from: l.from, to: l.to, port: l.port } : { from: l.from, to: l.to })) };
  if (d.budget) spec.budget = d.budget;
  if (d.realtime) spec.realtime = true;
  for (const k of ['state', 'stateBy', 'stateAt', 'runAt', 'pin', 'pinStrict', 'lanes', 'laneShards', 'laneScaledAt', 'laneNotes']) {
    if (d.keep && d.keep[k] !== undefined) spec[k] = d.keep[k];
  }
  return spec;
}

function plDraw() {
  const d = pl.design;
  $('pl-name').value = d.name;
  $('pl-realtime').checked = !!d.realtime;
  const canvas = clear($('pl-canvas'));
  const svg = s('svg', { class: 'pl-wires' });
  canvas.appendChild(svg);
  const byId = new Map(d.nodes.map((n) => [n.id, n]));
  for (const l of d.links) {
    const a = byId.get(l.from), b = byId.get(l.to);
    if (!a || !b) continue;
    const x1 = a.x + 140, y1 = a.y + 18, x2 = b.x, y2 = b.y + 18;
    svg.appendChild(s('path', { d: 'M' + x1 + ',' + y1 + ' C' + (x1 + 50) + ',' + y1 + ' ' + (x2 - 50) + ',' + y2 + ' ' + x2 + ',' + y2, class: 'pl-wire' }));
    if (l.port) svg.appendChild(s('text', { x: (x1 + x2) / 2, y: (y1 + y2) / 2 - 4, class: 'pl-port-label' }, l.port));
  }
  for (const n of d.nodes) {
    const t = PL_TYPES[n.type] || { in: true, out: true };
    const box = h('div', { class: 'pl-node' + (d.selected === n.id ? ' on' : ''), dataset: { id: n.id }, style: { left: n.x + 'px', top: n.y + 'px' } },
      t.in ? h('span', { class: 'pl-in', title: 'input', dataset: { port: 'in' } }) : null,
      h('span', { class: 'pl-type' }, n.type), ' ', h('span', { class: 'pl-id' }, n.id),
      t.out ? h('span', { class: 'pl-out' + (d.pending === n.id ? ' armed' : ''), title: 'output: click, then an input', dataset: { port: 'out' } }) : null);
    box.addEventListener('pointerdown', (ev) => plPointer(ev, n));
    canvas.appendChild(box);
  }
  plForm();
  plShowSpec();
}

function plPointer(ev, n) {
  const d = pl.design;
  const port = ev.target.dataset ? ev.target.dataset.port : undefined;
  ev.preventDefault();
  if (port === 'out') { d.pending = d.pending === n.id ? null : n.id; plDraw(); return; }
  if (port === 'in' && d.pending) {
    if (d.pending !== n.id && !d.links.some((l) => l.from === d.pending && l.to === n.id)) {
      const from = d.nodes.find((x) => x.id === d.pending);
      const link = { from: d.pending, to: n.id };
      if (from && from.type === 'route') {
        const names = String(from.attrs.routes || '').split('\n').map((x) => x.split(':')[0].trim()).filter(Boolean);
        if (names.length) link.port = names[0];
      }
      d.links.push(link);
    }
    d.pending = null;
    plDraw();
    return;
  }
  d.selected = n.id;
  const sx = ev.clientX, sy = ev.clientY, ox = n.x, oy = n.y;
  const move = (e) => { n.x = Math.max(0, ox + e.clientX - sx); n.y = Math.max(0, oy + e.clientY - sy); const el = document.querySelector('.pl-node[data-id="' + CSS.escape(n.id) + '"]'); if (el) { el.style.left = n.x + 'px'; el.style.top = n.y + 'px'; } };
  const up = () => { window.removeEventListener('pointermove', move); window.removeEventListener('pointerup', up); plDraw(); };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

function plForm() {
  const d = pl.design;
  const form = clear($('pl-form'));
  const n = d.nodes.find((x) => x.id === d.selected);
  if (!n) { form.appendChild(h('p', { class: 'muted' }, 'Add steps from the palette, then pick one to set its properties. Wire a step by clicking its output dot, then another step\'s input dot.')); return; }
  form.appendChild(h('h4', null, n.type + ' ' + n.id));
  const idIn = h('input', { type: 'text', value: n.id, 'aria-label': 'step id' });
  idIn.addEventListener('change', () => {
    const v = idIn.value.trim();
    if (!v || d.nodes.some((x) => x.id === v)) { idIn.value = n.id; return; }
    for (const l of d.links) { if (l.from === n.id) l.from = v; if (l.to === n.id) l.to = v; }
    n.id = v; d.selected = v; plDraw();
  });
  form.appendChild(h('label', null, 'id', idIn));
  const keys = ((PL_TYPES[n.type] || {}).attrs || []).concat(Object.keys(n.attrs).filter((k) => !((PL_TYPES[n.type] || {}).attrs || []).includes(k)));
  for (const k of keys) {
    const multi = PL_MULTILINE.has(k);
    const input = multi ? h('textarea', { rows: 3, name: k }) : h('input', { type: 'text', name: k, list: plListFor(n.type, k) });
    input.value = n.attrs[k] || '';
    input.addEventListener('input', () => { n.attrs[k] = input.value; plShowSpec(); });
    form.appendChild(h('label', null, k, input));
  }
  const outs = d.links.filter((l) => l.from === n.id);
  for (const l of outs) {
    const row = h('div', { class: 'row' }, h('span', { class: 'muted' }, '→ ' + l.to));
    if (n.type === 'route') {
      const port = h('input', { type: 'text', class: 'narrow', value: l.port || '', placeholder: 'route name' });
      port.addEventListener('change', () => { l.port = port.value.trim(); plDraw(); });
      row.appendChild(port);
    }
    row.appendChild(h('button', { class: 'small', onclick: () => { d.links = d.links.filter((x) => x !== l); plDraw(); } }, 'unlink'));
    form.appendChild(row);
  }
  form.appendChild(h('button', { class: 'small', onclick: () => {
    d.nodes = d.nodes.filter((x) => x !== n);
    d.links = d.links.filter((l) => l.from !== n.id && l.to !== n.id);
    d.selected = null; plDraw();
  } }, 'Remove step'));
}

function plListFor(type, key) {
  if (key === 'collection' || key === 'dlq') return 'pl-colls';
  if (key === 'store') return 'pl-stores';
  if (type === 'model' && key === 'model') return 'pl-models';
  return undefined;
}

async function plOffer() {
  const fill = (id, names) => { const dl = clear($(id)); for (const n of names) dl.appendChild(h('option', { value: n })); };
  api('api/tables').then((t) => fill('pl-colls', [].concat((t.collections || []).map((c) => c.name), (t.tables || []).map((c) => c.name)).filter(Boolean))).catch(() => {});
  api('api/store/roots').then((r) => fill('pl-stores', (Array.isArray(r) ? r : (r && r.roots) || []).map((x) => (typeof x === 'string' ? x : x.root)).filter(Boolean))).catch(() => {});
  api('api/models').then((m) => fill('pl-models', (m.models || []).map((x) => x.name))).catch(() => {});
}

function plShowSpec() { $('pl-spec').textContent = JSON.stringify(plSpec(), null, 2); }

async function plListDesigns() {
  const ul = clear($('pl-saved'));
  let docs = [];
  try { docs = (await post('api/doc/find', { collection: 'pipelines', filter: { kind: 'pipeline-spec' }, limit: 200 })).documents || []; }
  catch (e) { ul.appendChild(h('li', { class: 'muted' }, 'saved designs unavailable: ' + e.message)); return; }
  for (const d of docs) {
    if (!d || typeof d._id !== 'string') continue;
    ul.appendChild(h('li', { onclick: () => plLoadDesign(d._id) }, d._id));
  }
}

async function plLoadDesign(name) {
  try {
    const got = await post('api/doc/find', { collection: 'pipelines', filter: { _id: name, kind: 'pipeline-spec' }, limit: 1 });
    const doc = (got.documents || [])[0];
    if (!doc || !doc.spec) { $('pl-design-err').textContent = 'no saved design named ' + name; return; }
    const sp = doc.spec;
    pl.design = { name: doc._id, realtime: !!sp.realtime, budget: sp.budget || null, selected: null, pending: null,
      nodes: (sp.nodes || []).map((n) => ({ id: n.id, type: n.type, x: n.x || 40, y: n.y || 40, attrs: Object.assign({}, n.attrs || {}) })),
      links: (sp.links || []).map((l) => Object.assign({}, l)), keep: sp,
      loadedTargets: (sp.nodes || []).filter((n) => n.type === 'target').map((n) => ({ id: n.id, kind: (n.attrs || {}).kind || '' })) };
    $('pl-design-err').textContent = '';
    plDraw();
  } catch (e) { $('pl-design-err').textContent = e.message; }
}

async function plSave() {
  const d = pl.design;
  d.name = $('pl-name').value;
  if (!d.name.trim()) { $('pl-design-err').textContent = 'name the pipeline first'; return; }
  // A target that moves between a store and a table keeps its old data where it was.
  for (const t of d.loadedTargets || []) {
    const n = d.nodes.find((x) => x.id === t.id);
    const now = n ? (n.attrs.kind || '') : t.kind;
    if ((t.kind === 'store') !== (now === 'store') && (t.kind === 'table' || now === 'table')) {
      if (!window.confirm('Target ' + t.id + ' changes between a store and a table; what it wrote stays where it is. Save anyway?')) return;
    }
  }
  const spec = plSpec();
  if (!spec.nodes.length) {
    $('pl-design-note').textContent = '';
    $('pl-design-err').textContent = 'not saved: the pipeline has no steps — add a source and a target and wire them first';
    return;
  }
  try {
    const out = await post('api/doc/put', { collection: 'pipelines', document: { _id: d.name, kind: 'pipeline-spec', spec, ts: Date.now() } });
    if (out && out.error) throw new Error(out.error);
    $('pl-design-err').textContent = '';
    $('pl-design-note').textContent = 'saved ' + d.name;
    d.loadedTargets = spec.nodes.filter((n) => n.type === 'target').map((n) => ({ id: n.id, kind: (n.attrs || {}).kind || '' }));
    plListDesigns();
  } catch (e) {
    $('pl-design-note').textContent = '';
    $('pl-design-err').textContent = e.message;
  }
}

function setupPipelines() {
  for (const b of document.querySelectorAll('#pl-views button')) b.addEventListener('click', () => showTab('pipelines', b.dataset.view));
  const f = $('pl-filter');
  for (const [v, label] of PL_FILTERS) f.appendChild(h('option', { value: v }, label));
  f.value = store.get('pl.mfilter', 'all');
  if (!PL_FILTERS.some((x) => x[0] === f.value)) f.value = 'all';
  f.addEventListener('change', () => { store.set('pl.mfilter', f.value); renderManage(); });
  const pal = $('pl-palette');
  for (const t of Object.keys(PL_TYPES)) {
    const b = h('button', { class: 'small', draggable: 'true', dataset: { type: t } }, t);
    b.addEventListener('click', () => plAdd(t));
    b.addEventListener('dragstart', (ev) => { ev.dataTransfer.setData('application/x-vexil-palette', t); ev.stopPropagation(); });
    pal.appendChild(b);
  }
  const canvas = $('pl-canvas');
  canvas.addEventListener('dragover', (ev) => { if (ev.dataTransfer.types.includes('application/x-vexil-palette')) { ev.preventDefault(); ev.stopPropagation(); } });
  canvas.addEventListener('drop', (ev) => {
    const t = ev.dataTransfer.getData('application/x-vexil-palette');
    if (!t) return;
    ev.preventDefault(); ev.stopPropagation();
    const r = canvas.getBoundingClientRect();
    plAdd(t, ev.clientX - r.left, ev.clientY - r.top);
  });
  $('pl-name').addEventListener('input', () => { pl.design.name = $('pl-name').value; plShowSpec(); });
  $('pl-realtime').addEventListener('change', () => { pl.design.realtime = $('pl-realtime').checked; plShowSpec(); });
  $('pl-new').addEventListener('click', () => { pl.design = { name: '', nodes: [], links: [], realtime: false, selected: null, pending: null, budget: null, loadedTargets: null }; plDraw(); });
  $('pl-save').addEventListener('click', plSave);
}

// The Scaling view's drawing: lanes per collection as the scaler moves them between min and max.
function drawScaling() {
  const box = clear($('h-scaling-chart'));
  const pts = [2, 2, 3, 5, 8, 8, 6, 4, 3, 2];
  const line = pts.map((v, i) => (10 + i * 42) + ',' + (110 - v * 11)).join(' ');
  box.appendChild(s('svg', { viewBox: '0 0 400 120', class: 'chart-svg' },
    s('line', { x1: 10, y1: 22, x2: 390, y2: 22, class: 'guide' }), s('text', { x: 12, y: 18 }, 'max 8'),
    s('line', { x1: 10, y1: 88, x2: 390, y2: 88, class: 'guide' }), s('text', { x: 12, y: 84 }, 'min 2'),
    s('polyline', { points: line, fill: 'none', stroke: '#5aa9ff', 'stroke-width': 2 })));
}

// ---- transfers -----------------------------------------------------------------------------------

async function loadTransfers() {
  let list;
  try { list = await api('api/transfers'); } catch (e) { return; }
  list = Array.isArray(list) ? list : [];
  const now = Date.now();
  const panel = $('transfers');
  panel.hidden = list.length === 0;
  const ul = clear($('t-list'));
  for (const t of list) {
    const id = String(t.id || t.hash || t.name || '');
    let r = state.rates.get(id);
    if (!r) { r = { hist: [] }; state.rates.set(id, r); }
    r.seen = now;
    const rate = Number(t.rate) || 0;
    r.hist.push(rate);
    if (r.hist.length > 30) r.hist.shift();
    const max = Math.max(1, ...r.hist);
    const spark = s('svg', { viewBox: '0 0 100 20', preserveAspectRatio: 'none' },
      s('polyline', { fill: 'none', stroke: '#5aa9ff', points: r.hist.map((v, i) => (i * 100 / Math.max(1, r.hist.length - 1)).toFixed(1) + ',' + (19 - (v / max) * 18).toFixed(1)).join(' ') }));
    const total = Number(t.total) || 0, done = Number(t.done) || 0;
    // An ended transfer says how it ended: a failed one its error, with what it kept.
    const ended = t.status === 'error'
      ? h('div', { class: 'err' }, 'failed: ' + (t.error || 'fetch failed'))
      : t.status === 'done' ? h('span', { class: 'chip good' }, 'done') : null;
    ul.appendChild(h('li', null,
      (t.dir === 'up' || t.dir === 'out' ? '↑ ' : '↓ '), t.name || short(t.hash), ' · ',
      rate ? humanSize(rate) + '/s' : (t.avg ? 'avg ' + humanSize(t.avg) + '/s' : ''),
      total ? ' · ' + Math.floor((100 * done) / total) + '% · ' + humanSize(done) + ' of ' + humanSize(total) : '',
      t.pieces !== undefined ? ' · ' + t.pieces + ' pieces' : '', ended, t.status === 'running' ? spark : null));
  }
  for (const [id, r] of state.rates) if (now - r.seen > 120000) state.rates.delete(id);
}

