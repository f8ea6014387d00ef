// Debian's Chromium, headless, driven through its DevTools protocol by
// playwright-core; a profile of its own for each run, and nothing that would
// reach the network on its own.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium';

// playwright-core adds --no-sandbox itself, which Chromium needs as root.
const quietFlags = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Containers often give /dev/shm only a few megabytes.
  '--disable-dev-shm-usage',
];

// `device`: playwright's context options for the screen (viewport,
// deviceScaleFactor, isMobile, hasTouch); a 1280x720 window by default.
export async function withChromium(use, device = { viewport: { width: 1280, height: 720 } }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'skenzatron-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: quietFlags,
    ...device,
  });
  try {
    return await use(context);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

// What a page does that it should not: requests beyond its own file, and
// errors and warnings in its console.
export function watchPage(page, ownUrl) {
  const faults = [];
  page.on('request', (request) => {
    if (request.url() !== ownUrl) faults.push(`request: ${request.url().slice(0, 120)}`);
  });
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      faults.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => faults.push(`page error: ${error.message}`));
  return faults;
}

// Set before the page loads (page.addInitScript): records, for each picture
// the page produces, how bright the prank's rows are and whether anything at
// all is lit; when each is painted; the key wait and the end. The page's own
// 720x400 dots are kept in window.skenzatronDots, the screen's pixels (an
// OffscreenCanvas where there is one) in window.skenzatronScreen.
export function observe() {
  // A canvas's pixels, read through a copy made for reading (the canvas
  // itself is drawn on the GPU, where Chromium warns of reading it back
  // more than once): the tests' looks cost the page nothing.
  window.skenzatronReadBack = (source) => {
    const copy = document.createElement('canvas');
    copy.width = source.width;
    copy.height = source.height;
    const context = copy.getContext('2d', { willReadFrequently: true });
    context.drawImage(source, 0, 0);
    return context.getImageData(0, 0, copy.width, copy.height).data;
  };
  const log = { produced: [], painted: [], keyWaits: [], ends: [] };
  window.skenzatronLog = log;
  window.skenzatronObserver = {
    dots(canvas, screen) {
      window.skenzatronDots = canvas;
      window.skenzatronScreen = screen;
    },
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

// The page's 720x400 dots, RGBA.
export async function pageDots(page) {
  const base64 = await page.evaluate(() => {
    const data = window.skenzatronReadBack(window.skenzatronDots);
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
    }
    return btoa(text);
  });
  return Buffer.from(base64, 'base64');
}

// Resolves once the page has told of its `count`-th `what` (keyWaits,
// ends) and the canvas shows the picture that was newest then.
export const shown = (page, what, count = 1) =>
  page.waitForFunction(
    ([kind, n]) => {
      const log = window.skenzatronLog;
      const told = log[kind][n - 1];
      return told && log.painted.some((p) => p.frame >= told.frame && p.ms >= told.ms - 1);
    },
    [what, count],
    { timeout: 60_000, polling: 20 },
  );

// The words of the page's accessibility tree, in one string.
export async function accessibleText(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    return nodes
      .filter((node) => !node.ignored)
      .map((node) => `${node.role?.value ?? ''}: ${node.name?.value ?? ''}`)
      .join('\n');
  } finally {
    await cdp.detach();
  }
}
