// ---- notebooks -----------------------------------------------------------------------------------
// Notebooks are documents that peers sync: their text and their cells' output are outside input.
// Output HTML and images show only inside sandboxed frames (no scripts, no origin of their own);
// markdown references are read by a path reader, never evaluated.

const nb = {
  list: [],
  cur: null,          // {id, name, cells, runtime}
  saveTimer: null,
  results: [],        // per cell index: {columns, rows, count} of its last run
  times: new Map(),   // cell object -> run time text (page memory only)
  outs: new WeakMap(), // cell object -> its output element, kept when the cells are drawn again
  running: new Set(), // cell objects running
  gen: 0,
  varsOpen: store.get('nbvars-open', '') === '1',
  status: null,
  dragFrom: -1,
};

const NB_TYPES = { sql: 'SQL', nosql: 'NoSQL', filter: 'filter', python: 'Python', markdown: 'markdown' };

function nbErr(text) { $('nb-err').textContent = text || ''; }

async function nbLoadList() {
  try {
    const ans = await api('api/notebooks');
    nb.list = (ans && ans.notebooks) || [];
    if (ans && ans.error) nbErr(ans.error);
  } catch (e) { nbErr(e.message); }
  const ul = clear($('nb-list'));
  for (const n of nb.list) {
    if (typeof n.id !== 'string') continue;
    ul.appendChild(h('li', { class: nb.cur && nb.cur.id === n.id ? 'on' : '', dataset: { id: n.id }, onclick: () => nbOpen(n.id) },
      h('span', null, n.name || 'untitled'), h('span', { class: 'count' }, String(n.cells || 0))));
  }
}

async function nbOpen(id) {
  nbErr('');
  let ans;
  try { ans = await api('api/notebook?id=' + enc(id)); } catch (e) { nbErr(e.message); return; }
  if (!ans || ans.error) { nbErr((ans && ans.error) || 'not found'); return; }
  const n = ans.notebook;
  nb.cur = { id: n.id, name: n.name, cells: Array.isArray(n.cells) ? n.cells.filter((c) => c && typeof c === 'object') : [],
    runtime: n.runtime === 'host' ? 'host' : 'browser' };
  nb.results = [];
  nb.outs = new WeakMap();
  nb.gen++;
  $('nb-empty').hidden = true;
  $('nb-editor').hidden = false;
  $('nb-name').value = nb.cur.name;
  $('nb-runtime').value = nb.cur.runtime;
  nbRender();
  nbLoadList();
  nbRefreshKernel();
  nbEnvStrip();
}

function nbSaveSoon() {
  if (!nb.cur) return;
  $('nb-saved').textContent = 'editing…';
  clearTimeout(nb.saveTimer);
  nb.saveTimer = setTimeout(nbSave, 600);
}

async function nbSave() {
  if (!nb.cur) return;
  const c = nb.cur;
  try {
    const ans = await post('api/notebook', { id: c.id, name: c.name, cells: c.cells, runtime: c.runtime });
    if (ans && ans.error) { nbErr(ans.error); return; }
    $('nb-saved').textContent = 'saved';
    nbLoadList();
  } catch (e) { nbErr(e.message); }
}

async function nbNew() {
  try {
    const ans = await post('api/notebook', { name: 'Untitled notebook', cells: [] });
    if (ans && ans.error) { nbErr(ans.error); return; }
    await nbLoadList();
    nbOpen(ans.id);
  } catch (e) { nbErr(e.message); }
}

function nbCopyName(name) {
  const names = new Set(nb.list.map((n) => n.name));
  const m = /^(.*) \(copy(?: (\d+))?\)$/.exec(name);
  const base = m ? m[1] : name;
  let cand = base + ' (copy)';
  for (let i = 2; names.has(cand); i++) cand = base + ' (copy ' + i + ')';
  return cand;
}

async function nbDuplicate() {
  if (!nb.cur) return;
  try {
    const ans = await post('api/notebook', { name: nbCopyName(nb.cur.name), cells: nb.cur.cells, runtime: nb.cur.runtime });
    if (ans && ans.error) { nbErr(ans.error); return; }
    await nbLoadList();
    nbOpen(ans.id);
  } catch (e) { nbErr(e.message); }
}

