// The fade on a busy machine: with Chromium held to two cores (run this
// under `taskset -c 0,1`) and two other processes spinning on the same
// cores, each of the fade's steps still comes one retrace after the one
// before, in every one of several shows: the machine's time passes only as
// the program waits, so no pass is stretched however late the page runs.
//
//   taskset -c 0,1 node fade_busy_test.mjs PAGE.html
import { spawn } from 'node:child_process';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { observe, watchPage, withChromium } from './chromium.mjs';

const [pagePath] = process.argv.slice(2);
if (!pagePath) {
  console.error('usage: taskset -c 0,1 node fade_busy_test.mjs PAGE.html');
  process.exit(2);
}
const url = pathToFileURL(path.resolve(pagePath)).href;
const shows = 5;
const eightBits = (six) => (six << 2) | (six >> 4);
const grey = eightBits(42);

// Two spinners, on the cores this process may use.
const spinners = [0, 1].map(() => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
let ok = true;
try {
  await withChromium(async (context) => {
    for (let show = 1; show <= shows; show += 1) {
      const page = await context.newPage();
      const faults = watchPage(page, url);
      await page.addInitScript(observe);
      await page.goto(url);
      await page.waitForFunction(
        (g) => {
          const produced = window.skenzatronLog.produced;
          const first = produced.findIndex((p) => p.brightest > 0 && p.brightest < g);
          return first >= 0 && produced.slice(first).some((p) => p.brightest === 0);
        },
        grey,
        { timeout: 120_000, polling: 100 },
      );
      const log = await page.evaluate(() => window.skenzatronLog);
      await page.close();
      const first = log.produced.findIndex((p) => p.brightest > 0 && p.brightest < grey);
      const last = log.produced.findIndex((p, k) => k > first && p.brightest === 0);
      const fading = log.produced.slice(first, last + 1);
      // From (41, 41, 41) to black: 42 pictures, one a frame, each a step
      // lower than the one before.
      const even = fading.length === 42 &&
        fading.every((p, k) => p.brightest === eightBits(41 - k) &&
          (k === 0 || p.frame === fading[k - 1].frame + 1));
      const late = fading.length > 1 ? Math.max(...fading.slice(1).map((p, k) => p.ms - fading[k].ms)) : 0;
      ok = ok && even && faults.length === 0;
      console.log(
        `${even && faults.length === 0 ? 'ok' : 'not ok'} - show ${show} of ${shows}: the fade one step a retrace on two busy cores ` +
          `(${fading.length} pictures over ${fading.length > 0 ? fading.at(-1).frame - fading[0].frame : 0} frames; ` +
          `at most ${late.toFixed(1)} ms of the page's time between two${faults.length ? `; ${faults.join('; ')}` : ''})`,
      );
    }
  });
} finally {
  for (const spinner of spinners) spinner.kill();
}
process.exit(ok ? 0 : 1);
