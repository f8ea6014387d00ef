// Figures of the browser edition in headless Chromium: the page's size, the
// time from opening it to the first picture of the error on the canvas, and
// the CPU it costs in each stretch of the show, beside what Chromium costs
// any page that shows as many changes a second (the floor).
//
//   node bench/browser_figures.mjs build-web/skenzatron.html
// (after `npm ci` in tests/browser, whose playwright-core it uses). Run it
// under `taskset -c 0,1` for a two-core figure.
//
// What it counts:
// - CPU: the time on a CPU of every thread of every process Chromium started
//   (/proc/PID/task/TID/schedstat, in nanoseconds; processes that have
//   exited count as last seen), over wall time, in per cent of a core, three
//   ways: all of Chromium (the browser process, the GPU process, which
//   composites every frame in software under --disable-gpu, utilities and
//   renderers: what the machine pays), the renderer processes alone (the
//   page's own), and the renderers' main threads (where the page's script,
//   style, layout and paint run). Chromium is read only at each stretch's
//   ends, which the page itself tells of as they come (a binding its
//   observer calls at each change of stretch, six times a show); reading
//   /proc costs Chromium nothing, and nothing else asks the page anything
//   while it is measured.
// - The stretches: the prank (the error's first picture to the fade's first
//   step), the fade (to the first black picture), the dark (to the title's
//   first picture), each as long as it is; the key wait and after the end,
//   IDLE_SECONDS (10) from half a second after they begin.
// - Changes a second: the page's draws on its screen canvas in the stretch
//   (draws less than 8 ms apart, one display frame, count once), which is
//   what Chromium must composite and show.
// - The floor: bench/browser_floor.html, a screen-sized canvas drawn as the
//   page draws its own, whose 9x16 cell changes at every display frame or
//   8.75 times a second, and a blank page, each for IDLE_SECONDS, once a
//   show. A stretch's floor is these figures' line at its changes a second
//   (between the two nearest, beyond the display rate along the last), and
//   "above the floor" is what the page costs more than that.
// Each figure is the median of SHOWS shows (3 by default; the range in
// brackets).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { withChromium } from '../tests/browser/chromium.mjs';

const pagePath = process.argv[2];
if (!pagePath) {
  console.error('usage: node bench/browser_figures.mjs PAGE.html');
  process.exit(2);
}
const url = pathToFileURL(path.resolve(pagePath)).href;
const floorUrl = pathToFileURL(path.join(path.dirname(fileURLToPath(import.meta.url)), 'browser_floor.html')).href;
const opens = 7;
const idleSeconds = Number(process.env.IDLE_SECONDS ?? 10);
const shows = Number(process.env.SHOWS ?? 3);
const settleMs = 500;

// Set before the page loads. Tells the bench (window.benchStretch, a
// binding) when each stretch begins, from the page's pictures: the error's
// first cell lit, then dimmer than its grey, then the whole screen black,
// then anything lit again; and the key wait and the end. Logs the times of
// the draws on the screen canvas.
function observe() {
  const grey = 0xaa;
  const log = { painted: [], draws: [], stretches: [] };
  window.skenzatronLog = log;
  let stretch = 'opening';
  const begin = (next, ms) => {
    stretch = next;
    log.stretches.push({ stretch: next, ms });
    window.benchStretch?.(next);
  };
  const firstCell = (rgba) => {
    let brightest = 0;
    for (let y = 0; y < 16; y += 1) {
      for (let x = 0; x < 9; x += 1) brightest = Math.max(brightest, rgba[(y * 720 + x) * 4]);
    }
    return brightest;
  };
  const lit = (rgba) => {
    for (let i = 0; i < rgba.length; i += 4) {
      if ((rgba[i] | rgba[i + 1] | rgba[i + 2]) !== 0) return true;
    }
    return false;
  };
  let screen = null;
  for (const kind of ['CanvasRenderingContext2D', 'OffscreenCanvasRenderingContext2D']) {
    const prototype = window[kind]?.prototype;
    if (!prototype) continue;
    for (const method of ['putImageData', 'drawImage']) {
      const drawn = prototype[method];
      prototype[method] = function (...args) {
        if (screen !== null && this.canvas === screen) log.draws.push(performance.now());
        return drawn.apply(this, args);
      };
    }
  }
  window.skenzatronObserver = {
    dots(canvas, shown) {
      screen = shown;
    },
    produced(frame, rgba, ms) {
      if (stretch === 'opening' && firstCell(rgba) > 0) begin('prank', ms);
      else if (stretch === 'prank' && firstCell(rgba) > 0 && firstCell(rgba) < grey) begin('fade', ms);
      else if (stretch === 'fade' && firstCell(rgba) === 0 && !lit(rgba)) begin('dark', ms);
      else if (stretch === 'dark' && lit(rgba)) begin('title', ms);
    },
    painted(frame, ms) {
      log.painted.push(ms);
    },
    keyWait(frame, ms) {
      begin('keyWait', ms);
    },
    end(frame, ms) {
      begin('end', ms);
    },
  };
}

