// The dashboard page: everything it shows comes from the /api/ routes, every
// change goes through them. Values from the routes enter the page as text
// only (textContent); the one piece of markup taken as such is the privacy
// notice the dashboard itself writes.
'use strict';

const GUARD_MS = 4000;
const S = {
  status: null,
  pendingMode: null,
  consent: { general: false, use: false, give: false },
  ollamaReachable: false,
  ollamaCapable: true,
  linked: false,
  clientOnly: false,
  lastSettingsChange: -Infinity,
  tiers: [],
  missing: [],
  downloading: false,
  results: {},
  period: '7d',
  flow: null,
  overridePending: false,
  sweeping: false,
};

// ---- Helpers ---------------------------------------------------------------

const $ = (id) => document.getElementById(id);
function show(el, on) { (typeof el === 'string' ? $(el) : el).classList.toggle('hidden', !on); }
function setText(id, text) { $(id).textContent = text == null ? '' : String(text); }
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = String(text);
  return e;
}
function num(v) { return typeof v === 'number' && isFinite(v) ? v : null; }
function plural(n, one, many) { return n === 1 ? one : many; }

// One request: {ok, status, data}; throws when it cannot be sent.
async function call(method, path, body) {
  const opts = { method, headers: {} };
  if (method !== 'GET') {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body || {});
  }
  const res = await fetch(path, opts);
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  return { ok: res.ok, status: res.status, data: data || {} };
}
// A read: its answer, or null when it failed (the view then stays as it was).
async function read(path) {
  try {
    const r = await call('GET', path);
    return r.ok ? r.data : null;
  } catch (e) {
    return null;
  }
}

function fmtTokens(n) {
  n = num(n);
  if (n == null) return '–';
  const a = Math.abs(n);
  if (a >= 1e6) return (n / 1e6).toFixed(1) + 'M';
  if (a >= 1000) return (n / 1000).toFixed(1) + 'K';
  return String(Math.trunc(n));
}
function fmtCents(c) {
  c = num(c);
  if (!c) return '$0.00';
  return '$' + (c / 100).toFixed(2);
}
function fmtMB(mb) {
  return mb >= 1024 ? Math.round(mb / 1024) + ' GB' : mb + ' MB';
}
function fmtBytes(b) {
  b = num(b) || 0;
  if (b < 1024) return b + ' B';
  if (b < 1048576) return (b / 1024).toFixed(1) + ' KB';
  return (b / 1048576).toFixed(1) + ' MB';
}
function fmtPct(f) {
  f = num(f) || 0;
  return Math.round(Math.min(1, Math.max(0, f)) * 100) + '%';
}
function kCtx(n) { return Math.floor(n / 1024) + 'k'; }

function guarded() { return Date.now() - S.lastSettingsChange < GUARD_MS; }
function setActive(groupId, value) {
  for (const b of $(groupId).querySelectorAll('button')) b.classList.toggle('active', b.dataset.value === String(value));
}
function flash(id, text, ms) {
  setText(id, text);
  setTimeout(() => { if ($(id).textContent === text) setText(id, ''); }, ms);
}

// ---- Polling ---------------------------------------------------------------

let intervals = [];
function startPolling() {
  stopPolling();
  intervals = [
    setInterval(loadStatus, 2000),
    setInterval(loadLogs, 3000),
    setInterval(() => { loadBenchmark(); loadRequestStats(); loadActivity(); }, 5000),
    setInterval(() => { loadOllama(); loadModels(); }, 10000),
    setInterval(() => { loadRelayStats(); loadNetwork(); loadUserNodes(); loadBalance(); }, 300000),
  ];
}
function stopPolling() {
  for (const id of intervals) clearInterval(id);
  intervals = [];
}
document.addEventListener('visibilitychange', () => {
  if (document.hidden) {
    stopPolling();
    return;
  }
  loadStatus();
  loadBalance();
  loadNetwork();
  loadRelayStats();
  loadRequestStats();
  startPolling();
});

// ---- Status ----------------------------------------------------------------

async function loadStatus() {
  const s = await read('/api/status');
  if (s) renderStatus(s);
}

function renderStatus(s) {
  S.status = s;
  const cfg = s.config || {};
  setText('version', s.version || '');

  setText('badge-text', s.status_headline || '');
  if (s.status_detail) $('badge').title = s.status_detail; else $('badge').removeAttribute('title');
  const dotClass = { serving: 'active', consuming: 'active', paused: 'starting', progress: 'starting', attention: 'error', error: 'error' }[s.status_category] || '';
  $('badge-dot').className = 'dot' + (dotClass ? ' ' + dotClass : '');

  const mode = s.mode || 'idle';
  for (const b of document.querySelectorAll('.mode')) {
    const active = b.dataset.mode === mode;
    b.classList.toggle('active', active);
    b.disabled = mode === 'idle' ? b.dataset.mode === 'idle' : active;
  }
  S.clientOnly = !!s.client_only;
  setText('mode-private', S.ollamaReachable ? 'Private · my machines' : 'Private · my remote nodes');
  setText('mode-network', S.clientOnly ? 'Network · use only' : 'Network · use & give');

  const remote = !!s.private_remote_serving && s.mode === 'private';
  show('private-remote', remote);
  if (remote) {
    const none = s.private_nodes_known === true && s.private_nodes_online === 0;
    $('private-remote').classList.toggle('warning', none);
    if (none) setText('private-remote-text', 'No private node is online: requests will fail.');
    else setText('private-remote-text', 'Your other nodes serve' + (s.private_nodes_known ? ' (' + (s.private_nodes_online || 0) + ' online).' : '.'));
  }

  show('setup-banner', !!s.setup_needed && !s.client_only);

  const err = s.error || '';
  show('mode-error', err !== '');
  setText('mode-error-text', err);
  show('mode-error-fix', err.includes('not found in Ollama') || err.includes('No model configured'));

  const focused = document.activeElement && document.activeElement.tagName === 'INPUT';
  if (!focused) {
    $('cfg-port').value = cfg.listen_port ? cfg.listen_port : 11435;
    $('cfg-ollama').value = cfg.ollama_url || '';
    $('tools-model-field').value = cfg.model || '';
  }

  const u = s.update || {};
  if (u.available) setText('update-line', 'Version ' + (u.latest || '') + ' is available.');
  else if (u.checked_at) setText('update-line', 'Up to date (' + (s.version || '') + ').');
  else setText('update-line', 'Checking for updates…');
  const blocked = cfg.auto_update !== false && u.can_auto_update === false && !!u.blocked_reason;
  show('update-warning', blocked);
  setText('update-warning', blocked ? u.blocked_reason : '');

  if (cfg.privacy_accepted === true) S.consent.general = true;

  renderClientOnly(s);
  renderBattery(s);
  renderPause(s);
  if (!guarded()) {
    setActive('auto-update', cfg.auto_update !== false);
    setActive('start-mode', cfg.start_mode || 'resume');
  }
  renderSearch(s);
  renderWelcome();
}

