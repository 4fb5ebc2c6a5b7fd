// The onboard page's own measurements: latency, jitter and loss between this
// device and the collector, an on-demand speed check of the same path, the
// device verdict that blames this device when the collector is healthy, the
// page's age (live chip, stale banner, updated line), the theme toggle and the
// copy buttons. Every sentence comes from the page's data-* attributes; this
// file holds only units and separators. The live region is replaced every 5 s,
// so the state lives here and is painted again after each swap.
(function () {
  'use strict';

  const PING_EVERY_MS = 2000;
  const PING_TIMEOUT_MS = 3000;
  const WINDOW = 15;
  const LAT = { warn: 60, bad: 200 };
  const JIT = { warn: 30, bad: 120 };
  const LOSS = { warn: 2, bad: 8 };
  const SPEED_FAST_MBPS = 25;
  const SPEED_SLOW_MBPS = 5;
  const UPLOAD_BYTES = 4194304;
  const UPLOAD_RANDOM_BYTES = 65536;
  const STALE_MS = 20000;
  const DEVICE_SLOW_MS = 200;
  const DEVICE_LOSS_PCT = 8;
  const DEVICE_RECENT = 8;
  const DEVICE_RECENT_BAD = 5;
  const DONE_MS = 1200;

  // Window entries: a number is a success's time in ms, null a lost probe.
  const samples = [];
  let speed = null; // null, { down, up } in whole Mbps, { failed: true } or { busy: true }
  let speedRunning = false;
  // Bumped when a speed check starts, so a probe that was in flight across
  // the check is dropped with the rest of the samples taken around it.
  let speedEpoch = 0;
  // When the last check ended: for a probe period after it the browser is
  // still finishing the check's transfers and a probe takes up to seconds
  // (the tick due while it ran comes at once), so no probe is sent.
  let speedEndedMs = -Infinity;
  let lastSwapMs = performance.now();
  let lastSwapAt = clockText();
  const onCollectorItself = ['localhost', '127.0.0.1', '[::1]'].includes(location.hostname);

  function $(id) {
    return document.getElementById(id);
  }

  function root() {
    return $('onboard');
  }

  function data(el, name) {
    const v = el ? el.getAttribute(name) : null;
    return v === null ? '' : v;
  }

  function fill(template, placeholder, value) {
    return template.split(placeholder).join(value);
  }

  function clockText() {
    return new Date().toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  function tone(value, limits) {
    if (value >= limits.bad) return 'bad';
    if (value >= limits.warn) return 'warn';
    return 'good';
  }

  const TONE_RANK = { good: 0, warn: 1, bad: 2 };

  function worst(a, b) {
    return TONE_RANK[a] >= TONE_RANK[b] ? a : b;
  }

  function addSample(entry) {
    samples.push(entry);
    while (samples.length > WINDOW) samples.shift();
  }

  async function pingOnce() {
    if (speedRunning || performance.now() - speedEndedMs < PING_EVERY_MS) return;
    const epoch = speedEpoch;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), PING_TIMEOUT_MS);
    const started = performance.now();
    let entry = null;
    try {
      await fetch('/api/ping', { cache: 'no-store', signal: abort.signal });
      entry = performance.now() - started;
    } catch (e) {
      entry = null;
    } finally {
      clearTimeout(timer);
    }
    if (epoch !== speedEpoch) return;
    addSample(entry);
    paint();
  }

  function stats() {
    const ok = samples.filter((s) => s !== null);
    if (ok.length < 2) return null;
    const sorted = ok.slice().sort((a, b) => a - b);
    const latency = sorted[Math.floor(sorted.length / 2)];
    let steps = 0;
    for (let i = 1; i < ok.length; i++) steps += Math.abs(ok[i] - ok[i - 1]);
    const jitter = steps / (ok.length - 1);
    const loss = (100 * (samples.length - ok.length)) / samples.length;
    return { latency, jitter, loss };
  }

  function setValue(el, value, unit, cls) {
    el.textContent = String(value);
    const u = document.createElement('span');
    u.className = 'u';
    u.textContent = unit;
    el.appendChild(u);
    el.className = cls;
  }

  function paintTile(id, value, unit, t) {
    const el = $(id);
    if (el) setValue(el, value, unit, 'tile-val tile-val--' + t);
  }

  function paint() {
    const st = stats();
    if (!st) return;
    const latTone = tone(st.latency, LAT);
    const lossTone = tone(st.loss, LOSS);
    const lat = Math.round(st.latency);
    const loss = Math.round(st.loss);
    paintTile('tile-latency', lat, 'ms', latTone);
    paintTile('tile-jitter', Math.round(st.jitter), 'ms', tone(st.jitter, JIT));
    paintTile('tile-loss', loss, '%', lossTone);

    const dot = $('device-live-dot');
    if (dot) dot.className = 'dot dot--green dot--pulse';

    const leg = $('chain-leg1');
    if (leg) leg.className = 'cleg cleg--' + worst(lossTone, latTone);
    const chip = $('chain-leg1-chip');
    if (chip) chip.textContent = lat + ' ms' + (st.loss >= 1 ? ' · ' + loss + '% loss' : '');

    const r = root();
    if (r && !r.hasAttribute('data-net-dead')) {
      const leg2 = Number(r.getAttribute('data-leg2-ms'));
      const note = $('chain-net-note');
      if (note && r.hasAttribute('data-leg2-ms') && Number.isFinite(leg2) && leg2 > 0) {
        note.textContent = lat + Math.round(leg2) + ' ms';
      }
    }

    applyDeviceVerdict(st);
    paintSpeed();
  }

  function applyDeviceVerdict(st) {
    const r = root();
    const verdict = $('verdict');
    if (!r || !verdict) return;
    if (r.getAttribute('data-verdict') !== 'healthy') return;
    if (performance.now() - lastSwapMs > STALE_MS) return;

    const recent = samples.slice(-DEVICE_RECENT);
    const badRecent = recent.filter((s) => s === null || s >= DEVICE_SLOW_MS).length;
    const sustained =
      (st.latency >= DEVICE_SLOW_MS || st.loss >= DEVICE_LOSS_PCT) && badRecent >= DEVICE_RECENT_BAD;
    const overridden = verdict.dataset.deviceOverride !== undefined;
    const title = verdict.querySelector('.verdict-title');
    const sub = verdict.querySelector('.verdict-sub');

    if (!sustained && overridden) {
      delete verdict.dataset.deviceOverride;
      verdict.className = 'verdict verdict--good';
      if (title) title.textContent = data(r, 'data-server-title');
      if (sub) sub.textContent = data(r, 'data-server-sub');
      const guide = $('device-guide');
      if (guide) guide.remove();
    } else if (sustained && !overridden) {
      verdict.dataset.deviceOverride = '1';
      verdict.className = 'verdict verdict--warn';
      if (title) title.textContent = data(r, 'data-device-title');
      if (sub) sub.textContent = data(r, 'data-device-sub');
      const old = $('device-guide');
      if (old) old.remove();
      const guide = document.createElement('div');
      guide.className = 'guide guide--warn';
      guide.id = 'device-guide';
      const text = document.createElement('div');
      text.className = 'guide-text';
      // The catalogue's own markup (bold tags), never a value from outside.
      text.innerHTML = data(r, 'data-device-guide');
      guide.appendChild(text);
      verdict.after(guide);
    }
  }

  // The collector had no room for the check (its permits all taken, its
  // requests' turns all waiting): an empty 503.
  class Busy extends Error {}

  // A refusal (a foreign page's post refused, any status but 2xx) is the
  // collector's answer, not a measure of the path: the check fails, as it
  // does on a network error; or, an empty 503, it is busy.
  async function refusedUnlessOk(res) {
    if (res.ok) return;
    const body = res.status === 503 ? await res.text().catch(() => null) : null;
    if (body === '') throw new Busy(`answered ${res.status}`);
    if (res.body && body === null) res.body.cancel().catch(() => {});
    throw new Error(`answered ${res.status}`);
  }

  async function timeDownload() {
    const started = performance.now();
    const res = await fetch('/api/speedtest/down?mb=16', { cache: 'no-store' });
    await refusedUnlessOk(res);
    let bytes = 0;
    if (res.body) {
      const reader = res.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        bytes += value.byteLength;
      }
    }
    return (bytes * 8) / 1000 / Math.max(performance.now() - started, 1);
  }

  async function timeUpload() {
    const body = new Uint8Array(UPLOAD_BYTES);
    crypto.getRandomValues(body.subarray(0, UPLOAD_RANDOM_BYTES));
    const started = performance.now();
    const res = await fetch('/api/speedtest/up', { method: 'POST', body, cache: 'no-store' });
    const elapsed = performance.now() - started;
    await refusedUnlessOk(res);
    return (UPLOAD_BYTES * 8) / 1000 / Math.max(elapsed, 1);
  }

  async function runSpeed() {
    if (speedRunning) return;
    speedRunning = true;
    speedEpoch++;
    const btn = $('speed-btn');
    if (btn) btn.disabled = true;
    const text = $('speed-text');
    const idleText = text ? text.textContent : '';
    if (text) text.textContent = data(root(), 'data-speed-running');

    let result;
    try {
      const down = await timeDownload();
      const up = await timeUpload();
      result = { down: Math.round(down), up: Math.round(up) };
    } catch (e) {
      result = e instanceof Busy ? { busy: true } : { failed: true };
    }

    speed = result;
    speedRunning = false;
    speedEndedMs = performance.now();
    samples.length = 0;
    const textNow = $('speed-text');
    if (textNow && textNow.textContent === data(root(), 'data-speed-running')) textNow.textContent = idleText;
    paintSpeed();
  }

  function paintSpeed() {
    const btn = $('speed-btn');
    if (btn && !speedRunning) btn.disabled = false;
    const r = root();
    const text = $('speed-text');
    if (speedRunning) {
      // A swap mid-check brings the idle text back; keep saying it runs.
      if (text && !onCollectorItself) text.textContent = data(r, 'data-speed-running');
      return;
    }
    if (!speed) return;

    const old = $('speed-result');
    if (old) old.remove();
    if (speed.failed || speed.busy) {
      if (text) text.textContent = data(r, speed.busy ? 'data-speed-busy' : 'data-speed-failed');
      return;
    }

    const tp = document.querySelector('#device-section .tp') || document.querySelector('.tp');
    if (!tp) return;
    const box = document.createElement('div');
    box.className = 'speed-result';
    box.id = 'speed-result';

    const slower = Math.min(speed.down, speed.up);
    let line = null;
    if (slower >= SPEED_FAST_MBPS) line = data(r, 'data-speed-fast');
    else if (slower < SPEED_SLOW_MBPS) line = data(r, 'data-speed-slow');
    if (line !== null) {
      const v = document.createElement('div');
      v.className = 'speed-verdict';
      v.textContent = line;
      box.appendChild(v);
    }

    const statsBox = document.createElement('div');
    statsBox.className = 'speed-stats';
    for (const [value, label] of [
      [speed.down, 'data-speed-down-label'],
      [speed.up, 'data-speed-up-label'],
    ]) {
      const stat = document.createElement('div');
      stat.className = 'speed-stat';
      const val = document.createElement('div');
      setValue(val, value, 'Mbps', 'speed-stat-val');
      const lab = document.createElement('div');
      lab.className = 'speed-stat-label';
      lab.textContent = data(r, label);
      stat.append(val, lab);
      statsBox.appendChild(stat);
    }
    box.appendChild(statsBox);

    const note = document.createElement('div');
    note.className = 'speed-note';
    note.textContent = data(r, 'data-speed-note');
    box.appendChild(note);

    tp.after(box);
  }

  function wire() {
    const btn = $('speed-btn');
    if (onCollectorItself) {
      const text = $('speed-text');
      if (text) text.textContent = data(root(), 'data-speed-local');
      if (btn) btn.hidden = true;
    } else if (btn) {
      btn.disabled = speedRunning;
      // The same function is added once however often the button is wired.
      btn.addEventListener('click', runSpeed);
    }
    paint();
    paintSpeed();
  }

  function wireTheme() {
    const btn = $('theme-btn');
    if (!btn) return;
    btn.addEventListener('click', () => {
      const doc = document.documentElement;
      const forced = doc.getAttribute('data-theme');
      const dark = forced
        ? forced === 'dark'
        : window.matchMedia('(prefers-color-scheme: dark)').matches;
      const next = dark ? 'light' : 'dark';
      doc.setAttribute('data-theme', next);
      try {
        localStorage.setItem('qx-theme', next);
      } catch (e) {
        // Private windows may refuse storage; the toggle still works here.
      }
    });
  }

  function wireCopy() {
    document.addEventListener('click', (ev) => {
      const target = ev.target;
      const el = target && target.closest ? target.closest('[data-copy]') : null;
      if (!el) return;
      const clip = navigator.clipboard;
      if (!clip || !clip.writeText) return;
      clip.writeText(el.getAttribute('data-copy')).then(
        () => {
          el.classList.add('is-done');
          setTimeout(() => el.classList.remove('is-done'), DONE_MS);
        },
        () => {}
      );
    });
  }

  function paintUpdated() {
    const secs = Math.floor((performance.now() - lastSwapMs) / 1000);
    const line = $('foot-updated');
    if (line) {
      const ago = secs < 2 ? data(line, 'data-now') : fill(data(line, 'data-secs'), '{{s}}', String(secs));
      line.textContent = fill(data(line, 'data-tpl'), '{{ago}}', ago);
    }
    const dot = $('foot-dot');
    if (dot) dot.className = secs > 20 ? 'dot dot--grey' : 'dot dot--green';
  }

  function staleCheck() {
    const stale = performance.now() - lastSwapMs > STALE_MS;
    const chip = $('live-chip');
    if (chip) chip.classList.toggle('live-chip--stale', stale);
    const banner = $('fossil');
    if (!banner) return;
    if (stale) {
      const text = $('fossil-text');
      if (text) text.textContent = fill(data(banner, 'data-fossil'), '{{time}}', lastSwapAt);
      banner.hidden = false;
    } else {
      banner.hidden = true;
    }
  }

  // htmx swaps error answers too (only 204 and 304 are left alone): a 500 or
  // 403 from /partial would wipe the live region. Keep the last good fragment
  // and let it age into the stale state instead.
  function onBeforeSwap(ev) {
    const ctx = ev.detail && ev.detail.ctx;
    const status = ctx && ctx.response ? ctx.response.status : 0;
    if (status >= 400) ev.preventDefault();
  }

  function onAfterSwap(ev) {
    const ctx = ev.detail && ev.detail.ctx;
    // The event also fires when nothing was swapped (a 204 or 304 answer).
    if (ctx && (ctx.swap === 'none' || (ctx.response && ctx.response.status >= 400))) return;
    lastSwapMs = performance.now();
    lastSwapAt = clockText();
    wire();
    paintUpdated();
    staleCheck();
  }

  function start() {
    wireTheme();
    wireCopy();
    document.addEventListener('htmx:before:swap', onBeforeSwap);
    document.addEventListener('htmx:after:swap', onAfterSwap);
    wire();
    pingOnce();
    setInterval(paintUpdated, 1000);
    setInterval(pingOnce, PING_EVERY_MS);
    setInterval(staleCheck, 5000);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
