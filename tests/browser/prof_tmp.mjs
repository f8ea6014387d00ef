import { withChromium, observe } from './chromium.mjs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
await withChromium(async (context) => {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await page.addInitScript(() => { window.skenzatronObserver = { produced(frame, rgba, ms) { if (!window.fadeAt && rgba[0 + 720 * 4 * 3] > 0 && rgba[720*4*3] < 0xaa) window.fadeAt = ms; } }; });
  await page.goto(pathToFileURL(path.resolve(process.argv[2])).href);
  await page.waitForFunction(() => performance.now() > 3200, null, { polling: 5 });
  await cdp.send('Profiler.start');
  await page.waitForTimeout(900);
  const { profile } = await cdp.send('Profiler.stop');
  const counts = new Map(); for (const s of profile.samples) counts.set(s, (counts.get(s) ?? 0) + 1);
  const self = new Map(); let total = 0;
  for (const n of profile.nodes) { const c = counts.get(n.id) ?? 0; total += c; const k = n.callFrame.functionName || '(anon)'; self.set(k, (self.get(k) ?? 0) + c); }
  const us = (profile.endTime - profile.startTime) / total;
  console.log('window ms', ((profile.endTime - profile.startTime) / 1000).toFixed(0), 'fadeAt', await page.evaluate(() => window.fadeAt));
  [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 14).forEach(([k, c]) => console.log((c * us / 1000).toFixed(1).padStart(8), 'ms', k));
});
