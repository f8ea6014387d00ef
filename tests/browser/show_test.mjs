// The browser edition in headless Chromium: the error appears at once and is
// read out, the fade follows the DAC a retrace at a time, black holds, the
// title shows every cell of tests/title/title_cells.txt in the VGA's colours
// and its dots are exactly those the VGA picture draws natively in simulated
// time, a key brings the verdict Linux gives for the same second, read out
// too, the page ends at DOS's prompt with the cursor blinking under it, and
// a key plays the show again on a
// fresh machine, the picture fills the window with even strokes, and the
// page asks for nothing over the network and logs no error.
//
//   node show_test.mjs PAGE.html SHOW_FRAMES
// SHOW_FRAMES is tools/show_in_motion's show_frames from a native build.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { accessibleText, observe, pageDots, shown, watchPage, withChromium } from './chromium.mjs';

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
const grey = eightBits(42);

// The VGA's 16 text colours as mode 3 sets them (0, 0x55, 0xAA, 0xFF a
// component, brown's green at 0x55), in the PC's order, by the letters of
// title_cells.txt.
const vgaColours = {
  k: [0x00, 0x00, 0x00], b: [0x00, 0x00, 0xaa], g: [0x00, 0xaa, 0x00], c: [0x00, 0xaa, 0xaa],
  r: [0xaa, 0x00, 0x00], m: [0xaa, 0x00, 0xaa], y: [0xaa, 0x55, 0x00], w: [0xaa, 0xaa, 0xaa],
  K: [0x55, 0x55, 0x55], B: [0x55, 0x55, 0xff], G: [0x55, 0xff, 0x55], C: [0x55, 0xff, 0xff],
  R: [0xff, 0x55, 0x55], M: [0xff, 0x55, 0xff], Y: [0xff, 0xff, 0x55], W: [0xff, 0xff, 0xff],
};
const cellWidth = 9;

// title_cells.txt: for each of the title's rows its glyphs, foregrounds and
// backgrounds, a letter a cell.
function titleCells() {
  const file = path.join(path.dirname(fileURLToPath(import.meta.url)), '../title/title_cells.txt');
  const rows = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const framed = /^([gfb]) \|(.*)\|$/.exec(line);
    if (line.startsWith('row ')) rows.push({});
    else if (framed) rows.at(-1)[framed[1]] = framed[2];
  }
  return rows;
}

// The cells of `dots` that do not show what title_cells.txt says: each dot
// in the cell's foreground or background, a space all background, a full
// block all foreground (its ninth column too, as for every line-drawing
// code), a half block lit on its side only, and any other glyph both; past
// the title's 78 columns and 23 rows, black.
function cellsUnlikeTheTable(dots) {
  const rows = titleCells();
  const unlike = [];
  const colourAt = (x, y) => {
    const at = (y * width + x) * 4;
    return [dots[at], dots[at + 1], dots[at + 2]];
  };
  const same = (a, b) => a[0] === b[0] && a[1] === b[1] && a[2] === b[2];
  for (let row = 0; row < 25; row += 1) {
    for (let column = 0; column < 80; column += 1) {
      const inTitle = row < rows.length && column < rows[row].g.length;
      const glyph = inTitle ? rows[row].g[column] : ' ';
      const fg = inTitle ? vgaColours[rows[row].f[column]] : vgaColours.w;
      const bg = inTitle ? vgaColours[rows[row].b[column]] : vgaColours.k;
      // Whether the dot at (dx, dy) of the cell is to be lit: true, false,
      // or null for either.
      const lit = (dx, dy) => {
        switch (glyph) {
          case ' ': return false;
          case '#': return true;
          case '^': return dy === 0 ? true : dy === textRowDots - 1 ? false : null;
          case '_': return dy === 0 ? false : dy === textRowDots - 1 ? true : null;
          case '[': return dx === 0 ? true : dx === cellWidth - 1 ? false : null;
          case ']': return dx === 0 ? false : dx >= cellWidth - 2 ? true : null;
          default: return null;
        }
      };
      let fgDots = 0;
      let bgDots = 0;
      let wrong = false;
      for (let dy = 0; dy < textRowDots; dy += 1) {
        for (let dx = 0; dx < cellWidth; dx += 1) {
          const colour = colourAt(column * cellWidth + dx, row * textRowDots + dy);
          const isFg = same(colour, fg);
          const isBg = same(colour, bg);
          fgDots += isFg ? 1 : 0;
          bgDots += isBg ? 1 : 0;
          const want = lit(dx, dy);
          if ((!isFg && !isBg) || (want === true && !isFg) || (want === false && !isBg)) wrong = true;
        }
      }
      if (lit(0, 0) === null && !same(fg, bg) && (fgDots === 0 || bgDots === 0)) wrong = true;
      if (wrong) unlike.push(`row ${row + 1} column ${column + 1} ('${glyph}')`);
    }
  }
  return unlike;
}

