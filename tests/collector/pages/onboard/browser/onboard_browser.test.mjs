// The onboard page in headless Chromium: the page script's probes and
// statistics, the device verdict, the page's age under failing refreshes,
// the speed check (also through a site DNS name and a forwarded port, and
// beside clients polling back to back), the localhost view, theme, copy,
// hostile texts and screenshots. Pages come from qx-onboard-peer (the real
// onboard router over a seeded store) started here on loopback; Chromium
// gets a proxy on a closed port and, where a network namespace can be made,
// runs in one with only loopback up, so nothing leaves this machine.
//
// Usage: node onboard_browser.test.mjs --peer=<qx-onboard-peer> --artifacts=<dir>
// Exits 77 (skipped) with its reason when Chromium or playwright-core is missing.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { createServer, connect } from 'node:net';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import assert from 'node:assert/strict';

const SKIP = 77;
const self = fileURLToPath(import.meta.url);
const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const hit = argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : fallback;
};
const peerPath = opt('peer', process.env.QX_ONBOARD_PEER);
const artifacts = opt('artifacts', process.env.QX_TEST_ARTIFACTS ?? path.resolve(path.dirname(self), '../../../../build/test-artifacts'));
const chromiumPath = process.env.QX_CHROMIUM ?? '/usr/bin/chromium';

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

if (!existsSync(chromiumPath)) skip(`${chromiumPath} is missing (Debian package chromium)`);
let chromium;
try {
  const require = createRequire(self);
  ({ chromium } = require('playwright-core'));
} catch (e) {
  skip(`playwright-core is not installed (npm ci --ignore-scripts): ${e.message}`);
}
if (!peerPath || !existsSync(peerPath)) {
  console.error(`qx-onboard-peer not found (${peerPath ?? 'no --peer given'})`);
  process.exit(1);
}

// Run again inside a fresh network namespace with loopback up, when allowed.
if (!process.env.QX_BROWSER_NETNS) {
  const ip = ['/usr/sbin/ip', '/sbin/ip', '/usr/bin/ip', '/bin/ip'].find((p) => existsSync(p));
  const inner = `${ip} link set lo up && exec "$0" "$@"`;
  for (const flags of [['-n'], ['-r', '-n']]) {
    if (!ip) break;
    const probe = spawnSync('unshare', [...flags, 'sh', '-c', `${ip} link set lo up`], { stdio: 'ignore' });
    if (probe.status !== 0) continue;
    const run = spawnSync(
      'unshare',
      [...flags, 'sh', '-c', inner, process.execPath, ...process.execArgv, self, ...argv],
      { stdio: 'inherit', env: { ...process.env, QX_BROWSER_NETNS: '1' } }
    );
    process.exit(run.status ?? 1);
  }
  console.log('# no network namespace here: running on the host loopback behind a closed proxy port');
}

const { describe, it, before, after } = await import('node:test');

const PING_EVERY_MS = 2000;
const SWAP_EVERY_MS = 5000;
// Page time starts here and stands still from PAUSED_AT (far enough ahead
// that the load, however slow, has not passed it).
const FAKE_START = new Date('2026-12-14T09:41:00Z');
const PAUSED_AT = new Date(FAKE_START.getTime() + 600000);
const DESKTOP = { width: 1280, height: 900 };
const PHONE = { width: 375, height: 812 };

let browser;

// Every request that is not for loopback goes to a closed local port.
function chromiumArgs() {
  const args = ['--proxy-server=127.0.0.1:9', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}
const children = [];

// A peer of its own for each page or group of pages, so that no case waits
// on another's connections.
function startPeer(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(peerPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(child);
    const timer = setTimeout(() => reject(new Error(`peer ${args.join(' ')}: no address within 60 s`)), 60000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`peer ${args.join(' ')} exited (${code}) before its address`)));
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs() });
});

