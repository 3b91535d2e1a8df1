// The page's cards: account and device login, relay statistics, computers,
// request log, and the computer card's qualification panels.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Env, routes, status } from './harness.mjs';

let env;
before(async () => { env = await Env.start(); });
after(async () => { await env?.stop(); });

const evil = '<img src=x onerror="window.__pwned=1">';
const start = (over = {}) => ({
  json: { device_code: 'dev-1', user_code: 'ABCD-1234', verification_uri: 'https://github.com/login/device', expires_in: 900, interval: 5, ...over },
});

describe('device login', () => {
  it('opens an https address, keeps waiting on 502 and ends on 410', async () => {
    const p = await env.open(routes({
      '/api/balance': { json: { error: 'balance_not_available' } },
      'POST /api/auth/start': start(),
      'POST /api/auth/poll': { status: 502, json: { error: 'relay down' } },
    }));
    assert.equal(await p.visible('#account-card'), true);
    await p.click('#login-start');
    assert.equal(await p.text('#login-code'), 'ABCD-1234');
    assert.deepEqual(await p.opened(), ['https://github.com/login/device']);
    assert.equal(await p.visible('#login-open'), true);
    await p.tick(5000);
    assert.deepEqual(p.requests.findLast((r) => r.path === '/api/auth/poll'), { method: 'POST', path: '/api/auth/poll', body: { device_code: 'dev-1' }, contentType: 'application/json' });
    assert.equal(await p.visible('#login-flow'), true);
    assert.equal(await p.visible('#login-waiting'), true);
    p.route('POST /api/auth/poll', { status: 410, json: { error: 'expired_token' } });
    await p.tick(5000);
    assert.equal(await p.visible('#login-flow'), false);
    assert.equal(await p.visible('#account-unlinked'), true);
    assert.equal(await p.visible('#login-expired'), true);
    const m = p.mark();
    await p.tick(20000);
    assert.equal(p.since(m).filter((r) => r === 'POST /api/auth/poll').length, 0);
    assert.deepEqual(p.dialogs, []);
    await p.close();
  });

  it('shows an address that is not https as text and never opens it', async () => {
    for (const uri of ['javascript:alert(1)', 'http://evil.example/device', 'not a url']) {
      const p = await env.open(routes({ 'POST /api/auth/start': start({ verification_uri: uri }) }));
      await p.click('#login-start');
      assert.deepEqual(await p.opened(), [], uri);
      assert.equal(await p.visible('#login-open'), false, uri);
      assert.equal(await p.page.$eval('#login-open', (e) => e.hasAttribute('href')), false, uri);
      assert.match(await p.text('#login-uri-text'), new RegExp(uri.replace(/[.()]/g, '\\$&')));
      await p.close();
    }
  });

  it('completes: asks login state, balance and account again and shows the account as text', async () => {
    const p = await env.open(routes({
      'POST /api/auth/start': start({ interval: 2 }),
      'POST /api/auth/poll': { json: { status: 'pending' } },
    }));
    await p.click('#login-start');
    await p.tick(2000);
    assert.equal(await p.visible('#login-flow'), true);
    p.route('POST /api/auth/poll', { json: { status: 'completed', github_login: 'octo' } });
    p.route('/api/auth/status', { json: { authenticated: true, github_login: evil } });
    p.route('/api/account', { json: { created_at: 1700000000, avatar_url: 'https://avatars.example/u/1' } });
    const m = p.mark();
    await p.tick(2000);
    assert.deepEqual(p.since(m).filter((r) => !/status$|logs$/.test(r) || r.includes('auth')).sort(),
      ['GET /api/account', 'GET /api/auth/status', 'GET /api/balance', 'POST /api/auth/poll']);
    assert.equal(await p.visible('#login-flow'), false);
    assert.equal(await p.visible('#account-linked'), true);
    assert.equal(await p.text('#account-login'), evil);
    assert.equal(await p.text('#account-since'), 'Member since November 2023');
    const m2 = p.mark();
    await p.tick(10000);
    assert.equal(p.since(m2).filter((r) => r.includes('/api/auth/')).length, 0);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    await p.close();
  });

  it('polls on return to the page, times out after expires_in, and can be cancelled', async () => {
    const p = await env.open(routes({
      'POST /api/auth/start': start({ interval: undefined, expires_in: 30 }),
      'POST /api/auth/poll': 'fail',
    }));
    await p.click('#login-start');
    await p.setHidden(true);
    const m = p.mark();
    await p.setHidden(false);
    assert.ok(p.since(m).includes('POST /api/auth/poll'));
    await p.tick(30000);
    assert.equal(await p.visible('#login-waiting'), false);
    assert.equal(await p.visible('#login-error'), true);
    const m2 = p.mark();
    await p.tick(20000);
    assert.equal(p.since(m2).filter((r) => r === 'POST /api/auth/poll').length, 0);
    await p.click('#login-cancel');
    assert.equal(await p.visible('#login-flow'), false);
    assert.equal(await p.visible('#account-unlinked'), true);
    await p.close();
  });

  it('alerts a failed start', async () => {
    for (const answer of [{ json: { error: 'relay said no' } }, { status: 502, json: { error: 'fetch_failed' } }, 'fail']) {
      const p = await env.open(routes({ 'POST /api/auth/start': answer }));
      await p.click('#login-start');
      assert.equal(p.dialogs.length, 1);
      assert.equal(await p.visible('#login-flow'), false);
      await p.close();
    }
  });
});