function renderWelcome() {
  const c = S.consent;
  const mode = S.status ? S.status.mode || 'idle' : 'idle';
  const welcome = !c.general && !c.use && !c.give && mode === 'idle';
  show('welcome', welcome);
  show('mode-card', !welcome);
}

// ---- Modes and consent ------------------------------------------------------

async function loadPrivacy() {
  const p = await read('/api/privacy');
  if (!p) return;
  S.consent.general = !!p.accepted;
  S.consent.use = !!p.terms_accepted_use;
  S.consent.give = !!p.terms_accepted_give;
  renderWelcome();
}

function hasConsent(mode) {
  const c = S.consent;
  if (c.general || mode === 'idle') return true;
  if (mode === 'private') return c.use;
  return c.use && c.give;
}

function chooseMode(mode) {
  if (!hasConsent(mode)) {
    S.pendingMode = mode;
    openPrivacy(mode);
    return;
  }
  if (mode === 'private' && !S.linked && !S.ollamaReachable) {
    show('private-warning', true);
    return;
  }
  switchMode(mode);
}

async function openPrivacy(mode) {
  try {
    const r = await call('GET', '/api/privacy?mode=' + encodeURIComponent(mode || ''));
    if (r.ok) {
      const box = $('privacy-text');
      if (r.data.notice_html) box.innerHTML = r.data.notice_html;  // the dashboard's own markup
      else box.textContent = r.data.notice || '';
    }
  } catch (e) { /* the previous text stays */ }
  show('privacy-modal', true);
}

async function acceptPrivacy() {
  const mode = S.pendingMode || '';
  let r;
  try {
    r = await call('POST', '/api/privacy', { accept: true, mode });
  } catch (e) {
    r = null;
  }
  if (!r || !r.ok) {
    alert('Accepting the privacy notice failed.');
    return;
  }
  if (mode === 'private') S.consent.use = true;
  else if (mode === 'group' || mode === 'network') { S.consent.use = true; S.consent.give = true; }
  else if (mode === '') S.consent.general = true;
  show('privacy-modal', false);
  renderWelcome();
  S.pendingMode = null;
  if (mode) switchMode(mode);
}

async function switchMode(mode) {
  let r;
  try {
    r = await call('POST', '/api/mode', { mode });
  } catch (e) {
    alert('Switching the mode failed.');
    return;
  }
  if (!r.ok && r.data.code === 'privacy_required') {
    S.pendingMode = mode;
    loadPrivacy();
    return;
  }
  if (!r.ok) alert(r.data.error || 'Switching the mode failed.');
  loadStatus();
}

// ---- Ollama block -------------------------------------------------------------

async function loadOllama() {
  const o = await read('/api/ollama-status');
  if (o) renderOllama(o);
}

function renderOllama(o) {
  S.ollamaReachable = !!o.reachable;
  S.ollamaCapable = o.system_capable !== false;
  const pill = $('ollama-pill');
  pill.textContent = '';
  if (o.reachable) {
    show(pill, false);
    let line = 'Ollama runs at ' + (o.url || '');
    if (o.optimization_state === 'all') line += ' · optimized';
    else if (o.optimization_state === 'partial') line += ' · ' + (o.optimizations_active || 0) + '/' + (o.optimizations_total || 0) + ' optimized';
    setText('ollama-line', line);
  } else if (!S.ollamaCapable) {
    pill.append(el('strong', null, 'Ollama cannot run on this device. '), document.createTextNode(o.hardware_reason || 'The hardware does not meet its requirements.'));
    pill.append(el('div', null, S.linked
      ? 'Use private mode with your remote nodes, or network mode.'
      : 'Network mode uses community nodes; private mode needs a linked account and the client on another device.'));
    show(pill, true);
    setText('ollama-line', '');
  } else {
    pill.append(document.createTextNode('Ollama was not found at ' + (o.url || '') + '. '));
    const a = el('a', null, 'Download Ollama');
    a.href = 'https://ollama.com/download';
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    pill.append(a, document.createTextNode(' or set its address in the configuration card below.'));
    if (!S.linked) pill.append(el('div', null, 'Or link a GitHub account to use private mode with your other machines.'));
    if (o.can_start) {
      const b = el('button', 'small-btn', 'Start Ollama');
      b.addEventListener('click', startOllama);
      pill.append(b);
    }
    show(pill, true);
    setText('ollama-line', '');
  }
  const grid = $('ollama-grid');
  grid.textContent = '';
  const opts = Array.isArray(o.optimizations) ? o.optimizations : [];
  for (const x of opts) {
    const item = el('div', 'item ' + (x.active ? 'active' : 'missing'));
    item.append(el('span', 'muted', x.key + ': '));
    item.append(el('span', null, x.active ? (x.current_value || x.desired_value || '') : '✗ ' + (x.desired_value || '')));
    if (x.description) item.title = x.description;
    grid.append(item);
  }
  const m = o.management || {};
  const head = $('ollama-grid-head');
  head.textContent = m.run_mode ? 'Ollama settings (managed by ' + m.run_mode + ')' : 'Ollama settings';
  if (m.run_mode && m.source) head.title = m.source; else head.removeAttribute('title');
  show('ollama-grid-wrap', opts.length > 0);
  if (S.status) setText('mode-private', S.ollamaReachable ? 'Private · my machines' : 'Private · my remote nodes');
}

async function startOllama() {
  try {
    const r = await call('POST', '/api/ollama/start');
    if (r.ok) setTimeout(loadOllama, 2000);
    else alert(r.data.error || 'Starting Ollama failed.');
  } catch (e) {
    alert('Starting Ollama failed.');
  }
}

// ---- Header network line ---------------------------------------------------------

async function loadNetwork() {
  const n = await read('/api/network-status');
  if (!n) return;
  const count = num(n.nodes_online);
  if (count == null || count < 0) {
    setText('network-line', '');
    return;
  }
  const parts = [count + ' ' + plural(count, 'node', 'nodes') + ' online'];
  if (n.total_tps_capacity > 0) parts.push(Math.round(n.total_tps_capacity) + ' tok/s');
  if (n.total_concurrent_slots > 0) parts.push(n.total_concurrent_slots + ' threads');
  setText('network-line', parts.join(' · '));
}

// ---- Settings ------------------------------------------------------------------

function inForce(s) {
  const on = s.mode === 'private' || s.mode === 'network';
  const text = on ? 'These settings are in force.' : 'These settings apply once the client serves.';
  for (const p of document.querySelectorAll('.in-force')) p.textContent = text;
}

async function saveSetting(body) {
  S.lastSettingsChange = Date.now();
  try { await call('POST', '/api/config', body); } catch (e) { /* the next status shows what holds */ }
  loadStatus();
}

function renderBattery(s) {
  const b = s.battery;
  const hide = !b || S.clientOnly || num(b.percent) == null || b.percent < 0;
  show('battery-card', !hide);
  if (hide) return;
  let text = (b.on_battery ? 'On battery' : 'On mains power') + ' · ' + b.percent + '%';
  if (s.paused && (s.pause_reasons || []).includes('battery')) text += ' · serving paused';
  setText('battery-state', text);
  inForce(s);
  if (!guarded()) setActive('battery-mode', (s.config || {}).battery_mode || 'pause_serve');
}

