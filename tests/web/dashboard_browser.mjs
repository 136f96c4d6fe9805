// Drives the dashboard of a running agent in Debian's Chromium through playwright-core and prints one JSON
// document with what it saw; browser_dashboard.cpp starts the agent and judges the document.
//
//   node dashboard_browser.mjs '{"url": "...", "shots": "...", "payload_file": "...", "token": "..."}'
import { chromium } from 'playwright-core';
import http from 'node:http';

const cfg = JSON.parse(process.argv[2]);
const out = { ok: false, steps: {}, console_errors: [], page_errors: [], api_misses: [], timings: {} };
const TABS = ['chatPane', 'agentPane', 'agentGuiPane', 'tasksPane', 'jsonPane', 'cameraPane', 'devicePane',
  'logsPane', 'opsPane', 'settingsPane'];
const step = (name, value) => { out.steps[name] = value; };

// A request of our own, beside the browser (keep-alive, so that timings show the server, not connects).
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function request(method, path, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : JSON.stringify(body);
    const req = http.request(cfg.url + path, { method, agent, headers: Object.assign(data ? { 'Content-Type': 'application/json' } : {}, headers) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

async function measurePage() {
  const first = await request('GET', '/');
  step('page_bytes', Buffer.byteLength(first.body, 'utf8'));
  step('csp', first.headers['content-security-policy'] || '');
  const times = [];
  for (let i = 0; i < 30; i++) {
    const t0 = process.hrtime.bigint();
    await request('GET', '/?tab=chatPane');
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  out.timings.page_served_median_ms = times[Math.floor(times.length / 2)];
  out.timings.page_served_max_ms = times[times.length - 1];
}

function watch(page) {
  page.on('console', (msg) => {
    if (msg.type() === 'error') out.console_errors.push({ text: msg.text(), url: msg.location().url || '' });
  });
  page.on('pageerror', (err) => out.page_errors.push(String(err && err.message || err)));
  page.on('response', (res) => {
    const u = new URL(res.url());
    if (u.pathname.startsWith('/api/') && (res.status() === 404 || res.status() === 405)) {
      out.api_misses.push({ path: u.pathname, status: res.status(), method: res.request().method() });
    }
  });
}

// Counts the page's requests in flight, so that a tab can be judged once its loads are over.
const countFetches = () => {
  window.__inflight = 0;
  const original = window.fetch.bind(window);
  window.fetch = (...args) => {
    window.__inflight++;
    return original(...args).finally(() => { window.__inflight--; });
  };
};
const settled = (page) => page.waitForFunction(() => window.__inflight === 0, null, { timeout: 20000 });

async function openTabs(page) {
  const seen = {};
  for (const tab of TABS) {
    await page.click(`#tabBar a[data-tab="${tab}"]`);
    await page.waitForSelector(`#${tab}.pane.active`, { state: 'visible' });
    await settled(page);
    await page.screenshot({ path: `${cfg.shots}/${tab}.png`, fullPage: true });
    seen[tab] = await page.evaluate((id) => ({
      url: location.pathname + location.search + location.hash,
      visible: document.getElementById(id).offsetHeight > 0,
      notes: Array.from(document.querySelectorAll(`#${id} .note`)).filter((n) => !n.hidden).map((n) => n.textContent),
    }), tab);
  }
  step('tabs', seen);
}

async function chatRoundTrip(page) {
  await page.click('#tabBar a[data-tab="chatPane"]');
  await page.fill('#chatInput', cfg.chat_message);
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('chatStatus').textContent === '完成' ||
    document.getElementById('chatStatus').textContent === '請求失敗。', null, { timeout: 60000 });
  const bubbles = await page.$$eval('#chatLog .bubble', (nodes) => nodes.map((n) => ({ cls: n.className, text: n.textContent })));
  const images = await page.$$eval('#chatLog img', (nodes) => nodes.length);
  const pwned = await page.evaluate(() => window.__pwned === true);
  step('chat', { status: await page.textContent('#chatStatus'), bubbles, images_in_chat: images, script_ran: pwned,
    send_enabled: await page.isEnabled('#chatSend') });
}

async function runPayload(page) {
  await page.click('#tabBar a[data-tab="agentGuiPane"]');
  await settled(page);
  const payload = { type: 'command', command: `printf payload-ran > '${cfg.payload_file}'` };
  await page.fill('#guiEditor', JSON.stringify(payload));
  await page.click('#guiRun');
  await page.waitForFunction(() => /已執行|失敗|錯誤/.test(document.getElementById('guiStatus').textContent), null, { timeout: 60000 });
  const status = await page.textContent('#guiStatus');
  const result = JSON.parse(await page.textContent('#guiResult'));
  await page.fill('#guiEditor', '{not json');
  await page.click('#guiPreview');
  step('payload', { status, result, bad_json_status: await page.textContent('#guiStatus') });
}

// The schedule tab edits tasks.txt and the alarms through its own inputs and buttons, as a user would.
async function scheduleEdits(page) {
  await page.click('#tabBar a[data-tab="tasksPane"]');
  await page.waitForSelector('#tasksPane.pane.active', { state: 'visible' });
  await settled(page);
  const loaded = await page.inputValue('#tasksText');
  await page.fill('#tasksText', cfg.task_text);
  await page.click('#tasksSave');
  await page.waitForFunction(() => /已儲存|失敗|錯誤/.test(document.getElementById('tasksStatus').textContent), null, { timeout: 20000 });
  const tasksStatus = await page.textContent('#tasksStatus');

  const rows = () => page.$$eval('#alarmRows tr', (trs) => trs.map((tr) => Array.from(tr.querySelectorAll('td')).map((td) => td.textContent)));
  const rowShown = (message, state) => page.waitForFunction(([m, s]) => Array.from(document.querySelectorAll('#alarmRows tr')).some((tr) => {
    const cells = Array.from(tr.querySelectorAll('td')).map((td) => td.textContent);
    return cells[1] === m && (!s || cells[3] === s);
  }) || /失敗|錯誤/.test(document.getElementById('alarmStatus').textContent), [message, state], { timeout: 20000 });
  const addAlarm = async (a) => {
    await page.fill('#alarmTime', a.time);
    await page.selectOption('#alarmRepeat', a.repeat);
    await page.fill('#alarmMessage', a.message);
    await page.click('#alarmForm button[type="submit"]');
    await rowShown(a.message);
    await settled(page);
  };
  for (const a of cfg.alarms) await addAlarm(a);
  const afterCreate = await rows();
  // Editing: the first alarm is switched off with its row's own button.
  const first = page.locator('#alarmRows tr', { hasText: cfg.alarms[0].message });
  await first.getByRole('button', { name: '停用' }).click();
  await rowShown(cfg.alarms[0].message, '停用');
  await settled(page);
  step('schedule', { loaded_text: loaded, tasks_status: tasksStatus, alarm_rows_created: afterCreate,
    alarm_rows_edited: await rows(), alarm_status: await page.textContent('#alarmStatus') });
}

async function logFollowsRequests(page) {
  await page.click('#tabBar a[data-tab="logsPane"]');
  await settled(page);
  const marker = cfg.log_marker;
  // A request made outside the page adds a line; the tab's own timer must bring it in.
  await request('POST', '/api/chat', { message: marker, execute: false });
  let shown = false;
  try {
    await page.waitForFunction((m) => Array.from(document.querySelectorAll('#logView .logText')).some((n) => n.textContent.includes(m)),
      marker, { timeout: 20000 });
    shown = true;
  } catch (_) { /* reported below */ }
  const head = await page.$$eval('#logView .logLine', (lines) => lines.slice(-3).map((l) => l.querySelector('.logHead').textContent));
  step('logs', { shown, status: await page.textContent('#logsStatus'), heads: head });
}

async function deepLinkLoadsOnlyItsTab(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const paths = [];
  page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.startsWith('/api/')) paths.push(u.pathname); });
  await page.addInitScript(countFetches);
  await page.goto(cfg.url + '/?tab=devicePane');
  await page.waitForSelector('#devicePane.pane.active', { state: 'visible' });
  await settled(page);
  step('deep_link', { api_paths: Array.from(new Set(paths)).sort(),
    active_tab: await page.$eval('.tab.active', (a) => a.dataset.tab) });
  await context.close();
}

