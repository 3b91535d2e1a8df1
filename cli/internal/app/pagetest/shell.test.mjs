// The page's shell: polling, status rendering, modes and consent, settings.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Env, routes, status } from './harness.mjs';

let env;
before(async () => { env = await Env.start(); });
after(async () => { await env?.stop(); });

const count = (list, req) => list.filter((r) => r === req).length;

describe('polling', () => {
  it('asks everything once at load and then on its intervals', async () => {
    const p = await env.open(routes());
    const first = p.since(0);
    for (const r of ['GET /api/privacy', 'GET /api/status', 'GET /api/logs', 'GET /api/ollama-status', 'GET /api/network-status',
      'GET /api/balance', 'GET /api/auth/status', 'GET /api/account', 'GET /api/request-stats', 'GET /api/activity',
      'GET /api/relay-stats?period=7d', 'GET /api/user-nodes', 'GET /api/capture', 'GET /api/benchmark', 'GET /api/models']) {
      assert.equal(count(first, r), 1, r);
    }
    const m = p.mark();
    await p.tick(10000);
    const ten = p.since(m);
    assert.equal(count(ten, 'GET /api/status'), 5);
    assert.equal(count(ten, 'GET /api/logs'), 3);
    assert.equal(count(ten, 'GET /api/benchmark'), 2);
    assert.equal(count(ten, 'GET /api/request-stats'), 2);
    assert.equal(count(ten, 'GET /api/activity'), 2);
    assert.equal(count(ten, 'GET /api/ollama-status'), 1);
    assert.equal(count(ten, 'GET /api/models'), 1);
    assert.equal(count(ten, 'GET /api/relay-stats?period=7d'), 0);
    const m2 = p.mark();
    await p.tick(290000);
    for (const r of ['GET /api/relay-stats?period=7d', 'GET /api/network-status', 'GET /api/user-nodes', 'GET /api/balance']) {
      assert.ok(await p.sent(m2, r), r);
      assert.equal(count(p.since(m2), r), 1, r);
    }
    // Neither asked again by polling nor by anything else.
    for (const r of ['GET /api/auth/status', 'GET /api/account', 'GET /api/capture']) assert.equal(count(p.since(0), r), 1, r);
    await p.close();
  });

  it('stops while hidden and asks at once on return', async () => {
    const p = await env.open(routes());
    await p.setHidden(true);
    const m = p.mark();
    await p.tick(60000);
    assert.deepEqual(p.since(m), []);
    await p.setHidden(false);
    assert.deepEqual(p.since(m).sort(), ['GET /api/balance', 'GET /api/network-status', 'GET /api/relay-stats?period=7d',
      'GET /api/request-stats', 'GET /api/status']);
    const m2 = p.mark();
    await p.tick(2000);
    assert.deepEqual(p.since(m2), ['GET /api/status']);
    await p.close();
  });

  it('works with the font service unreachable and sends nothing else off the machine', async () => {
    const p = await env.open(routes());
    assert.equal(await p.text('#badge-text'), 'Serving the network');
    assert.equal(await p.text('#version'), '1.2.3');
    assert.ok(p.aborted.length >= 1);
    for (const url of p.aborted) assert.match(url, /^https:\/\/fonts\.googleapis\.com\//);
    await p.close();
  });
});

describe('status rendering', () => {
  it('shows markup from the answers as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const p = await env.open(routes({
      '/api/status': { json: status({ status_headline: evil, error: evil, update: { available: true, latest: evil }, detection_warnings: [evil] }) },
      '/api/logs': { json: [{ time: '12:00:00', message: evil }] },
      'POST /api/check-update': { json: { available: true, latest: '<b>9</b>' } },
    }));
    assert.equal(await p.text('#badge-text'), evil);
    assert.equal(await p.text('#mode-error-text'), evil);
    assert.match(await p.text('#update-line'), /<img src=x/);
    assert.match(await p.text('#logs'), /<img src=x/);
    await p.click('#update-check');
    assert.match(await p.text('#update-line'), /<b>9<\/b>/);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('main img:not(.logo):not(#avatar), main b').length), 0);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    await p.close();
  });

  it('writes the network line by count', async () => {
    const cases = [
      [{ nodes_online: -1, total_tps_capacity: 50 }, ''],
      [{ nodes_online: 1 }, '1 node online'],
      [{ nodes_online: 0 }, '0 nodes online'],
      [{ nodes_online: 4, total_tps_capacity: 99.6, total_concurrent_slots: 8 }, '4 nodes online · 100 tok/s · 8 threads'],
    ];
    for (const [answer, want] of cases) {
      const p = await env.open(routes({ '/api/network-status': { json: answer } }));
      assert.equal(await p.text('#network-line'), want, JSON.stringify(answer));
      await p.close();
    }
  });

  it('keeps what is shown when a poll fails', async () => {
    const p = await env.open(routes());
    p.route('/api/status', { status: 500, json: { status_headline: 'broken' } });
    await p.tick(2000);
    assert.equal(await p.text('#badge-text'), 'Serving the network');
    p.route('/api/status', 'fail');
    await p.tick(2000);
    assert.equal(await p.text('#badge-text'), 'Serving the network');
    await p.close();
  });

  it('does not overwrite the listen port while it has the focus', async () => {
    const p = await env.open(routes());
    await p.click('#config-toggle');
    await p.page.focus('#cfg-port');
    await p.page.$eval('#cfg-port', (e) => { e.value = '2000'; });
    p.route('/api/status', { json: status({ config: { listen_port: 3000 } }) });
    await p.tick(2000);
    assert.equal(await p.page.$eval('#cfg-port', (e) => e.value), '2000');
    await p.page.$eval('#cfg-port', (e) => e.blur());
    await p.tick(2000);
    assert.equal(await p.page.$eval('#cfg-port', (e) => e.value), '3000');
    await p.close();
  });
});

