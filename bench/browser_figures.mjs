// Figures of the browser edition in headless Chromium: the page's size, the
// time from opening it to the first picture of the error on the canvas, and
// the CPU it costs in each part of the show: the prank, the fade, the key
// wait and after the end, against a blank page. CPU is given three ways,
// over wall time: the whole of Chromium (every process it started, from
// /proc: the browser process, the GPU process, which composites in software
// under --disable-gpu, utilities and renderers; what the machine pays), the
// renderer processes alone (the page's own), and the page's main thread
// (its busy time from the DevTools protocol's Performance.getMetrics).
//
//   node bench/browser_figures.mjs build-web/skenzatron.html
// (after `npm ci` in tests/browser, whose playwright-core it uses). Each
// part is the median of SHOWS shows (3 by default). Run it under
// `taskset -c 0,1` for a two-core figure.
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
const idleSeconds = 5;
const shows = Number(process.env.SHOWS ?? 3);
const ticksPerSecond = 100; // USER_HZ, what /proc/PID/stat counts in

// Times only, and the brightness of the screen's first cell (the error's
// "S"), so that watching costs the page next to nothing.
function observe() {
  const log = { produced: [], painted: [], keyWaits: [], ends: [] };
  window.skenzatronLog = log;
  window.skenzatronObserver = {
    produced(frame, rgba, ms) {
      let brightest = 0;
      for (let y = 0; y < 16; y += 1) {
        for (let x = 0; x < 9; x += 1) brightest = Math.max(brightest, rgba[(y * 720 + x) * 4]);
      }
      log.produced.push({ ms, brightest });
    },
    painted(frame, ms) { log.painted.push(ms); },
    keyWait(frame, ms) { log.keyWaits.push(ms); },
    end(frame, ms) { log.ends.push(ms); },
  };
}

