// The browser edition on a phone, in portrait and landscape, and on a
// tablet (Chromium's emulation: touch, device pixels): the error shows, a
// tap before the key wait is not typed ahead, full screen is a tap away and
// costs no key, a tap at the title brings the doctor's line and the
// verdict, the page ends at DOS's prompt and a second tap plays again; the
// picture fills the largest 4:3 box the screen holds, on every device
// pixel, with strokes as wide wherever they stand.
//
//   node devices_test.mjs PAGE.html [SCREENSHOT_FOLDER]
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { accessibleText, observe, shown, watchPage, withChromium } from './chromium.mjs';

const [pagePath, screenshots] = process.argv.slice(2);
if (!pagePath) {
  console.error('usage: node devices_test.mjs PAGE.html [SCREENSHOT_FOLDER]');
  process.exit(2);
}
const url = pathToFileURL(path.resolve(pagePath)).href;
const waitLimit = { timeout: 60_000 };
const touch = { isMobile: true, hasTouch: true };
const devices = [
  { name: 'phone-portrait', viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, ...touch },
  { name: 'phone-landscape', viewport: { width: 844, height: 390 }, deviceScaleFactor: 3, ...touch },
  { name: 'tablet', viewport: { width: 820, height: 1180 }, deviceScaleFactor: 2, ...touch },
];
const doctorsPrefix = 'The doctor at vusk research says : ';

const results = [];
function check(name, ok, detail = '') {
  results.push(ok);
  console.log(`${ok ? 'ok' : 'not ok'} - ${name}${detail ? ` (${detail})` : ''}`);
}

// Taps the middle of the picture.
async function tapScreen(page) {
  const box = await page.locator('#screen').boundingBox();
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
}

const ended = (page, count) =>
  page.evaluate((n) => window.skenzatronLog.ends.length >= n, count);

// Lines one dot wide every 4 dots, down and across, go through the page's
// scaling as its pictures do; how much light each line gives on the screen
// canvas, across (the vertical lines, on a row between the horizontal ones)
// and down: a line drawn as wide as every other gives as much. The widest
// spread between lines, and the same for the dots scaled each to the
// nearest dot instead.
function strokeSpreads(page) {
  return page.evaluate(async () => {
    const dots = window.skenzatronDots;
    const pattern = dots.getContext('2d').createImageData(720, 400);
    for (let y = 0; y < 400; y += 1) {
      for (let x = 0; x < 720; x += 1) {
        const at = (y * 720 + x) * 4;
        pattern.data.fill(x % 4 === 1 || y % 4 === 1 ? 255 : 0, at, at + 3);
        pattern.data[at + 3] = 255;
      }
    }
    dots.getContext('2d').putImageData(pattern, 0, 0);
    window.dispatchEvent(new Event('resize'));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const screen = window.skenzatronScreen;
    const nearest = document.createElement('canvas');
    nearest.width = screen.width;
    nearest.height = screen.height;
    const nearestContext = nearest.getContext('2d');
    nearestContext.imageSmoothingEnabled = false;
    nearestContext.drawImage(dots, 0, 0, nearest.width, nearest.height);
    const spreads = (canvas) => {
      const data = window.skenzatronReadBack(canvas);
      const across = canvas.width / 720;
      const down = canvas.height / 400;
      const spread = (count, scale, light) => {
        const lights = [];
        for (let k = 0; k < count; k += 1) {
          let sum = 0;
          for (let i = Math.ceil(4 * k * scale); i < Math.floor((4 * k + 4) * scale); i += 1) sum += light(i);
          lights.push(sum);
        }
        return (Math.max(...lights) - Math.min(...lights)) / Math.max(...lights);
      };
      const row = Math.floor((4 * 50 + 3.5) * down);
      const column = Math.floor((4 * 90 + 3.5) * across);
      return [
        spread(180, across, (x) => data[(row * canvas.width + x) * 4]),
        spread(100, down, (y) => data[(y * canvas.width + column) * 4]),
      ];
    };
    return { even: spreads(screen), nearest: spreads(nearest) };
  });
}