after(async () => {
  if (browser) await browser.close();
  for (const child of children) {
    child.stdin.end();
    child.kill('SIGTERM');
  }
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Deadlines are generous for a loaded machine: they catch what never happens,
// not what is slow.
async function until(what, probe, ok, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (ok(last)) return last;
    if (Date.now() > end) assert.fail(`${what}: still ${JSON.stringify(last)} after ${timeoutMs} ms`);
    await sleep(10);
  }
}

// Counts, seen from outside the page script: probes sent, finished probes, finished
// refreshes (whatever their fate) and htmx:after:swap events.
function instrument() {
  const seen = { sent: 0, pings: 0, refreshes: 0, swaps: 0 };
  window.__seen = seen;
  const fetch = window.fetch;
  window.fetch = function (input, init) {
    const ping = String((input && input.url) || input).includes('/api/ping');
    if (ping) seen.sent++;
    const p = fetch.call(this, input, init);
    if (ping) {
      p.then(
        () => seen.pings++,
        () => seen.pings++
      );
    }
    return p;
  };
  document.addEventListener('htmx:after:swap', () => seen.swaps++);
  document.addEventListener('htmx:finally:request', () => seen.refreshes++);
}

const seen = (page) => page.evaluate(() => ({ ...window.__seen }));

// A page whose clock stands still unless the test moves it; probes wait for
// the test to answer them, so every probe's time is exactly what it is given.
class HeldPage {
  static async open(url, { viewport = DESKTOP, colorScheme = 'dark', held = true, permissions } = {}) {
    const context = await browser.newContext({ viewport, colorScheme, permissions });
    context.setDefaultTimeout(60000);
    const page = await context.newPage();
    const held_ = new HeldPage(context, page);
    await page.addInitScript(instrument);
    await page.clock.install({ time: FAKE_START });
    await page.clock.pauseAt(PAUSED_AT);
    // Otherwise probes go to the peer and take whatever page time passes.
    if (held) await page.route('**/api/ping', (route) => held_.arrived(route));
    await page.goto(url);
    return held_;
  }

  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.pending = [];
    this.waiting = [];
    this.answered = 0;
    // Page time since the last probe was sent; one is sent at load.
    this.sinceTick = 0;
    this.unanswered = true;
  }

  arrived(route) {
    const w = this.waiting.shift();
    if (w) w(route);
    else this.pending.push(route);
  }

  nextPing() {
    if (this.pending.length) return Promise.resolve(this.pending.shift());
    return new Promise((resolve, reject) => {
      const t = setTimeout(async () => {
        const i = this.waiting.indexOf(take);
        if (i >= 0) this.waiting.splice(i, 1);
        const now = await seen(this.page).catch((e) => e.message);
        reject(new Error(`probe ${this.answered + 1} sent by the page: no request reached the route within 60 s; the page counts ${JSON.stringify(now)}`));
      }, 60000);
      const take = (r) => {
        clearTimeout(t);
        resolve(r);
      };
      this.waiting.push(take);
    });
  }

  // Moves page time to the next probe's tick and waits until the page has
  // sent that probe. Page timers run only as the clock moves, so when the
  // probe is not out at the tick the clock moves on in 1 ms steps (each
  // counted as time since the tick) until it is, within a real-time deadline.
  async toTick() {
    const sent = this.answered;
    await this.page.clock.runFor(PING_EVERY_MS - this.sinceTick);
    this.sinceTick = 0;
    const end = Date.now() + 60000;
    for (;;) {
      const s = await seen(this.page);
      if (s.sent > sent) return;
      if (Date.now() > end) {
        assert.fail(`probe ${sent + 1}: not sent by the page ${this.sinceTick} ms after its tick (60 s); the page counts ${JSON.stringify(s)}`);
      }
      await this.page.clock.runFor(1);
      this.sinceTick += 1;
    }
  }

  // Answers the next probe after `ms` of page time (null: lost) and waits
  // until the page has taken it. Time moves to the probe's tick first when
  // none is waiting.
  async probe(ms) {
    if (!this.unanswered) await this.toTick();
    this.unanswered = false;
    const route = await this.nextPing();
    if (ms === null) {
      await route.abort('failed');
    } else {
      if (ms > 0) await this.page.clock.runFor(ms);
      this.sinceTick += ms;
      await route.fulfill({ status: 204, headers: { 'cache-control': 'no-store' } });
    }
    await this.taken();
  }

  async taken() {
    this.answered++;
    await until('probe taken', () => seen(this.page), (s) => s.pings >= this.answered);
  }

  // Moves page time forward; every probe on the way is answered at once.
  async advance(ms) {
    if (this.unanswered) await this.probe(0);
    while (ms > 0) {
      const toTick = PING_EVERY_MS - this.sinceTick;
      if (ms < toTick) {
        await this.page.clock.runFor(ms);
        this.sinceTick += ms;
        return;
      }
      await this.toTick();
      ms -= toTick + this.sinceTick;
      this.unanswered = true;
      await this.probe(0);
    }
  }

  async probes(list) {
    for (const ms of list) await this.probe(ms);
  }

  async close() {
    await this.context.close();
  }
}

const text = (page, sel) => page.locator(sel).first().textContent();
const attr = (page, sel, name) => page.locator(sel).first().getAttribute(name);
const cls = (page, sel) => attr(page, sel, 'class');
const rootData = (page, name) => attr(page, '#onboard', `data-${name}`);
const repeat = (n, v) => Array.from({ length: n }, () => v);

async function tiles(page) {
  return {
    latency: await text(page, '#tile-latency'),
    jitter: await text(page, '#tile-jitter'),
    loss: await text(page, '#tile-loss'),
    tones: [
      await cls(page, '#tile-latency'),
      await cls(page, '#tile-jitter'),
      await cls(page, '#tile-loss'),
    ],
  };
}

async function verdictShown(page) {
  return page.evaluate(() => {
    const v = document.getElementById('verdict');
    return {
      cls: v.className,
      title: v.querySelector('.verdict-title').textContent,
      sub: v.querySelector('.verdict-sub').textContent,
      guide: document.querySelectorAll('#device-guide').length,
    };
  });
}

// What the server drew in the live region, without what the script paints.
async function serverRegion(page) {
  return page.evaluate(() => {
    const r = document.getElementById('onboard');
    if (!r) return null;
    const copy = r.cloneNode(true);
    // htmx marks the region while a refresh is in flight; that mark is not content.
    for (const el of [copy, ...copy.querySelectorAll('.htmx-request')]) {
      el.classList.remove('htmx-request');
      if (el.getAttribute('class') === '') el.removeAttribute('class');
    }
    for (const el of copy.querySelectorAll('#device-guide, #speed-result')) el.remove();
    for (const id of ['tile-latency', 'tile-jitter', 'tile-loss', 'chain-leg1', 'chain-leg1-chip', 'chain-net-note', 'device-live-dot', 'speed-text']) {
      const el = copy.querySelector('#' + id);
      if (el) el.replaceChildren();
      if (el) el.removeAttribute('class');
    }
    return { count: document.querySelectorAll('#onboard').length, html: copy.outerHTML };
  });
}

async function ageShown(page) {
  return {
    updated: await text(page, '#foot-updated'),
    dot: await cls(page, '#foot-dot'),
    chip: await cls(page, '#live-chip'),
    banner: await page.locator('#fossil').isVisible(),
    bannerText: await text(page, '#fossil-text'),
  };
}

