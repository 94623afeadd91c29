// ---- timers and start --------------------------------------------------------------------------

async function tick() {
  try { await loadStatus(); } catch (e) { /* retried next tick */ }
  if (state.tab === 'files' && state.drawer === null && state.status && state.status.opsHigh !== state.filesMark) {
    loadFiles(true);
  }
  if (state.tab === 'peers') loadPeers();
  if (state.tab === 'activity') loadActivity();
  loadTransfers();
  const hook = tabHooks[state.tab];
  if (hook && hook.tick) hook.tick();
}

function setup() {
  buildTabs();
  setupDrop();
  setupViewer();
  setupPeers();
  setupPipelines();
  setupData();
  setupImport();
  for (const hook of Object.values(tabHooks)) if (hook.setup) hook.setup();
  $('f-q').addEventListener('input', scheduleSearch);
  $('f-tag').addEventListener('input', scheduleSearch);
  $('f-all').addEventListener('change', () => loadFiles());
  $('f-add').addEventListener('click', () => $('f-input').click());
  $('f-input').addEventListener('change', () => { const files = Array.from($('f-input').files); $('f-input').value = ''; upload(files); });
  $('g-filter').addEventListener('input', () => { if (state.graph) drawGraph(); });
  $('g-connected').addEventListener('change', () => { state.graphConnectedTouched = true; if (state.graph) drawGraph(); });
}

async function start() {
  setup();
  try { await loadStatus(); } catch (e) { /* the header fills on the next tick */ }
  await loadFiles();
  setInterval(tick, 5000);
  loadTransfers();
}

start();
applyLocation();
})();
