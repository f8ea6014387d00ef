// Figures of the browser edition in headless Chromium: the page's size, the
// time from opening it to the first picture of the error on the canvas, and
// the page's CPU (its main thread's busy time over wall time, from the
// DevTools protocol's Performance.getMetrics) over the show up to the key
// wait, and while the key is awaited.
//
//   node bench/browser_figures.mjs build-web/skenzatron.html
// (after `npm ci` in tests/browser, whose playwright-core it uses).
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { withChromium } from '../tests/browser/chromium.mjs';

const pagePath = process.argv[2];
if (!pagePath) {
  console.error('usage: node bench/browser_figures.mjs PAGE.html');
  process.exit(2);
}
const url = pathToFileURL(path.resolve(pagePath)).href;
const opens = 7;
const keyWaitSeconds = 5;

// Times only, so that watching costs the page nothing worth counting.
function observe() {
  const log = { produced: [], painted: [] };
  window.skenzatronLog = log;
  window.skenzatronObserver = {
    produced(frame, rgba, ms) { log.produced.push(ms); },
    painted(frame, ms) { log.painted.push(ms); },
  };
}

async function busySeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

await withChromium(async (context) => {
  const firstPaints = [];
  for (let i = 0; i < opens; i += 1) {
    const page = await context.newPage();
    await page.addInitScript(observe);
    await page.goto(url);
    await page.waitForFunction(() => window.skenzatronLog.painted.length > 0, null, { polling: 10 });
    firstPaints.push(await page.evaluate(() => window.skenzatronLog.painted[0]));
    await page.close();
  }

  const page = await context.newPage();
  await page.addInitScript(observe);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const busyAtOpen = await busySeconds(cdp);
  await page.goto(url);
  // The key wait: the title is up and no picture has come for half a second.
  await page.waitForFunction(
    () => performance.now() > 4000 && performance.now() - window.skenzatronLog.produced.at(-1) > 500,
    null,
    { polling: 50, timeout: 60_000 },
  );
  const showMs = await page.evaluate(() => performance.now());
  const busyAtTitle = await busySeconds(cdp);
  const waitStart = await page.evaluate(() => performance.now());
  await page.waitForTimeout(keyWaitSeconds * 1000);
  const waitMs = (await page.evaluate(() => performance.now())) - waitStart;
  const busyAfterWait = await busySeconds(cdp);

  const percent = (busy, ms) => `${((100 * busy * 1000) / ms).toFixed(1)} %`;
  console.log(`page size: ${fs.statSync(pagePath).size} bytes`);
  console.log(
    `opening to the error on the canvas: median ${median(firstPaints).toFixed(1)} ms of ${opens}` +
      ` (first, in a fresh browser: ${firstPaints[0].toFixed(1)} ms; all: ${firstPaints.map((t) => t.toFixed(0)).join(', ')})`,
  );
  console.log(
    `CPU over the show up to the key wait: ${percent(busyAtTitle - busyAtOpen, showMs)}` +
      ` (${((busyAtTitle - busyAtOpen) * 1000).toFixed(0)} ms busy over ${showMs.toFixed(0)} ms)`,
  );
  console.log(
    `CPU while the key is awaited: ${percent(busyAfterWait - busyAtTitle, waitMs)}` +
      ` (${((busyAfterWait - busyAtTitle) * 1000).toFixed(0)} ms busy over ${waitMs.toFixed(0)} ms)`,
  );
});
