import { withChromium, observe } from './chromium.mjs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
await withChromium(async (context) => {
  const page = await context.newPage();
  await page.addInitScript(observe);
  const cdp = await context.newCDPSession(page);
  await page.goto(pathToFileURL(path.resolve(process.argv[2])).href);
  await page.waitForFunction(() => window.skenzatronLog.keyWaits.length > 0, null, { timeout: 60000 });
  await page.keyboard.press('x');
  await page.waitForFunction(() => window.skenzatronLog.ends.length > 0, null, { timeout: 60000 });
  await page.waitForTimeout(500);
  await cdp.send('Tracing.start', { categories: 'disabled-by-default-devtools.timeline,devtools.timeline,cc,viz,gpu,blink', transferMode: 'ReturnAsStream' });
  await page.waitForTimeout(3000);
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  const { stream } = await done;
  let data = '';
  for (;;) { const r = await cdp.send('IO.read', { handle: stream }); data += r.data; if (r.eof) break; }
  const events = JSON.parse(data).traceEvents ?? JSON.parse(data);
  const byName = new Map();
  for (const e of events) { if (e.ph !== 'X' || !e.dur) continue; const k = `${e.name}`; const v = byName.get(k) ?? { dur: 0, n: 0 }; v.dur += e.dur; v.n++; byName.set(k, v); }
  [...byName.entries()].sort((a, b) => b[1].dur - a[1].dur).slice(0, 30).forEach(([k, v]) => console.log((v.dur / 1000).toFixed(1).padStart(8), 'ms', String(v.n).padStart(5), k));
});