async function nbDelete() {
  if (!nb.cur || !window.confirm('Delete the notebook "' + nb.cur.name + '" on every node of the library?')) return;
  try {
    const ans = await post('api/notebook/delete', { id: nb.cur.id });
    if (ans && ans.error) { nbErr(ans.error); return; }
  } catch (e) { nbErr(e.message); return; }
  nb.cur = null;
  $('nb-editor').hidden = true;
  $('nb-empty').hidden = false;
  nbLoadList();
}

// ---- cells ---------------------------------------------------------------------------------------

function nbAddCell(type, at) {
  if (!nb.cur) return;
  const cell = { type, source: '' };
  if (type === 'filter') { cell.collection = ''; cell.source = '{}'; }
  if (at === undefined) at = nb.cur.cells.length;
  nb.cur.cells.splice(at, 0, cell);
  nb.results.splice(at, 0, undefined);
  nbRender();
  nbSaveSoon();
  const ta = document.querySelectorAll('#nb-cells .nb-cell textarea')[at];
  if (ta) ta.focus();
}

function nbRender() {
  const box = clear($('nb-cells'));
  if (!nb.cur) return;
  nb.cur.cells.forEach((cell, i) => box.appendChild(nbCellView(cell, i)));
  $('nb-vars').hidden = !nb.varsOpen;
  nbEnvStrip();
}

function nbCellView(cell, i) {
  let out = nb.outs.get(cell);
  if (!out) { out = h('div', { class: 'nb-out' }); nb.outs.set(cell, out); }
  const time = h('span', { class: 'nb-time' }, nb.times.get(cell) || '');
  const ta = h('textarea', { spellcheck: 'false', 'aria-label': (NB_TYPES[cell.type] || cell.type) + ' cell' });
  ta.value = typeof cell.source === 'string' ? cell.source : '';
  ta.addEventListener('input', () => { cell.source = ta.value; nbSaveSoon(); if (cell.type === 'markdown') nbRunCell(i); });
  ta.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && ev.shiftKey) {
      ev.preventDefault();
      nbRunCell(i);
      if (i === nb.cur.cells.length - 1) nbAddCell(cell.type);
    }
  });
  const grip = h('span', { class: 'nb-grip', draggable: 'true', title: 'drag to move' }, '⋮⋮');
  const view = h('div', { class: 'nb-cell', dataset: { index: String(i), type: cell.type } });
  grip.addEventListener('dragstart', (ev) => { nb.dragFrom = i; view.classList.add('dragging'); ev.dataTransfer.setData('text/plain', String(i)); });
  grip.addEventListener('dragend', () => view.classList.remove('dragging'));
  view.addEventListener('dragover', (ev) => { if (nb.dragFrom >= 0) ev.preventDefault(); });
  view.addEventListener('drop', (ev) => {
    ev.preventDefault();
    const from = nb.dragFrom;
    nb.dragFrom = -1;
    if (from < 0 || from === i) return;
    const [moved] = nb.cur.cells.splice(from, 1);
    nb.cur.cells.splice(i, 0, moved);
    const [res] = nb.results.splice(from, 1);
    nb.results.splice(i, 0, res);
    nbRender();
    nbSaveSoon();
  });
  const nameIn = h('input', { type: 'text', class: 'narrow', placeholder: 'name', title: 'a name markdown cells can refer to' });
  nameIn.value = typeof cell.name === 'string' ? cell.name : '';
  nameIn.addEventListener('input', () => { cell.name = nameIn.value; nbSaveSoon(); });
  const head = h('div', { class: 'nb-head' }, grip, h('span', { class: 'nb-type' }, NB_TYPES[cell.type] || cell.type),
    cell.type === 'markdown' ? null : nameIn);
  if (cell.type === 'filter') {
    const coll = h('input', { type: 'text', placeholder: 'collection', class: 'narrow' });
    coll.value = typeof cell.collection === 'string' ? cell.collection : '';
    coll.addEventListener('input', () => { cell.collection = coll.value; nbSaveSoon(); });
    head.appendChild(coll);
  }
  if (cell.type !== 'markdown') head.appendChild(h('button', { class: 'small', onclick: () => nbRunCell(i) }, 'run'));
  if (cell.type === 'python') head.appendChild(h('button', { class: 'small nb-stop', onclick: nbInterrupt }, 'stop'));
  head.appendChild(time);
  head.appendChild(h('button', { class: 'small', title: 'remove the cell', onclick: () => {
    nb.cur.cells.splice(i, 1); nb.results.splice(i, 1); nbRender(); nbSaveSoon();
  } }, '×'));
  view.appendChild(head);
  view.appendChild(ta);
  view.appendChild(out);
  if (cell.type === 'markdown') { clear(out); nbMarkdownInto(out, cell.source || '', i); }
  return view;
}