// The CPU nanoseconds of this process's descendants (Chromium and its
// helpers), by kind: all, renderers, the renderers' main threads, the GPU
// process. A process that has exited counts as last seen.
const lastSeen = new Map();
function readNumbers(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim().split(' ').map(Number);
  } catch {
    return null;
  }
}
function chromiumCpu() {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // The process is gone.
    }
  }
  const stack = [process.pid];
  while (stack.length > 0) {
    for (const pid of children.get(stack.pop()) ?? []) {
      stack.push(pid);
      let kind = lastSeen.get(pid)?.kind;
      if (!kind) {
        try {
          kind = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').match(/--type=([a-z-]+)/)?.[1] ?? 'browser';
        } catch {
          continue;
        }
      }
      let threads;
      try {
        threads = fs.readdirSync(`/proc/${pid}/task`);
      } catch {
        continue;
      }
      let all = 0;
      let main = 0;
      for (const tid of threads) {
        const ns = readNumbers(`/proc/${pid}/task/${tid}/schedstat`)?.[0] ?? 0;
        all += ns;
        if (Number(tid) === pid) main = ns;
      }
      // Threads that have ended leave their time out of the sum: never less
      // than before.
      const known = lastSeen.get(pid);
      lastSeen.set(pid, { kind, all: Math.max(all, known?.all ?? 0), main: Math.max(main, known?.main ?? 0) });
    }
  }
  const cpu = { at: performance.now(), all: 0, renderer: 0, main: 0, gpu: 0 };
  for (const { kind, all, main } of lastSeen.values()) {
    cpu.all += all;
    if (kind === 'renderer') {
      cpu.renderer += all;
      cpu.main += main;
    }
    if (kind === 'gpu-process') cpu.gpu += all;
  }
  return cpu;
}

