// ---- peers: access control -----------------------------------------------------------------------

// pending: a policy the node held back because it would shut out the address this page talks
// from; it is sent again, confirmed, only when the user says so.
const pa = { stats: null, busy: false, pending: null };

function paPolicy() {
  const p = (pa.stats && pa.stats.policy) || {};
  return {
    allow: (p.allow || []).slice(), deny: (p.deny || []).slice(),
    maxConnsPerIP: p.maxConnsPerIP || 0, ratePerMinute: p.ratePerMinute || 0, banMinutes: p.banMinutes || 0,
    note: p.note || '',
  };
}

function paAsk(policy) {
  pa.pending = policy;
  $('pa-confirm').hidden = !policy;
}

// Every change posts the whole policy; the answer is the guard's statistics after the save.
async function paSave(policy) {
  pa.busy = true;
  paAsk(null);
  try {
    const r = await post('api/access', policy);
    if (r && r.error) {
      $('pa-err').textContent = r.error + (r.locksOut ? '. Save it only if you can reach this node from another address.' : '');
      if (r.locksOut) paAsk(policy);
      return false;
    }
    $('pa-err').textContent = '';
    paDraw(r);
    return true;
  } catch (e) {
    $('pa-err').textContent = e.message;
    return false;
  } finally { pa.busy = false; }
}

async function paAdd(list, entry) {
  entry = entry.trim();
  if (!entry) return false;
  const p = paPolicy();
  const other = list === 'allow' ? 'deny' : 'allow';
  p[other] = p[other].filter((x) => x !== entry);
  if (!p[list].includes(entry)) p[list].push(entry);
  return paSave(p);
}

function paRemove(list, entry) {
  const p = paPolicy();
  p[list] = p[list].filter((x) => x !== entry);
  paSave(p);
}

async function paUnban(host) {
  try {
    const r = await post('api/access/unban', { host });
    if (r && r.error) { $('pa-err').textContent = r.error; return; }
    paDraw(r);
  } catch (e) { $('pa-err').textContent = e.message; }
}

function paDraw(st) {
  pa.stats = st;
  $('pa-body').hidden = false;
  const p = st.policy || {};
  const defs = st.defaults || {};
  for (const list of ['allow', 'deny']) {
    const box = clear($('pa-' + list));
    for (const entry of p[list] || []) {
      box.appendChild(h('span', { class: 'chip', dataset: { entry } }, entry,
        h('button', { title: 'remove', onclick: () => paRemove(list, entry) }, '×')));
    }
    if (!(p[list] || []).length) box.appendChild(h('p', { class: 'muted' }, list === 'allow' ? 'every address not denied' : 'nothing denied'));
  }
  const limit = (id, v, def) => {
    const el = $(id);
    el.placeholder = String(def);
    if (document.activeElement !== el) el.value = v > 0 ? String(v) : '';
  };
  limit('pa-conns', p.maxConnsPerIP, defs.maxConnsPerIP);
  limit('pa-rate', p.ratePerMinute, defs.ratePerMinute);
  limit('pa-ban', p.banMinutes, defs.banMinutes);

  const open = st.open || {}, bans = st.bans || {}, denied = st.denied || {};
  const sources = Array.from(new Set([...Object.keys(open), ...Object.keys(bans), ...Object.keys(denied)])).sort();
  const rows = clear($('pa-rows'));
  for (const src of sources) {
    const d = denied[src] || {};
    const banned = bans[src];
    const isDenied = (p.deny || []).includes(src);
    rows.appendChild(h('tr', { dataset: { source: src } },
      h('td', { class: 'mono' }, src),
      h('td', { class: 'num' }, String(open[src] || 0)),
      h('td', { class: 'num' }, String(d.count || 0)),
      h('td', null, d.last ? ago(d.last) : ''),
      h('td', null, d.reason || '', banned ? h('span', { class: 'chip warn' }, 'banned until ' + new Date(banned).toLocaleTimeString()) : ''),
      h('td', null,
        banned ? h('button', { class: 'small', onclick: () => paUnban(src) }, 'unban') : '',
        isDenied ? '' : h('button', { class: 'small', onclick: () => paAdd('deny', src) }, 'deny'))));
  }
  if (!sources.length) rows.appendChild(h('tr', null, h('td', { class: 'muted', colspan: 6 }, 'no sources seen yet')));
  $('pa-path').textContent = st.path ? 'policy file: ' + st.path : '';
}

async function loadAccess() {
  if (pa.busy || pa.pending) return;
  let st;
  try { st = await api('api/access'); } catch (e) { $('pa-err').textContent = e.message; return; }
  if (st && st.error) {
    $('pa-err').textContent = st.error;
    $('pa-body').hidden = true;
    return;
  }
  $('pa-err').textContent = '';
  paDraw(st);
}

chainHooks('peers', {
  setup() {
    for (const list of ['allow', 'deny']) {
      const input = $('pa-' + list + '-in');
      const add = async () => { if (await paAdd(list, input.value)) input.value = ''; };
      $('pa-' + list + '-add').addEventListener('click', add);
      input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') add(); });
    }
    $('pa-confirm-yes').addEventListener('click', () => { if (pa.pending) paSave(Object.assign({}, pa.pending, { confirm: true })); });
    $('pa-confirm-no').addEventListener('click', () => { paAsk(null); $('pa-err').textContent = ''; loadAccess(); });
    $('pa-limits').addEventListener('click', () => {
      const p = paPolicy();
      const num = (id) => { const v = Math.trunc(Number($(id).value)); return Number.isFinite(v) && v > 0 ? v : 0; };
      p.maxConnsPerIP = num('pa-conns');
      p.ratePerMinute = num('pa-rate');
      p.banMinutes = num('pa-ban');
      paSave(p);
    });
  },
  show() { loadAccess(); },
  tick() { loadAccess(); },
});