function nbCellOut(i) {
  const v = document.querySelector('#nb-cells .nb-cell[data-index="' + i + '"]');
  return v ? { out: v.querySelector('.nb-out'), time: v.querySelector('.nb-time') } : null;
}

async function nbRunAll() {
  if (!nb.cur) return;
  for (let i = 0; i < nb.cur.cells.length; i++) {
    const ok = await nbRunCell(i);
    if (ok === false) break;
  }
}

// Runs one cell; false when it failed.
async function nbRunCell(i) {
  if (!nb.cur) return false;
  const cell = nb.cur.cells[i];
  const place = nbCellOut(i);
  if (!cell || !place) return false;
  const gen = nb.gen;
  const out = place.out;
  if (cell.type === 'markdown') { clear(out); nbMarkdownInto(out, cell.source || '', i); return true; }
  clear(out);
  out.appendChild(h('span', { class: 'muted' }, 'running…'));
  const t0 = performance.now();
  let ok = true;
  try {
    let res;
    if (cell.type === 'python') res = await nbRunPython(cell, out);
    else res = await nbRunData(cell);
    if (gen !== nb.gen) return false;
    if (res && res.error) throw new Error(res.error);
    if (cell.type !== 'python') { clear(out); nbTableInto(out, res); } else nbOfferFetch(cell, i, out);
    nb.results[i] = cell.type === 'python' ? (res && res.table) || undefined : res;
  } catch (e) {
    ok = false;
    if (gen !== nb.gen) return false;
    clear(out);
    const err = out.appendChild(h('pre', { class: 'err' }, e.message || String(e)));
    // Members missing here: the same remedy as the Data tab, fetch them and run the cell again.
    const coll = nbCollectionOf(cell);
    if (coll) showRefusal(err, e.message || String(e), coll, () => nbRunCell(i), null);
    if (cell.type === 'python' && nb.cur.runtime === 'host' && /VEXIL_ALLOW_PYTHON/.test(e.message || '')) {
      out.appendChild(h('button', { class: 'small', onclick: () => { nbSetRuntime('browser'); nbRunCell(i); } }, 'run in the browser instead'));
    }
  }
  const took = ((performance.now() - t0) / 1000).toFixed(2) + ' s';
  nb.times.set(cell, took);
  if (place.time) place.time.textContent = took;
  return ok;
}

// A Python cell whose find() or sql() was refused for members missing here says so in its error
// output, not in an answer: it gets the same remedy, fetch them and run the cell again.
function nbOfferFetch(cell, i, out) {
  const m = /(\S+ is held partly here[^\n]*|collection needs every member local[^\n]*)/.exec(out.textContent || '');
  if (!m) return;
  const el = out.appendChild(h('div', { class: 'err' }));
  showRefusal(el, m[1], nbCollectionOf(cell), () => nbRunCell(i), null);
}

// ---- SQL, filter and NoSQL cells ------------------------------------------------------------------

async function nbRunData(cell) {
  const src = String(cell.source || '').trim();
  if (cell.type === 'sql') return post('api/sql', { query: src });
  if (cell.type === 'filter') {
    const filter = src === '' ? {} : JSON.parse(src);
    const ans = await post('api/sql', { collection: String(cell.collection || ''), filter });
    if (ans && ans.error) return ans;
    return nbDocsTable((ans.rows || []).map((r) => { try { return JSON.parse(r.doc); } catch (e) { return { doc: r.doc }; } }));
  }
  return nbRunNoSQL(src);
}