const kinds = ['all', 'renderer', 'main', 'gpu'];
// The CPU of each kind between two readings, in per cent of a core.
function cost(from, to) {
  const seconds = (to.at - from.at) / 1000;
  const figure = { seconds };
  for (const kind of kinds) figure[kind] = (to[kind] - from[kind]) / 1e7 / seconds;
  return figure;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const shown = (value) => (Math.abs(value) < 0.05 ? 0 : value).toFixed(1);
function told(figures, kind) {
  const values = figures.map((f) => f[kind]).sort((a, b) => a - b);
  const middle = `${shown(median(values))} %`;
  return values.length > 1 ? `${middle} (${shown(values[0])}-${shown(values.at(-1))})` : middle;
}
const described = (figures) =>
  `${told(figures, 'all')} all of Chromium, ${told(figures, 'renderer')} renderer, ` +
  `${told(figures, 'main')} its main thread, ${told(figures, 'gpu')} GPU process`;

// Changes a second on the screen: draws at least a frame apart.
function changes(draws, from, to) {
  let count = 0;
  let last = -Infinity;
  for (const ms of draws) {
    if (ms < from || ms >= to) continue;
    if (ms - last >= 8) count += 1;
    last = ms;
  }
  return (1000 * count) / (to - from);
}

// The floor at `rate` changes a second: the line through the reference
// pages' figures (rate, cost), between the two nearest, beyond the last
// along the last two.
function floorAt(references, rate, kind) {
  const points = references.map((r) => [median(r.map((f) => f.rate)), median(r.map((f) => f[kind]))]);
  points.sort((a, b) => a[0] - b[0]);
  let i = 0;
  while (i < points.length - 2 && rate > points[i + 1][0]) i += 1;
  const [[r0, c0], [r1, c1]] = [points[i], points[i + 1]];
  return c0 + ((c1 - c0) * (rate - r0)) / (r1 - r0);
}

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
  console.log(`page size: ${fs.statSync(pagePath).size} bytes`);
  console.log(
    `opening to the error on the canvas: median ${median(firstPaints).toFixed(1)} ms of ${opens}` +
      ` (all: ${firstPaints.map((t) => t.toFixed(0)).join(', ')})`,
  );

  // A page left alone for IDLE_SECONDS, and the changes it made.
  async function reference(address) {
    const page = await context.newPage();
    await page.goto(address);
    await pause(settleMs);
    const made = () => page.evaluate(() => window.changes ?? 0);
    const before = await made();
    const from = chromiumCpu();
    await pause(idleSeconds * 1000);
    const to = chromiumCpu();
    const after = await made();
    await page.close();
    return { ...cost(from, to), rate: (1000 * (after - before)) / (to.at - from.at) };
  }
  const references = { display: [], blink: [], blank: [] };

  const stretches = ['prank', 'fade', 'dark', 'keyWait', 'end'];
  const figures = Object.fromEntries(stretches.map((s) => [s, []]));
  for (let show = 0; show < shows; show += 1) {
    const page = await context.newPage();
    const readings = new Map();
    const waiters = new Map();
    await page.exposeBinding('benchStretch', (source, stretch) => {
      readings.set(stretch, chromiumCpu());
      waiters.get(stretch)?.();
    });
    const begun = (stretch) =>
      readings.has(stretch)
        ? Promise.resolve()
        : new Promise((resolve, reject) => {
          const late = setTimeout(() => reject(new Error(`the page never told of ${stretch}`)), 60_000);
          waiters.set(stretch, () => {
            clearTimeout(late);
            resolve();
          });
        });
    await page.addInitScript(observe);
    await page.goto(url);
    // The idle stretches from half a second after they begin.
    const idle = async (stretch) => {
      await begun(stretch);
      await pause(settleMs);
      const from = chromiumCpu();
      await pause(idleSeconds * 1000);
      return [from, chromiumCpu()];
    };
    const keyWait = await idle('keyWait');
    await page.keyboard.press('x');
    const end = await idle('end');
    const log = await page.evaluate(() => window.skenzatronLog);
    await page.close();

    // The page's times for the bench's readings: its clock runs with this one.
    const began = new Map(log.stretches.map((s) => [s.stretch, s.ms]));
    const offset = readings.get('prank').at - began.get('prank');
    const figure = (stretch, from, to, pageFrom, pageTo) => {
      figures[stretch].push({ ...cost(from, to), rate: changes(log.draws, pageFrom, pageTo) });
    };
    const next = { prank: 'fade', fade: 'dark', dark: 'title' };
    for (const [stretch, after] of Object.entries(next)) {
      figure(stretch, readings.get(stretch), readings.get(after), began.get(stretch), began.get(after));
    }
    for (const [stretch, [from, to]] of Object.entries({ keyWait, end })) {
      figure(stretch, from, to, from.at - offset, to.at - offset);
    }

    references.display.push(await reference(`${floorUrl}?rate=display`));
    references.blink.push(await reference(`${floorUrl}?rate=8.75`));
    references.blank.push(await reference('about:blank'));
  }

  const refs = Object.values(references);
  console.log(`the floor, Chromium alone (median of ${shows}, ${idleSeconds} s each):`);
  for (const [name, what] of [
    ['display', 'a 9x16 cell changed at every display frame'],
    ['blink', 'a 9x16 cell changed 8.75 times a second'],
    ['blank', 'a blank page'],
  ]) {
    const rate = median(references[name].map((f) => f.rate));
    console.log(`  ${what} (${shown(rate)} a second): ${described(references[name])}`);
  }
  console.log(`the page (median of ${shows}):`);
  for (const [stretch, what] of [
    ['prank', 'the prank, from the error to the fade'],
    ['fade', 'the fade, from its first step to black'],
    ['dark', 'the dark, from black to the title'],
    ['keyWait', 'the key wait'],
    ['end', 'after the end'],
  ]) {
    const runs = figures[stretch];
    const rate = median(runs.map((f) => f.rate));
    const above = kinds.map((kind) => shown(median(runs.map((f) => f[kind] - floorAt(refs, f.rate, kind)))));
    console.log(
      `  ${what} (${median(runs.map((f) => f.seconds)).toFixed(2)} s, ${shown(rate)} changes a second): ` +
        `${described(runs)}; above the floor at its changes: ${above.map((a) => `${a} %`).join(', ')}`,
    );
  }
});