describe('cards that are empty or failing', () => {
  it('hides what has nothing to show', async () => {
    const p = await env.open(routes({
      '/api/balance': { json: { error: 'no_token' } },
      '/api/relay-stats': { json: { error: 'fetch_failed' } },
      '/api/user-nodes': { json: { nodes: [], total: 0 } },
      '/api/request-stats': { json: { requests: [] } },
      '/api/activity': { json: { sampled: 0 } },
    }));
    for (const id of ['#account-card', '#relay-card', '#nodes-card', '#requests-box', '#activity-box']) assert.equal(await p.visible(id), false, id);
    await p.close();
  });

  it('leaves cards as they were when their routes fail', async () => {
    const p = await env.open(routes({
      '/api/user-nodes': { json: { total: 1, online_count: 1, nodes: [{ id: 'abc', display_name: 'desk', online: true }] } },
      '/api/relay-stats': { json: { live: { active_requests: 1 }, value: {} } },
    }));
    assert.equal(await p.visible('#nodes-card'), true);
    p.route('/api/user-nodes', { json: { error: 'fetch_failed' } });
    p.route('/api/relay-stats', 'fail');
    await p.tick(300000);
    assert.equal(await p.visible('#nodes-card'), true);
    assert.equal(await p.text('#nodes-list'), 'deskonline');
    assert.equal(await p.visible('#relay-card'), true);
    await p.close();
  });
});

