// ---- libraries -----------------------------------------------------------------------------------
// "Mine": the libraries this library remembers; "Public": the directory. Opening an entry looks at
// the library as a guest (nothing is downloaded); "Join" starts a node for it beside this one.

const lb = { view: 'mine', target: null, joinKey: null, joinTimer: null, self: '' };

function lbShow(view) {
  lb.view = view === 'public' ? 'public' : 'mine';
  const rail = clear($('lb-rail'));
  for (const [id, label] of [['mine', 'Mine'], ['public', 'Public']]) {
    rail.appendChild(h('li', { class: id === lb.view ? 'on' : '', dataset: { view: id }, onclick: () => showTab('libraries', id) }, label));
  }
  $('lb-mine').hidden = lb.view !== 'mine';
  $('lb-public').hidden = lb.view !== 'public';
  $('lb-err').textContent = '';
  if (lb.view === 'mine') lbLoadMine(); else lbLoadPublic();
}

async function lbLoadMine() {
  let list = [];
  try { list = await api('api/libraries'); } catch (e) { $('lb-err').textContent = e.message; }
  const body = clear($('lb-mine-rows'));
  $('lb-mine-empty').hidden = list.length > 0;
  for (const d of list) {
    const target = { library: d.library, address: d.address, link: d.link || '', node_id: d.node_id || '' };
    body.appendChild(h('tr', null,
      h('td', null, h('a', { href: '#libraries/mine', onclick: (ev) => { ev.preventDefault(); lbOpen(target); } }, d.library || '')),
      h('td', { class: 'mono' }, d.address || ''),
      h('td', null, d.note || ''),
      h('td', null, d.added_by || '', d.added_at ? h('span', { class: 'muted' }, ' · ' + ago(d.added_at)) : null),
      h('td', null, h('button', { class: 'small', onclick: () => lbRemove(d._id) }, 'Remove'))));
  }
}

async function lbAdd() {
  $('lb-add-err').textContent = '';
  const link = $('lb-add-link').value.trim();
  const body = link ? { link } : { library: $('lb-add-lib').value.trim(), address: $('lb-add-addr').value.trim() };
  body.note = $('lb-add-note').value.trim();
  try {
    await post('api/libraries', body);
    for (const id of ['lb-add-link', 'lb-add-lib', 'lb-add-addr', 'lb-add-note']) $(id).value = '';
    lbLoadMine();
  } catch (e) { $('lb-add-err').textContent = e.message; }
}

async function lbRemove(id) {
  try { await post('api/libraries/remove', { id }); } catch (e) { $('lb-err').textContent = e.message; }
  lbLoadMine();
}

async function lbLoadPublic() {
  const body = clear($('lb-public-rows'));
  $('lb-public-note').textContent = 'reading the directory…';
  let res;
  try { res = await api('api/libraries/public'); } catch (e) { $('lb-public-note').textContent = e.message; return; }
  lb.self = res.self || '';
  $('lb-public-note').textContent = res.note || (res.directory ? 'directory at ' + res.directory : '');
  for (const l of res.entries || []) {
    const e = l.entry || {};
    const mine = e.node_id && e.node_id === lb.self;
    const target = { library: e.library, address: e.address, node_id: e.node_id };
    body.appendChild(h('tr', null,
      h('td', null, e.library || '', mine ? h('span', { class: 'muted' }, ' (this node)') : null),
      h('td', null, e.description || ''),
      h('td', { class: 'mono' }, e.address || ''),
      h('td', { class: 'num' }, String(e.nodes || 0)),
      h('td', null, ago(e.published_at)),
      h('td', { class: l.verified ? 'lb-ok' : 'lb-bad', title: l.problem || '' }, l.verified ? 'signed' : 'unverified: ' + (l.problem || '')),
      h('td', null, h('button', { class: 'small', onclick: () => lbOpen(target) }, 'Open'))));
  }
}

async function lbPublish(unpublish) {
  const out = $('lb-pub-out');
  out.textContent = unpublish ? 'withdrawing…' : 'publishing…';
  const body = unpublish ? { unpublish: true } : { description: $('lb-pub-desc').value.trim(), address: $('lb-pub-addr').value.trim() };
  try {
    const res = await post('api/library/publish', body);
    out.textContent = res.published ? 'published as ' + res.entry.library + ' at ' + res.entry.address : 'withdrawn from the directory';
    lbLoadPublic();
  } catch (e) { out.textContent = e.message; }
}

// The distinct machines among peeked nodes: nodes sharing a boot id count once.
function lbMachines(nodes) {
  const seen = new Set();
  for (const n of nodes) seen.add(n.machine ? 'm:' + n.machine : 'n:' + n.node_id);
  return seen.size;
}