function renderPause(s) {
  show('pause-card', !S.clientOnly);
  if (S.clientOnly) return;
  const has = s.ollama_detected !== false;
  show('pause-no-ollama', !has);
  show('pause-body', has);
  if (!has) return;
  const cfg = s.config || {};
  const reasons = s.pause_reasons || [];
  const warns = $('pause-warnings');
  warns.textContent = '';
  for (const w of s.detection_warnings || []) warns.append(el('li', null, w));
  show(warns, (s.detection_warnings || []).length > 0);
  const box = $('pause-readings');
  box.textContent = '';
  const l = s.system_load;
  if (l) {
    const add = (text, warn) => box.append(el('div', warn ? 'warning' : '', text));
    if (num(l.cpu_load_avg_1) != null && l.cpu_load_avg_1 >= 0) {
      add('CPU load ' + l.cpu_load_avg_1.toFixed(1) + (cfg.cpu_load_threshold > 0 ? ' / ' + cfg.cpu_load_threshold : ' (automatic threshold)'), reasons.includes('cpu_load'));
    }
    if (l.gpu_vendor) {
      let t = 'GPU ' + (l.gpu_util_pct || 0) + '%';
      if (l.gpu_vram_total_mb > 0) {
        const used = (l.gpu_vram_used_mb / 1024).toFixed(1), total = (l.gpu_vram_total_mb / 1024).toFixed(1);
        if (l.gpu_vendor === 'apple') t += ' · unified memory ' + used + ' / ' + total + ' GB';
        else {
          const outside = l.ollama_vram_mb < 0 ? '?' : ((l.gpu_vram_used_mb - l.ollama_vram_mb) / 1024).toFixed(1);
          t += ' · VRAM ' + used + ' / ' + total + ' GB (' + outside + ' GB outside Ollama)';
        }
      }
      add(t, reasons.includes('gpu_load'));
    }
    if (num(l.swap_activity_mbs) != null && l.swap_activity_mbs >= 0) {
      add('Swap ' + l.swap_activity_mbs.toFixed(1) + ' / ' + (cfg.swap_thrash_mb_per_sec > 0 ? cfg.swap_thrash_mb_per_sec : 10) + ' MB/s', reasons.includes('swap'));
    }
    if (s.paused) add('Paused: ' + (s.status_headline || '') + (s.status_detail ? ' – ' + s.status_detail : ''), true);
    else if (s.mode === 'private' || s.mode === 'network') add('Monitoring this computer.', false);
  }
  inForce(s);
  if (!guarded()) {
    $('load-mode').value = cfg.load_mode || 'pause_serve';
    $('gpu-mode').value = cfg.gpu_mode || 'pause_serve';
    $('swap-mode').value = cfg.swap_mode || 'pause_serve';
    $('nice-ollama').value = String(cfg.nice_ollama !== false);
  }
}

function renderSearch(s) {
  setText('search-note', s.web_search_tinyfish_key_set ? 'A TinyFish key is set.' : 'Using the free DuckDuckGo search.');
  if (!guarded()) setActive('search-enabled', s.web_search_enabled !== false);
}

async function searchPost(body, okText) {
  S.lastSettingsChange = Date.now();
  try {
    const r = await call('POST', '/api/config', body);
    flash('search-result', r.ok ? okText : (r.data.error || 'Saving failed.'), 3000);
    if (r.ok && 'web_search_tinyfish_api_key' in body && body.web_search_tinyfish_api_key) $('search-key').value = '';
  } catch (e) {
    flash('search-result', 'Could not reach the client.', 3000);
  }
  loadStatus();
}

async function checkUpdate() {
  setText('update-line', 'Checking…');
  try {
    const r = await call('POST', '/api/check-update');
    if (r.data.available) setText('update-line', 'Version ' + (r.data.latest || '') + ' is available.');
    else setText('update-line', 'You are up to date.');
  } catch (e) {
    setText('update-line', 'The check failed.');
  }
}

async function setAutoUpdate(on) {
  S.lastSettingsChange = Date.now();
  setActive('auto-update', on);
  const u = (S.status && S.status.update) || {};
  if (on && u.blocked_reason) {
    let r;
    try { r = await call('POST', '/api/update/enable-auto'); } catch (e) { r = { ok: false, data: {} }; }
    if (!r.ok) {
      alert(r.data.error || 'Automatic updates could not be turned on.');
      loadStatus();
      return;
    }
  }
  saveSetting({ auto_update: on });
}

async function saveConfig(ev) {
  ev.preventDefault();
  setText('cfg-note', 'Saving…');
  try {
    const r = await call('POST', '/api/config', { listen_port: parseInt($('cfg-port').value, 10), ollama_url: $('cfg-ollama').value });
    if (!r.ok) {
      setText('cfg-note', r.data.error || 'Saving failed.');
      return;
    }
    flash('cfg-note', 'Saved.', 2000);
    loadStatus();
    loadOllama();
  } catch (e) {
    setText('cfg-note', 'Could not reach the client.');
  }
}

async function loadCapture() {
  const c = await read('/api/capture');
  if (c) setActive('capture', !!c.enabled);
}
async function setCapture(on) {
  try {
    const r = await call('POST', '/api/capture', { enabled: on });
    if (!r.ok) throw new Error();
    setActive('capture', !!r.data.enabled);
    flash('capture-note', r.data.enabled ? 'Capture on.' : 'Capture off.', 2000);
  } catch (e) {
    flash('capture-note', 'Changing capture failed.', 2000);
  }
}
async function openCaptures() {
  try {
    const r = await call('POST', '/api/open-captures');
    flash('capture-note', r.data.error ? r.data.error : 'Opened ' + (r.data.path || ''), 3000);
  } catch (e) {
    flash('capture-note', 'Could not reach the client.', 3000);
  }
}

async function copyEval() {
  const model = $('tools-model-field').value.trim() || 'qwen3.5:9b';
  const cmd = 'vornami eval --model ' + model;
  try {
    await navigator.clipboard.writeText(cmd);
    flash('tools-copy-note', 'Copied.', 2000);
  } catch (e) {
    flash('tools-copy-note', cmd, 2000);
  }
}

// ---- Logs ----------------------------------------------------------------------

async function loadLogs() {
  const list = await read('/api/logs');
  if (!list) return;
  const view = $('logs');
  const atBottom = view.scrollHeight - view.scrollTop - view.clientHeight <= 30;
  view.textContent = '';
  const entries = Array.isArray(list) ? list : [];
  if (entries.length === 0) view.append(el('div', 'muted', 'No log lines yet.'));
  for (const e of entries) view.append(el('div', null, (e.time || '') + ' ' + (e.message || '')));
  if (atBottom) view.scrollTop = view.scrollHeight;
}