describe('modes and consent', () => {
  const noConsent = { json: { accepted: false, terms_accepted_use: false, terms_accepted_give: false } };
  const idle = { json: status({ mode: 'idle', config: { privacy_accepted: false } }) };

  it('shows the welcome banner instead of the mode card until consent or a mode', async () => {
    const p = await env.open(routes({ '/api/privacy': noConsent, '/api/status': idle }));
    assert.equal(await p.visible('#welcome'), true);
    assert.equal(await p.visible('#mode-card'), false);
    p.route('/api/status', { json: status({ mode: 'network', config: { privacy_accepted: false } }) });
    await p.tick(2000);
    assert.equal(await p.visible('#welcome'), false);
    assert.equal(await p.visible('#mode-card'), true);
    await p.close();
  });

  it('switches at once with consent and disables only the active button', async () => {
    const p = await env.open(routes({ 'POST /api/mode': { json: { mode: 'group' } } }));
    assert.deepEqual(await p.page.$$eval('.mode', (bs) => bs.map((b) => b.disabled)), [false, false, true, false]);
    const m = p.mark();
    await p.click('#mode-group');
    assert.deepEqual(p.since(m), ['POST /api/mode', 'GET /api/status']);
    assert.deepEqual(p.requests[m].body, { mode: 'group' });
    assert.equal(await p.visible('#privacy-modal'), false);
    await p.close();
  });

  it('asks for the terms, remembers them, and then switches without asking', async () => {
    const p = await env.open(routes({
      '/api/privacy': noConsent,
      '/api/status': idle,
      'GET /api/privacy?mode=group': { json: { notice_html: '<p id="notice-p">Be <b>nice</b></p>' } },
      'POST /api/privacy': { json: { accepted: true } },
      'POST /api/mode': { json: {} },
    }));
    await p.click('#welcome .choice[data-mode="group"]');
    assert.equal(await p.visible('#privacy-modal'), true);
    assert.equal(await p.text('#notice-p'), 'Be nice');
    const m = p.mark();
    await p.click('#privacy-accept');
    assert.deepEqual(p.since(m).slice(0, 2), ['POST /api/privacy', 'POST /api/mode']);
    assert.deepEqual(p.requests[m].body, { accept: true, mode: 'group' });
    assert.deepEqual(p.requests[m + 1].body, { mode: 'group' });
    assert.equal(await p.visible('#privacy-modal'), false);
    const m2 = p.mark();
    await p.click('#mode-network');
    assert.deepEqual(p.since(m2), ['POST /api/mode', 'GET /api/status']);
    await p.close();
  });

  it('declining forgets the mode; a failed accept alerts', async () => {
    const p = await env.open(routes({
      '/api/privacy': noConsent,
      '/api/status': idle,
      'GET /api/privacy?mode=private': { json: { notice: '<i>plain</i>' } },
      'POST /api/privacy': { status: 500, json: {} },
    }));
    await p.click('#welcome .choice[data-mode="private"]');
    assert.equal(await p.text('#privacy-text'), '<i>plain</i>');
    await p.click('#privacy-accept');
    assert.equal(p.dialogs.length, 1);
    assert.equal(await p.visible('#privacy-modal'), true);
    await p.click('#privacy-decline');
    assert.equal(await p.visible('#privacy-modal'), false);
    assert.equal(p.requests.filter((r) => r.path === '/api/mode').length, 0);
    await p.close();
  });

  it('takes a privacy_required refusal without a dialog; the next click opens the notice', async () => {
    const p = await env.open(routes({
      'POST /api/mode': { status: 403, json: { error: 'privacy notice must be accepted', code: 'privacy_required' } },
    }));
    p.route('/api/privacy', noConsent);
    const m = p.mark();
    await p.click('#mode-group');
    assert.deepEqual(p.dialogs, []);
    assert.equal(await p.visible('#privacy-modal'), false);
    assert.deepEqual(p.since(m), ['POST /api/mode', 'GET /api/privacy']);
    await p.click('#mode-group');
    assert.equal(await p.visible('#privacy-modal'), true);
    assert.deepEqual(p.dialogs, []);
    await p.close();
  });

  it('alerts other refusals and asks the status; warns before private mode without a source', async () => {
    const p = await env.open(routes({
      'POST /api/mode': { status: 500, json: { error: 'tunnel failed' } },
      '/api/ollama-status': { json: { reachable: false, url: 'http://localhost:11434', system_capable: true } },
    }));
    const m = p.mark();
    await p.click('#mode-group');
    assert.deepEqual(p.dialogs, ['tunnel failed']);
    assert.deepEqual(p.since(m), ['POST /api/mode', 'GET /api/status']);
    await p.click('#mode-private');
    assert.equal(await p.visible('#private-warning'), true);
    await p.click('#private-warning-cancel');
    assert.equal(p.requests.filter((r) => r.method === 'POST').length, 1);
    await p.click('#mode-private');
    await p.click('#private-warning-go');
    assert.deepEqual(p.requests.at(-2).body, { mode: 'private' });
    await p.close();
  });
});