// CPU seconds of this process's descendants (Chromium and its helpers),
// those that have exited since included: each counts as last seen; and of
// the renderers alone (the page's own process).
const lastSeen = new Map();
function descendants(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const parent = Number(fields[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push({ pid: Number(entry), cpu: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // The process is gone.
    }
  }
  const stack = [root];
  while (stack.length > 0) {
    for (const child of children.get(stack.pop()) ?? []) {
      const known = lastSeen.get(child.pid);
      let kind = known?.kind;
      if (!kind) {
        try {
          kind = /--type=renderer/.test(fs.readFileSync(`/proc/${child.pid}/cmdline`, 'utf8'))
            ? 'renderer'
            : 'other';
        } catch {
          kind = 'other';
        }
      }
      lastSeen.set(child.pid, { cpu: child.cpu, kind });
      stack.push(child.pid);
    }
  }
  let all = 0;
  let renderers = 0;
  for (const { cpu, kind } of lastSeen.values()) {
    all += cpu;
    if (kind === 'renderer') renderers += cpu;
  }
  return { all: all / ticksPerSecond, renderers: renderers / ticksPerSecond };
}

// Chromium's CPU every 20 ms (read from /proc, which costs Chromium
// nothing) and the page's busy time every 250 ms (asking the page costs it a
// little), against the epoch, so that any stretch of the show can be costed
// afterwards.
function sampler(cdp) {
  const chromium = [];
  const renderer = [];
  const page = [];
  let running = true;
  const loops = [
    (async () => {
      while (running) {
        const { all, renderers } = descendants(process.pid);
        chromium.push({ at: Date.now(), value: all });
        renderer.push({ at: Date.now(), value: renderers });
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    })(),
    (async () => {
      while (running) {
        const { metrics } = await cdp.send('Performance.getMetrics');
        page.push({ at: Date.now(), value: metrics.find((m) => m.name === 'TaskDuration').value });
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
    })(),
  ];
  return {
    samples: { chromium, renderer, page },
    async stop() {
      running = false;
      await Promise.all(loops);
    },
  };
}

// A series' value at `at`, between its samples.
function valueAt(series, at) {
  const after = series.findIndex((s) => s.at >= at);
  if (after < 0) return series.at(-1).value;
  if (after === 0) return series[0].value;
  const [a, b] = [series[after - 1], series[after]];
  return a.value + ((b.value - a.value) * (at - a.at)) / (b.at - a.at);
}

// The CPU of each kind over a stretch, in per cent of a core.
function cost(samples, from, to) {
  const seconds = (to - from) / 1000;
  const percent = (series) => (100 * (valueAt(series, to) - valueAt(series, from))) / seconds;
  return {
    chromium: percent(samples.chromium),
    renderer: percent(samples.renderer),
    page: percent(samples.page),
    seconds,
  };
}

// The median of several costs, with the range.
function told(costs) {
  const of = (kind) => {
    const values = costs.map((c) => c[kind]).sort((a, b) => a - b);
    const middle = values[Math.floor(values.length / 2)].toFixed(1);
    return values.length > 1
      ? `${middle} % (${values[0].toFixed(1)}-${values.at(-1).toFixed(1)})`
      : `${middle} %`;
  };
  return `${of('chromium')} of a core for all of Chromium, ${of('renderer')} for the page's ` +
    `renderer, ${of('page')} on its main thread (median of ${costs.length}, ` +
    `${median(costs.map((c) => c.seconds)).toFixed(2)} s each)`;
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

  const blank = await context.newPage();
  const blankCdp = await context.newCDPSession(blank);
  await blankCdp.send('Performance.enable');
  await blank.goto('about:blank');
  await pause(500);
  const blankSampler = sampler(blankCdp);
  const blankFrom = Date.now();
  await pause(idleSeconds * 1000);
  const blankTo = Date.now();
  await blankSampler.stop();
  console.log(`a blank page (${idleSeconds} s): ${told([cost(blankSampler.samples, blankFrom, blankTo)])}`);
  await blank.close();

  const phases = { prank: [], fade: [], keyWait: [], end: [] };
  for (let show = 0; show < shows; show += 1) {
    const page = await context.newPage();
    await page.addInitScript(observe);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const watch = sampler(cdp);
    await page.goto(url);
    await page.waitForFunction(() => window.skenzatronLog.keyWaits.length > 0, null, {
      polling: 100,
      timeout: 60_000,
    });
    await pause(500 + idleSeconds * 1000);
    await page.keyboard.press('x');
    await page.waitForFunction(() => window.skenzatronLog.ends.length > 0, null, {
      polling: 100,
      timeout: 60_000,
    });
    const endSeen = Date.now();
    await pause(500 + idleSeconds * 1000);
    const endTo = Date.now();
    await watch.stop();

    const log = await page.evaluate(() => window.skenzatronLog);
    const origin = await page.evaluate(() => performance.timeOrigin);
    await page.close();
    const at = (ms) => origin + ms;
    const grey = 0xaa;
    const error = log.produced.find((p) => p.brightest > 0);
    const fading = log.produced.find((p) => p.brightest > 0 && p.brightest < grey);
    const dark = log.produced.find((p) => p.ms > fading.ms && p.brightest === 0);
    const s = watch.samples;
    phases.prank.push(cost(s, at(error.ms), at(fading.ms)));
    phases.fade.push(cost(s, at(fading.ms), at(dark.ms)));
    phases.keyWait.push(cost(s, at(log.keyWaits[0]) + 500, at(log.keyWaits[0]) + 500 + idleSeconds * 1000));
    phases.end.push(cost(s, endSeen + 500, endTo));
  }
  console.log(`the prank, from the error to the fade: ${told(phases.prank)}`);
  console.log(`the fade, from its first step to black: ${told(phases.fade)}`);
  console.log(`the key wait: ${told(phases.keyWait)}`);
  console.log(`after the end: ${told(phases.end)}`);
});