describe('relay statistics and computers', () => {
  const hourly = new Array(24).fill(0);
  hourly[3] = 9;
  hourly[23] = 9;
  const stats = {
    live: { active_requests: 0, nodes_serving: 2 },
    value: { api_value_cents: 1234, tokens_served: 1000000, tokens_saved: 250, tokens_before_compression: 1000, balance: 1500000 },
    hourly_activity: hourly,
    hourly_served: new Array(24).fill(0),
    usage: { period: '7d', buckets: [{ date: '2026-03-04', consumed: 1500, served: 500 }, { date: '2026-03-02', consumed: 0, served: 4000 }] },
  };

  it('renders the figures', async () => {
    const p = await env.open(routes({ '/api/relay-stats': { json: stats } }));
    assert.equal(await p.text('#relay-ratio'), '2x');
    assert.equal(await p.text('#relay-pill'), 'relaying');
    assert.equal(await p.text('#relay-saved'), '$12.34');
    assert.equal(await p.text('#relay-given'), '$3.00');
    assert.equal(await p.text('#relay-compression'), '25%');
    assert.match(await p.text('#relay-compression-detail'), /1\.0K → 750/);
    assert.equal(await p.text('#relay-balance'), '1.5M');
    assert.match(await p.text('#relay-tagline'), /owes you/);
    // The first maximum wins: hour index 3 is reported, not "now".
    const peak = await p.text('#strip-activity-peak');
    assert.doesNotMatch(peak, /now/);
    assert.match(peak, /afternoon/);  // (12 - 23 + 3 + 24) % 24 = 16 o'clock
    await p.close();
  });

  it('keys the daily rows by local date, today last, and asks again on a period change', async () => {
    const p = await env.open(routes({ '/api/relay-stats': { json: stats } }));
    const rows = await p.page.$$eval('#daily .day', (rs) => rs.map((r) => [r.dataset.date, r.lastChild.textContent, r.classList.contains('today')]));
    assert.equal(rows.length, 7);
    assert.deepEqual(rows[6], ['2026-03-04', '2.0K', true]);
    assert.deepEqual(rows[4], ['2026-03-02', '4.0K', false]);
    assert.equal(rows[0][0], '2026-02-26');
    const m = p.mark();
    await p.click('.period[data-period="30d"]');
    assert.deepEqual(p.since(m), ['GET /api/relay-stats?period=30d']);
    const m2 = p.mark();
    await p.tick(300000);
    assert.ok(await p.sent(m2, 'GET /api/relay-stats?period=30d'));
    await p.close();
  });

  it('lists computers with markup as text and short ids for unnamed ones', async () => {
    const p = await env.open(routes({
      '/api/user-nodes': { json: { total: 2, online_count: 1, nodes: [
        { id: 'n1', display_name: evil, online: true, total_served: 2500000 },
        { id: '0123456789abcdef', online: false, total_served: 0 },
      ] } },
    }));
    assert.equal(await p.text('#nodes-subtitle'), '1 of 2 online');
    const rows = await p.page.$$eval('#nodes-list .node-row', (rs) => rs.map((r) => Array.from(r.children, (c) => c.textContent)));
    assert.deepEqual(rows, [[evil, 'online', '2.5M served'], ['01234567', 'offline']]);
    assert.equal(await p.page.$$eval('#nodes-list img', (x) => x.length), 0);
    await p.close();
  });

  it('shows the request log with a dash for a missing time', async () => {
    const p = await env.open(routes({
      '/api/request-stats': { json: { requests: [
        { timestamp: '2026-03-04T11:59:30Z', InputTokens: 12000, OutputTokens: 300, ReductionPercent: 12.345, TokensPerSecond: 40, PressureTier: evil },
        { InputTokens: 10, OutputTokens: 5, TokensPerSecond: 20 },
      ] } },
    }));
    assert.equal(await p.text('#requests-toggle'), '2 requests · 30.0 tok/s on average');
    const rows = await p.page.$$eval('#requests-body tr.req', (rs) => rs.map((r) => Array.from(r.children, (c) => c.textContent)));
    assert.deepEqual(rows, [['11:59:30', '12.0K → 300', '12.3%', '40.0', evil], ['–', '10 → 5', '0.0%', '20.0', 'low']]);
    await p.close();
  });

  it('shows the pipeline aggregates', async () => {
    const p = await env.open(routes({
      '/api/activity': { json: { sampled: 1, retention_mean: 0.814, shadow_hit_rate: 1.7, shadow_lookups: 3, shadow_stores: 1,
        middlewares: [{ name: evil, fired: 1, fire_rate: 1, win_rate: 0.5, bytes_saved: 2048 }, { name: 'dedupe', fired: 0, fire_rate: 0, win_rate: 0, bytes_saved: 0 }],
        prefix_histogram: [{ label: '0-10%', count: 2 }], prefix_samples: 2 } },
    }));
    assert.match(await p.text('#activity-toggle'), /1 request$/);
    assert.match(await p.text('#activity-body p'), /Retention 81% · shadow hit rate 100% \(3 of 4\)/);
    const rows = await p.page.$$eval('#activity-body tr', (rs) => rs.slice(1).map((r) => Array.from(r.children, (c) => c.textContent)));
    assert.deepEqual(rows, [[evil, '100% (1)', '50%', '2.0 KB'], ['dedupe', '0% (0)', '–', '0 B']]);
    p.route('/api/activity', { json: { sampled: 2, middlewares: [] } });
    await p.tick(5000);
    assert.match(await p.text('#activity-body'), /No stage fired/);
    await p.close();
  });
});