async function tokenFromQueryIsKept(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const tokens = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) tokens.push(r.headers()['x-vivi-token'] || ''); });
  await page.addInitScript(countFetches);
  await page.goto(cfg.url + '/?token=' + encodeURIComponent(cfg.token));
  await settled(page);
  const stored = await page.evaluate(() => localStorage.getItem('vivi_web_token'));
  const addressAfter = await page.evaluate(() => location.href);
  tokens.length = 0;
  await page.goto(cfg.url + '/?tab=logsPane');
  await settled(page);
  step('token', { stored, address_after: addressAfter, later_tokens: Array.from(new Set(tokens)) });
  await context.close();
}

async function phoneLayout(browser) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  await page.addInitScript(countFetches);
  await page.goto(cfg.url + '/?tab=chatPane');
  await settled(page);
  await page.screenshot({ path: `${cfg.shots}/chatPane-phone.png` });
  await page.waitForFunction(() => document.readyState === 'complete');
  step('phone', { scroll_width: await page.evaluate(() => document.documentElement.scrollWidth),
    scroll_y: await page.evaluate(() => window.scrollY), address: await page.evaluate(() => location.hash) });
  await context.close();
}

async function inlineHandlersAreBlocked(page) {
  // The page never builds markup from data; this shows the policy would stop a handler if anything did.
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.innerHTML = '<img src="data:," onerror="window.__csp_ran = true">';
    document.body.append(box);
  });
  await page.waitForTimeout(300);
  step('csp_blocks_inline_handler', !(await page.evaluate(() => window.__csp_ran === true)));
}