for (const device of devices) {
  const { name, ...options } = device;
  await withChromium(async (context) => {
    const page = await context.newPage();
    const faults = watchPage(page, url);
    await page.addInitScript(observe);
    await page.goto(url);
    await page.waitForFunction(
      () => window.skenzatronLog.produced.some((p) => p.brightest > 0) &&
        window.skenzatronLog.painted.length > 0,
      null,
      waitLimit,
    );
    // A tap during the prank is no key: it is not typed ahead.
    await tapScreen(page);
    let errorText = '';
    for (let tries = 0; tries < 40 && !errorText.includes('Stub exec failed:'); tries += 1) {
      await page.waitForTimeout(50);
      errorText = await accessibleText(page);
    }

    await shown(page, 'keyWaits');
    if (screenshots) await page.screenshot({ path: path.join(screenshots, `${name}-title.png`) });

    // Full screen is a tap away, and that tap is no key; nor is the Escape
    // that leaves it.
    const button = page.locator('#full-screen');
    const offered = await button.isVisible();
    let fullScreen = false;
    let offeredAgain = false;
    if (offered) {
      const box = await button.boundingBox();
      await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
      fullScreen = await page
        .waitForFunction(() => document.fullscreenElement !== null, null, { timeout: 5000 })
        .then(() => true, () => false);
      await page.keyboard.press('Escape');
      await page.evaluate(() => document.exitFullscreen?.().catch(() => {}));
      offeredAgain = await page
        .waitForFunction(() => !document.getElementById('full-screen').hidden, null, { timeout: 5000 })
        .then(() => true, () => false);
    }
    await page.waitForTimeout(500);
    const keptWaiting = !(await ended(page, 1));
    check(
      `${name}: a tap in the prank is not typed ahead; full screen is a tap away and costs no key`,
      keptWaiting && offered && fullScreen && offeredAgain,
      `still waiting: ${keptWaiting}, offered: ${offered}, full screen: ${fullScreen}, offered again: ${offeredAgain}`,
    );

    // The picture: the largest 4:3 box, centred, on whole device pixels.
    const shape = await page.evaluate(() => {
      const canvas = document.getElementById('screen');
      const box = canvas.getBoundingClientRect();
      return {
        box: [box.left, box.top, box.width, box.height],
        pixels: [window.skenzatronScreen.width, window.skenzatronScreen.height],
        window: [document.documentElement.clientWidth, document.documentElement.clientHeight],
        ratio: window.devicePixelRatio,
      };
    });
    const [windowWidth, windowHeight] = shape.window;
    const wide = Math.min(windowWidth, (windowHeight * 4) / 3);
    const [left, top, boxWidth, boxHeight] = shape.box;
    check(
      `${name}: the 4:3 picture fills the largest box the screen holds, a canvas pixel a device pixel`,
      Math.abs(boxWidth - wide) <= 1 && Math.abs(boxHeight - (wide * 3) / 4) <= 1 &&
        Math.abs(left - (windowWidth - boxWidth) / 2) <= 1 &&
        Math.abs(top - (windowHeight - boxHeight) / 2) <= 1 &&
        Math.abs(shape.pixels[0] - boxWidth * shape.ratio) < 1 &&
        Math.abs(shape.pixels[1] - boxHeight * shape.ratio) < 1,
      JSON.stringify(shape),
    );

    // The tap at the title is the key.
    await tapScreen(page);
    await shown(page, 'ends');
    if (screenshots) await page.screenshot({ path: path.join(screenshots, `${name}-end.png`) });
    const endText = await accessibleText(page);
    const words = await page.evaluate(() =>
      [...document.getElementById('words').children].map((line) => line.textContent));
    const verdict = words.find((line) => line.startsWith(doctorsPrefix));
    check(
      `${name}: the error shows; a tap at the title brings the doctor's line and the verdict, then DOS's prompt`,
      errorText.includes('Stub exec failed:') && verdict !== undefined &&
        endText.includes(verdict) && words.at(-1) === 'C:\\>',
      `${verdict}; error read: ${errorText.includes('Stub exec failed:')}; last: ${words.at(-1)}`,
    );

    // A second tap plays again, from the start.
    const endMs = await page.evaluate(() => window.skenzatronLog.ends[0].ms);
    await tapScreen(page);
    const again = await page
      .waitForFunction(
        (after) => window.skenzatronLog.produced.some((p) => p.ms > after && p.brightest > 0),
        endMs,
        { timeout: 10_000 },
      )
      .then(() => true, () => false);
    check(`${name}: a second tap plays the show again; no network, no error`,
      again && faults.length === 0, faults.join('; '));

    // Last, as it draws over the page's picture.
    const { even, nearest } = await strokeSpreads(page);
    const percent = (spreads) => spreads.map((value) => `${(100 * value).toFixed(1)} %`).join(' across, ') + ' down';
    check(
      `${name}: every stroke as wide as every other`,
      Math.max(...even) <= 0.2,
      `light of lines one dot wide spreads ${percent(even)}; to the nearest dot ${percent(nearest)}`,
    );
  }, options);
}
if (screenshots) console.log(`screenshots in ${screenshots}: ${fs.readdirSync(screenshots).join(', ')}`);
process.exit(results.every(Boolean) ? 0 : 1);
