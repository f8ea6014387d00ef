// Debian's Chromium, headless, driven through its DevTools protocol
// directly, for tests of tabs in the background: playwright keeps every page
// it drives visible (it emulates focus), so a tab it drives is never hidden.
// Here a tab is hidden as in a browser, by bringing another to the front.
// The protocol's socket listens on the loopback address only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
// playwright-core carries the ws package it speaks the protocol with.
const { ws: WebSocket } = require('playwright-core/lib/utilsBundle');

const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium';

export async function withTabs(use) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'skenzatron-tabs-'));
  const args = [
    '--headless',
    `--user-data-dir=${profile}`,
    '--remote-debugging-address=127.0.0.1',
    '--remote-debugging-port=0',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-dev-shm-usage',
    'about:blank',
  ];
  // Chromium's sandbox needs a user other than root.
  if (process.getuid?.() === 0) args.unshift('--no-sandbox');
  const chromium = spawn(executablePath, args, { stdio: 'ignore' });
  let socket;
  try {
    const portFile = path.join(profile, 'DevToolsActivePort');
    for (let tries = 0; !fs.existsSync(portFile); tries += 1) {
      if (tries > 300) throw new Error('Chromium did not open its DevTools port');
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    let port = [];
    while (port.length < 2 || port[1] === '') {
      port = fs.readFileSync(portFile, 'utf8').split('\n');
      if (port.length < 2 || port[1] === '') await new Promise((resolve) => setTimeout(resolve, 50));
    }
    socket = new WebSocket(`ws://127.0.0.1:${port[0]}${port[1]}`);
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    let lastId = 0;
    const waiting = new Map();
    socket.on('message', (message) => {
      const reply = JSON.parse(message);
      const done = waiting.get(reply.id);
      if (!done) return;
      waiting.delete(reply.id);
      if (reply.error) done.reject(new Error(`${reply.error.message}`));
      else done.resolve(reply.result);
    });
    const send = (method, params = {}, sessionId = undefined) =>
      new Promise((resolve, reject) => {
        lastId += 1;
        waiting.set(lastId, { resolve, reject });
        socket.send(JSON.stringify({ id: lastId, method, params, sessionId }));
      });

    // A tab at `url`, with `initScript` (a script's source) run before its own;
    // in the background if asked. `evaluate(fn, arg)` runs in it.
    async function open(url, initScript, { background = false } = {}) {
      const { targetId } = await send('Target.createTarget', {
        url: 'about:blank',
        background,
        newWindow: false,
      });
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
      await send('Page.enable', {}, sessionId);
      await send('Page.addScriptToEvaluateOnNewDocument', { source: initScript }, sessionId);
      await send('Page.navigate', { url }, sessionId);
      return {
        targetId,
        async evaluate(fn, arg) {
          const { result, exceptionDetails } = await send(
            'Runtime.evaluate',
            { expression: `(${fn})(${JSON.stringify(arg)})`, returnByValue: true, awaitPromise: true },
            sessionId,
          );
          if (exceptionDetails) throw new Error(exceptionDetails.text);
          return result.value;
        },
        async waitFor(fn, arg, timeoutMs = 60_000) {
          const start = Date.now();
          while (!(await this.evaluate(fn, arg))) {
            if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${fn}`);
            await new Promise((resolve) => setTimeout(resolve, 20));
          }
        },
        front: () => send('Target.activateTarget', { targetId }),
        close: () => send('Target.closeTarget', { targetId }),
      };
    }
    const result = await use({ open });
    // Closed as a user closes it, so that it is done with its profile.
    await send('Browser.close').catch(() => {});
    return result;
  } finally {
    socket?.close();
    const exited = new Promise((resolve) =>
      chromium.exitCode !== null || chromium.signalCode !== null ? resolve() : chromium.once('exit', resolve));
    const timer = setTimeout(() => chromium.kill(), 5000);
    await exited;
    clearTimeout(timer);
    // Its helper processes may still be writing there for a moment.
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}