const browser = await chromium.launch({
  executablePath: cfg.chromium || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
});
try {
  await measurePage();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  watch(page);
  await page.addInitScript(countFetches);
  await page.addInitScript(() => {
    // The first moment the chat box can take a message: visible, enabled, and its form handled.
    const check = () => {
      const input = document.getElementById('chatInput');
      const pane = document.getElementById('chatPane');
      if (input && pane && pane.classList.contains('active') && input.offsetParent !== null && !input.disabled) {
        window.__usableAt = performance.now();
        return;
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  // The first load pays for the browser's own start; the second one shows the page alone.
  for (const round of ['cold', 'warm']) {
    await page.goto(cfg.url + '/?tab=chatPane');
    await page.waitForFunction(() => window.__usableAt !== undefined, null, { timeout: 20000 });
    out.timings[round] = await page.evaluate(() => {
      const n = performance.getEntriesByType('navigation')[0];
      const paint = Object.fromEntries(performance.getEntriesByType('paint').map((p) => [p.name, p.startTime]));
      return { chat_usable_ms: window.__usableAt, response_end_ms: n.responseEnd,
        usable_after_response_ms: window.__usableAt - n.responseEnd, first_contentful_paint_ms: paint['first-contentful-paint'] };
    });
  }
  await settled(page);
  step('title', await page.title());
  step('lang', await page.getAttribute('html', 'lang'));
  step('initial_system_line', await page.textContent('#chatLog .bubble.system'));
  step('badges', await page.$$eval('.badge', (b) => b.map((x) => x.textContent)));
  step('qr_shown', await page.$eval('#qrImage', (img) => !img.hidden && img.naturalWidth > 0));

  await openTabs(page);
  await chatRoundTrip(page);
  await runPayload(page);
  await scheduleEdits(page);
  await logFollowsRequests(page);
  const errorsBeforeProbe = out.console_errors.length;
  await inlineHandlersAreBlocked(page);
  out.console_errors.length = errorsBeforeProbe; // the probe's own policy report is expected
  await context.close();

  await deepLinkLoadsOnlyItsTab(browser);
  if (cfg.token) await tokenFromQueryIsKept(browser);
  await phoneLayout(browser);
  out.ok = true;
} catch (err) {
  out.error = String(err && err.stack || err);
} finally {
  await browser.close();
  agent.destroy();
}
process.stdout.write(JSON.stringify(out) + '\n');