// ---- Computer card ------------------------------------------------------------------

const SERVING_PANELS = ['panel-download', 'panel-progress', 'panel-prompt', 'panel-nothing', 'panel-hardware', 'panel-roles', 'panel-running', 'panel-error', 'panel-ollama-missing'];

async function loadBenchmark() {
  const b = await read('/api/benchmark');
  if (b) renderBenchmark(b);
}

function renderBenchmark(b) {
  show('panel-nothing', false);
  if (S.clientOnly) {
    for (const p of SERVING_PANELS) show(p, false);
    return;
  }
  let results = b.results && typeof b.results === 'object' ? b.results : {};
  if (Object.keys(results).length === 0 && b.result) results = { worker: b.result };
  S.results = results;
  renderRoles();
  const has = Object.keys(results).length > 0;
  if (S.downloading) {
    for (const p of ['panel-prompt', 'panel-hardware', 'panel-running', 'panel-error', 'panel-ollama-missing']) show(p, false);
    return;
  }
  if (!S.ollamaReachable && !b.running && !has) {
    for (const p of SERVING_PANELS) show(p, p === 'panel-ollama-missing');
    return;
  }
  show('panel-ollama-missing', false);
  if (S.missing.length > 0 && S.ollamaReachable && !b.running && !has) {
    for (const p of SERVING_PANELS) show(p, p === 'panel-download');
    return;
  }
  show('panel-download', false);
  show('panel-progress', false);
  if (b.running && !has) {
    for (const p of SERVING_PANELS) show(p, p === 'panel-running');
    setText('running-model', b.running_model || '');
    return;
  }
  show('panel-running', !!b.running);
  if (b.running) setText('running-model', b.running_model || '');
  if (b.error && !has) {
    show('panel-error', true);
    setText('error-text', b.error);
    show('panel-prompt', false);
    show('panel-hardware', false);
    return;
  }
  show('panel-error', false);
  if (has) {
    show('panel-prompt', false);
    renderHardware(results.worker || results.helper || results[Object.keys(results)[0]]);
    return;
  }
  show('panel-hardware', false);
  const pending = S.tiers.length === 0 || S.tiers.some((t) => t.status === 'pending');
  if (!b.note && pending) {
    show('panel-prompt', true);
    return;
  }
  show('panel-prompt', false);
  setText('nothing-text', b.note || 'Nothing to benchmark on this computer: no network model fits it.');
  show('panel-nothing', true);
}

function renderHardware(r) {
  const grid = $('panel-hardware');
  grid.textContent = '';
  const h = (r && r.hardware) || {};
  const add = (label, value) => {
    const item = el('div', 'item');
    item.append(el('span', 'muted', label + ': '), el('span', null, value));
    grid.append(item);
  };
  if (h.gpu_name) add('GPU', h.gpu_name);
  const used = num(h.gpu_vram_mb), total = num(h.total_vram_mb);
  if (used != null && total != null) add('VRAM', fmtMB(used) + ' / ' + fmtMB(total));
  else if (total != null) add('VRAM', fmtMB(total));
  else if (used != null) add('VRAM', fmtMB(used));
  if (num(h.system_ram_mb) != null) add('RAM', fmtMB(h.system_ram_mb));
  if (h.cpu_name) add('CPU', h.cpu_name);
  show(grid, grid.childElementCount > 0);
}

async function runBenchmark(model) {
  let r;
  try {
    r = await call('POST', '/api/benchmark', model ? { model } : {});
  } catch (e) {
    alert('Starting the benchmark failed.');
    return;
  }
  if (!r.ok) {
    alert(r.data.error || 'Starting the benchmark failed.');
    return;
  }
  show('panel-prompt', false);
  setText('running-model', model || '');
  show('panel-running', true);
}

async function startSweep() {
  let r;
  try {
    r = await call('POST', '/api/benchmark/sweep', { pull_missing: true });
  } catch (e) {
    alert('Starting the benchmark failed.');
    return;
  }
  if (!r.ok) {
    alert(r.data.error || 'Starting the benchmark failed.');
    return;
  }
  show('panel-prompt', false);
  setText('running-model', '');
  show('panel-running', true);
  if (!S.sweeping) {
    S.sweeping = true;
    setTimeout(pollSweep, 2000);
  }
}

async function pollSweep() {
  let sweep, bench;
  try {
    const a = await call('GET', '/api/benchmark/sweep');
    if (!a.ok) throw new Error();
    const b = await call('GET', '/api/benchmark');
    if (!b.ok) throw new Error();
    sweep = a.data;
    bench = b.data;
  } catch (e) {
    S.sweeping = false;
    return;
  }
  if (sweep.note) bench.note = sweep.note;
  renderBenchmark(bench);
  if (sweep.running) {
    show('panel-running', true);
    setText('running-model', sweep.model || sweep.role || '');
  }
  if (!sweep.running && !bench.running) {
    S.sweeping = false;
    if (sweep.error) {
      show('panel-error', true);
      setText('error-text', sweep.error);
    }
    loadModels();
    loadStatus();
    return;
  }
  setTimeout(pollSweep, 2000);
}

async function loadModels() {
  const m = await read('/api/models');
  if (!m) return;
  S.tiers = Array.isArray(m.tiers) ? m.tiers : [];
  S.missing = S.tiers.filter((t) => t.model && !t.available).map((t) => t.model);
  renderDownload();
  renderRoles();
}

function renderDownload() {
  if (S.downloading) return;
  if (S.clientOnly || !S.ollamaReachable || S.missing.length === 0) {
    show('panel-download', false);
    show('panel-progress', false);
    return;
  }
  setText('download-models', S.missing.join(', '));
  const bytes = S.tiers.filter((t) => t.model && !t.available).reduce((sum, t) => sum + (num(t.size_bytes) || 0), 0);
  setText('download-size', bytes > 0 ? (bytes / 1e9).toFixed(1) + ' GB one-time download' : 'A one-time download.');
  show('panel-download', true);
  show('panel-progress', false);
  show('panel-prompt', false);
}

async function download(model) {
  let r;
  try {
    r = await call('POST', '/api/models/pull', model ? { model } : {});
  } catch (e) {
    alert('Starting the download failed.');
    return;
  }
  if (!r.ok) {
    alert(r.data.error || 'Starting the download failed.');
    return;
  }
  S.downloading = true;
  show('panel-download', false);
  setText('progress-model', model || '');
  $('progress-bar').style.width = '0%';
  setText('progress-pct', '0%');
  show('panel-progress', true);
  pollPull();
}

async function pollPull() {
  let p;
  try {
    const r = await call('GET', '/api/models/pull');
    p = r.data;
  } catch (e) {
    setTimeout(pollPull, 2000);
    return;
  }
  if (p.pulling) {
    const pct = Math.round(num(p.progress) || 0);
    $('progress-bar').style.width = pct + '%';
    setText('progress-pct', pct + '%');
    setTimeout(pollPull, 1000);
    return;
  }
  S.downloading = false;
  show('panel-progress', false);
  if (p.error) {
    alert('The download failed: ' + p.error);
    show('panel-download', true);
    return;
  }
  await loadModels();
  renderDownload();
  loadBenchmark();
}

