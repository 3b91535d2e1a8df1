// Runs the dashboard page from the real dashboard binary in headless
// Chromium. Each test answers /api/* itself; every request that would leave
// the machine is aborted and recorded; timers and the clock are fake and
// move only by tick().
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import puppeteer from 'puppeteer-core';

const FAKE_TIME = '2026-03-04T12:00:00Z';

// Injected before the page's script: a clock that moves only on tick(), a
// visibility switch, and a record of window.open.
function pageShims(start) {
  let now = Date.parse(start);
  const timers = new Map();
  let seq = 1;
  const RealDate = Date;
  class FakeDate extends RealDate {
    constructor(...a) {
      if (a.length === 0) super(now);
      else super(...a);
    }
    static now() { return now; }
  }
  window.Date = FakeDate;
  window.setTimeout = (fn, ms, ...args) => {
    const id = seq++;
    timers.set(id, { at: now + (ms || 0), fn, args, every: 0 });
    return id;
  };
  window.setInterval = (fn, ms, ...args) => {
    const id = seq++;
    timers.set(id, { at: now + Math.max(1, ms || 0), fn, args, every: Math.max(1, ms || 0) });
    return id;
  };
  window.clearTimeout = window.clearInterval = (id) => timers.delete(id);
  window.__clock = {
    tick(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const entry of timers) if (entry[1].at <= end && (!next || entry[1].at < next[1].at)) next = entry;
        if (!next) break;
        const [id, t] = next;
        now = t.at;
        if (t.every) t.at += t.every;
        else timers.delete(id);
        try { t.fn(...t.args); } catch (e) { console.error(e); }
      }
      now = end;
    },
  };
  let hidden = false;
  Object.defineProperty(Document.prototype, 'hidden', { get: () => hidden, configurable: true });
  Object.defineProperty(Document.prototype, 'visibilityState', { get: () => (hidden ? 'hidden' : 'visible'), configurable: true });
  window.__setHidden = (h) => {
    hidden = h;
    document.dispatchEvent(new Event('visibilitychange'));
  };
  window.__opened = [];
  window.open = (url) => {
    window.__opened.push(String(url));
    return null;
  };
}

export class Env {
  static async start() {
    const env = new Env();
    env.server = spawn(process.env.PAGETEST_SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    process.on('exit', () => env.server.kill());
    const lines = createInterface({ input: env.server.stdout });
    const port = await new Promise((resolve, reject) => {
      lines.on('line', (line) => {
        const m = /^PORT (\d+)$/.exec(line);
        if (m) resolve(m[1]);
      });
      env.server.on('exit', (code) => reject(new Error('page server exited with ' + code)));
      env.server.on('error', reject);
    });
    env.origin = 'http://127.0.0.1:' + port;
    env.browser = await puppeteer.launch({
      executablePath: process.env.PAGETEST_CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    });
    return env;
  }

  async stop() {
    await this.browser?.close();
    this.server?.stdin.end();
    if (this.server && this.server.exitCode === null) await once(this.server, 'exit');
  }

  // routes: {'GET /api/status': answer | (req) => answer}, where an answer is
  // {status, json} or 'fail' (the request cannot be sent). A path key without
  // a method matches GET. Unanswered /api/ requests get a 404.
  async open(routes = {}) {
    const page = await this.browser.newPage();
    const t = new PageUnderTest(page, routes, this.origin);
    await page.emulateTimezone('UTC');
    await page.evaluateOnNewDocument(pageShims, FAKE_TIME);
    await page.setRequestInterception(true);
    page.on('request', (req) => t.onRequest(req));
    page.on('dialog', async (d) => {
      t.dialogs.push(d.message());
      await d.dismiss();
    });
    page.on('pageerror', (e) => t.errors.push(String(e)));
    await page.goto(this.origin + '/', { waitUntil: 'load' });
    // The start-up reads end with the tier rows (after the Ollama status).
    if (routes['/api/ollama-status'] !== 'fail') await t.sent(0, 'GET /api/models');
    await t.settle();
    return t;
  }
}

class PageUnderTest {
  constructor(page, routes, origin) {
    this.page = page;
    this.routes = { ...routes };
    this.origin = origin;
    this.requests = [];  // {method, path, body, contentType}
    this.aborted = [];  // addresses off this machine
    this.dialogs = [];
    this.errors = [];
    this.inflight = 0;
  }

  route(key, answer) { this.routes[key] = answer; }

