// Browser harness for the window document: a headless Chromium driven by
// playwright-core, pointed either at a running program (KORVANTA_UI_URL, for
// example the application in demo mode with its local HTTP port) or, without
// one, at a fresh stand-in router per test.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.KORVANTA_CHROMIUM || '/usr/bin/chromium';
const OUTPUT = process.env.KORVANTA_BROWSER_OUTPUT || path.join(__dirname, 'output');
const VIEWPORT = { width: 400, height: 600 };

// Values the first-run road types in. The stand-in's by default; a real demo
// build names its own through the environment.
const DEMO = {
  code: process.env.KORVANTA_DEMO_CODE || '24680',
  password: process.env.KORVANTA_DEMO_PASSWORD || 'korvanta',
  pairingCode: process.env.KORVANTA_PAIRING_CODE || 'K7M2P9Q4R8T3',
};

function startStandIn() {
  const html = process.env.KORVANTA_UI_HTML;
  if (!html || !fs.existsSync(html)) {
    throw new Error(`the built window document is needed: KORVANTA_UI_HTML=${html || '(unset)'}`);
  }
  const child = spawn(process.execPath, [path.join(__dirname, 'stand_in_router.js')], {
    env: Object.assign({}, process.env, {
      KORVANTA_UI_HTML: html,
      STANDIN_PORT: '0',
      // Demo waits and call ticks at a fifth of their length: a call a second.
      STANDIN_SPEED: process.env.STANDIN_SPEED || '0.2',
    }),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => { child.kill(); reject(new Error('stand-in did not start')); }, 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/stand-in router on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], stop: () => child.kill() });
      }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`stand-in exited with ${code}`)); });
  });
}

// Opens a browser on a fresh profile. Returns { page, context, base, requests, close }.
// `requests` collects every POST the page sends to the application, with its
// parsed body. Anything not addressed to 127.0.0.1 is aborted, so a fault in
// the document can never reach the network.
async function open(options) {
  options = options || {};
  const server = process.env.KORVANTA_UI_URL ? null : await startStandIn();
  const base = (process.env.KORVANTA_UI_URL || server.url).replace(/\/$/, '');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvanta-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: VIEWPORT,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  // 127.0.0.1 only: the window's server, and the service stand-in whose
  // link page the window opens in a tab of its own.
  await context.route((url) => !/^http:\/\/127\.0\.0\.1:\d+\//.test(url.href), (route) => route.abort());
  const page = context.pages()[0] || await context.newPage();
  const requests = [];
  const asked = { count: 0 };
  page.on('request', (req) => {
    if (req.method() === 'GET' && new URL(req.url()).pathname === '/api/state') asked.count += 1;
    if (req.method() !== 'POST') return;
    let body = null;
    try { body = JSON.parse(req.postData() || 'null'); } catch (e) { body = null; }
    requests.push({ path: new URL(req.url()).pathname, body });
  });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const polled = { count: 0 };
  if (options.state) await fakeState(page, options.state, polled);
  return {
    page,
    context,
    base,
    requests,
    pageErrors,
    posts: (p) => requests.filter((r) => r.path === p),
    // State polls answered so far (only with `options.state`).
    polls: () => polled.count,
    // State polls the page has sent, whatever answers them.
    asked: () => asked.count,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
      if (server) server.stop();
    },
  };
}

// A complete state object as the application answers it, with `over` merged in.
function stateObject(over) {
  return Object.assign({
    autostart: false, busy: false, chat: null, demo: true, error: null, forwards: [], hint: null,
    keychainReads: 0, keyringAsking: false, managed: 'local', me: 'Demo User', notice: '', noticeSeq: 0, notifications: false,
    paired: true, paused: false, photos: 0, revoked: false, running: false, screen: 'home', selftest: false,
    tg: 'ready', unreachable: false, version: '0.1.0', wantRunning: false, watching: [], welcomed: true,
  }, over);
}

// Answers the state poll from `source()` (a function returning overrides), and
// the chat list from `source().chatsList` when given, so a test sets exactly
// what the window sees whatever server sits behind it. Notifications are
// answered here too, so none is ever shown. `polled.count` counts the
// answered polls.
async function fakeState(page, source, polled) {
  await page.route((url) => url.pathname === '/api/state', (route) => {
    polled.count += 1;
    const over = Object.assign({}, source());
    delete over.chatsList;
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(stateObject(over)) });
  });
  await page.route((url) => url.pathname === '/api/chats', (route) => {
    const s = source();
    if (!s.chatsList) return route.fallback();
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ chats: s.chatsList }) });
  });
  await page.route((url) => url.pathname === '/api/notify', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' }));
}

// Saves the page at the window's size in the light and the dark look.
async function shot(page, name) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  // Through the design's own toggle, so the settings switch matches the look,
  // but without storing the choice.
  const look = (d) => setToggle(document.querySelector('.toggle[data-setting="dark-mode"]'), d);
  const wasDark = await page.evaluate(() => document.documentElement.classList.contains('dark-mode'));
  for (const dark of [false, true]) {
    await page.evaluate(look, dark);
    // Let the fade-in of a newly shown screen finish first.
    await page.waitForTimeout(260);
    await page.screenshot({ path: path.join(OUTPUT, `${name}-${dark ? 'dark' : 'light'}.png`) });
  }
  await page.evaluate(look, wasDark);
}

module.exports = { open, shot, stateObject, DEMO, OUTPUT };
