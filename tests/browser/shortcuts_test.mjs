// The browser edition leaves the browser its shortcuts during the show too:
// Tab and the combinations with Ctrl, Alt and Meta are not taken (no
// preventDefault) while the prank is typed nor while the key is awaited,
// and none of them is a key: the key wait goes on. Ctrl-C is the program's
// (it ends the show while text is written, as on DOS): taken, and at the
// key wait it is the key, and the verdict comes.
//
//   node shortcuts_test.mjs PAGE.html
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { observe, watchPage, withChromium } from './chromium.mjs';

const [pagePath] = process.argv.slice(2);
if (!pagePath) {
  console.error('usage: node shortcuts_test.mjs PAGE.html');
  process.exit(2);
}

const results = [];
function check(name, ok, detail = '') {
  results.push(ok);
  console.log(`${ok ? 'ok' : 'not ok'} - ${name}${detail ? ` (${detail})` : ''}`);
}

// The browser's: find, reload, the address bar, a new tab, history, the
// inspector, back, its menus, the system's, focus on.
const shortcuts = [
  { key: 'f', ctrlKey: true }, { key: 'r', ctrlKey: true }, { key: 'l', ctrlKey: true },
  { key: 't', ctrlKey: true }, { key: 'h', ctrlKey: true }, { key: 'I', ctrlKey: true, shiftKey: true },
  { key: 'C', ctrlKey: true, shiftKey: true }, { key: 'ArrowLeft', altKey: true },
  { key: 'f', altKey: true }, { key: 'l', metaKey: true }, { key: 'c', metaKey: true },
  { key: 'Tab' }, { key: 'Tab', shiftKey: true }, { key: 'F5' }, { key: 'F12' },
];
const name = (k) => `${k.ctrlKey ? 'Ctrl+' : ''}${k.altKey ? 'Alt+' : ''}${k.metaKey ? 'Meta+' : ''}` +
  `${k.shiftKey ? 'Shift+' : ''}${k.key}`;

// Which of `keys` the page took: dispatched as the keyboard would, each is
// taken where its default was prevented.
const taken = (page, keys) => page.evaluate((all) => all.filter((k) =>
  !window.dispatchEvent(new KeyboardEvent('keydown', { ...k, bubbles: true, cancelable: true }))), keys);

await withChromium(async (context) => {
  const page = await context.newPage();
  const url = pathToFileURL(path.resolve(pagePath)).href;
  const faults = watchPage(page, url);
  await page.addInitScript(observe);
  await page.goto(url);

  // While the prank is typed.
  await page.waitForFunction(() => window.skenzatronLog.produced.some((p) => p.brightest > 0),
    null, { timeout: 60_000, polling: 20 });
  const inPrank = await taken(page, shortcuts);
  check('while the prank is typed the browser keeps its shortcuts', inPrank.length === 0,
    inPrank.map(name).join(', ') || `${shortcuts.length} shortcuts`);

  // While the key is awaited: the shortcuts are no key, Ctrl-C is.
  await page.waitForFunction(() => window.skenzatronLog.keyWaits.length > 0, null,
    { timeout: 60_000, polling: 20 });
  const atWait = await taken(page, shortcuts);
  check('at the key wait the browser keeps its shortcuts', atWait.length === 0,
    atWait.map(name).join(', ') || `${shortcuts.length} shortcuts`);
  await page.waitForTimeout(1000);
  const ended = await page.evaluate(() => window.skenzatronLog.ends.length);
  check('no shortcut ended the key wait', ended === 0);
  const ctrlC = await taken(page, [{ key: 'c', ctrlKey: true }]);
  check('Ctrl-C is the program\'s', ctrlC.length === 1);
  let verdict = true;
  try {
    await page.waitForFunction(() => window.skenzatronLog.ends.length > 0, null,
      { timeout: 20_000, polling: 20 });
  } catch {
    verdict = false;
  }
  check('Ctrl-C at the key wait brings the verdict and the end', verdict);
  check('no request beyond the page and no error in its console', faults.length === 0,
    faults.join('; '));
});

const failed = results.filter((ok) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