const ROLE_ORDER = { helper: 0, worker: 1, planner: 2 };
const ROLE_LABEL = { helper: 'Helper', worker: 'Worker', planner: 'Planner' };
const TIER_STATUS = {
  ok: ['benchmarked', 'success'],
  failed: ['too slow for this role', 'warn'],
  pending: ['not benchmarked yet', 'pending'],
  not_pulled: ['not downloaded', 'pending'],
  wont_fit: ['will not fit this hardware', 'skipped'],
  skipped_prescreen: ['skipped: hardware likely too weak', 'skipped'],
  skipped_failed: ['skipped: an easier role failed', 'skipped'],
};
function roleRank(r) { return r in ROLE_ORDER ? ROLE_ORDER[r] : 3; }

function renderRoles() {
  const panel = $('panel-roles');
  if (S.clientOnly || S.tiers.length === 0) {
    show(panel, false);
    return;
  }
  const rows = $('roles-rows');
  rows.textContent = '';
  const tiers = S.tiers.map((t, i) => [t, i]).sort((a, b) => roleRank(a[0].role) - roleRank(b[0].role) || a[1] - b[1]).map((x) => x[0]);
  for (const t of tiers) {
    const row = el('div', 'role-row');
    const head = el('div', 'row');
    head.append(el('strong', null, ROLE_LABEL[t.role] || t.role || ''), el('span', null, t.model || ''));
    const st = TIER_STATUS[t.status] || [t.status || '', 'pending'];
    head.append(el('span', 'tier ' + st[1], st[0]));
    if (t.model) {
      const b = el('button', 'small-btn secondary', t.status === 'ok' || t.status === 'failed' ? 'Re-run' : 'Run');
      b.addEventListener('click', () => runBenchmark(t.model));
      head.append(b);
    }
    row.append(head);
    const sum = (S.results[t.role] && S.results[t.role].summary) || {};
    const parts = [];
    const peak = num(sum.peak_generation_tps) != null ? sum.peak_generation_tps : num(t.peak_tps);
    if (peak != null && peak > 0) parts.push(peak.toFixed(1) + ' t/s');
    const ctx = num(sum.max_context_length) != null ? sum.max_context_length : num(t.max_ctx);
    if (ctx != null && ctx > 0) parts.push(kCtx(ctx) + ' context');
    if (num(sum.gpu_vram_used_mb) != null) {
      let v = fmtMB(sum.gpu_vram_used_mb) + ' VRAM';
      if (sum.gpu_vram_total_mb > 0) v = fmtMB(sum.gpu_vram_used_mb) + ' / ' + fmtMB(sum.gpu_vram_total_mb) + ' VRAM (' + Math.round(sum.gpu_vram_used_mb / sum.gpu_vram_total_mb * 100) + '%)';
      parts.push(v);
    }
    let detail = parts.join(' · ');
    if (!detail) detail = t.reason || (t.size_bytes > 0 ? (t.size_bytes / 1e9).toFixed(1) + ' GB download' : '');
    if (detail) row.append(el('div', 'small muted', detail));
    for (const w of sum.warnings || []) row.append(el('div', 'role-warning', w));
    rows.append(row);
  }
  show(panel, true);
  renderCharts();
}

const CHARTS = [
  ['chart-gen', 'gen_tps', false],
  ['chart-prefill', 'prompt_eval_tps', false],
  ['chart-vram', 'gpu_vram_used_mb', false],
  ['chart-offload', 'model_offload_mb', true],
  ['chart-clock', 'gpu_clock_mhz', false],
];
function roleColor(role) {
  const css = getComputedStyle(document.documentElement);
  const v = { helper: '--accent-2', worker: '--accent', planner: '--text' }[role] || '--muted';
  return css.getPropertyValue(v).trim() || '#a0845a';
}

function renderCharts() {
  const series = [];
  for (const [role, r] of Object.entries(S.results)) {
    const curve = r && r.summary && Array.isArray(r.summary.context_curve) ? r.summary.context_curve : [];
    if (curve.length >= 2) series.push({ role, points: curve.slice().sort((a, b) => a.context_length - b.context_length) });
  }
  series.sort((a, b) => roleRank(a.role) - roleRank(b.role));
  let drew = false;
  for (const [id, key, zeros] of CHARTS) drew = drawChart($(id), series, key, zeros) || drew;
  const legend = $('chart-legend');
  legend.textContent = '';
  for (const s of series) {
    const span = el('span', null, '● ' + (ROLE_LABEL[s.role] || s.role));
    span.style.color = roleColor(s.role);
    legend.append(span);
  }
  show('charts', drew);
}

function drawChart(canvas, series, key, zeros) {
  const ctx = canvas.getContext('2d');
  const W = 320, H = 160, L = 34, R = 8, T = 10, B = 22;
  ctx.clearRect(0, 0, W, H);
  const val = (p) => (zeros ? num(p[key]) || 0 : num(p[key]));
  let minC = Infinity, maxC = -Infinity, maxV = 0;
  for (const s of series) for (const p of s.points) {
    minC = Math.min(minC, p.context_length);
    maxC = Math.max(maxC, p.context_length);
    const v = val(p);
    if (v != null) maxV = Math.max(maxV, v);
  }
  if (!(maxV > 0) || !(maxC > minC)) return false;
  const top = maxV * 1.1;
  const x = (c) => L + (c - minC) / (maxC - minC) * (W - L - R);
  const y = (v) => H - B - v / top * (H - T - B);
  const muted = roleColor('');
  ctx.globalAlpha = 0.5;
  ctx.strokeStyle = muted;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(L, T);
  ctx.lineTo(L, H - B);
  ctx.lineTo(W - R, H - B);
  ctx.stroke();
  ctx.globalAlpha = 1;
  ctx.fillStyle = muted;
  ctx.font = '9px sans-serif';
  ctx.fillText(String(Math.round(top)), 2, T + 8);
  ctx.fillText('0', 2, H - B);
  ctx.fillText(kCtx(minC), L, H - 8);
  const maxLabel = kCtx(maxC);
  ctx.fillText(maxLabel, W - R - ctx.measureText(maxLabel).width, H - 8);
  for (const s of series) {
    const pts = s.points.filter((p) => { const v = val(p); return v != null && (zeros ? v >= 0 : v > 0); });
    const color = roleColor(s.role);
    ctx.strokeStyle = color;
    ctx.fillStyle = color;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    pts.forEach((p, i) => (i ? ctx.lineTo(x(p.context_length), y(val(p))) : ctx.moveTo(x(p.context_length), y(val(p)))));
    ctx.stroke();
    for (const p of pts) {
      ctx.beginPath();
      ctx.arc(x(p.context_length), y(val(p)), 2, 0, Math.PI * 2);
      ctx.fill();
    }
  }
  return true;
}

// ---- Client-only card -----------------------------------------------------------