// The collection a filter, NoSQL or Python find() cell reads ("" when none can be told).
function nbCollectionOf(cell) {
  const src = String(cell.source || '');
  if (cell.type === 'filter') return String(cell.collection || '');
  if (cell.type === 'nosql') { try { return nbParseNoSQL(src.trim()).coll; } catch (e) { return ''; } }
  if (cell.type === 'python') {
    const m = /\bfind(?:_one)?\(\s*["']([^"']+)["']/.exec(src);
    return m ? m[1] : '';
  }
  return '';
}

// db.<collection>.<op>(<JSON arguments>)
function nbParseNoSQL(src) {
  const m = /^db\.([A-Za-z0-9_.\-]+?)\.(find|findOne|count|countDocuments|insertOne|insertMany|updateOne|updateMany|deleteMany|deleteOne)\s*\(([\s\S]*)\)\s*;?\s*$/.exec(src);
  if (!m) throw new Error('write db.<collection>.<find|findOne|count|insertOne|insertMany|updateOne|updateMany|deleteMany>(<JSON arguments>)');
  let args = [];
  if (m[3].trim() !== '') args = JSON.parse('[' + m[3] + ']');
  return { coll: m[1], op: m[2], args };
}

async function nbRunNoSQL(src) {
  const { coll, op, args } = nbParseNoSQL(src);
  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  switch (op) {
    case 'find':
    case 'findOne': {
      const ans = await post('api/doc/find', { collection: coll, filter: obj(args[0]), limit: op === 'findOne' ? 1 : (typeof args[1] === 'number' ? args[1] : 0) });
      if (ans && ans.error) return ans;
      return nbDocsTable(ans.documents || []);
    }
    case 'count':
    case 'countDocuments': {
      const ans = await post('api/doc/count', { collection: coll, filter: obj(args[0]) });
      if (ans && ans.error) return ans;
      return { columns: ['count'], rows: [{ count: ans.count }] };
    }
    case 'insertOne':
    case 'insertMany': {
      const docs = op === 'insertOne' ? [obj(args[0])] : (Array.isArray(args[0]) ? args[0] : []);
      const ans = await post('api/doc/put', { collection: coll, documents: docs });
      if (ans && ans.error) return ans;
      return nbObjectTable(ans);
    }
    case 'updateOne':
    case 'updateMany': {
      const ans = await post('api/doc/update', { collection: coll, filter: obj(args[0]), update: obj(args[1]),
        multi: op === 'updateMany', upsert: !!obj(args[2]).upsert });
      if (ans && ans.error) return ans;
      return nbObjectTable(ans);
    }
    case 'deleteMany': {
      const ans = await post('api/doc/delete', { collection: coll, filter: obj(args[0]) });
      if (ans && ans.error) return ans;
      return nbObjectTable(ans);
    }
    default:
      throw new Error('deleteOne is not offered: use deleteMany with a filter that matches one document (by _id)');
  }
}

function nbObjectTable(o) {
  const cols = Object.keys(o || {});
  const row = {};
  for (const c of cols) row[c] = o[c];
  return { columns: cols, rows: [row] };
}

function nbDocsTable(docs) {
  const cols = [];
  const seen = new Set();
  for (const d of docs) {
    if (!d || typeof d !== 'object') continue;
    for (const k of Object.keys(d)) if (!seen.has(k)) { seen.add(k); cols.push(k); }
  }
  return { columns: cols, rows: docs.filter((d) => d && typeof d === 'object') };
}

function nbCellText(v) {
  if (v === null || v === undefined) return '';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

function nbTableInto(out, res) {
  if (!res) return;
  const cols = Array.isArray(res.columns) ? res.columns : [];
  const rows = Array.isArray(res.rows) ? res.rows : [];
  if (res.note) out.appendChild(h('div', { class: 'muted' }, String(res.note)));
  if (cols.length === 0) { out.appendChild(h('div', { class: 'muted' }, 'no rows')); return; }
  const shown = rows.slice(0, 500);
  out.appendChild(h('table', null,
    h('thead', null, h('tr', null, cols.map((c) => h('th', null, String(c))))),
    h('tbody', null, shown.map((r) => h('tr', null, cols.map((c) => h('td', null, nbCellText(r ? r[c] : ''))))))));
  out.appendChild(h('div', { class: 'muted' }, rows.length + (rows.length === 1 ? ' row' : ' rows')));
}

// ---- Python cells ---------------------------------------------------------------------------------

function nbSetRuntime(rt) {
  if (!nb.cur) return;
  nb.cur.runtime = rt;
  $('nb-runtime').value = rt;
  nbSaveSoon();
  nbEnvStrip();
  nbRefreshKernel();
}

// One output text of a run, line by line: image and HTML data URIs show in sandboxed frames, the
// result line carries a table, everything else is text.
function nbPythonLines(out, text, isErr, table) {
  const lines = String(text || '').split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  let buf = [];
  const flush = () => {
    if (buf.length) out.appendChild(h('pre', { class: isErr ? 'err' : '' }, buf.join('\n')));
    buf = [];
  };
  for (const line of lines) {
    if (!isErr && line.startsWith('__VEXIL_RESULT__')) {
      try { table.value = JSON.parse(line.slice(16)); } catch (e) { /* dropped */ }
      continue;
    }
    const img = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]+$/.exec(line);
    const html = /^data:text\/html;base64,([A-Za-z0-9+/=]+)$/.exec(line);
    if (!isErr && img) {
      // An image is an image element (the page allows data: images): drawn once at its own size,
      // never cropped by a frame.
      flush();
      out.appendChild(h('img', { class: 'nb-img', alt: 'cell figure', src: line }));
      continue;
    }
    if (!isErr && html) {
      flush();
      let decoded = '';
      try { decoded = new TextDecoder().decode(Uint8Array.from(atob(html[1]), (c) => c.charCodeAt(0))); } catch (e) { decoded = ''; }
      // The frame's document falls under the console's content policy, which allows no inline
      // style or handler: they are dropped from the text (any document that parsed them would
      // report each one) rather than refused one by one.
      const cleaned = decoded
        .replace(/<(script|style)\b[\s\S]*?<\/\1\s*>/gi, '')
        .replace(/<\/?(script|style|link)\b[^>]*>/gi, '')
        .replace(/\s(?:style|on[a-z]+)\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+)/gi, '');
      // sandbox without allow-scripts or allow-same-origin: the frame runs nothing and reaches
      // neither the console's document nor its API.
      const frame = h('iframe', { sandbox: '', referrerpolicy: 'no-referrer', class: 'nb-html', title: 'cell output' });
      frame.srcdoc = '<!doctype html><meta charset="utf-8"><body>' + cleaned + '</body>';
      out.appendChild(frame);
      continue;
    }
    buf.push(line);
  }
  flush();
}

