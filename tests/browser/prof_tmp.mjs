import { withChromium, observe } from './chromium.mjs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
await withChromium(async (context) => {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await page.goto(pathToFileURL(path.resolve(process.argv[2])).href);
  await page.waitForTimeout(Number(process.argv[3] ?? 3000));
  await cdp.send('Profiler.start');
  await page.waitForTimeout(Number(process.argv[4] ?? 1000));
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map();
  const dt = profile.timeDeltas; const counts = new Map();
  for (const s of profile.samples) counts.set(s, (counts.get(s) ?? 0) + 1);
  let total = 0;
  for (const n of profile.nodes) { const c = counts.get(n.id) ?? 0; total += c; const k = n.callFrame.functionName || n.callFrame.url.slice(-20) || '(anon)'; self.set(k, (self.get(k) ?? 0) + c); }
  const us = (profile.endTime - profile.startTime) / total;
  console.log('total ms', ((profile.endTime - profile.startTime) / 1000).toFixed(0));
  [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25).forEach(([k, c]) => console.log((c * us / 1000).toFixed(1).padStart(8), 'ms', k));
});