async function lbOpen(target, withCatalog) {
  lb.target = target;
  $('lb-detail').hidden = false;
  $('lb-detail-title').textContent = target.library || '';
  $('lb-detail-state').textContent = withCatalog ? 'reading its catalog…' : 'looking…';
  if (!withCatalog) { $('lb-join-out').textContent = ''; $('lb-join-code').hidden = true; }
  const body = clear($('lb-detail-body'));
  let res;
  try {
    res = await post('api/library/peek', Object.assign({}, target, { catalog: !!withCatalog }));
  } catch (e) { $('lb-detail-state').textContent = e.message; return; }
  if (lb.target !== target) return;
  const nodes = res.nodes || [];
  $('lb-detail-state').textContent = 'answered by ' + (res.peer_name || short(res.peer_node)) + (res.peer_version ? ' (' + res.peer_version + ')' : '');
  const shape = res.shape || {};
  body.appendChild(h('dl', { class: 'facts' },
    Object.keys(shape).map((k) => [h('dt', null, k), h('dd', null, typeof shape[k] === 'object' ? JSON.stringify(shape[k]) : String(shape[k]))]),
    h('dt', null, 'machines'), h('dd', null, String(lbMachines(nodes)))));
  body.appendChild(h('h4', null, 'nodes'));
  body.appendChild(h('ul', null, nodes.map((n) => h('li', null, (n.name || short(n.node_id)) + (n.self ? ' (answering)' : '') +
    ' · ' + (n.version || '?') + ' · seen ' + ago(n.last_seen) + (n.has_res ? ' · ' + n.cores + ' cores' : '')))));
  for (const [key, label, fmt] of [
    ['pipelines', 'pipelines', (p) => p.name + ' · ' + p.state + (p.mode ? ' · ' + p.mode : '')],
    ['notebooks', 'notebooks', (b) => b.name + ' · ' + b.cells + ' cells'],
    ['stores', 'stores', (s) => s.root + (s.by ? ' · by ' + s.by : '')]]) {
    const items = res[key] || [];
    if (!items.length) continue;
    body.appendChild(h('h4', null, label));
    body.appendChild(h('ul', null, items.map((it) => h('li', null, fmt(it)))));
  }
  if (res.catalog_error) body.appendChild(h('p', { class: 'err' }, 'catalog: ' + res.catalog_error));
  const c = res.catalog;
  if (c) {
    body.appendChild(h('h4', null, 'catalog'));
    body.appendChild(h('p', null, c.files + ' files · ' + humanSize(c.bytes) + ' · ' + c.holders + ' holders · ' + c.nodes_in_vector + ' nodes in its history'));
    body.appendChild(h('ul', null, Object.keys(c.kinds || {}).map((k) => h('li', null, k + ': ' + c.kinds[k] + ' · ' + humanSize((c.bytes_by_kind || {})[k])))));
    const groups = [].concat((c.collections || []).map((g) => ['collection', g]), (c.tables || []).map((g) => ['table', g]));
    if (groups.length) {
      body.appendChild(h('ul', null, groups.map(([kind, g]) => h('li', null, kind + ' ' + g.name + ' · ' + g.members + ' members · ' + humanSize(g.bytes)))));
    }
    if ((c.top_files || []).length) {
      body.appendChild(h('table', { class: 'grid' },
        h('thead', null, h('tr', null, h('th', null, 'largest files'), h('th', { class: 'num' }, 'size'), h('th', null, 'type'))),
        h('tbody', null, c.top_files.map((f) => h('tr', null, h('td', null, f.name), h('td', { class: 'num' }, humanSize(f.length)), h('td', null, f.mime || ''))))));
    }
  }
}

async function lbJoin() {
  const t = lb.target;
  if (!t) return;
  const out = $('lb-join-out');
  out.textContent = 'starting…';
  $('lb-join-code').hidden = true;
  let res;
  try { res = await post('api/library/join', t); } catch (e) { out.textContent = e.message; return; }
  lb.joinKey = res.job || ('join:' + t.library);
  out.textContent = res.note || ('the join of ' + t.library + ' is ' + (res.status || 'running'));
  if (res.dir) out.textContent = 'joining into ' + res.dir + ' — ' + res.note;
  lbPollJoin();
}

function lbPollJoin() {
  if (lb.joinTimer) clearInterval(lb.joinTimer);
  lb.joinTimer = setInterval(async () => {
    let jobs;
    try { jobs = await api('api/jobs'); } catch (e) { return; }
    const j = jobs && jobs[lb.joinKey];
    if (!j) return;
    const out = $('lb-join-out');
    if (j.status === 'running') { out.textContent = j.note || 'joining…'; return; }
    clearInterval(lb.joinTimer);
    lb.joinTimer = null;
    out.textContent = j.status === 'done' ? 'joined. ' + (j.note || '') : (j.error || 'the join failed') + (j.note ? ' — ' + j.note : '');
    if (j.status === 'done' && /^https?:\/\//.test(j.code || '')) {
      const a = $('lb-join-link');
      a.href = j.code;
      a.textContent = 'open the new node\'s page: ' + j.code;
      $('lb-join-code').hidden = false;
    }
  }, 2000);
}

tabHooks.libraries = {
  setup() {
    $('lb-add').addEventListener('click', lbAdd);
    $('lb-publish').addEventListener('click', () => lbPublish(false));
    $('lb-unpublish').addEventListener('click', () => lbPublish(true));
    $('lb-catalog').addEventListener('click', () => { if (lb.target) lbOpen(lb.target, true); });
    $('lb-join').addEventListener('click', lbJoin);
    $('lb-detail-close').addEventListener('click', () => { lb.target = null; $('lb-detail').hidden = true; });
  },
  show(sub) { lbShow(sub); },
  leave() {
    if (lb.joinTimer) { clearInterval(lb.joinTimer); lb.joinTimer = null; }
  },
};