function nbShowAnswer(out, ans) {
  clear(out);
  const table = { value: null };
  if (typeof ans.stdout === 'string' && ans.stdout !== '') nbPythonLines(out, ans.stdout, false, table);
  if (ans.result && typeof ans.result === 'object') table.value = ans.result;
  if (typeof ans.stderr === 'string' && ans.stderr !== '') nbPythonLines(out, ans.stderr, true, table);
  if (typeof ans.code === 'number' && ans.code !== 0) out.appendChild(h('div', { class: 'muted' }, 'exit code ' + ans.code));
  return table.value;
}

async function nbRunPython(cell, out) {
  const src = String(cell.source || '');
  if (nb.cur.runtime === 'host') return nbRunHost(cell, src, out);
  return nbRunBrowser(src, out, nb.cur.id);
}

async function nbRunHost(cell, src, out) {
  const id = nb.cur.id;
  const start = await post('api/kernel/run', { source: src, notebook: id, name: nb.cur.name, async: true });
  if (start && start.error) return start;
  if (!start || typeof start.run !== 'number') {
    // A node running cells one-shot answers at once.
    const table = nbShowAnswer(out, start || {});
    return { table };
  }
  const gen = nb.gen;
  let outPos = 0, errPos = 0, polls = 0, shownOut = '', shownErr = '';
  nbRefreshKernel();
  for (;;) {
    await new Promise((r) => setTimeout(r, polls < 20 ? 250 : 1000));
    polls++;
    if (gen !== nb.gen) return { table: null };
    const ans = await api('api/kernel/output?run=' + start.run + '&out=' + outPos + '&err=' + errPos);
    if (ans && ans.error) return ans;
    if (ans.state === 'done') {
      const res = ans.result || {};
      if (res.error) return res;
      const table = nbShowAnswer(out, res);
      nbRefreshKernel();
      if (nb.varsOpen) nbLoadVars();
      return { table };
    }
    if (ans.state === 'running' && typeof ans.out === 'number') {
      shownOut += ans.stdout || '';
      shownErr += ans.stderr || '';
      outPos = ans.out;
      errPos = ans.err;
      clear(out);
      const t = { value: null };
      nbPythonLines(out, shownOut, false, t);
      nbPythonLines(out, shownErr, true, t);
      out.appendChild(h('span', { class: 'muted' }, 'running… ' + Math.round((ans.elapsedMs || 0) / 1000) + ' s'));
    } else if (ans.state === 'queued') {
      clear(out);
      out.appendChild(h('span', { class: 'muted' }, 'queued behind earlier cells…'));
    }
  }
}

