// ---- browser Python -----------------------------------------------------------------------------
// Notebook cells that run in the user's browser: the node's Pyodide files under "pyodide/" loaded
// into one module web worker, which runs each cell as the node's program template (the prelude and
// the one-shot wrapper) with the page's origin and the cell's source put in as string literals.
// The cells of one notebook share one namespace in the worker, as a host kernel keeps its names;
// a run that names no notebook starts with fresh names.
// The worker's synchronous requests go to this page's origin only.

const browserPython = (() => {
  // The worker's own script: loads the runtime once, then runs one program per message, in the
  // global namespace of the run's notebook (made at its first run) or in a fresh one when the run
  // names none, sending every output line back as it is printed.
  const workerSource = `
let py = null;
let current = null;
const spaces = new Map();
self.onmessage = async (e) => {
  const m = e.data;
  if (m.type === 'load') {
    try {
      const mod = await import(m.base + 'pyodide.mjs');
      py = await mod.loadPyodide({ indexURL: m.base, packages: m.packages });
      py.setStdout({ batched: (t) => self.postMessage({ type: 'line', id: current, stream: 'out', text: t }) });
      py.setStderr({ batched: (t) => self.postMessage({ type: 'line', id: current, stream: 'err', text: t }) });
      self.postMessage({ type: 'ready' });
    } catch (err) {
      self.postMessage({ type: 'ready', error: String(err && err.message || err) });
    }
    return;
  }
  if (m.type === 'run') {
    current = m.id;
    const kept = typeof m.space === 'string' && m.space !== '';
    let globals = kept ? spaces.get(m.space) : undefined;
    if (!globals) {
      globals = py.globals.get('dict')();
      if (kept) spaces.set(m.space, globals);
    }
    try {
      await py.runPythonAsync(m.program, { globals });
      self.postMessage({ type: 'done', id: m.id });
    } catch (err) {
      self.postMessage({ type: 'done', id: m.id, error: String(err && err.message || err) });
    } finally {
      if (!kept) globals.destroy();
    }
  }
};`;

  let worker = null;
  let ready = null;     // Promise of the loaded runtime
  let isLoaded = false; // the runtime has loaded in this page
  let template = null;  // the node's program text with its two literals left in
  let queue = Promise.resolve();
  let seq = 0;
  const runs = new Map();  // id -> {onLine, resolve}

  function status() { return api('api/python/status'); }

  async function install(onProgress) {
    await post('api/python/install', {});
    for (;;) {
      const b = (await status()).browser || {};
      if (onProgress) onProgress(b.progress || '');
      if (!b.installing) {
        if (b.error) throw new Error(b.error);
        if (b.installed) return;
        throw new Error('the browser runtime is not installed');
      }
      await new Promise((r) => setTimeout(r, 500));
    }
  }

  function start() {
    if (ready) return ready;
    ready = (async () => {
      const b = (await status()).browser || {};
      if (!b.installed) throw new Error('the browser Python runtime is not installed on this node');
      const url = URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));
      worker = new Worker(url, { type: 'module' });
      URL.revokeObjectURL(url);
      const loaded = new Promise((resolve, reject) => {
        worker.onmessage = (e) => {
          const m = e.data;
          if (m.type === 'ready') {
            if (m.error) reject(new Error(m.error)); else resolve();
          } else if (m.type === 'line') {
            const r = runs.get(m.id);
            if (r && r.onLine) r.onLine(m.stream, m.text);
          } else if (m.type === 'done') {
            const r = runs.get(m.id);
            runs.delete(m.id);
            if (r) r.resolve(m.error ? { error: m.error } : {});
          }
        };
        worker.onerror = (e) => reject(new Error(e.message || 'the Python worker failed'));
      });
      worker.postMessage({ type: 'load', base: new URL('pyodide/', location.href).href, packages: b.packages || [] });
      await loaded;
      isLoaded = true;
    })();
    // A failed start is tried afresh by the next run.
    ready.catch(() => { if (worker) worker.terminate(); worker = null; ready = null; });
    return ready;
  }

  async function program(source) {
    if (template === null) {
      const res = await fetch('api/python/prelude');
      if (!res.ok) throw new Error('api/python/prelude: HTTP ' + res.status);
      template = await res.text();
    }
    // Both placeholders in one pass, so a cell holding a placeholder's text stays as it is.
    const values = { __VEXIL_API_LITERAL__: JSON.stringify(location.origin), __VEXIL_SRC_LITERAL__: JSON.stringify(source) };
    return template.replace(/__VEXIL_API_LITERAL__|__VEXIL_SRC_LITERAL__/g, (k) => values[k]);
  }

  // Runs one cell; space names the notebook whose names the cell sees and keeps ('' or none: fresh
  // names for this run only).
  function run(source, onLine, space) {
    const next = queue.then(async () => {
      try {
        await start();
        const text = await program(source);
        const id = ++seq;
        return await new Promise((resolve) => {
          runs.set(id, { onLine, resolve });
          worker.postMessage({ type: 'run', id, program: text, space: typeof space === 'string' ? space : '' });
        });
      } catch (e) {
        return { error: String(e && e.message || e) };
      }
    });
    queue = next;
    return next;
  }

  return { status, install, run, loaded: () => isLoaded };
})();
// Also reachable from outside the page's script (the browser tests drive it directly).
window.browserPython = browserPython;