describe('computer card', () => {
  const reachable = { json: { reachable: true, url: 'http://localhost:11434' } };
  const curve = (n) => Array.from({ length: n }, (_, i) => ({ context_length: 4096 * (i + 1), gen_tps: 30 - i, prompt_eval_tps: 500, gpu_vram_used_mb: 6000, gpu_clock_mhz: 1800 }));

  it('treats a legacy result as the worker result and fills the grid', async () => {
    const p = await env.open(routes({
      '/api/ollama-status': { json: { reachable: false, url: 'http://localhost:11434' } },
      '/api/benchmark': { json: { results: {}, result: { hardware: { gpu_name: evil, gpu_vram_mb: 512, total_vram_mb: 8192, system_ram_mb: 32768 }, summary: { peak_generation_tps: 31.25, max_context_length: 33000, context_curve: curve(3) } } } },
      '/api/models': { json: { tiers: [{ role: 'worker', model: 'm:7b', available: true, status: 'ok' }] } },
    }));
    await p.tick(5000);  // the benchmark again, after the tier rows
    assert.equal(await p.visible('#panel-ollama-missing'), false);
    assert.equal(await p.visible('#panel-hardware'), true);
    assert.equal(await p.text('#panel-hardware'), 'GPU: ' + evil + 'VRAM: 512 MB / 8 GBRAM: 32 GB');
    assert.equal(await p.visible('#panel-roles'), true);
    assert.match(await p.text('#roles-rows'), /31\.3 t\/s · 32k context/);
    assert.equal(await p.visible('#charts'), true);
    await p.close();
  });

  it('writes tier rows in role order with their details', async () => {
    const p = await env.open(routes({
      '/api/ollama-status': reachable,
      '/api/benchmark': { json: { results: { helper: { summary: { context_curve: curve(1) } } } } },
      '/api/models': { json: { tiers: [
        { role: 'planner', model: 'p', available: true, status: 'failed', peak_tps: 3.04, max_ctx: 2048 },
        { role: 'worker', model: 'w', available: false, status: 'pending', size_bytes: 4.95e9 },
        { role: 'helper', model: 'h', available: false, status: 'not_pulled', reason: 'download it first', size_bytes: 1e9 },
        { role: 'critic', model: '', status: 'odd' },
      ] } },
    }));
    const rows = await p.page.$$eval('#roles-rows .role-row', (rs) => rs.map((r) => r.textContent));
    assert.equal(rows.length, 4);
    assert.match(rows[0], /^Helperhnot downloadedRundownload it first$/);
    assert.match(rows[1], /^Workerwnot benchmarked yetRun5\.0 GB download$/);
    assert.match(rows[2], /^Plannerptoo slow for this roleRe-run3\.0 t\/s · 2k context$/);
    assert.equal(rows[3], 'criticodd');
    // One point per role draws no line: the charts stay hidden.
    assert.equal(await p.visible('#charts'), false);
    assert.equal(await p.text('#download-models'), 'w, h');
    assert.equal(await p.text('#download-size'), '6.0 GB one-time download');
    await p.close();
  });

  it('chooses the panel by state', async () => {
    const skipped = [{ role: 'worker', model: 'w', available: true, status: 'wont_fit' }, { role: 'helper', model: 'h', available: true, status: 'skipped_prescreen' }];
    const cases = [
      ['no tier rows', { tiers: [] }, {}, '#panel-prompt'],
      ['all skipped', { tiers: skipped }, {}, '#panel-nothing'],
      ['a note', { tiers: [] }, { note: 'sweep says: nothing fits' }, '#panel-nothing'],
      ['running', { tiers: [] }, { running: true, running_model: 'm:1' }, '#panel-running'],
      ['an error', { tiers: [] }, { error: 'ollama crashed' }, '#panel-error'],
    ];
    for (const [name, models, bench, want] of cases) {
      const p = await env.open(routes({ '/api/ollama-status': reachable, '/api/models': { json: models }, '/api/benchmark': { json: { results: {}, ...bench } } }));
      await p.tick(5000);
      // The roles panel follows the tier rows in every state; the rest is one panel.
      const shown = await p.page.$$eval('#computer-card > div:not(#panel-roles)', (ds) => ds.filter((d) => !d.classList.contains('hidden')).map((d) => '#' + d.id));
      assert.deepEqual(shown, [want], name);
      if (bench.note) assert.equal(await p.text('#nothing-text'), bench.note);
      await p.close();
    }
  });

  it('runs the sweep until neither side runs, then asks tier rows and status', async () => {
    const p = await env.open(routes({
      '/api/ollama-status': reachable,
      'POST /api/benchmark/sweep': { json: { status: 'started' } },
      'GET /api/benchmark/sweep': { json: { running: true, role: 'helper' } },
    }));
    await p.click('#prompt-run');
    assert.deepEqual(p.requests.find((r) => r.method === 'POST').body, { pull_missing: true });
    assert.equal(await p.visible('#panel-running'), true);
    await p.tick(2000);
    assert.equal(await p.text('#running-model'), 'helper');
    p.route('GET /api/benchmark/sweep', { json: { running: false, error: 'out of memory' } });
    const m = p.mark();
    await p.tick(2000);
    assert.deepEqual(p.since(m).filter((r) => r !== 'GET /api/status' && r !== 'GET /api/logs'), ['GET /api/benchmark/sweep', 'GET /api/benchmark', 'GET /api/models']);
    assert.equal(await p.text('#error-text'), 'out of memory');
    const m2 = p.mark();
    await p.tick(4000);
    assert.equal(p.since(m2).filter((r) => r === 'GET /api/benchmark/sweep').length, 0);
    await p.close();
  });

  it('downloads with progress and reports a failed download', async () => {
    const p = await env.open(routes({
      '/api/ollama-status': reachable,
      '/api/models': { json: { tiers: [{ role: 'worker', model: 'w:7b', available: false, status: 'not_pulled', size_bytes: 0 }] } },
      'POST /api/models/pull': { json: { status: 'started' } },
      'GET /api/models/pull': { json: { pulling: true, progress: 41.6 } },
    }));
    await p.tick(5000);
    assert.equal(await p.visible('#panel-download'), true);
    assert.equal(await p.text('#download-size'), 'A one-time download.');
    await p.click('#download-run');
    assert.deepEqual(p.requests.find((r) => r.method === 'POST').body, { model: 'w:7b' });
    assert.equal(await p.text('#progress-pct'), '42%');
    await p.tick(5000);  // a benchmark answer does not take the card from the download
    assert.equal(await p.visible('#panel-progress'), true);
    p.route('GET /api/models/pull', { json: { pulling: false, error: 'disk full' } });
    await p.tick(1000);
    assert.equal(p.dialogs.length, 1);
    assert.match(p.dialogs[0], /disk full/);
    assert.equal(await p.visible('#panel-progress'), false);
    assert.equal(await p.visible('#panel-download'), true);
    await p.close();
  });

  it('shows the client-only card and its override', async () => {
    const co = (reason) => ({ json: status({ client_only: true, client_only_reason: reason, client_only_detail: evil }) });
    const p = await env.open(routes({ '/api/status': co('ram'), '/api/ollama-status': reachable }));
    assert.equal(await p.visible('#client-only'), true);
    assert.equal(await p.visible('#client-only-override'), false);
    assert.equal(await p.text('#client-only-detail'), evil);
    assert.equal(await p.visible('#battery-card'), false);
    assert.equal(await p.visible('#tools-model'), false);
    assert.match(await p.text('#mode-network'), /use only/);
    p.route('/api/status', co('disk'));
    p.route('DELETE /api/client-only', { json: { client_only: true, reason: 'ram' } });
    await p.tick(2000);
    assert.equal(await p.visible('#client-only-override'), true);
    await p.click('#client-only-override');
    assert.match(await p.text('#client-only-note'), /cannot override/);
    assert.equal(await p.visible('#client-only-override'), false);
    await p.tick(2000);
    assert.equal(await p.visible('#client-only-override'), false);  // the attempt stays pending
    await p.close();
  });
});
