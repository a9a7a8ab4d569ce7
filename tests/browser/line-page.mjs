// The line's page in Debian's Chromium, driven by playwright-core, for
// tests/app/LinePageBrowserTest.cpp: node line-page.mjs URL FOLDER.
//
// It opens the Line view and records every state each port tile shows (and
// when, on the machine's clock), each
// console error, each request that leaves the server, each dialog; when a
// line "go SERIAL" comes on standard input (the station's jobs have ended)
// it reads the Yield view (its default range, which it names), follows the
// first failure to its jobs, searches the amplifier SERIAL, takes a screenshot of each view into FOLDER, and prints
// one JSON document of what it saw on standard output.

import { chromium } from 'playwright-core';
import readline from 'node:readline';

const [url, folder] = process.argv.slice(2);
const origin = new URL(url).origin;
const seen = { consoleErrors: [], outside: [], dialogs: [], tiles: {} };

const browser = await chromium.launch({
  executablePath: process.env.HALVO_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on('console', (m) => { if (m.type() === 'error') seen.consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => seen.consoleErrors.push(String(e)));
  page.on('request', (r) => { if (!r.url().startsWith(origin + '/')) seen.outside.push(r.url()); });
  page.on('dialog', async (d) => { seen.dialogs.push(d.message()); await d.dismiss(); });

  // Every state a tile takes, in order, as the page shows it.
  seen.tileTimes = {};
  await page.exposeFunction('halvoTileState', (port, state, at) => {
    const states = (seen.tiles[port] = seen.tiles[port] || []);
    if (states[states.length - 1] !== state) {
      states.push(state);
      (seen.tileTimes[port] = seen.tileTimes[port] || []).push({ state, at });
    }
  });
  await page.addInitScript(() => {
    // The moment the page's DOM changed, on the machine's clock.
    const report = (tile) => window.halvoTileState(tile.dataset.port, tile.dataset.state, Date.now());
    new MutationObserver((changes) => {
      for (const c of changes) {
        if (c.type === 'attributes' && c.target.dataset && c.target.dataset.port)
          report(c.target);
        for (const n of c.addedNodes || [])
          if (n.nodeType === 1)
            for (const tile of [n, ...n.querySelectorAll('[data-port]')])
              if (tile.dataset.port && tile.dataset.state)
                report(tile);
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state'] });
  });
  await page.goto(url + '#line');

  const go = await new Promise((resolve) => {
    const input = readline.createInterface({ input: process.stdin });
    input.once('line', (line) => {
      input.close();
      resolve(line);
    });
  });
  const serial = go.split(' ')[1];

  // The Line view as the shift left it.
  await page.waitForTimeout(1500);
  seen.stations = await page.$$eval('[data-station]', (cards) => cards.map((c) => c.dataset.station));
  seen.tileText = await page.$$eval('[data-port]', (tiles) => tiles.map((t) => ({
    port: t.dataset.port, state: t.dataset.state, serial: t.querySelector('.serial').textContent,
  })));
  seen.images = await page.$$eval('img', (images) => images.length);
  await page.screenshot({ path: folder + '/line.png', fullPage: true });

  // Yield: the range of the test's own --history --stats --since.
  await page.goto(url + '#yield');
  await page.waitForSelector('#view-yield[data-loaded]');
  seen.yieldSince = await page.getAttribute('#view-yield', 'data-since');
  seen.figures = {};
  for (const name of ['first-pass-yield', 'last-pass-yield', 'jobs', 'units-per-hour'])
    seen.figures[name] = await page.textContent(`[data-figure="${name}"]`);
  seen.failures = await page.$$eval('#failures tbody tr', (rows) => rows.map((r) => r.dataset.result));
  await page.screenshot({ path: folder + '/yield.png', fullPage: true });

  // A failure's jobs, by a click.
  if (seen.failures.length > 0) {
    await page.click('#failures tbody tr');
    await page.waitForFunction(() => location.hash === '#jobs' && document.querySelectorAll('#jobs-table tbody tr').length > 0);
    seen.failedJobs = await page.$$eval('#jobs-table tbody tr td:nth-child(8)', (cells) => cells.map((c) => c.textContent));
    seen.jobsCsv = await page.getAttribute('#jobs-csv', 'href');
    await page.screenshot({ path: folder + '/jobs.png', fullPage: true });
  }

  // Amplifier: typed, Enter.
  await page.goto(url + '#amplifier');
  await page.fill('input[type="search"]', serial);
  await page.press('input[type="search"]', 'Enter');
  await page.waitForSelector('#amplifier-jobs tbody tr[data-job]');
  seen.amplifierJobs = await page.$$eval('#amplifier-jobs tbody tr[data-job]', (rows) => rows.map((r) => ({
    job: r.dataset.job, attempt: r.cells[0].textContent, port: r.cells[3].textContent, result: r.cells[9].textContent,
  })));
  await page.screenshot({ path: folder + '/amplifier.png', fullPage: true });
  seen.images += await page.$$eval('img', (images) => images.length);
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(seen) + '\n', () => process.exit(0));