async function nbRunBrowser(src, out, space) {
  if (typeof browserPython === 'undefined') throw new Error('the browser Python runtime is not part of this console');
  const st = await browserPython.status();
  if (!st || !st.browser || !st.browser.installed) {
    clear(out);
    const note = h('span', { class: 'muted' }, 'The browser Python runtime is not installed on this node. ');
    const progress = h('span', { class: 'muted' });
    const done = new Promise((resolve) => {
      out.appendChild(h('div', null, note, h('button', { class: 'small', onclick: async (ev) => {
        ev.target.disabled = true;
        try {
          await browserPython.install((p) => { progress.textContent = ' ' + (typeof p === 'string' ? p : JSON.stringify(p)); });
          resolve(true);
        } catch (e) { progress.textContent = ' ' + e.message; resolve(false); }
      } }, 'install it'), progress));
    });
    if (!(await done)) return { error: 'the browser Python runtime is not installed' };
    // The environment strip read the status before the install: read it again.
    nb.status = null;
    nbEnvStrip();
  }
  clear(out);
  let text = '', errText = '';
  const table = { value: null };
  // The runtime's first load in a page takes a while: the cell says so until it prints.
  let loading = null;
  if (!browserPython.loaded()) {
    const started = Date.now();
    const note = h('span', { class: 'muted nb-loading' }, 'loading the browser Python runtime (the first run in this page takes a while)…');
    out.appendChild(note);
    loading = setInterval(() => {
      note.textContent = 'loading the browser Python runtime (the first run in this page takes a while)… ' + Math.round((Date.now() - started) / 1000) + ' s';
    }, 1000);
  }
  const stopLoading = () => { if (loading !== null) { clearInterval(loading); loading = null; } };
  const res = await browserPython.run(src, (stream, line) => {
    stopLoading();
    if (stream === 'err') errText += line + '\n'; else text += line + '\n';
    clear(out);
    nbPythonLines(out, text, false, table);
    nbPythonLines(out, errText, true, table);
  }, space);
  if (loading !== null) { stopLoading(); if (!text && !errText) clear(out); }
  if (res && res.error) out.appendChild(h('pre', { class: 'err' }, res.error));
  return { table: table.value };
}

// ---- kernel controls, variables, environment ------------------------------------------------------

async function nbInterrupt() {
  if (!nb.cur) return;
  try { await post('api/kernel/interrupt', { notebook: nb.cur.id }); } catch (e) { nbErr(e.message); }
  nbRefreshKernel();
}

async function nbRestart() {
  if (!nb.cur) return;
  try { await post('api/kernel/restart', { notebook: nb.cur.id }); } catch (e) { nbErr(e.message); }
  nbRefreshKernel();
  if (nb.varsOpen) nbLoadVars();
}

async function nbRefreshKernel() {
  const host = nb.cur && nb.cur.runtime === 'host';
  $('nb-kernel').hidden = !host;
  if (!host) return;
  try {
    const ans = await api('api/kernels');
    const row = (ans.kernels || []).find((k) => k.notebook === nb.cur.id);
    $('nb-kstate').textContent = row
      ? 'kernel ' + row.state + ' · pid ' + row.pid + ' · ' + row.runs + ' runs' + (row.queued ? ' · ' + row.queued + ' queued' : '') +
        (row.rssBytes ? ' · ' + humanSize(row.rssBytes) : '')
      : 'no kernel (' + (ans.kernels || []).length + ' of ' + ans.max + ' on this node)';
  } catch (e) { $('nb-kstate').textContent = ''; }
}