const CLIENT_ONLY = {
  'os-too-old': ['The operating system cannot run a current Ollama.', false],
  ram: ['There is not enough memory to serve network models.', false],
  disk: ['There is not enough free disk space for a network model.', true],
  'bandwidth-probe': ['The measured memory bandwidth is below the serving floor.', true],
  'benchmark-failed': ['The benchmark came out below the serving floor.', true],
  'user-choice': ['You chose to use the network as a client.', true],
};

function renderClientOnly(s) {
  const on = !!s.client_only;
  show('client-only', on);
  if (!on) {
    show('tools-model', true);
    return;
  }
  show('tools-model', false);
  for (const p of SERVING_PANELS) show(p, false);
  const reason = s.client_only_reason || '';
  const known = CLIENT_ONLY[reason];
  setText('client-only-reason', known ? known[0] : reason || 'This computer does not serve the network.');
  setText('client-only-detail', s.client_only_detail || '');
  const overridable = known ? known[1] : true;
  if (!overridable) {
    show('client-only-override', false);
    setText('client-only-note', 'This clears by itself after a hardware or operating-system upgrade.');
    show('client-only-note', true);
  } else if (!S.overridePending) {
    show('client-only-override', true);
    show('client-only-note', false);
  }
}

async function overrideClientOnly() {
  let r;
  try {
    r = await call('DELETE', '/api/client-only');
  } catch (e) {
    r = { ok: false, data: {} };
  }
  if (!r.ok) {
    setText('client-only-note', r.data.error || 'Clearing the client state failed.');
    show('client-only-note', true);
    return;
  }
  if (r.data.client_only) {
    const known = CLIENT_ONLY[r.data.reason];
    setText('client-only-note', (known ? known[0] : r.data.detail || 'The hardware check rules this computer out.') + ' Re-benchmarking cannot override this.');
    show('client-only-note', true);
    S.overridePending = true;
    show('client-only-override', false);
    loadStatus();
    return;
  }
  S.overridePending = false;
  show('client-only', false);
  await loadStatus();
  await loadOllama();
  await loadModels();
  await loadBenchmark();
  startSweep();
}

// ---- Account -------------------------------------------------------------------

async function loadBalance() {
  const b = await read('/api/balance');
  if (b) show('account-card', b.error !== 'no_token');
}

async function loadAuth() {
  const a = await read('/api/auth/status');
  if (!a) return;
  S.linked = !!a.authenticated;
  if (S.linked) {
    show('account-card', true);
    show('account-unlinked', false);
    show('login-flow', false);
    show('account-linked', true);
    setText('account-login', a.github_login || '');
  } else {
    show('account-linked', false);
    if (!S.flow) show('account-unlinked', true);
  }
}

async function loadAccount() {
  const a = await read('/api/account');
  if (!a || a.error) return;
  if (num(a.created_at) != null && a.created_at > 0) {
    const d = new Date(a.created_at * 1000);
    setText('account-since', 'Member since ' + d.toLocaleString('en', { month: 'long' }) + ' ' + d.getFullYear());
  }
  if (a.avatar_url) {
    $('avatar').src = a.avatar_url;
    show('avatar', true);
  }
}

async function startLogin() {
  let r;
  try {
    r = await call('POST', '/api/auth/start');
  } catch (e) {
    alert('Starting the GitHub login failed.');
    return;
  }
  if (!r.ok || r.data.error) {
    alert('Starting the GitHub login failed: ' + (r.data.error || 'HTTP ' + r.status));
    return;
  }
  const d = r.data;
  endFlow();
  show('login-expired', false);
  show('account-unlinked', false);
  setText('login-code', d.user_code || '');
  // The address comes from the relay: only an https page is opened or linked.
  const uri = String(d.verification_uri || '');
  let safe = false;
  try { safe = new URL(uri).protocol === 'https:'; } catch (e) { safe = false; }
  show('login-open', safe);
  show('login-uri-text', !safe);
  if (safe) $('login-open').href = uri; else $('login-open').removeAttribute('href');
  setText('login-uri-text', safe ? '' : 'Open ' + uri + ' in your browser.');
  show('login-waiting', true);
  show('login-error', false);
  show('login-flow', true);
  if (safe) window.open(uri, '_blank', 'noopener');

  const flow = { device: d.device_code, timers: [], onVisible: null };
  const poll = () => pollLogin(flow);
  flow.timers.push(setInterval(poll, (num(d.interval) || 5) * 1000));
  flow.expiry = setTimeout(() => {
    stopFlowTimers(flow);
    if (!$('login-flow').classList.contains('hidden')) {
      show('login-waiting', false);
      setText('login-error', 'The authorization timed out. Please try again.');
      show('login-error', true);
    }
  }, (num(d.expires_in) || 900) * 1000);
  flow.onVisible = () => { if (!document.hidden) poll(); };
  document.addEventListener('visibilitychange', flow.onVisible);
  S.flow = flow;
}

function stopFlowTimers(flow) {
  for (const t of flow.timers) clearInterval(t);
  flow.timers = [];
  clearTimeout(flow.expiry);
  if (flow.onVisible) document.removeEventListener('visibilitychange', flow.onVisible);
  flow.onVisible = null;
  flow.done = true;
}

function endFlow() {
  if (S.flow) stopFlowTimers(S.flow);
  S.flow = null;
}

async function pollLogin(flow) {
  if (flow.done) return;
  let r;
  try {
    r = await call('POST', '/api/auth/poll', { device_code: flow.device });
  } catch (e) {
    return;
  }
  if (flow.done) return;
  if (r.status === 410) {
    endFlow();
    show('login-flow', false);
    show('account-unlinked', true);
    show('login-expired', true);
    return;
  }
  if (!r.ok) return;
  if (r.data.status === 'completed' || r.data.status === 'complete') {
    endFlow();
    show('login-flow', false);
    await loadAuth();
    loadBalance();
    loadAccount();
  }
}

function cancelLogin(ev) {
  ev.preventDefault();
  endFlow();
  show('login-flow', false);
  show('login-error', false);
  show('account-unlinked', true);
}

async function copyCode() {
  try {
    await navigator.clipboard.writeText($('login-code').textContent);
    setText('login-copy', 'Copied');
    setTimeout(() => setText('login-copy', 'Copy'), 2000);
  } catch (e) { /* the code stays on screen */ }
}

// ---- Relay statistics ----------------------------------------------------------

async function loadRelayStats() {
  const r = await read('/api/relay-stats?period=' + encodeURIComponent(S.period));
  if (!r) return;
  if (r.error) {
    show('relay-card', false);
    return;
  }
  show('relay-card', true);
  renderRelay(r);
}

