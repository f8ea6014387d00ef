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

export async function withChromium(use) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'skenzatron-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: quietFlags,
    viewport: { width: 1280, height: 720 },
  });
  try {
    return await use(context);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// What a page does that it should not: requests beyond its own file, and
// errors in its console.
export function watchPage(page, ownUrl) {
  const faults = [];
  page.on('request', (request) => {
    if (request.url() !== ownUrl) faults.push(`request: ${request.url().slice(0, 120)}`);
  });
  page.on('console', (message) => {
    if (message.type() === 'error') faults.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => faults.push(`page error: ${error.message}`));
  return faults;
}