function nbToggleVars() {
  nb.varsOpen = !nb.varsOpen;
  store.set('nbvars-open', nb.varsOpen ? '1' : '');
  $('nb-vars').hidden = !nb.varsOpen;
  if (nb.varsOpen) nbLoadVars();
}

async function nbLoadVars() {
  const body = clear($('nb-vars-body'));
  if (!nb.cur) return;
  if (nb.cur.runtime !== 'host') { body.textContent = 'Variables are listed for the host runtime.'; return; }
  let ans;
  try { ans = await api('api/kernel/vars?notebook=' + enc(nb.cur.id)); } catch (e) { body.textContent = e.message; return; }
  if (!ans.kernel) { body.textContent = 'no kernel yet'; return; }
  const vars = Array.isArray(ans.vars) ? ans.vars : [];
  if (vars.length === 0) { body.textContent = 'no variables'; return; }
  body.appendChild(h('table', null, h('tbody', null, vars.map((v) => h('tr', { dataset: { name: String(v.name) } },
    h('td', { class: 'mono' }, String(v.name)), h('td', { class: 'muted' }, String(v.type || '')),
    h('td', { class: 'muted' }, String(v.size || '')), h('td', { class: 'mono' }, String(v.value || '')))))));
}

async function nbEnvStrip() {
  const strip = $('nb-env');
  if (!nb.cur) return;
  if (!nb.status) {
    try { nb.status = await api('api/python/status'); } catch (e) { nb.status = {}; }
  }
  const st = nb.status || {};
  const parts = [];
  if (nb.cur.runtime === 'host') {
    const host = st.host || {};
    if (host.allowed === false) parts.push('host Python is not allowed on this node (VEXIL_ALLOW_PYTHON)');
    if (host.version) parts.push('Python ' + host.version);
    if (host.python) parts.push(String(host.python) + (host.from ? ' (' + host.from + ')' : ''));
    const pk = host.packages && typeof host.packages === 'object' ? Object.keys(host.packages) : [];
    if (pk.length) parts.push(pk.slice(0, 12).join(', ') + (pk.length > 12 ? ' …' : ''));
  } else {
    const b = st.browser || {};
    parts.push('Pyodide ' + (b.version || '') + (b.installed ? '' : ' (not installed)'));
  }
  const gpu = st.gpu;
  if (Array.isArray(gpu) && gpu.length) parts.push('GPU: ' + gpu.map((g) => (g && g.name) || nbCellText(g)).join(', '));
  else if (gpu && typeof gpu === 'object' && Object.keys(gpu).length) parts.push('GPU: ' + nbCellText(gpu));
  strip.textContent = parts.join(' · ');
}

// ---- markdown --------------------------------------------------------------------------------------