function peakText(values, subject) {
  const total = values.reduce((a, b) => a + b, 0);
  if (total === 0) return 'No activity in the last 24 hours.';
  let idx = 0;
  values.forEach((v, i) => { if (v > values[idx]) idx = i; });
  if (idx === 23) return subject + ' active now.';
  const hour = (new Date().getHours() - 23 + idx + 24) % 24;
  const part = hour >= 5 && hour <= 9 ? 'in the morning' : hour >= 10 && hour <= 13 ? 'around midday' : hour >= 14 && hour <= 17 ? 'in the afternoon' : hour >= 18 && hour <= 21 ? 'in the evening' : 'overnight';
  return subject + ' busiest ' + part + '.';
}

function renderStrip(id, values) {
  const strip = $(id);
  strip.textContent = '';
  const max = Math.max(1, ...values);
  values.forEach((v, i) => {
    const bar = el('div', 'bar-h' + (i === 23 ? ' now' : ''));
    bar.style.height = (v / max) * 100 + '%';
    bar.title = String(v);
    strip.append(bar);
  });
}

function hours(a) {
  const out = new Array(24).fill(0);
  if (Array.isArray(a)) for (let i = 0; i < 24 && i < a.length; i++) out[i] = num(a[i]) || 0;
  return out;
}

function isoDate(d) {
  return d.toISOString().slice(0, 10);
}

function renderRelay(r) {
  const live = r.live || {}, value = r.value || {};
  const active = num(live.active_requests) || 0, nodes = num(live.nodes_serving) || 0;
  const cents = num(value.api_value_cents) || 0, balance = num(value.balance) || 0;
  let tag;
  if (!(cents > 0) && active === 0) tag = 'Standing by. The network is here when you need it.';
  else if (active > 0) tag = 'Busy saving you money.';
  else if (balance > 500000) tag = 'The network owes you: you have given more than you took.';
  else if (balance < -500000) tag = 'You are running a tab with the network.';
  else tag = 'Busy saving you money.';
  setText('relay-tagline', tag);

  $('relay-live').classList.toggle('idle', active === 0 && nodes === 0);
  setText('relay-active', active);
  setText('relay-nodes', nodes);
  setText('relay-ratio', nodes > 0 && active > 0 ? (nodes / active).toFixed(1) + 'x' : nodes > 0 ? nodes + 'x' : '–');
  setText('relay-pill', active > 0 || nodes > 0 ? 'relaying' : 'idle');

  setText('relay-saved', fmtCents(cents));
  setText('relay-saved-label', cents === 0 ? 'nothing saved yet' : 'saved against API prices');
  const served = num(value.tokens_served) || 0;
  show('relay-given-wrap', served > 0);
  if (served > 0) setText('relay-given', fmtCents(Math.round(served * 300 / 1e6)));
  const before = num(value.tokens_before_compression) || 0, saved = num(value.tokens_saved) || 0;
  if (before > 0 && saved > 0) {
    setText('relay-compression', Math.round(saved / before * 100) + '%');
    setText('relay-compression-detail', 'compression: ' + fmtTokens(before) + ' → ' + fmtTokens(before - saved));
  } else {
    setText('relay-compression', '–');
    setText('relay-compression-detail', 'compression');
  }
  setText('relay-balance', fmtTokens(balance));

  const activity = hours(r.hourly_activity);
  renderStrip('strip-activity', activity);
  setText('strip-activity-peak', peakText(activity, 'I was'));
  const servedH = hours(r.hourly_served);
  const anyServed = servedH.some((v) => v > 0);
  show('strip-served-box', anyServed);
  if (anyServed) {
    renderStrip('strip-served', servedH);
    setText('strip-served-peak', peakText(servedH, 'My node was'));
  }

  const usage = r.usage || {};
  const days = usage.period === '30d' ? 30 : usage.period === '90d' ? 90 : 7;
  setText('daily-title', usage.period === '30d' ? 'Last 30 days' : usage.period === '90d' ? 'Last 90 days' : 'This week');
  const buckets = Array.isArray(usage.buckets) ? usage.buckets : [];
  const byDate = new Map(buckets.map((b) => [b.date, b]));
  const scale = Math.max(1, ...buckets.map((b) => (num(b.consumed) || 0) + (num(b.served) || 0)));
  const box = $('daily');
  box.textContent = '';
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  for (let i = days - 1; i >= 0; i--) {
    const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - i);
    const b = byDate.get(isoDate(d)) || {};
    const c = num(b.consumed) || 0, s = num(b.served) || 0;
    const row = el('div', 'day' + (i === 0 ? ' today' : ''));
    row.dataset.date = isoDate(d);
    const track = el('div', 'track');
    const sv = el('div', 'served');
    sv.style.width = ((c + s) / scale) * 100 + '%';
    const cv = el('div', 'consumed');
    cv.style.width = (c / scale) * 100 + '%';
    track.append(sv, cv);
    row.append(el('span', null, d.toLocaleDateString('en', { weekday: 'short' })), track, el('span', 'muted', c + s > 0 ? fmtTokens(c + s) : ''));
    box.append(row);
  }
  for (const b of document.querySelectorAll('.period')) b.classList.toggle('active', b.dataset.period === S.period);
}

// ---- Computers list --------------------------------------------------------------

async function loadUserNodes() {
  const r = await read('/api/user-nodes');
  if (!r || r.error) return;
  const total = num(r.total) || 0;
  show('nodes-card', total > 0);
  if (total === 0) return;
  setText('nodes-subtitle', (num(r.online_count) || 0) + ' of ' + total + ' online');
  const list = $('nodes-list');
  list.textContent = '';
  for (const n of r.nodes || []) {
    const row = el('div', 'node-row');
    row.append(el('strong', null, n.display_name || String(n.id || '').slice(0, 8)));
    row.append(el('span', n.online ? 'online' : 'offline', n.online ? 'online' : 'offline'));
    if (n.total_served > 0) row.append(el('span', 'muted', fmtTokens(n.total_served) + ' served'));
    list.append(row);
  }
}

// ---- Pipeline aggregates and request log -------------------------------------------

async function loadActivity() {
  const a = await read('/api/activity');
  if (!a) return;
  const n = num(a.sampled) || 0;
  show('activity-box', n > 0);
  if (n === 0) return;
  setText('activity-toggle', 'Context optimizer over ' + n + ' ' + plural(n, 'request', 'requests'));
  const body = $('activity-body');
  body.textContent = '';
  body.append(el('p', null, 'Retention ' + fmtPct(a.retention_mean) + ' · shadow hit rate ' + fmtPct(a.shadow_hit_rate) + ' (' + (a.shadow_lookups || 0) + ' of ' + ((a.shadow_stores || 0) + (a.shadow_lookups || 0)) + ')'));
  const table = el('table', 'table');
  const head = el('tr');
  for (const h of ['Stage', 'Fired', 'Won', 'Saved']) head.append(el('th', null, h));
  table.append(head);
  const mws = Array.isArray(a.middlewares) ? a.middlewares : [];
  if (!mws.some((m) => m.fired > 0)) {
    const tr = el('tr');
    const td = el('td', 'muted', 'No stage fired.');
    td.colSpan = 4;
    tr.append(td);
    table.append(tr);
  }
  else for (const m of mws) {
    const tr = el('tr');
    tr.append(el('td', null, m.name), el('td', null, fmtPct(m.fire_rate) + ' (' + m.fired + ')'), el('td', null, m.fired ? fmtPct(m.win_rate) : '–'), el('td', null, fmtBytes(m.bytes_saved)));
    table.append(tr);
  }
  body.append(table);
  if (Array.isArray(a.prefix_histogram) && a.prefix_samples != null) {
    const max = Math.max(1, ...a.prefix_histogram.map((b) => num(b.count) || 0));
    for (const b of a.prefix_histogram) {
      const row = el('div', 'day');
      const track = el('div', 'track');
      const bar = el('div', 'consumed');
      bar.style.width = ((num(b.count) || 0) / max) * 100 + '%';
      track.append(bar);
      row.append(el('span', null, b.label), track, el('span', 'muted', b.count));
      body.append(row);
    }
  }
}

