// ---- pipelines: history ----------------------------------------------------------------------------

// The History view of the Pipelines tab: per stored pipeline, each target's current versions read
// as its runs, newest first. A collection target with several current versions was branched by
// writers on different nodes: its versions are shown as branches and the pipeline's warning says
// what to do.

let historyGen = 0;

async function loadHistory() {
  const gen = ++historyGen;
  let rows;
  try { rows = await api('api/pipeline/history'); } catch (e) {
    if (gen === historyGen) $('pl-history-err').textContent = e.message;
    return;
  }
  if (gen !== historyGen) return;
  $('pl-history-err').textContent = '';
  renderHistory(Array.isArray(rows) ? rows : []);
}

function historyTarget(t) {
  const heads = Array.isArray(t.heads) ? t.heads : [];
  const title = h('h4', null, t.name, h('span', { class: 'chip kind' }, t.kind || 'collection'),
    t.forked ? h('span', { class: 'chip warn' }, 'forked: ' + heads.length + ' heads') : null);
  if (heads.length === 0) return h('div', { class: 'hist-target', dataset: { target: t.name } }, title,
    h('p', { class: 'muted' }, 'no run yet: nothing of ' + t.name + ' is listed here'));
  const body = h('tbody');
  heads.forEach((hd, i) => {
    const members = Number(hd.members) || 0, local = Number(hd.local) || 0;
    body.appendChild(h('tr', { class: t.forked ? 'branch' : null },
      h('td', null, t.forked ? 'branch ' + (i + 1) : (i === 0 ? 'latest' : 'run ' + (heads.length - i))),
      h('td', { class: 'mono' }, hd.hash),
      h('td', { title: when(hd.at) }, hd.at ? ago(hd.at) : 'unknown'),
      h('td', { class: 'num' }, members),
      h('td', { class: 'num' + (local < members ? ' hist-partial' : '') }, local + ' of ' + members)));
  });
  return h('div', { class: 'hist-target', dataset: { target: t.name } }, title,
    h('table', { class: 'grid' },
      h('thead', null, h('tr', null, h('th', null, 'run'), h('th', null, 'version'), h('th', null, 'written'),
        h('th', { class: 'num' }, 'members'), h('th', { class: 'num' }, 'held here'))),
      body));
}

function renderHistory(rows) {
  const list = clear($('pl-history-list'));
  $('pl-history-empty').hidden = rows.length !== 0;
  for (const r of rows) {
    const sources = Array.isArray(r.sources) ? r.sources : [];
    const targets = Array.isArray(r.targets) ? r.targets : [];
    list.appendChild(h('div', { class: 'card hist', dataset: { name: r.name } },
      h('h3', null, r.name,
        h('span', { class: 'chip' + (r.state === 'paused' ? ' warn' : '') }, r.state || 'active'),
        h('span', { class: 'chip' }, r.pin ? 'pinned to ' + r.pin : 'not pinned'),
        r.realtime ? h('span', { class: 'chip' }, 'realtime') : null,
        r.ts ? h('span', { class: 'muted hist-saved', title: when(r.ts) }, 'saved ' + ago(r.ts)) : null),
      h('p', { class: 'muted' }, (sources.length ? sources.join(', ') : 'no source collection') + ' → ' +
        (targets.length ? targets.map((t) => t.name).join(', ') : 'no target')),
      r.warn ? h('p', { class: 'hist-warn' }, r.warn) : null,
      targets.map(historyTarget)));
  }
}