// Reads a reference such as prev.rows[0].total, cellname.count or sum(prev, "total"): a name, then
// .key and [index] steps only. Anything else reads as nothing.
function nbRef(expr, i) {
  const target = (name) => {
    if (name === 'prev') {
      for (let j = i - 1; j >= 0; j--) if (nb.cur.cells[j].type !== 'markdown' && nb.results[j]) return nb.results[j];
      return undefined;
    }
    const j = nb.cur.cells.findIndex((c, k) => k < nb.cur.cells.length && c.name === name && c.type !== 'markdown');
    return j >= 0 ? nb.results[j] : undefined;
  };
  const path = (text) => {
    const m = /^([A-Za-z_][A-Za-z0-9_]*)((?:\.[A-Za-z_][A-Za-z0-9_]*|\[\d+\]|\["[^"\]]*"\])*)$/.exec(text.trim());
    if (!m) return undefined;
    let v = target(m[1]);
    const steps = m[2].match(/\.[A-Za-z_][A-Za-z0-9_]*|\[\d+\]|\["[^"\]]*"\]/g) || [];
    for (const s of steps) {
      if (v === null || typeof v !== 'object') return undefined;
      const key = s[0] === '.' ? s.slice(1) : s[1] === '"' ? s.slice(2, -2) : Number(s.slice(1, -1));
      if (!Object.prototype.hasOwnProperty.call(v, key)) return undefined;
      v = v[key];
    }
    return v;
  };
  const agg = /^(sum|avg|min|max|count)\(\s*([^,()]+?)\s*(?:,\s*"([^"]*)"\s*)?\)$/.exec(expr.trim());
  if (agg) {
    const res = path(agg[2]);
    const rows = res && Array.isArray(res.rows) ? res.rows : Array.isArray(res) ? res : [];
    if (agg[1] === 'count') return rows.length;
    const nums = rows.map((r) => Number(agg[3] !== undefined && r ? r[agg[3]] : r)).filter((n) => Number.isFinite(n));
    if (nums.length === 0) return undefined;
    if (agg[1] === 'sum') return nums.reduce((a, b) => a + b, 0);
    if (agg[1] === 'avg') return nums.reduce((a, b) => a + b, 0) / nums.length;
    return agg[1] === 'min' ? Math.min(...nums) : Math.max(...nums);
  }
  return path(expr);
}

function nbSubstitute(text, i) {
  return text.replace(/\{\{([^{}]*)\}\}/g, (all, expr) => {
    const v = nbRef(expr, i);
    return v === undefined ? '?' : nbCellText(v);
  });
}

// A small markdown subset built as elements: headings, lists, code blocks, paragraphs with
// **bold**, *italic* and `code`.
function nbMarkdownInto(out, src, i) {
  const box = h('div', { class: 'nb-md' });
  const lines = nbSubstitute(String(src), i).split('\n');
  let list = null, para = [], code = null;
  const inline = (text) => {
    const kids = [];
    const re = /(\*\*[^*]+\*\*|\*[^*]+\*|`[^`]+`)/g;
    let last = 0, m;
    while ((m = re.exec(text)) !== null) {
      if (m.index > last) kids.push(text.slice(last, m.index));
      const t = m[0];
      if (t.startsWith('**')) kids.push(h('strong', null, t.slice(2, -2)));
      else if (t.startsWith('`')) kids.push(h('code', null, t.slice(1, -1)));
      else kids.push(h('em', null, t.slice(1, -1)));
      last = m.index + t.length;
    }
    if (last < text.length) kids.push(text.slice(last));
    return kids;
  };
  const endPara = () => { if (para.length) box.appendChild(h('p', null, inline(para.join(' ')))); para = []; };
  for (const line of lines) {
    if (code !== null) {
      if (/^```/.test(line)) { box.appendChild(h('pre', null, code.join('\n'))); code = null; } else code.push(line);
      continue;
    }
    if (/^```/.test(line)) { endPara(); list = null; code = []; continue; }
    const hd = /^(#{1,3})\s+(.*)$/.exec(line);
    if (hd) { endPara(); list = null; box.appendChild(h('h' + hd[1].length, null, inline(hd[2]))); continue; }
    const li = /^\s*[-*]\s+(.*)$/.exec(line);
    if (li) {
      endPara();
      if (!list) { list = h('ul'); box.appendChild(list); }
      list.appendChild(h('li', null, inline(li[1])));
      continue;
    }
    if (line.trim() === '') { endPara(); list = null; continue; }
    list = null;
    para.push(line.trim());
  }
  if (code !== null) box.appendChild(h('pre', null, code.join('\n')));
  endPara();
  out.appendChild(box);
}

// ---- the tab -----------------------------------------------------------------------------------------

tabHooks.notebooks = {
  setup() {
    $('nb-new').addEventListener('click', nbNew);
    $('nb-name').addEventListener('input', () => { if (nb.cur) { nb.cur.name = $('nb-name').value; nbSaveSoon(); } });
    $('nb-runtime').addEventListener('change', () => nbSetRuntime($('nb-runtime').value));
    $('nb-runall').addEventListener('click', nbRunAll);
    $('nb-dup').addEventListener('click', nbDuplicate);
    $('nb-delete').addEventListener('click', nbDelete);
    $('nb-interrupt').addEventListener('click', nbInterrupt);
    $('nb-restart').addEventListener('click', nbRestart);
    $('nb-varsbtn').addEventListener('click', nbToggleVars);
    for (const b of document.querySelectorAll('#view-notebooks [data-add]')) b.addEventListener('click', () => nbAddCell(b.dataset.add));
  },
  show() {
    nbLoadList();
    if (nb.cur) { nbRefreshKernel(); if (nb.varsOpen) nbLoadVars(); }
  },
  tick() {
    if (nb.cur) nbRefreshKernel();
  },
};