// How many dots of the first `rows` text rows differ.
function differingDots(a, b, rows) {
  let count = 0;
  for (let i = 0; i < width * rows * textRowDots * 4; i += 4) {
    if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) count += 1;
  }
  return count;
}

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

    // The error is read out while it stands alone, before the retraction.
    let errorRead = null;
    while (errorRead === null) {
      const text = await accessibleText(page);
      if (text.includes('Stub exec failed:') && text.includes('No such file or directory')) {
        errorRead = await page.evaluate(() => ({
          ms: performance.now(),
          produced: window.skenzatronLog.produced.length,
        }));
      } else {
        await page.waitForTimeout(50);
      }
    }

    // The title, as the canvas shows it once the program waits for its key.
    await shown(page, 'keyWaits');
    const titleDots = await pageDots(page);
    const titleText = await accessibleText(page);

    // Whose keys they are: the page's while the program runs, the
    // browser's after the end.
    await page.evaluate(() => {
      window.skenzatronKeys = [];
      window.addEventListener('keydown', (event) =>
        window.skenzatronKeys.push({ key: event.key, taken: event.defaultPrevented }));
    });

    // The key, well inside one second of the page's clock.
    const keyInASecond = async (target) => {
      await target.waitForFunction(
        () => Date.now() % 1000 >= 200 && Date.now() % 1000 < 600,
        null,
        { ...waitLimit, polling: 10 },
      );
      const keySecond = await target.evaluate(
        () => Math.floor(Date.now() / 1000) - new Date().getTimezoneOffset() * 60,
      );
      await target.keyboard.press('x');
      return keySecond;
    };
    const second = await keyInASecond(page);
    await shown(page, 'ends');
    // The clock is read between the key and the end: if the end came in the
    // key's second, so did the reading.
    const endSecond = await page.evaluate(
      () =>
        Math.floor((performance.timeOrigin + window.skenzatronLog.ends[0].ms) / 1000) -
        new Date().getTimezoneOffset() * 60,
    );
    const endDots = await pageDots(page);
    const endText = await accessibleText(page);
    // The cursor's cell under the prompt, row 25 column 5, as the page shows
    // it every 20 ms for a second: the dots lit in it, by row of the cell,
    // and whether all of them are grey.
    const cursorLooks = await page.evaluate(async ([x0, y0, across, down]) => {
      const looks = [];
      const began = performance.now();
      while (performance.now() - began < 1000) {
        const data = window.skenzatronReadBack(window.skenzatronDots);
        const rows = [];
        let grey = true;
        for (let y = y0; y < y0 + down; y += 1) {
          let lit = 0;
          for (let x = x0; x < x0 + across; x += 1) {
            const at = (y * 720 + x) * 4;
            if (data[at] | data[at + 1] | data[at + 2]) {
              lit += 1;
              grey = grey && data[at] === 0xaa && data[at + 1] === 0xaa && data[at + 2] === 0xaa;
            }
          }
          rows.push(lit);
        }
        looks.push({ ms: performance.now() - began, rows, grey });
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      return looks;
    }, [4 * cellWidth, 24 * textRowDots, cellWidth, textRowDots]);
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

    // The prank's pictures come at their times on the page's clock, none
    // early: from the error's picture to the fade's first step at least the
    // pauses' 3,205 ms (1,500, 15 x 75, 80 and 500), less a frame and the
    // error's own lateness, and two pictures four frames or more apart (the
    // blinks of the error's pause, 8 frames) at least half that time apart
    // (a machine running ahead of the page showed the blinks of the pause
    // all at once).
    const frameMs = 1000 / 70.087;
    const fadeStart = log.produced.find((p) => p.brightest > 0 && p.brightest < grey);
    const prankMs = fadeStart && error ? fadeStart.ms - error.ms : 0;
    const prank = log.produced.filter((p) => error && fadeStart && p.frame >= error.frame && p.frame <= fadeStart.frame);
    const early = prank.filter((p, k) => k > 0 && p.frame - prank[k - 1].frame >= 4 &&
      p.ms - prank[k - 1].ms < ((p.frame - prank[k - 1].frame) * frameMs) / 2);
    check(
      'the prank\'s pictures come at their times on the page, none early',
      prankMs >= 3205 - 100 && prankMs < 3205 + 1000 && prank.length > 10 && early.length === 0,
      `${prankMs.toFixed(0)} ms from the error to the fade, ${prank.length} pictures, ` +
        `early: ${early.map((p) => `frame ${p.frame} at ${p.ms.toFixed(0)} ms`).join(', ') || 'none'}`,
    );

    // The prank's brightest colour, grey (42, 42, 42), drops one DAC step a
    // pass, every step seen and none skipped, and no sooner than one step a
    // retrace (on a machine with free cores, exactly one: 41 frames from the
    // first step to black). A picture of the screen during a pass, when the
    // page was held up in one, repeats a step.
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

    const unlike = cellsUnlikeTheTable(titleDots);
    check(
      "the title at the key wait shows every cell of title_cells.txt in the VGA's colours",
      unlike.length === 0,
      `${unlike.length} cells unlike it${unlike.length ? `: ${unlike.slice(0, 8).join(', ')}` : ''}`,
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

    // The last row: four cells of the prompt, then the cursor's cell (lit
    // or not, as it blinks: see below), then nothing.
    const promptCells = Array.from({ length: 80 }, (_, column) => {
      if (column === 4) return 'c';
      for (let y = 24 * textRowDots; y < 25 * textRowDots; y += 1) {
        for (let x = column * 9; x < column * 9 + 9; x += 1) {
          if (endDots[(y * width + x) * 4] !== 0) return '1';
        }
      }
      return '0';
    });
    const fadeBegins = log.produced.findIndex((p) => p.brightest > 0 && p.brightest < grey);
    check(
      'the error is read out before the retraction is typed',
      errorRead.produced <= fadeBegins &&
        !(await page.evaluate(() => document.getElementById('words').textContent))
          .startsWith('hehe') &&
        errorRead.ms - error.ms < 1500,
      `${(errorRead.ms - error.ms).toFixed(0)} ms after the error`,
    );
    check(
      'the retraction and the title\'s words are read out by the key wait, the canvas labelled',
      titleText.includes('hehe just kidding :)') && titleText.includes('press any key to continue') &&
        titleText.includes('Skenzatron') && /image: The screen of an MS-DOS PC/.test(titleText),
      titleText.split('\n').filter((line) => /^(StaticText|paragraph|image|log)/.test(line)).join(' | ').slice(0, 400),
    );
    check(
      'the verdict is read out, and DOS\'s prompt stands under it',
      endText.includes(doctorsLine) &&
        (await page.evaluate(() => document.getElementById('words').lastElementChild.textContent)) === 'C:\\>' &&
        promptCells.join('') === '1111c' + '0'.repeat(75),
      `"${doctorsLine}"; lit cells of the last row: ${promptCells.join('')}`,
    );

    // After the end the cursor blinks under the prompt, as the VGA blinks
    // it (8 frames on, 8 off: about 114 ms each): within a second it is
    // seen both lit and dark, lit as a grey line across its cell's lowest
    // rows and nowhere else, and no look at it is ever anything else.
    const litLooks = cursorLooks.filter((look) => look.rows.some((n) => n > 0));
    const darkLooks = cursorLooks.filter((look) => look.rows.every((n) => n === 0));
    const cursorShape = (look) => look.grey && look.rows.every((n, y) => (y >= 12 ? n === 0 || n === cellWidth : n === 0)) &&
      look.rows.some((n) => n === cellWidth);
    const changes = cursorLooks.filter((look, k) => k > 0 &&
      litLooks.includes(look) !== litLooks.includes(cursorLooks[k - 1])).length;
    check(
      'after the end the cursor blinks under the prompt, a grey line at the foot of its cell',
      litLooks.length > 0 && darkLooks.length > 0 && litLooks.every(cursorShape) &&
        litLooks.length + darkLooks.length === cursorLooks.length && changes >= 2,
      `${cursorLooks.length} looks in a second: ${litLooks.length} lit, ${darkLooks.length} dark, ` +
        `${changes} changes; lit rows ${JSON.stringify(litLooks[0]?.rows ?? [])}`,
    );

    // 1280x720: the 4:3 picture is as high as the window, centred, black on
    // either side, drawn on every device pixel of its box.
    const shapeOf = (target) => target.evaluate(() => {
      const canvas = document.getElementById('screen');
      const box = canvas.getBoundingClientRect();
      return {
        left: box.left, top: box.top, width: box.width, height: box.height,
        pixels: [window.skenzatronScreen.width, window.skenzatronScreen.height],
        background: getComputedStyle(document.body).backgroundColor,
      };
    });
    const shape = await shapeOf(page);
    check(
      'the picture fills the window at 4:3, centred on black, a canvas pixel a screen pixel',
      shape.width === 960 && shape.height === 720 && shape.left === 160 && shape.top === 0 &&
        shape.pixels[0] === 960 && shape.pixels[1] === 720 && shape.background === 'rgb(0, 0, 0)',
      JSON.stringify(shape),
    );
    // 1440x1080: twice as wide as the dots, whole pixels across: no pixel
    // is blended with its neighbour across (each pair of columns is one dot).
    await page.setViewportSize({ width: 1440, height: 1080 });
    await page.waitForFunction(() => window.skenzatronScreen.width === 1440, null, waitLimit);
    const blended = await page.evaluate(() => {
      const data = window.skenzatronReadBack(window.skenzatronScreen);
      let count = 0;
      for (let i = 0; i < data.length; i += 8) {
        if (data[i] !== data[i + 4] || data[i + 1] !== data[i + 5] || data[i + 2] !== data[i + 6]) count += 1;
      }
      return count;
    });
    check('at a whole scale across, no pixel is blended across', blended === 0, `${blended} pairs differ`);

    // A key at the end plays the show again, from the start, on a machine
    // switched on afresh: its own verdict for its own second. The keys are
    // the browser's meanwhile.
    await page.keyboard.press('x');
    await page.waitForFunction(
      () => window.skenzatronLog.produced.some((p) => p.ms > window.skenzatronLog.ends[0].ms && p.brightest > 0),
      null,
      waitLimit,
    );
    await shown(page, 'keyWaits', 2);
    const againSecond = await keyInASecond(page);
    await shown(page, 'ends', 2);
    const againDots = await pageDots(page);
    const keys = await page.evaluate(() => window.skenzatronKeys);
    const againFile = path.join(scratch, 'again.rgba');
    const againLine = execFileSync(showFrames, ['verdict', String(againSecond), againFile]).toString().trim();
    const againDifferent = differingDots(againDots, fs.readFileSync(againFile), 24);
    check(
      'a key at the end plays the show again, with the verdict of its own second',
      againDifferent === 0 && keys.length === 3 && keys[0].taken && !keys[1].taken && keys[2].taken,
      `second ${againSecond}: "${againLine}", ${againDifferent} dots differ; keys ${JSON.stringify(keys)}`,
    );

    check('the page makes no network request and logs no error or warning', faults.length === 0,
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
    await shown(broken, 'ends');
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
      check('from a web host too the page asks for nothing but itself and logs no error or warning',
        hostedFaults.length === 0, hostedFaults.join('; '));
    } finally {
      server.close();
    }
  });
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
process.exit(results.every(Boolean) ? 0 : 1);
