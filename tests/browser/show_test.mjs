// The browser edition in headless Chromium: the error appears at once, the
// fade follows the DAC a retrace at a time, black holds, the title's dots are
// exactly those the VGA picture draws natively in simulated time, a key
// brings the verdict Linux gives for the same second, and the page asks for
// nothing over the network and logs no error.
//
//   node show_test.mjs PAGE.html SHOW_FRAMES
// SHOW_FRAMES is tools/show_in_motion's show_frames from a native build.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { watchPage, withChromium } from './chromium.mjs';

const [pagePath, showFrames] = process.argv.slice(2);
if (!pagePath || !showFrames) {
  console.error('usage: node show_test.mjs PAGE.html SHOW_FRAMES');
  process.exit(2);
}
if (!fs.existsSync(showFrames)) {
  console.error(`${showFrames} is missing: build the default preset first`);
  process.exit(2);
}
const width = 720;
const height = 400;
const textRowDots = 16;
const prankRows = 4;
const waitLimit = { timeout: 60_000 };

// 6-bit DAC value as the canvas shows it.
const eightBits = (six) => (six << 2) | (six >> 4);

// Records, for each picture the page produces, how bright the prank's rows
// are and whether anything at all is lit; and when each is painted.
function observe() {
  const log = { produced: [], painted: [], keyWaits: [], ends: [] };
  window.skenzatronLog = log;
  window.skenzatronObserver = {
    produced(frame, rgba, ms) {
      let brightest = 0;
      for (let i = 0; i < 720 * 64 * 4; i += 4) {
        brightest = Math.max(brightest, rgba[i], rgba[i + 1], rgba[i + 2]);
      }
      let lit = brightest > 0;
      for (let i = 720 * 64 * 4; !lit && i < rgba.length; i += 4) {
        lit = (rgba[i] | rgba[i + 1] | rgba[i + 2]) !== 0;
      }
      log.produced.push({ frame, ms, brightest, lit });
    },
    painted(frame, ms) {
      log.painted.push({ frame, ms });
    },
    keyWait(frame, ms) {
      log.keyWaits.push({ frame, ms });
    },
    end(frame, ms) {
      log.ends.push({ frame, ms });
    },
  };
}

// The canvas as the page shows it, RGBA.
async function canvasDots(page) {
  const base64 = await page.evaluate(() => {
    const canvas = document.getElementById('screen');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
    }
    return btoa(text);
  });
  return Buffer.from(base64, 'base64');
}

// How many dots of the first `rows` text rows differ.
function differingDots(a, b, rows) {
  let count = 0;
  for (let i = 0; i < width * rows * textRowDots * 4; i += 4) {
    if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) count += 1;
  }
  return count;
}

// Resolves once the page has told of `what` (keyWait, end) and the canvas
// shows the picture that was newest then.
const shown = (page, what) =>
  page.waitForFunction(
    (kind) => {
      const log = window.skenzatronLog;
      const told = kind === 'keyWait' ? log.keyWaits[0] : log.ends[0];
      return told && log.painted.some((p) => p.frame >= told.frame);
    },
    what,
    { ...waitLimit, polling: 20 },
  );

