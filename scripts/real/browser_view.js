// Drives Debian's chromium (headless, through puppeteer-core) over the line view and the
// report; called by browser.sh with the facts to check in a JSON file. Exits non-zero with
// a reason on the first difference.
'use strict';
const fs = require('fs');
const puppeteer = require('puppeteer-core');

const facts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = process.argv[3];

function fail(why) {
  console.error('browser check: FAILED: ' + why);
  process.exit(1);
}

function percent(part, whole) {
  return whole > 0 ? (100 * part / whole).toFixed(1) + '%' : '-';
}

async function pageGrid(page) {
  return page.$$eval('.station', (lines) => lines.map((line) => ({
    name: line.querySelector('.name').textContent,
    yield: line.querySelector('.yield').textContent,
    cells: [...line.querySelectorAll('.cell')].map((c) => ({
      row: Number(c.dataset.row),
      colour: getComputedStyle(c).backgroundColor,
      jobs: Number(c.dataset.jobs),
    })),
  })));
}

// Waits until `check` returns true, polling; fails with `what` after `ms`.
async function until(what, ms, check) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) fail('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const kColour = { success: 'rgb(46, 125, 50)', failure: 'rgb(198, 40, 40)', none: 'rgb(224, 224, 224)' };

(async () => {
  const browser = await puppeteer.launch({
    executablePath: facts.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 900 });
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  page.on('dialog', (d) => { consoleErrors.push('a dialog opened: ' + d.message()); d.dismiss(); });

  // Without the token the page says it may not read.
  await page.goto(facts.url, { waitUntil: 'load' });
  await until('the refusal without a token', 5000, async () =>
    (await page.$eval('#status', (e) => e.textContent)).includes('NOT AVAILABLE'));

  await page.goto(facts.url + '#token=' + encodeURIComponent(facts.token), { waitUntil: 'load' });
  await page.reload({ waitUntil: 'load' });
  await until('the first view', 5000, async () => (await page.$('.station')) !== null);

  // Every station's yield and each row's colour as the journal has them.
  const grid = await pageGrid(page);
  for (const expected of facts.stations) {
    const line = grid.find((g) => g.name === expected.name);
    if (!line) fail('station ' + JSON.stringify(expected.name) + ' is not on the page as text');
    const want = percent(expected.succeeded, expected.jobs);
    if (line.yield !== want) fail(`${expected.name}: yield ${line.yield}, journal summary ${want}`);
    for (const cell of line.cells) {
      const outcome = expected.last[String(cell.row)] || 'none';
      if (cell.colour !== kColour[outcome]) {
        fail(`${expected.name} row ${cell.row}: colour ${cell.colour}, last result ${outcome}`);
      }
    }
  }
  const jobs = Number(await page.$eval('#jobs', (e) => e.textContent));
  if (jobs !== facts.jobs) fail(`page shows ${jobs} jobs, journal summary ${facts.jobs}`);
  // A station name holding markup is text: nothing of it became an element or ran.
  if (await page.$('.station .name *')) fail('a station name became markup');
  if (await page.evaluate(() => window.__xss === 1)) fail('a station name ran script');
  await page.screenshot({ path: out + '/line_view.png', fullPage: true });

  // Live: a job held mid-way shows in flight, then leaves when its end record comes, and
  // its colour shows without a reload.
  const inFlight = () => page.$$eval('#in-flight tbody tr', (rows) =>
    rows.map((r) => Array.from(r.cells, (c) => c.textContent)));
  const live = (rows) => rows.find((r) => r[1] === facts.liveStation && r[2] === String(facts.liveRow));
  fs.writeFileSync(out + '/live.request', '');
  await until('the live job started (browser.sh writes it)', 10000, async () => fs.existsSync(out + '/live.started'));
  await until('the live job in flight on the page', 5000, async () => {
    const row = live(await inFlight());
    return row && row[4] === 'LIVE1' && row[5] === 'in flight';
  });
  await page.screenshot({ path: out + '/line_view_in_flight.png', fullPage: true });
  fs.writeFileSync(out + '/live.end', '');
  await until('the live job (browser.sh writes it)', 10000, async () => fs.existsSync(out + '/live.written'));
  const written = Number(fs.readFileSync(out + '/live.written', 'utf8'));
  await until('the live job on the page', 5000, async () => {
    const now = await pageGrid(page);
    const line = now.find((g) => g.name === facts.liveStation);
    return line && line.cells[facts.liveRow - 1].colour === kColour.failure;
  });
  const latency = Date.now() - written;
  await until('the ended job out of flight', 5000, async () => !live(await inFlight()));
  if (latency > 2000) fail(`the live job took ${latency} ms to show`);
  console.log(`browser check: job record to colour on the page: ${latency} ms`);
  await page.screenshot({ path: out + '/line_view_live.png', fullPage: true });

  // The report: offline, printable, the same figures, nothing that runs.
  const report = await browser.newPage();
  await report.setJavaScriptEnabled(false);
  await report.goto('file://' + facts.report, { waitUntil: 'load' });
  const reportJobs = Number(await report.$eval('#jobs', (e) => e.textContent));
  if (reportJobs !== facts.reportJobs) fail(`report shows ${reportJobs} jobs, journal ${facts.reportJobs}`);
  if ((await report.$$('svg')).length === 0) fail('the report has no chart');
  const reportText = await report.evaluate(() => document.body.textContent);
  for (const expected of facts.stations) {
    if (!reportText.includes(expected.name)) fail('report lacks station ' + expected.name);
  }
  if (await report.$('script')) fail('the report holds a script element');
  await report.screenshot({ path: out + '/report.png', fullPage: true });
  await report.pdf({ path: out + '/report.pdf', format: 'A4' });

  if (consoleErrors.length) fail('page errors: ' + consoleErrors.join('; '));
  await browser.close();
  console.log('browser check: passed');
})().catch((e) => fail(String(e && e.stack || e)));