async function loadRequestStats() {
  const r = await read('/api/request-stats');
  if (!r) return;
  const reqs = Array.isArray(r.requests) ? r.requests : [];
  show('requests-box', reqs.length > 0);
  if (reqs.length === 0) return;
  const mean = reqs.reduce((a, q) => a + (num(q.TokensPerSecond) || 0), 0) / reqs.length;
  setText('requests-toggle', reqs.length + ' ' + plural(reqs.length, 'request', 'requests') + ' · ' + mean.toFixed(1) + ' tok/s on average');
  const body = $('requests-body');
  body.textContent = '';
  for (const q of reqs) {
    const tr = el('tr', 'req');
    const t = q.timestamp ? new Date(q.timestamp) : null;
    tr.append(
      el('td', null, t && !isNaN(t) ? t.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit', second: '2-digit' }) : '–'),
      el('td', null, fmtTokens(q.InputTokens) + ' → ' + fmtTokens(q.OutputTokens)),
      el('td', null, (num(q.ReductionPercent) || 0).toFixed(1) + '%'),
      el('td', null, (num(q.TokensPerSecond) || 0).toFixed(1)),
      el('td'));
    tr.lastChild.append(el('span', 'tier', q.PressureTier || 'low'));
    const detail = el('tr', 'hidden');
    const td = el('td', 'small muted', 'In ' + (q.InputTokens || 0) + ' · out ' + (q.OutputTokens || 0) + ' · ' + (q.InferenceTimeMs || 0) + ' ms · tools ' + (q.ToolsOriginal || 0) + ' → ' + (q.ToolsOptimized || 0) + ' · helpers ' + (q.HelpersDispatched || 0) + ' · pressure ' + (q.PressureTier || 'low'));
    td.colSpan = 5;
    detail.append(td);
    tr.addEventListener('click', () => detail.classList.toggle('hidden'));
    body.append(tr, detail);
  }
}

// ---- Wiring ----------------------------------------------------------------------

function wire() {
  for (const b of document.querySelectorAll('.mode, .choice')) b.addEventListener('click', () => chooseMode(b.dataset.mode));
  $('private-warning-cancel').addEventListener('click', () => show('private-warning', false));
  $('private-warning-go').addEventListener('click', () => { show('private-warning', false); switchMode('private'); });
  $('privacy-decline').addEventListener('click', () => { show('privacy-modal', false); S.pendingMode = null; });
  $('privacy-accept').addEventListener('click', acceptPrivacy);
  $('private-remote-link').addEventListener('click', (ev) => {
    ev.preventDefault();
    const target = $('nodes-card').classList.contains('hidden') ? $('computer-card') : $('nodes-card');
    target.scrollIntoView({ behavior: 'smooth' });
  });
  $('setup-run').addEventListener('click', startSweep);
  $('mode-error-fix').addEventListener('click', () => {
    if (S.missing.length > 0 && S.ollamaReachable) download(S.missing[0]);
    else startSweep();
  });

  for (const b of $('battery-mode').querySelectorAll('button')) {
    b.addEventListener('click', () => { setActive('battery-mode', b.dataset.value); saveSetting({ battery_mode: b.dataset.value }); });
  }
  for (const [id, key] of [['load-mode', 'load_mode'], ['gpu-mode', 'gpu_mode'], ['swap-mode', 'swap_mode']]) {
    $(id).addEventListener('change', () => saveSetting({ [key]: $(id).value }));
  }
  $('nice-ollama').addEventListener('change', () => saveSetting({ nice_ollama: $('nice-ollama').value === 'true' }));
  $('update-check').addEventListener('click', checkUpdate);
  for (const b of $('auto-update').querySelectorAll('button')) b.addEventListener('click', () => setAutoUpdate(b.dataset.value === 'true'));
  for (const b of $('start-mode').querySelectorAll('button')) {
    b.addEventListener('click', () => { setActive('start-mode', b.dataset.value); saveSetting({ start_mode: b.dataset.value }); });
  }
  $('tools-run').addEventListener('click', () => runBenchmark($('tools-model-field').value.trim()));
  $('tools-copy').addEventListener('click', copyEval);
  for (const b of $('capture').querySelectorAll('button')) b.addEventListener('click', () => setCapture(b.dataset.value === 'true'));
  $('open-captures').addEventListener('click', openCaptures);
  $('search-save').addEventListener('click', () => {
    const key = $('search-key').value.trim();
    if (!key) {
      flash('search-result', 'Enter a key first.', 3000);
      return;
    }
    searchPost({ web_search_tinyfish_api_key: key, web_search_enabled: true }, 'Key saved.');
  });
  $('search-clear').addEventListener('click', () => searchPost({ web_search_tinyfish_api_key: '' }, 'Key cleared.'));
  for (const b of $('search-enabled').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      const on = b.dataset.value === 'true';
      setActive('search-enabled', on);
      searchPost({ web_search_enabled: on }, on ? 'Web search on.' : 'Web search off.');
    });
  }
  $('config-toggle').addEventListener('click', () => show('config-form', $('config-form').classList.contains('hidden')));
  $('config-form').addEventListener('focusin', () => show('config-form', true));
  $('config-form').addEventListener('submit', saveConfig);

  $('prompt-run').addEventListener('click', startSweep);
  $('error-retry').addEventListener('click', startSweep);
  $('download-run').addEventListener('click', () => download(S.missing[0]));
  $('client-only-override').addEventListener('click', overrideClientOnly);
  $('login-start').addEventListener('click', startLogin);
  $('login-cancel').addEventListener('click', cancelLogin);
  $('login-copy').addEventListener('click', copyCode);
  for (const b of document.querySelectorAll('.period')) {
    b.addEventListener('click', () => { S.period = b.dataset.period; loadRelayStats(); });
  }
}

function boot() {
  wire();
  loadPrivacy();
  loadStatus();
  loadLogs();
  loadOllama().then(() => { loadBenchmark(); loadModels(); });
  loadNetwork();
  loadBalance();
  loadAuth();
  loadAccount();
  loadRequestStats();
  loadActivity();
  loadRelayStats();
  loadUserNodes();
  loadCapture();
  if (!document.hidden) startPolling();
}

boot();