const results = [];
function check(name, ok, detail = '') {
  results.push(ok);
  console.log(`${ok ? 'ok' : 'not ok'} - ${name}${detail ? ` (${detail})` : ''}`);
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'skenzatron-browser-test-'));
try {
  await withChromium(async (context) => {
    const page = await context.newPage();
    const url = pathToFileURL(path.resolve(pagePath)).href;
    const faults = watchPage(page, url);
    await page.addInitScript(observe);
    await page.goto(url);

    // The title, as the canvas shows it once the program waits for its key.
    await shown(page, 'keyWait');
    const titleDots = await canvasDots(page);

    // The key, well inside one second of the page's clock.
    await page.waitForFunction(() => Date.now() % 1000 >= 200 && Date.now() % 1000 < 600, null, {
      ...waitLimit,
      polling: 10,
    });
    const second = await page.evaluate(
      () => Math.floor(Date.now() / 1000) - new Date().getTimezoneOffset() * 60,
    );
    await page.keyboard.press('x');
    await shown(page, 'end');
    // The clock is read between the key and the end: if the end came in the
    // key's second, so did the reading.
    const endSecond = await page.evaluate(
      () =>
        Math.floor((performance.timeOrigin + window.skenzatronLog.ends[0].ms) / 1000) -
        new Date().getTimezoneOffset() * 60,
    );
    const endDots = await canvasDots(page);
    const log = await page.evaluate(() => window.skenzatronLog);

    // The error's first picture reaches the canvas while the error stands
    // alone, within the prank's first pause. (How soon after opening the
    // page is a figure, printed by bench/browser_figures.mjs.)
    const error = log.produced.find((p) => p.brightest > 0);
    const errorPainted = error && log.painted.find((p) => p.frame >= error.frame);
    check(
      'the error is on the canvas before the first pause of the prank is over',
      errorPainted !== undefined && errorPainted.ms - error.ms < 1500,
      errorPainted ? `painted ${errorPainted.ms.toFixed(1)} ms after opening` : 'never painted',
    );

    // The prank's brightest colour, grey (42, 42, 42), drops one DAC step a
    // pass, every step seen and none skipped, and no sooner than one step a
    // retrace (on a machine with free cores, exactly one: 41 frames from the
    // first step to black). A picture of the screen during a pass, when the
    // page was held up in one, repeats a step.
    const grey = eightBits(42);
    const first = log.produced.findIndex((p) => p.brightest > 0 && p.brightest < grey);
    const fading = [];
    for (const p of log.produced.slice(first)) {
      if (fading.length > 0 && fading.at(-1).brightest === 0) break;
      fading.push(p);
    }
    const steps = fading.filter((p, k) => k === 0 || p.brightest !== fading[k - 1].brightest);
    const expected = Array.from({ length: 42 }, (_, k) => eightBits(41 - k));
    const span = fading.length > 0 ? fading.at(-1).frame - fading[0].frame : 0;
    check(
      'the fade darkens the prank one DAC step a retrace, every step seen, to black',
      first > 0 && steps.length === 42 && steps.every((p, k) => p.brightest === expected[k]) &&
        fading.every((p, k) => k === 0 || p.frame > fading[k - 1].frame) && span >= 41,
      `${steps.length} steps over ${span} frames: ${steps.map((p) => p.brightest).join(',')}`,
    );

    // From black to the title nothing is lit: the pictures of passes 43 to
    // 63. The 64th pass's is never seen, as the blanking, the restore of the
    // palette and the title follow it before the next retrace.
    const black = fading.at(-1);
    const afterFade = log.produced.slice(first + fading.length);
    const titleStart = afterFade.findIndex((p) => p.lit);
    const dark = afterFade.slice(0, titleStart);
    const darkFrames = titleStart >= 0 ? afterFade[titleStart].frame - 1 - black.frame : 0;
    check(
      'black holds from the end of the fade until the title',
      titleStart >= 0 && darkFrames >= 63 - 42 && dark.every((p) => !p.lit),
      `${darkFrames} frames black`,
    );

    const titleFile = path.join(scratch, 'title.rgba');
    execFileSync(showFrames, ['title', titleFile]);
    const titleDifferent = differingDots(titleDots, fs.readFileSync(titleFile), 25);
    check(
      "the title's dots at the key wait are exactly the native picture's",
      titleDifferent === 0,
      `${titleDifferent} of ${width * height} dots differ`,
    );

    const verdictFile = path.join(scratch, 'verdict.rgba');
    const doctorsLine = execFileSync(showFrames, ['verdict', String(second), verdictFile])
      .toString()
      .trim();
    // The last row holds the blinking cursor; the doctor's line is the one
    // above it.
    const endDifferent = differingDots(endDots, fs.readFileSync(verdictFile), 24);
    check(
      'the key brings the doctor\'s line with the verdict Linux gives in the same second',
      second === endSecond && endDifferent === 0,
      `second ${second}: "${doctorsLine}", ${endDifferent} dots differ`,
    );

    // 1280x720: the 4:3 picture is as high as the window, centred, black
    // on either side, its dots doubled or not, never blended.
    const shape = await page.evaluate(() => {
      const canvas = document.getElementById('screen');
      const box = canvas.getBoundingClientRect();
      return {
        left: box.left, top: box.top, width: box.width, height: box.height,
        rendering: getComputedStyle(canvas).imageRendering,
        background: getComputedStyle(document.body).backgroundColor,
      };
    });
    check(
      'the picture fills the window at 4:3, centred on black, nearest-neighbour',
      shape.width === 960 && shape.height === 720 && shape.left === 160 && shape.top === 0 &&
        shape.rendering === 'pixelated' && shape.background === 'rgb(0, 0, 0)',
      JSON.stringify(shape),
    );

    check('the page makes no network request and logs no error', faults.length === 0,
      faults.join('; '));

    // Ctrl-C during the prank is DOS's break: the program ends there, before
    // the fade, and the page goes on showing the screen.
    const broken = await context.newPage();
    const brokenFaults = watchPage(broken, url);
    await broken.addInitScript(observe);
    await broken.goto(url);
    await broken.waitForFunction(() => window.skenzatronLog.painted.length > 0, null, {
      ...waitLimit,
      polling: 20,
    });
    await broken.keyboard.down('Control');
    await broken.keyboard.press('c');
    await broken.keyboard.up('Control');
    await shown(broken, 'end');
    const brokenLog = await broken.evaluate(() => window.skenzatronLog);
    check(
      'Ctrl-C in the prank ends the program before the fade, and the page stays',
      brokenLog.ends.length === 1 &&
        brokenLog.produced.every((p) => p.brightest === 0 || p.brightest === grey) &&
        brokenFaults.length === 0,
      brokenFaults.join('; '),
    );
    await broken.close();

    // From a static web host as from disk: the page alone is fetched.
    const server = http.createServer((request, response) => {
      response.writeHead(request.url === '/skenzatron.html' ? 200 : 404, {
        'Content-Type': 'text/html',
      });
      response.end(request.url === '/skenzatron.html' ? fs.readFileSync(pagePath) : '');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      const hosted = await context.newPage();
      const hostedUrl = `http://127.0.0.1:${server.address().port}/skenzatron.html`;
      const hostedFaults = watchPage(hosted, hostedUrl);
      await hosted.addInitScript(observe);
      await hosted.goto(hostedUrl);
      await hosted.waitForFunction(
        () => window.skenzatronLog.produced.some((p) => p.brightest > 0),
        null,
        { ...waitLimit, polling: 50 },
      );
      // Give a favicon request, which a browser makes once the page has
      // loaded, its time: the next few pictures.
      await hosted.waitForFunction(() => window.skenzatronLog.painted.length >= 10, null, {
        ...waitLimit,
        polling: 50,
      });
      check('from a web host too the page asks for nothing but itself and logs no error',
        hostedFaults.length === 0, hostedFaults.join('; '));
    } finally {
      server.close();
    }
  });
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
process.exit(results.every(Boolean) ? 0 : 1);