  onRequest(req) {
    const url = new URL(req.url());
    if (url.origin !== this.origin) {
      if (url.protocol !== 'data:') this.aborted.push(req.url());
      return req.abort('blockedbyclient');
    }
    if (!url.pathname.startsWith('/api/')) return req.continue();
    const method = req.method();
    const path = url.pathname + url.search;
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch (e) { body = req.postData(); }
    const entry = { method, path, body, contentType: req.headers()['content-type'] || '' };
    this.requests.push(entry);
    let handler = this.routes[method + ' ' + path] ?? this.routes[method + ' ' + url.pathname];
    if (handler === undefined && method === 'GET') handler = this.routes[path] ?? this.routes[url.pathname];
    let answer = typeof handler === 'function' ? handler(entry) : handler;
    if (answer === undefined) answer = { status: 404, json: { error: 'not answered by the test' } };
    if (answer === 'fail') return req.abort('connectionrefused');
    return req.respond({
      status: answer.status ?? 200,
      contentType: 'application/json',
      body: JSON.stringify(answer.json ?? {}) + '\n',
    });
  }

  // Lets the page's answers and their follow-ups land: returns once no new
  // request came for `quiet` ms (real time).
  async settle(quiet = 150) {
    const deadline = Date.now() + 10000;
    let seen = -1;
    while (seen !== this.requests.length && Date.now() < deadline) {
      seen = this.requests.length;
      await new Promise((r) => setTimeout(r, quiet));
    }
  }

  // Waits (real time, at most 10 s) until a request recorded since `mark`
  // is `want` ("METHOD path"); whether it came.
  async sent(mark, want) {
    const deadline = Date.now() + 10000;
    while (!this.since(mark).includes(want) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    return this.since(mark).includes(want);
  }

  async tick(ms) {
    await this.page.evaluate((n) => window.__clock.tick(n), ms);
    await this.settle();
  }

  async setHidden(h) {
    await this.page.evaluate((v) => window.__setHidden(v), h);
    await this.settle();
  }

  // Requests recorded since `mark` (an index into requests), as "METHOD path".
  since(mark) { return this.requests.slice(mark).map((r) => r.method + ' ' + r.path); }
  mark() { return this.requests.length; }

  async text(sel) { return this.page.$eval(sel, (e) => e.textContent.trim()); }
  async visible(sel) {
    return this.page.$eval(sel, (e) => {
      for (let n = e; n; n = n.parentElement) if (n.classList && n.classList.contains('hidden')) return false;
      return true;
    });
  }
  async click(sel) {
    await this.page.$eval(sel, (e) => e.click());
    await this.settle();
  }
  async opened() { return this.page.evaluate(() => window.__opened.slice()); }

  async close() {
    await this.page.close();
    const plain = this.requests.filter((r) => r.method !== 'GET' && !r.contentType.startsWith('application/json'));
    if (plain.length) throw new Error('sent without a JSON content type: ' + plain.map((r) => r.method + ' ' + r.path).join(', '));
    if (this.errors.length) throw new Error('script errors: ' + this.errors.join('; '));
  }
}

// A status answer with sound defaults, overridden by `over`.
export function status(over = {}) {
  const base = {
    version: '1.2.3',
    mode: 'network',
    status_headline: 'Serving the network',
    status_detail: '',
    status_category: 'serving',
    error: '',
    setup_needed: false,
    client_only: false,
    private_remote_serving: false,
    update: { available: false, checked_at: '2026-03-04T11:00:00Z', can_auto_update: true },
    battery: { percent: 80, on_battery: true },
    paused: false,
    pause_reasons: [],
    ollama_detected: true,
    web_search_enabled: true,
    config: { listen_port: 11435, ollama_url: 'http://localhost:11434', model: '', auto_update: true, privacy_accepted: true, battery_mode: 'pause_serve' },
  };
  const out = { ...base, ...over };
  if (over.config) out.config = { ...base.config, ...over.config };
  return out;
}

// Answers for a page that loads cleanly; tests override what they look at.
export function routes(over = {}) {
  return {
    '/api/status': { json: status() },
    '/api/privacy': { json: { accepted: true, terms_accepted_use: true, terms_accepted_give: true } },
    '/api/logs': { json: [] },
    '/api/ollama-status': { json: { reachable: true, url: 'http://localhost:11434', optimizations: [] } },
    '/api/network-status': { json: { nodes_online: 3, total_tps_capacity: 120.4, total_concurrent_slots: 6 } },
    '/api/balance': { json: { balance: 10 } },
    '/api/auth/status': { json: { authenticated: false } },
    '/api/account': { json: { error: 'no_token' } },
    '/api/request-stats': { json: { requests: [] } },
    '/api/activity': { json: { sampled: 0 } },
    '/api/relay-stats': { json: { error: 'no_token' } },
    '/api/user-nodes': { json: { error: 'no_token' } },
    '/api/capture': { json: { enabled: false } },
    '/api/benchmark': { json: { results: {} } },
    '/api/models': { json: { tiers: [] } },
    ...over,
  };
}
