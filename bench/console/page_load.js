'use strict';
// Page load in Chromium: from navigation to the first file row, over the console and over the raw
// handler of console_page_bench_server (the same page and answers, recorded). Median of 20 loads
// each, after 2 warm-up loads, the two servers taking turns.
//   node bench/console/page_load.js <console_page_bench_server> [files] [loads]
const { spawn } = require('child_process');
const path = require('path');
const readline = require('readline');

const server = process.argv[2];
const files = process.argv[3] || '10000';
const loads = Number(process.argv[4] || 20);
const pw = require(path.join(__dirname, '..', '..', 'node_modules', 'playwright-core'));
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

function quantile(xs, q) {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

async function main() {
  const child = spawn(server, [files], { stdio: ['pipe', 'pipe', 'inherit'] });
  const urls = {};
  const lines = readline.createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('the servers did not start in 300s')), 300000);
    lines.on('line', (l) => {
      const [name, url] = l.split(' ');
      urls[name] = url;
      if (urls.console && urls.raw) { clearTimeout(t); resolve(); }
    });
    child.on('exit', () => reject(new Error('the server program ended early')));
  });
  const browser = await pw.chromium.launch({ executablePath: process.env.QF_CHROMIUM || '/usr/bin/chromium', headless: true, args: FLAGS });
  const times = { console: [], raw: [] };
  const allTimes = { console: [], raw: [] };
  try {
    for (let i = 0; i < loads + 2; i++) {
      for (const name of i % 2 ? ['raw', 'console'] : ['console', 'raw']) {
        const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await ctx.newPage();
        // Timed inside the page, from the start of the navigation: the first file row is in the
        // document, then a frame later it is painted. (Polling from outside lags behind a page
        // that is busy adding rows.)
        await page.addInitScript(() => {
          window.__firstRow = 0;
          const obs = new MutationObserver(() => {
            if (document.querySelector('#f-rows tr[data-hash]')) {
              obs.disconnect();
              requestAnimationFrame(() => setTimeout(() => { window.__firstRow = performance.now(); }, 0));
            }
          });
          obs.observe(document, { childList: true, subtree: true });
        });
        await page.goto(urls[name] + '/', { timeout: 60000 });
        await page.waitForFunction(() => window.__firstRow > 0, null, { timeout: 60000 });
        const ms = Math.round(await page.evaluate(() => window.__firstRow));
        await page.waitForFunction((n) => document.querySelectorAll('#f-rows tr[data-hash]').length === n, Number(files), { timeout: 60000 });
        const all = Math.round(await page.evaluate(() => performance.now()));
        if (i >= 2) { times[name].push(ms); allTimes[name].push(all); }
        await ctx.close();
      }
    }
  } finally {
    await browser.close();
    child.stdin.end();
  }
  console.log('files\tserver\tfirst_row_median_ms\tp90_ms\tmin_ms\tall_rows_median_ms (polled)');
  for (const name of ['console', 'raw']) {
    const xs = times[name];
    console.log([files, name, quantile(xs, 0.5), quantile(xs, 0.9), Math.min(...xs), quantile(allTimes[name], 0.5)].join('\t'));
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