describe('settings', () => {
  it('keeps a battery choice for 4 s against older status answers', async () => {
    const p = await env.open(routes({ 'POST /api/config': { json: { status: 'ok' } } }));
    const active = () => p.page.$eval('#battery-mode .active', (e) => e.dataset.value);
    assert.equal(await active(), 'pause_serve');
    await p.click('#battery-mode [data-value="keep_running"]');
    assert.deepEqual(p.requests.find((r) => r.method === 'POST').body, { battery_mode: 'keep_running' });
    assert.equal(await active(), 'keep_running');
    await p.tick(3000);  // polls at 2 s answer the old value
    assert.equal(await active(), 'keep_running');
    await p.tick(2000);  // at 4 s and later the answer wins
    assert.equal(await active(), 'pause_serve');
    await p.close();
  });

  it('turns automatic updates on through enable-auto while blocked, and stops when that fails', async () => {
    const blocked = status({ config: { auto_update: false }, update: { checked_at: 'x', can_auto_update: false, blocked_reason: 'folder not writable' } });
    const p = await env.open(routes({ '/api/status': { json: blocked }, 'POST /api/update/enable-auto': { status: 500, json: { error: 'needs admin' } } }));
    const m = p.mark();
    await p.click('#auto-update [data-value="true"]');
    assert.deepEqual(p.dialogs, ['needs admin']);
    assert.deepEqual(p.since(m), ['POST /api/update/enable-auto', 'GET /api/status']);
    p.route('POST /api/update/enable-auto', { json: {} });
    p.route('POST /api/config', { json: {} });
    const m2 = p.mark();
    await p.click('#auto-update [data-value="true"]');
    assert.deepEqual(p.since(m2), ['POST /api/update/enable-auto', 'POST /api/config', 'GET /api/status']);
    assert.deepEqual(p.requests[m2 + 1].body, { auto_update: true });
    await p.close();
  });

  it('saves the search key trimmed and never with an empty field', async () => {
    const p = await env.open(routes({ 'POST /api/config': { json: {} } }));
    await p.click('#search-save');
    assert.equal(p.requests.filter((r) => r.method === 'POST').length, 0);
    await p.page.$eval('#search-key', (e) => { e.value = '  k-123  '; });
    await p.click('#search-save');
    assert.deepEqual(p.requests.find((r) => r.method === 'POST').body, { web_search_tinyfish_api_key: 'k-123', web_search_enabled: true });
    assert.equal(await p.page.$eval('#search-key', (e) => e.value), '');
    await p.close();
  });
});