// Chromium over its DevTools pipe with the Runtime domain only. Playwright's
// network instrumentation slows a 4 MiB upload about tenfold, which would
// make a loopback check measure the harness instead of the page.
class BareChromium {
  // init: a script the page runs before its own, on every load; args:
  // Chromium's own further flags.
  static async open(url, { init, args: extra = [] } = {}) {
    const dir = mkdtempSync(path.join(tmpdir(), 'qx-chromium-'));
    const args = ['--headless', '--remote-debugging-pipe', `--user-data-dir=${dir}`, ...chromiumArgs(), ...extra, 'about:blank'];
    const proc = spawn(chromiumPath, args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
    const bare = new BareChromium(proc, dir);
    const { targetId } = await bare.send('Target.createTarget', { url: init ? 'about:blank' : url });
    ({ sessionId: bare.sessionId } = await bare.send('Target.attachToTarget', { targetId, flatten: true }));
    if (init) {
      // The script is kept for new documents only while the Page domain is on.
      await bare.send('Page.enable', {}, bare.sessionId);
      await bare.send('Page.addScriptToEvaluateOnNewDocument', { source: init }, bare.sessionId);
      await bare.send('Page.navigate', { url }, bare.sessionId);
    }
    return bare;
  }

  constructor(proc, dir) {
    this.proc = proc;
    this.dir = dir;
    this.id = 0;
    this.waiting = new Map();
    let buf = '';
    proc.stdio[4].on('data', (d) => {
      buf += d;
      for (let i; (i = buf.indexOf('\0')) >= 0; buf = buf.slice(i + 1)) {
        const msg = JSON.parse(buf.slice(0, i));
        const w = this.waiting.get(msg.id);
        if (!w) continue;
        this.waiting.delete(msg.id);
        if (msg.error) w.reject(new Error(`${w.method}: ${msg.error.message}`));
        else w.resolve(msg.result);
      }
    });
    proc.on('exit', () => {
      for (const w of this.waiting.values()) w.reject(new Error('chromium exited'));
    });
  }

  send(method, params = {}, sessionId) {
    return new Promise((resolve, reject) => {
      const msg = { id: ++this.id, method, params, ...(sessionId ? { sessionId } : {}) };
      this.waiting.set(msg.id, { resolve, reject, method });
      this.proc.stdio[3].write(JSON.stringify(msg) + '\0');
    });
  }

  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, this.sessionId);
    if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.text} ${r.exceptionDetails.exception?.description ?? ''}`);
    return r.result.value;
  }

  async close() {
    await this.send('Browser.close').catch(() => {});
    await new Promise((r) => (this.proc.exitCode !== null ? r() : this.proc.once('exit', r)));
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// A port forward on loopback, as a container's published port is: a
// listener on 127.0.0.2 whose connections are relayed to `target`'s port.
async function forwardTo(target) {
  const to = new URL(target);
  const server = createServer((client) => {
    const upstream = connect(Number(to.port), to.hostname);
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.2', resolve);
  });
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

// Takes every speed-test permit of the page at `target` with uploads that
// trickle in, each from an address of its own (an address holds one at
// most), well above the slowest body the server admits, until release();
// resolves once each has been told to continue, which the server does once
// the upload holds its permit.
async function holdSpeedPermits(target) {
  const to = new URL(target);
  const head = `POST /api/speedtest/up HTTP/1.1\r\nHost: ${to.host}\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n`;
  const holders = [];
  let trickle;
  const release = () => {
    clearInterval(trickle);
    holders.forEach((c) => c.destroy());
  };
  const holding = ['127.0.0.3', '127.0.0.4', '127.0.0.5', '127.0.0.6'].map(
    (localAddress) =>
      new Promise((resolve, reject) => {
        const c = connect({ port: Number(to.port), host: to.hostname, localAddress }, () => c.write(head));
        holders.push(c);
        let got = '';
        c.on('data', (d) => {
          got += d;
          if (got.startsWith('HTTP/1.1 100 ')) resolve();
          else if (got.includes('\r\n')) reject(new Error(`an upload from ${localAddress} answered ${got.split('\r\n')[0]}`));
        });
        c.on('close', () => reject(new Error(`an upload from ${localAddress} closed: ${JSON.stringify(got)}`)));
        c.on('error', () => {});
      })
  );
  try {
    await Promise.all(holding);
  } catch (e) {
    release();
    throw e;
  }
  trickle = setInterval(() => holders.forEach((c) => c.write(Buffer.alloc(4096))), 500);
  return { release };
}

// Page time that stands still, so that each transfer of a speed check counts
// as the page's 1 ms floor and its figures follow from the bytes alone; and
// the status of every speed-check answer, kept in window.__speedAnswers.
const STILL_CLOCK_AND_SPEED_ANSWERS = `{
  const t0 = performance.now();
  Object.defineProperty(performance, 'now', { value: () => t0 });
  const fetch = window.fetch;
  window.__speedAnswers = [];
  window.fetch = function (input, init) {
    const p = fetch.call(this, input, init);
    if (String(input).includes('/api/speedtest/')) {
      p.then((r) => window.__speedAnswers.push(r.status), () => window.__speedAnswers.push('network error'));
    }
    return p;
  };
}`;
const FIGURES_16_DOWN_4_UP = [Math.round((16 * 1048576 * 8) / 1000), Math.round((4194304 * 8) / 1000)];

async function livePage(url, options = {}) {
  const context = await browser.newContext({ viewport: DESKTOP, ...options });
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  await page.goto(url);
  return { context, page };
}

// Runs in the page: what the speed row shows.
function speedShown() {
  const box = document.getElementById('speed-result');
  const all = (sel) => (box ? [...box.querySelectorAll(sel)] : []);
  return {
    text: document.getElementById('speed-text').textContent,
    disabled: document.getElementById('speed-btn').disabled,
    verdict: box ? (box.querySelector('.speed-verdict') || { textContent: null }).textContent : undefined,
    figures: all('.speed-stat-val').map((v) => Number.parseInt(v.textContent, 10)),
    labels: all('.speed-stat-label').map((v) => v.textContent),
    units: all('.speed-stat-val .u').map((v) => v.textContent),
    note: box ? box.querySelector('.speed-note').textContent : undefined,
    afterTp: box ? box.previousElementSibling.classList.contains('tp') : undefined,
  };
}

// Pages of their own, so the cases run side by side.
describe('onboard page in Chromium', { concurrency: 4 }, () => {
  it('tiles fill after two probes; latency is the upper middle, jitter the mean step, loss over 15', async () => {
    const url = await startPeer(['--verdict=healthy']);
    const p = await HeldPage.open(url);
    const { page } = p;
    try {
      await p.probe(10);
      assert.equal(await text(page, '#tile-latency'), '—', 'one success paints nothing');
      assert.equal(await cls(page, '#device-live-dot'), 'dot dot--grey');
      await p.probe(20);
      assert.deepEqual(await tiles(page), {
        latency: '20ms',
        jitter: '10ms',
        loss: '0%',
        tones: repeat(3, 'tile-val tile-val--good'),
      });
      assert.equal(await cls(page, '#device-live-dot'), 'dot dot--green dot--pulse');

      await p.probes([30, 40]);
      const t = await tiles(page);
      assert.equal(t.latency, '30ms', 'upper middle of 10, 20, 30, 40');
      assert.equal(t.jitter, '10ms');
      assert.equal(await cls(page, '#chain-leg1'), 'cleg cleg--good');
      assert.equal(await text(page, '#chain-leg1-chip'), '30 ms');
      const leg2 = Number(await rootData(page, 'leg2-ms'));
      if (!(await page.locator('#onboard[data-net-dead]').count()) && leg2 > 0) {
        assert.equal(await text(page, '#chain-net-note'), `${30 + Math.round(leg2)} ms`);
      }

      // Fill the window with 15 entries, then lose one: the oldest drops out.
      await p.probes(repeat(11, 10));
      await p.probe(null);
      const lossy = await tiles(page);
      assert.equal(lossy.loss, '7%', 'one loss in a window of 15');
      assert.equal(lossy.tones[2], 'tile-val tile-val--warn');
      assert.equal(lossy.latency, '10ms');
      assert.equal(await cls(page, '#chain-leg1'), 'cleg cleg--warn', 'the worse of loss and latency');
      assert.equal(await text(page, '#chain-leg1-chip'), '10 ms · 7% loss');

    } finally {
      await p.close();
    }
  });

  it('statistics table: latency, jitter and loss of a fresh window', { concurrency: true }, async (t) => {
    const cases = [
      { name: 'odd count', probes: [50, 10, 30], latency: '30ms', jitter: '30ms', loss: '0%' },
      { name: 'lost entries skipped by jitter', probes: [10, null, 40, null, 10], latency: '10ms', jitter: '30ms', loss: '40%' },
      { name: 'jitter bad, latency good', probes: [5, 130, 5, 130], latency: '130ms', jitter: '125ms', loss: '0%',
        tones: ['tile-val tile-val--warn', 'tile-val tile-val--bad', 'tile-val tile-val--good'] },
      { name: 'loss just below bad', probes: [...repeat(12, 10), null], latency: '10ms', jitter: '0ms', loss: '8%',
        tones: ['tile-val tile-val--good', 'tile-val tile-val--good', 'tile-val tile-val--warn'] },
    ];
    await Promise.all(
      cases.map((c) =>
        t.test(c.name, async () => {
          const p = await HeldPage.open(await startPeer(['--verdict=healthy']));
          try {
            await p.probes(c.probes);
            const got = await tiles(p.page);
            assert.deepEqual(
              { latency: got.latency, jitter: got.jitter, loss: got.loss },
              { latency: c.latency, jitter: c.jitter, loss: c.loss }
            );
            if (c.tones) assert.deepEqual(got.tones, c.tones);
          } finally {
            await p.close();
          }
        })
      )
    );
  });

  it('a healthy page turns to the device verdict while probes are slow, and back when they recover', async () => {
    const url = await startPeer(['--verdict=healthy']);
    const p = await HeldPage.open(url);
    const { page } = p;
    try {
      const server = await verdictShown(page);
      const device = {
        cls: 'verdict verdict--warn',
        title: await rootData(page, 'device-title'),
        sub: await rootData(page, 'device-sub'),
        guide: 1,
      };
      assert.equal(server.cls, 'verdict verdict--good');

      // Five slow probes among the last eight, but the latency is still 10 ms.
      await p.probes(repeat(10, 10));
      await p.probes(repeat(5, 250));
      assert.deepEqual(await verdictShown(page), server, 'latency 10 ms, no loss: not the device');

      await p.probes(repeat(3, 250));
      assert.equal(await text(page, '#tile-latency'), '250ms');
      assert.deepEqual(await verdictShown(page), device);
      assert.equal(await attr(page, '#verdict', 'data-device-override'), '1');
      // One evaluation: each swap replaces the guide with a new one.
    const guide = await page.evaluate(() => {
      const el = document.getElementById('device-guide');
      return {
        cls: el.className,
        after: el.previousElementSibling && el.previousElementSibling.id,
        html: el.querySelector('.guide-text').innerHTML,
      };
    });
      assert.deepEqual(guide, {
        cls: 'guide guide--warn',
        after: 'verdict',
        html: await rootData(page, 'device-guide'),
      });

      // Each swap brings the server's block; the repaint after it overrides
      // again. Three fast probes take 6 s of page time: at least one swap.
      const swaps = (await seen(page)).swaps;
      // Three fast probes leave five slow ones among the last eight...
      await p.probes(repeat(3, 10));
      await until('a swap', () => seen(page), (s) => s.swaps > swaps);
      assert.deepEqual(await verdictShown(page), device, 'kept across swaps');
      // ...the fourth leaves four: back to the server's verdict.
      await p.probe(10);
      assert.deepEqual(await verdictShown(page), server);
      assert.equal(await page.locator('#verdict[data-device-override]').count(), 0);
    } finally {
      await p.close();
    }
  });

  it('lost probes turn a healthy page to the device verdict', async () => {
    const url = await startPeer(['--verdict=healthy']);
    const p = await HeldPage.open(url);
    try {
      await p.probes([10, 10, 10, null, null, null, null, null]);
      assert.equal(await text(p.page, '#tile-loss'), '63%');
      assert.equal(await cls(p.page, '#verdict'), 'verdict verdict--warn');
      assert.equal(await text(p.page, '#verdict .verdict-title'), await rootData(p.page, 'device-title'));
    } finally {
      await p.close();
    }
  });

  it('the device verdict never replaces backup, down or no_recent', { concurrency: true }, async (t) => {
    await Promise.all(
      ['backup', 'down', 'no_recent'].map((verdict) =>
        t.test(verdict, async () => {
          const url = await startPeer([`--verdict=${verdict}`]);
          const p = await HeldPage.open(url);
          try {
            assert.equal(await rootData(p.page, 'verdict'), verdict);
            const before = await verdictShown(p.page);
            await p.probes([...repeat(8, 250), null, null]);
            assert.equal(await text(p.page, '#tile-latency'), '250ms');
            assert.deepEqual(await verdictShown(p.page), before);
          } finally {
            await p.close();
          }
        })
      )
    );
  });

  it('a failing refresh keeps the live region; the page turns stale after 20 s and fresh at the next good swap', { concurrency: true }, async (t) => {
    const failures = {
      'answers 500': (route) => route.fulfill({ status: 500, contentType: 'text/html', body: '<div id="onboard">server error</div>' }),
      'answers 403': (route) => route.fulfill({ status: 403, contentType: 'text/plain', body: 'Forbidden' }),
      'fails': (route) => route.abort('connectionreset'),
      'answers 204': (route) => route.fulfill({ status: 204 }),
    };
    await Promise.all(
      Object.entries(failures).map(([name, fail]) =>
        t.test(name, async () => {
          // A verdict the device never overrides, so probes may take any time.
          const p = await HeldPage.open(await startPeer(['--verdict=backup']), { held: false });
          const { page } = p;
          try {
            const now = await text(page, '#foot-updated');
            const tpl = await attr(page, '#foot-updated', 'data-tpl');
            const secs = await attr(page, '#foot-updated', 'data-secs');
            const age = (s) => tpl.split('{{ago}}').join(s === null ? now.replace(/^.*?(?=\S*$)/, '') : secs.split('{{s}}').join(String(s)));
            const kept = await serverRegion(page);
            assert.equal(kept.count, 1);
            await page.route('**/partial', fail);

            // What the page counted and its time, for a failure's message.
            const where = async () => JSON.stringify({ ...(await seen(page)), pageMs: await page.evaluate(() => performance.now()) });
            const before = await where();
            await page.clock.runFor(1000);
            const ago1 = await ageShown(page);
            assert.equal(ago1.updated, now, `just now at 1 s; the page before ${before}, now ${await where()}`);
            await page.clock.runFor(1000);
            const ago2 = await ageShown(page);
            assert.equal(ago2.updated, age(2), `2 s after the load; the page before ${before}, now ${await where()}`);

            const refreshes = (await seen(page)).refreshes;
            await page.clock.runFor(SWAP_EVERY_MS - 2000);
            await until('the failed refresh', () => seen(page), (s) => s.refreshes > refreshes);
            assert.deepEqual(await serverRegion(page), kept, 'the live region is kept');

            // 20 s without a good swap: the foot dot turns grey after 20 s,
            // the banner and chip from the first stale check after 20 s.
            await page.clock.runFor(16000);
            const at21 = await ageShown(page);
            assert.equal(at21.updated, age(21));
            assert.equal(at21.dot, 'dot dot--grey');
            assert.equal(at21.banner, false, 'no stale check has run since 20 s');
            await page.clock.runFor(4000);
            const stale = await ageShown(page);
            assert.equal(stale.updated, age(25));
            assert.match(stale.chip, /\blive-chip--stale\b/);
            assert.equal(stale.banner, true);
            const fossil = await attr(page, '#fossil', 'data-fossil');
            const at = await page.evaluate((t0) => new Date(t0).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }), PAUSED_AT.getTime());
            assert.equal(stale.bannerText, fossil.split('{{time}}').join(at));
            assert.deepEqual(await serverRegion(page), kept, 'still the last good fragment');

            // The server answers again: the next swap clears the stale state.
            await page.unroute('**/partial');
            const swaps = (await seen(page)).swaps;
            await page.clock.runFor(SWAP_EVERY_MS);
            await until('a good swap', () => seen(page), (s) => s.swaps > swaps);
            const fresh = await ageShown(page);
            assert.deepEqual(
              { updated: fresh.updated, dot: fresh.dot, stale: /live-chip--stale/.test(fresh.chip), banner: fresh.banner },
              { updated: now, dot: 'dot dot--green', stale: false, banner: false }
            );
          } finally {
            await p.close();
          }
        })
      )
    );
  });

  it('speed check: fast on loopback', async () => {
    const url = await startPeer(['--verdict=healthy']);
    // The page's clock stands still, so each transfer counts as the page's
    // 1 ms floor and the figures follow from the bytes that crossed alone,
    // however busy the machine is: 16 MiB down, 4 MiB up.
    const bare = await BareChromium.open(url, { init: STILL_CLOCK_AND_SPEED_ANSWERS });
    try {
      await until('button enabled', () => bare.eval(`!!document.getElementById('speed-btn') && !document.getElementById('speed-btn').disabled`), (v) => v);
      const texts = await bare.eval(`(() => { const r = document.getElementById('onboard');
        return { idle: document.getElementById('speed-text').textContent, fast: r.dataset.speedFast,
                 labels: [r.dataset.speedDownLabel, r.dataset.speedUpLabel], note: r.dataset.speedNote }; })()`);
      await bare.eval(`document.getElementById('speed-btn').click()`);
      const fast = await until('a result', () => bare.eval(`(${speedShown.toString()})()`), (s) => s.figures.length === 2, 90000);
      assert.deepEqual(fast.figures, FIGURES_16_DOWN_4_UP, 'Mbps down and up');
      assert.deepEqual(
        { ...fast, figures: undefined },
        { text: texts.idle, disabled: false, verdict: texts.fast, figures: undefined, labels: texts.labels, units: ['Mbps', 'Mbps'], note: texts.note, afterTp: true }
      );
    } finally {
      await bare.close();
    }
  });

  it('through a site DNS name and a forwarded port: the page loads and the speed check runs', async () => {
    const url = await startPeer(['--verdict=healthy']);
    const forward = await forwardTo(url);
    // The site's DNS name for the collector resolves to the forward; it is
    // not sent to the closed proxy.
    const name = 'collector.lan';
    const bare = await BareChromium.open(`http://${name}:${forward.port}/`, {
      init: STILL_CLOCK_AND_SPEED_ANSWERS,
      args: [`--host-resolver-rules=MAP ${name} 127.0.0.2`, `--proxy-bypass-list=${name}`],
    });
    try {
      const loaded = await until('the page',
        () => bare.eval(`location.hostname === '${name}' && document.readyState === 'complete' ? (document.getElementById('speed-btn') ? 'the page' : document.body.innerText) : null`),
        (v) => v !== null);
      assert.equal(loaded, 'the page');
      const failed = await bare.eval(`document.getElementById('onboard').dataset.speedFailed`);
      await until('button enabled', () => bare.eval(`!document.getElementById('speed-btn').disabled`), (v) => v);
      await bare.eval(`document.getElementById('speed-btn').click()`);
      const shown = await until('the end of the check', () => bare.eval(`(${speedShown.toString()})()`), (s) => s.figures.length === 2 || s.text === failed, 90000);
      assert.deepEqual(await bare.eval('window.__speedAnswers'), [200, 204], 'download and upload answers');
      assert.deepEqual(shown.figures, FIGURES_16_DOWN_4_UP, 'Mbps down and up');
    } finally {
      await bare.close();
      await forward.close();
    }
  });

  it('speed check: answered 503 by the server while its permits are held, the check says it is busy with no figures', async () => {
    const url = await startPeer(['--verdict=healthy']);
    const bare = await BareChromium.open(url, { init: STILL_CLOCK_AND_SPEED_ANSWERS });
    let held;
    try {
      const texts = await until('the page', () => bare.eval(`document.readyState === 'complete' && !!document.getElementById('speed-btn') &&
        ((r) => ({ failed: r.dataset.speedFailed, busy: r.dataset.speedBusy }))(document.getElementById('onboard'))`), (v) => !!v);
      assert.ok(texts.busy && texts.busy !== texts.failed, `the busy text: ${JSON.stringify(texts)}`);
      await until('button enabled', () => bare.eval(`!document.getElementById('speed-btn').disabled`), (v) => v);
      held = await holdSpeedPermits(url);
      await bare.eval(`document.getElementById('speed-btn').click()`);
      const shown = await until('the end of the check', () => bare.eval(`(${speedShown.toString()})()`),
        (s) => !s.disabled && (s.figures.length === 2 || s.text === texts.failed || s.text === texts.busy), 90000);
      // A refused download ends the check: no upload is sent after it.
      assert.deepEqual(await bare.eval('window.__speedAnswers'), [503], 'the answers');
      assert.deepEqual({ text: shown.text, figures: shown.figures }, { text: texts.busy, figures: [] });
    } finally {
      held?.release();
      await bare.close();
    }
  });

  it('speed check: a refusal of either leg or a network error shows the failure text and no figures', async (t) => {
    const url = await startPeer(['--verdict=healthy']);
    const { context, page } = await livePage(url);
    try {
      const running = await rootData(page, 'speed-running');
      const failed = await rootData(page, 'speed-failed');
      await until('button enabled', () => page.locator('#speed-btn').isEnabled(), (v) => v);
      let during;
      // First a check that gives figures, so that each failure below must
      // also take away the earlier result.
      await t.test('answered', async () => {
        await page.route('**/api/speedtest/down*', async (r) => {
          during = await page.evaluate(speedShown);
          await r.continue();
        });
        try {
          await page.click('#speed-btn');
          const shown = await until('a result', () => page.evaluate(speedShown), (s) => s.figures.length === 2 && !s.disabled, 90000);
          assert.notEqual(shown.text, failed);
        } finally {
          await page.unrouteAll();
        }
      });
      assert.deepEqual({ text: during.text, disabled: during.disabled }, { text: running, disabled: true }, 'while it runs');

      // The network error comes from going offline as the download ends.
      const cdp = await context.newCDPSession(page);
      const offline = (on) =>
        cdp.send('Network.emulateNetworkConditions', { offline: on, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      const refused = (status) => (r) =>
        r.fulfill({ status, contentType: 'text/plain; charset=utf-8', body: 'Request refused: cross-site form post.\n' });
      // Each: its name, the routes it answers, and whether the upload is
      // sent (null: not looked at).
      const failures = [
        ['download answered 403', { '**/api/speedtest/down*': refused(403) }, false],
        ['download answered 503 with a body', { '**/api/speedtest/down*': refused(503) }, false],
        // An upload through page.route crosses DevTools whole (slow).
        ['upload answered 503', { '**/api/speedtest/up': refused(503) }, true],
        ['upload answered 413', { '**/api/speedtest/up': refused(413) }, true],
        ['download network error', { '**/api/speedtest/down*': (r) => r.abort('connectionreset') }, false],
        ['upload network error', {
          '**/api/speedtest/down*': async (r) => {
            await offline(true);
            await r.fulfill({ status: 200, body: Buffer.alloc(65536) });
          },
        }, null],
      ];
      for (const [name, routes, uploads] of failures) {
        await t.test(name, async () => {
          let upload = false;
          const watch = (req) => {
            if (req.url().includes('/api/speedtest/up')) upload = true;
          };
          page.on('request', watch);
          for (const [pattern, answer] of Object.entries(routes)) await page.route(pattern, answer);
          try {
            await page.click('#speed-btn');
            const shown = await until('the failure', () => page.evaluate(speedShown), (s) => s.text === failed && !s.disabled, 90000);
            assert.equal(shown.figures.length, 0, 'no figures, not even the earlier result');
            if (uploads !== null) assert.equal(upload, uploads, 'the upload sent');
          } finally {
            page.off('request', watch);
            await page.unrouteAll();
            await offline(false);
          }
        });
      }
    } finally {
      await context.close();
    }
  });

  it('speed check: a slow upload shows the slow line', async () => {
    const url = await startPeer(['--verdict=healthy']);
    const { context, page } = await livePage(url);
    try {
      const cdp = await context.newCDPSession(page);
      await cdp.send('Network.enable');
      // 4 Mbit/s up: the 4 MiB upload takes about 8 s; the download is not held back.
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 500000 });
      await until('button enabled', () => page.locator('#speed-btn').isEnabled(), (v) => v);
      await page.click('#speed-btn');
      const slow = await until('a result', () => page.evaluate(speedShown), (s) => s.figures.length === 2, 90000);
      assert.ok(slow.figures[1] < 5, `up ${slow.figures[1]} Mbps`);
      assert.equal(slow.verdict, await rootData(page, 'speed-slow'));
    } finally {
      await context.close();
    }
  });

  // Each: the addresses polling on one connection each, and the
  // connections of one more address polling (0: none).
  for (const [single, many] of [[10, 7], [50, 0]]) {
    it(`speed check: answered beside ${single} addresses polling back to back${many ? ` and one polling on ${many}` : ''}`, async () => {
      const url = await startPeer(['--verdict=healthy']);
      const { hostname, port } = new URL(url);
      // Each connection asks for the fragment again as soon as the answer
      // to the last one is in; Chromium is at 127.0.0.1, these elsewhere.
      const pollers = [];
      let answered = 0;
      // Each: the polling address, when its request was written and when its
      // answer was in (ms since the epoch, both as this process saw them).
      const answers = [];
      const poll = (localAddress) => {
        const request = `GET /partial HTTP/1.1\r\nHost: ${hostname}\r\nAccept: text/html\r\n\r\n`;
        const sock = connect({ host: hostname, port: Number(port), localAddress });
        let got = Buffer.alloc(0);
        let asked = 0;
        const ask = () => { asked = Date.now(); sock.write(request); };
        sock.on('connect', ask);
        sock.on('data', (d) => {
          got = Buffer.concat([got, d]);
          for (;;) {
            const end = got.indexOf('\r\n\r\n');
            if (end < 0) return;
            const length = Number(/\r\ncontent-length: *(\d+)/i.exec(got.subarray(0, end).toString())?.[1] ?? 0);
            if (got.length < end + 4 + length) return;
            got = got.subarray(end + 4 + length);
            answered++;
            answers.push({ from: localAddress, asked, at: Date.now() });
            ask();
          }
        });
        sock.on('error', () => {});
        pollers.push(sock);
      };
      for (let i = 1; i <= single; i++) poll(`127.0.7.${i}`);
      for (let i = 0; i < many; i++) poll('127.0.8.1');
      let bare;
      try {
        await until('the pollers answered', async () => answered, (n) => n >= 100);
        // The speed test's requests as the page sees them: each status, how
        // long until the answer's head came, and when it was sent and when
        // the head came (ms since the epoch).
        bare = await BareChromium.open(url, {
          init: `{ const fetch = window.fetch; window.__speed = [];
            window.fetch = function (input, init) {
              const url = String((input && input.url) || input), t0 = performance.now();
              const p = fetch.call(this, input, init);
              if (url.includes('/api/speedtest/')) {
                p.then((r) => window.__speed.push({ url, status: r.status, ms: Math.round(performance.now() - t0),
                                                    sent: performance.timeOrigin + t0, head: performance.timeOrigin + performance.now() }),
                       () => window.__speed.push({ url, status: 0 }));
              }
              return p;
            }; }`,
        });
        await until('button enabled', () => bare.eval(`!!document.getElementById('speed-btn') && !document.getElementById('speed-btn').disabled`), (v) => v);
        const failed = await bare.eval(`document.getElementById('onboard').dataset.speedFailed`);
        const busy = await bare.eval(`document.getElementById('onboard').dataset.speedBusy`);
        const t0 = Date.now();
        await bare.eval(`document.getElementById('speed-btn').click()`);
        const shown = await until(
          'the check to end',
          () => bare.eval(`(${speedShown.toString()})()`),
          (s) => !s.disabled && (s.figures.length === 2 || s.text === failed || s.text === busy),
          90000
        );
        const asked = await bare.eval('window.__speed');
        console.log(`# speed check beside ${single + many} polling connections from ${single + (many ? 1 : 0)} addresses: ` +
          `${JSON.stringify(shown.figures)} Mbps in ${Date.now() - t0} ms; ${JSON.stringify(asked)}; ${answered} fragments answered`);
        assert.notEqual(shown.text, failed, 'the speed test failed');
        // The speed test's requests wait for their turns like every other:
        // beside fifty addresses, where their renders take longer than a
        // request may wait (a slow machine), the server answers one 503 and
        // the page says it is busy. Either way the page says what the server
        // did.
        const addresses = single + (many ? 1 : 0);
        if (addresses > 11 && shown.text === busy) {
          assert.equal(asked.at(-1).status, 503, 'a busy check ends on a 503');
          assert.equal(shown.figures.length, 0);
        } else {
          assert.deepEqual(asked.map((a) => a.status), [200, 204], 'the download and upload answers');
        }
        // The download's head waits only for a turn, which comes once every
        // address waiting has had one, whatever connections each holds: of the
        // requests a polling address (the one on seven connections among them)
        // asked while the download waited, no more were answered before it than
        // one turn of the round before its own, and one for the two clocks'
        // difference (and one to spare). How long that takes is the machine's
        // (the line above reports it; bench_onboard_speed measures it).
        if (asked[0].status === 200) {
          const during = {};
          // Only a request written and answered inside the wait counts: this
          // process may see an answer later than it came (a busy machine),
          // which then counts it for less, never for more.
          for (const a of answers)
            if (a.asked >= asked[0].sent && a.at <= asked[0].head) during[a.from] = (during[a.from] ?? 0) + 1;
          const most = Math.max(0, ...Object.values(during));
          assert.ok(most <= 3, `while the download waited ${asked[0].ms} ms, the pollers were answered ${JSON.stringify(during)}`);
        }
      } finally {
        for (const sock of pollers) sock.destroy();
        if (bare) await bare.close();
      }
    });
  }

  it('opened on the collector itself: no speed button, the local text; copy marks the button done', async () => {
    const base = await startPeer(['--verdict=healthy', '--bind=127.0.0.1']);
    const url = base.replace('//127.0.0.1:', '//localhost:');
    const p = await HeldPage.open(url, { permissions: ['clipboard-read', 'clipboard-write'] });
    const { page } = p;
    try {
      const local = await rootData(page, 'speed-local');
      const shown = async () => ({ text: await text(page, '#speed-text'), hidden: await page.locator('#speed-btn').isHidden() });
      assert.deepEqual(await shown(), { text: local, hidden: true });
      await p.advance(SWAP_EVERY_MS);
      await until('a swap', () => seen(page), (s) => s.swaps >= 1);
      assert.deepEqual(await shown(), { text: local, hidden: true }, 'after a swap');

      const copy = page.locator('[data-copy]').first();
      assert.ok((await page.locator('[data-copy]').count()) > 0, 'the reach card offers an address to copy');
      const value = await copy.getAttribute('data-copy');
      await copy.click();
      await until('copied', () => copy.getAttribute('class'), (c) => /\bis-done\b/.test(c));
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), value);
      await p.advance(1200);
      assert.doesNotMatch(await copy.getAttribute('class'), /\bis-done\b/);
    } finally {
      await p.close();
    }
  });

  it('theme toggle flips the effective side and keeps it under qx-theme', { concurrency: true }, async (t) => {
    const url = await startPeer(['--verdict=healthy']);
    for (const [system, first, second] of [['dark', 'light', 'dark'], ['light', 'dark', 'light']]) {
      await t.test(`system ${system}`, async () => {
        const { context, page } = await livePage(url, { colorScheme: system });
        try {
          const state = () =>
            page.evaluate(() => ({
              theme: document.documentElement.getAttribute('data-theme'),
              stored: localStorage.getItem('qx-theme'),
            }));
          assert.deepEqual(await state(), { theme: null, stored: null });
          await page.click('#theme-btn');
          assert.deepEqual(await state(), { theme: first, stored: first });
          await page.reload();
          assert.deepEqual(await state(), { theme: first, stored: first }, 'the boot script applies it');
          const icon = first === 'dark' ? '.i-sun' : '.i-moon';
          assert.ok(await page.locator(`#theme-btn ${icon}`).isVisible(), `${icon} shows on ${first}`);
          await page.click('#theme-btn');
          assert.deepEqual(await state(), { theme: second, stored: second });
        } finally {
          await context.close();
        }
      });
    }
  });

  it('hostile dish and site texts render as text', async () => {
    const url = await startPeer(['--verdict=healthy', '--hostile']);
    const p = await HeldPage.open(url);
    const { page } = p;
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    const markup = '<img src=x onerror=alert(1)><script>alert(2)</script>';
    try {
      // Override and give back: the server's texts go back in as text.
      const server = await verdictShown(page);
      await p.probes(repeat(8, 250));
      assert.equal(await cls(page, '#verdict'), 'verdict verdict--warn');
      await p.probes(repeat(4, 10));
      assert.deepEqual(await verdictShown(page), server);
      const swaps = (await seen(page)).swaps;
      await p.advance(SWAP_EVERY_MS);
      await until('a swap', () => seen(page), (s) => s.swaps > swaps);

      const found = await page.evaluate(() => ({
        img: document.querySelectorAll('img').length,
        scripts: [...document.scripts].map((s) => s.getAttribute('src') || 'inline'),
        foot: document.querySelector('.foot-ver b').textContent,
        region: document.getElementById('onboard').textContent,
      }));
      assert.equal(found.img, 0);
      assert.deepEqual(found.scripts, ['inline', '/static/htmx.js', '/static/local-status.js']);
      assert.ok(found.foot.includes(markup), `site label ${found.foot}`);
      assert.ok(found.region.includes(markup), 'dish texts shown as text');
      assert.deepEqual(dialogs, []);
    } finally {
      await p.close();
    }
  });

  it('screenshots: light and dark, desktop and 375 px wide', { concurrency: true }, async (t) => {
    for (const scheme of ['light', 'dark']) {
      for (const [name, viewport] of [['desktop', DESKTOP], ['375px', PHONE]]) {
        await t.test(`${scheme} ${name}`, async () => {
          const p = await HeldPage.open(await startPeer(['--verdict=healthy']), { viewport, colorScheme: scheme });
          try {
            await p.probes([14, 18, 15, 16]);
            const file = path.join(artifacts, `onboard-${scheme}-${name}.png`);
            await p.page.screenshot({ path: file, fullPage: true });
            const overflow = await p.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            assert.ok(overflow <= 0, `${name}: ${overflow} px wider than the viewport`);
          } finally {
            await p.close();
          }
        });
      }
    }
  });
});
