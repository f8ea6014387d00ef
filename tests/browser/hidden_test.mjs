// The browser edition in a tab that is hidden: the machine is held while
// no one can see it. Hidden at the error and shown again 3 s later, the
// show goes on where it was, and the fade is seen from its start; opened in
// a background tab, the show starts when the tab is first shown.
//
//   node hidden_test.mjs PAGE.html
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { observe } from './chromium.mjs';
import { withTabs } from './tabs.mjs';

const [pagePath] = process.argv.slice(2);
if (!pagePath) {
  console.error('usage: node hidden_test.mjs PAGE.html');
  process.exit(2);
}
const url = pathToFileURL(path.resolve(pagePath)).href;
// The prank's grey, as the canvas shows it, and how long the prank lasts
// from the error to the fade: its pauses (1500 ms, 16 of 75 ms, 80 ms,
// 500 ms) and the typing.
const grey = 0xaa;
const prankMs = 1500 + 16 * 75 + 80 + 500;

const results = [];
function check(name, ok, detail = '') {
  results.push(ok);
  console.log(`${ok ? 'ok' : 'not ok'} - ${name}${detail ? ` (${detail})` : ''}`);
}

const initScript = `(${observe})();
window.skenzatronLog.visibility = [];
document.addEventListener('visibilitychange', () =>
  window.skenzatronLog.visibility.push({ state: document.visibilityState, ms: performance.now() }));`;

await withTabs(async ({ open }) => {
  // Hidden at the error, shown 3 s later.
  const page = await open(url, initScript);
  await page.waitFor(() => window.skenzatronLog.produced.some((p) => p.brightest > 0) &&
    window.skenzatronLog.painted.length > 0);
  const other = await open('about:blank', '');
  await page.waitFor(() => document.visibilityState === 'hidden', null, 5000);
  await new Promise((resolve) => setTimeout(resolve, 3000));
  await page.front();
  await page.waitFor(() => window.skenzatronLog.keyWaits.length > 0);
  const log = await page.evaluate(() => window.skenzatronLog);
  await other.close();

  const hidden = log.visibility.find((v) => v.state === 'hidden');
  const shown = log.visibility.find((v) => v.state === 'visible' && v.ms > hidden.ms);
  const error = log.produced.find((p) => p.brightest > 0);
  // Held: no picture of a moment after it was hidden until it is shown. A
  // picture of a retrace before that moment may still come a little after
  // it, when the timer that let the machine reach it ran late (and the
  // error itself may have come a little late: a frame's slack).
  const frameMs = 1000 / 70.086;
  const hiddenFrame = error.frame + Math.ceil((hidden.ms - error.ms) / frameMs) + 1;
  const whileHidden = log.produced.filter((p) => p.ms > hidden.ms && p.ms < shown.ms && p.frame > hiddenFrame);
  const fading = log.produced.filter((p) => p.brightest > 0 && p.brightest < grey);
  const firstStep = fading[0];
  const firstStepPainted = log.painted.find((p) => p.frame >= firstStep.frame && p.ms >= firstStep.ms);
  // The prank went on for what was left of it when the page was shown.
  const left = prankMs - (hidden.ms - error.ms);
  const took = firstStep.ms - shown.ms;
  const steps = new Set(fading.map((p) => p.brightest)).size;
  check(
    'hidden at the error for 3 s: held meanwhile, then the prank goes on and the fade is seen from its start',
    whileHidden.length === 0 && firstStepPainted.ms > shown.ms && steps === 41 &&
      Math.abs(took - left) < 600,
    `hidden ${(shown.ms - hidden.ms).toFixed(0)} ms, ${whileHidden.length} pictures meanwhile; ` +
      `the fade's first step ${took.toFixed(0)} ms after it was shown, ${left.toFixed(0)} ms of the prank left; ` +
      `${steps} steps above black`,
  );

  // Opened in the background: nothing until it is first shown.
  const background = await open(url, initScript, { background: true });
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const before = await background.evaluate(() => ({
    state: document.visibilityState,
    pictures: window.skenzatronLog.produced.length,
  }));
  await background.front();
  await background.waitFor(() => window.skenzatronLog.painted.length > 0 &&
    window.skenzatronLog.produced.some((p) => p.brightest > 0));
  const opened = await background.evaluate(() => window.skenzatronLog);
  const shownAt = opened.visibility.find((v) => v.state === 'visible');
  const firstError = opened.produced.find((p) => p.brightest > 0);
  check(
    'opened in a background tab, the show starts when the tab is first shown',
    before.state === 'hidden' && before.pictures === 0 && shownAt !== undefined &&
      firstError.ms > shownAt.ms && firstError.ms - shownAt.ms < 1000,
    `${before.state} for 2 s with ${before.pictures} pictures; the error ` +
      `${shownAt ? (firstError.ms - shownAt.ms).toFixed(0) : '?'} ms after it was shown`,
  );
});
process.exit(results.every(Boolean) ? 0 : 1);
