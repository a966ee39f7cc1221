#!/usr/bin/env node
// A stand-in for the desktop application's window router, for driving the
// window document in a browser before (or without) the real program. It
// serves the built document at "/" and answers the window's routes with state
// objects of the real shape, from demo-like data: a scripted sign-in, five
// chats with generated avatars, and invented calls once reading starts.
//
// Environment:
//   KORVANTA_UI_HTML   the built document (required)
//   STANDIN_PORT       port on 127.0.0.1 (default 0: any free port)
//   STANDIN_SPEED      time scale for the demo's waits and call ticks (default 1)
//   STANDIN_SELFTEST   "1" makes the state's `selftest` true
// Prints "stand-in router on http://127.0.0.1:{port}" once it listens.
'use strict';

const fs = require('fs');
const http = require('http');

const DEMO_CODE = '24680';
const DEMO_PASSWORD = 'korvanta';
const PAIRING_CODE = 'K7M2P9Q4R8T3';
const PAIRING_ALPHABET = /^[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{12}$/;
const MINTS = [
  'JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN',
  'DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263',
  '7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr',
];
const OUTCOMES = [['forwarded', null], ['queued', null], ['skipped', 'CHAT_NOT_ENABLED'], ['filled', null]];
const DEMO_CHATS = [
  ['Solana Alpha Calls', 'channel', true],
  ['Memecoin Hunters', 'group', true],
  ['Launchpad Alerts', 'channel', true],
  ['Korvanta Test', 'group', false],
  ['Mum', 'private', false],
];
const PAIRS = [['#BE1B2A', '#212323'], ['#14B8A6', '#1E3A8A'], ['#F59E0B', '#BE1B2A']];

const html = fs.readFileSync(process.env.KORVANTA_UI_HTML || die('KORVANTA_UI_HTML is not set'));
const speed = Number(process.env.STANDIN_SPEED || '1') || 1;
const later = (ms, f) => setTimeout(f, Math.max(1, Math.round(ms * speed)));

function die(msg) {
  process.stderr.write(`stand-in router: ${msg}\n`);
  process.exit(2);
}

function demoPhoto(n) {
  const r = ((Number(n) % 3) + 3) % 3;
  const [a, b] = PAIRS[r];
  return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">' +
    `<stop offset="0" stop-color="${a}"/><stop offset="1" stop-color="${b}"/></linearGradient></defs>` +
    '<rect width="64" height="64" fill="url(#g)"/><circle cx="32" cy="26" r="11" fill="#fff" opacity=".85"/>' +
    '<rect x="14" y="41" width="36" height="16" rx="8" fill="#fff" opacity=".85"/></svg>';
}

// ---- application state ------------------------------------------------------

const app = {
  tg: 'starting', error: null, hint: null, me: null, busy: false,
  settings: { sources: [], running: false, notifications: false, welcomed: false, paused: false },
  autostart: false,
  paired: false,
  managed: { mode: '', watching: [], revoked: false },
  rows: [],
  chatIds: [],
  started: false,
  notice: '', noticeSeq: 0,
  calls: [],
  answers: [],
  waiting: null,
};

function setTg(word, error, hint) {
  app.tg = word;
  app.error = error === undefined ? null : error;
  app.hint = hint === undefined ? null : hint;
  app.busy = false;
}

function rowById(id) {
  return app.rows.find((r) => r.id === id);
}

function chatJson(id) {
  const r = rowById(id);
  if (!r) return { id, title: `Chat ${id}` };
  return { id: r.id, photo: r.photo, thumb: r.thumb, title: r.title };
}

function rowJson(r) {
  return { id: r.id, kind: r.kind, photo: r.photo, thumb: r.thumb, title: r.title, username: r.username };
}

function checkCanStart() {
  if (app.tg !== 'ready') return 'Connect your Telegram account first.';
  if (!app.settings.sources.length) return 'Choose a Telegram chat first.';
  if (!app.paired) return 'Link this computer to your Korvanta account first.';
  return null;
}

function apply() {
  const s = app.settings;
  const m = app.managed;
  const candidate = m.mode === 'server' ? m.watching.slice() : (s.running ? s.sources.slice() : []);
  let list = [];
  if (!s.paused && candidate.length && !m.revoked && app.tg === 'ready' && app.paired) {
    if (!app.started) {
      app.started = true;
      demoCalls(0);
    }
    list = candidate;
  }
  app.chatIds = list;
}

function demoCalls(v) {
  later(5000, () => {
    if (app.chatIds.length) {
      const chat = String(app.chatIds[0]);
      const [state, reason] = OUTCOMES[v % 4];
      const row = rowById(app.chatIds[0]);
      app.calls.push({
        chat: row ? row.title : chat,
        how: v % 3 === 1 ? 'fragment' : 'text',
        mint: MINTS[v % 3],
        reason,
        state,
        t: Date.now(),
      });
    }
    demoCalls(v + 1);
  });
}

function state() {
  return {
    autostart: app.autostart,
    busy: app.busy,
    chat: app.settings.sources.length ? chatJson(app.settings.sources[0]) : null,
    demo: true,
    error: app.error,
    forwards: app.calls.slice(-50).reverse(),
    hint: app.hint,
    keychainReads: 0,
    keyringAsking: false,
    managed: app.managed.mode,
    me: app.me,
    notice: app.notice,
    noticeSeq: app.noticeSeq,
    notifications: app.settings.notifications,
    paired: app.paired,
    paused: app.settings.paused,
    photos: app.rows.filter((r) => r.photo).length,
    revoked: app.managed.revoked,
    running: app.started && app.chatIds.length > 0,
    screen: !(app.paired || app.settings.welcomed) ? 'welcome' : !app.paired ? 'link' : app.tg !== 'ready' ? 'telegram' : 'home',
    selftest: process.env.STANDIN_SELFTEST === '1',
    tg: app.tg,
    version: '0.1.0',
    wantRunning: app.settings.running && !app.settings.paused,
    watching: app.chatIds.map(chatJson),
    welcomed: app.paired || app.settings.welcomed,
  };
}

// ---- the demo sign-in -------------------------------------------------------

function ask(word, error, hint) {
  setTg(word, error, hint);
  return new Promise((resolve) => {
    if (app.answers.length) resolve(app.answers.shift());
    else app.waiting = resolve;
  });
}

async function demoBoot() {
  await new Promise((r) => later(300, r));
  let error;
  let phone;
  for (;;) {
    const a = await ask('phone', error);
    const digits = (a.match(/[0-9]/g) || []).length;
    if (a.trimStart().startsWith('+') && digits >= 8) { phone = a; break; }
    error = 'That phone number is not valid. Use the country code, e.g. +39.';
  }
  await new Promise((r) => later(600, r));
  error = undefined;
  for (;;) {
    const a = await ask('code', error, phone);
    if (a.trim() === DEMO_CODE) break;
    error = 'Wrong code. Check the latest message from Telegram.';
  }
  error = undefined;
  for (;;) {
    const a = await ask('password', error, 'usual one');
    if (a === DEMO_PASSWORD) break;
    error = 'Wrong password.';
  }
  app.me = 'Demo User';
  setTg('loading');
  await new Promise((r) => later(800, r));
  app.rows = DEMO_CHATS.map(([title, kind, avatar], n) => ({
    id: -(1001000000000 + n),
    title,
    kind,
    username: null,
    thumb: avatar ? 'data:image/svg+xml;base64,' + Buffer.from(demoPhoto(n)).toString('base64') : null,
    photo: null,
    photoPath: null,
    n,
  }));
  later(2000, () => {
    for (const r of app.rows) {
      if (r.thumb) { r.photoPath = `demo:${r.n}`; r.photo = `/photo/${r.id}`; }
    }
  });
  setTg('ready');
  apply();
  followServer();
}

// The service stand-in answers that chat routes are not live: local mode.
function followServer() {
  if (!app.paired) { later(500, followServer); return; }
  later(500, () => { app.managed.mode = 'local'; apply(); });
}

// ---- routes -----------------------------------------------------------------

// JSON with every object's keys in ascending order, compact.
function sortedJson(v) {
  if (Array.isArray(v)) return '[' + v.map(sortedJson).join(',') + ']';
  if (v && typeof v === 'object') {
    return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + sortedJson(v[k])).join(',') + '}';
  }
  return JSON.stringify(v === undefined ? null : v);
}

const reply = (status, type, body) => ({ status, type, body });
const okJson = (v) => reply(200, 'application/json', sortedJson(v));
const errJson = (status, msg) => reply(status, 'application/json', sortedJson({ error: msg }));

function chatIdText(t) {
  let s = String(t).trim();
  while (s.endsWith('i64')) s = s.slice(0, -3);
  if (!/^[+-]?\d+$/.test(s)) return null;
  const v = BigInt(s);
  if (v < -(2n ** 63n) || v >= 2n ** 63n) return null;
  return Number(v);
}

function linkPage(heading, line, button) {
  const esc = (t) => String(t).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Korvanta</title></head><body><h1>${esc(heading)}</h1><p>${esc(line)}</p>` +
    (button ? '<form method="post" action="/link"><button type="submit">Link this computer</button></form>' : '') + '</body></html>';
}

function field(body, key, type) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return undefined;
  const v = body[key];
  return typeof v === type ? v : undefined;
}

function route(method, rawPath, bodyText) {
  const path = rawPath.split('?')[0];
  let body = null;
  try { body = bodyText.length ? JSON.parse(bodyText) : null; } catch (e) { body = null; }

  if (method === 'GET') {
    if (path === '/' || path === '/index.html') return reply(200, 'text/html; charset=utf-8', html);
    if (path === '/api/state') return okJson(state());
    if (path === '/api/chats') return okJson({ chats: app.rows.map(rowJson) });
    // The service's link page, played here as the demo's stand-in does.
    if (path === '/link') return reply(200, 'text/html; charset=utf-8', linkPage('Link Korvanta Reader', 'Signed in to Korvanta. Link Korvanta Reader on this computer to your account.', true));
    if (path.startsWith('/photo/')) {
      const idText = path.slice('/photo/'.length);
      const r = /^[+-]?\d+$/.test(idText) ? rowById(Number(idText)) : null;
      if (!r || !r.photoPath) return errJson(404, 'no photo');
      return reply(200, 'image/svg+xml', demoPhoto(Number(r.photoPath.slice(5)) || 0));
    }
    return errJson(404, 'not found');
  }
  if (method !== 'POST') return errJson(404, 'not found');
  if (path === '/link') {
    // A second click-through, or this page opened again, finds the
    // computer linked: that is what the user came for.
    if (app.paired) return reply(200, 'text/html; charset=utf-8', linkPage('Already linked', 'This computer is linked to your Korvanta account. You can close this tab.', false));
    const r = route('POST', '/api/pair', JSON.stringify({ code: PAIRING_CODE }));
    if (r.status === 200) return reply(200, 'text/html; charset=utf-8', linkPage('This computer is linked', 'Korvanta Reader continues by itself. You can close this tab.', false));
    return reply(409, 'text/html; charset=utf-8', linkPage('Not linked', JSON.parse(r.body).error, false));
  }
  switch (path) {
    case '/api/welcome':
      app.settings.welcomed = true;
      return okJson(state());
    case '/api/settings': {
      const n = field(body, 'notifications', 'boolean');
      if (n !== undefined) app.settings.notifications = n;
      const a = field(body, 'autostart', 'boolean');
      if (a !== undefined) app.autostart = a;
      return okJson(state());
    }
    case '/api/run': {
      const on = body && body.on === true;
      if (app.managed.mode === 'server') return errJson(409, 'Start and stop chats in your terminal.');
      if (on) {
        const why = checkCanStart();
        if (why) return errJson(409, why);
      }
      app.settings.running = on;
      if (on) app.settings.paused = false;
      apply();
      return okJson(state());
    }
    case '/api/chat': {
      if (app.managed.mode === 'server') return errJson(409, 'Chats are managed in your terminal.');
      const raw = body && body.id;
      const id = Number.isSafeInteger(raw) ? raw : (typeof raw === 'string' ? chatIdText(raw) : null);
      if (id === null) return errJson(400, 'Enter one valid chat ID.');
      if (app.tg === 'ready' && !rowById(id)) return errJson(400, 'That chat is not in your Telegram account.');
      app.settings.sources = [id];
      apply();
      return okJson(state());
    }
    case '/api/lookup_chat': {
      const raw = field(body, 'id', 'string');
      const id = raw === undefined ? null : chatIdText(raw);
      if (id === null) return errJson(400, 'Enter one valid chat ID.');
      const r = rowById(id);
      if (r) return okJson({ chat: rowJson(r) });
      return errJson(404, 'Chat not found.');
    }
    case '/api/answer': {
      const value = field(body, 'value', 'string') || '';
      if (!value.trim()) return errJson(400, 'Fill in the field first.');
      app.busy = true;
      // The answer reaches the sign-in a moment later, as over a channel.
      later(150, () => {
        if (app.waiting) { const w = app.waiting; app.waiting = null; w(value); } else app.answers.push(value);
      });
      return okJson({ ok: true });
    }
    case '/api/pair': {
      const code = (field(body, 'code', 'string') || '').trim().toUpperCase();
      if (app.paired) return errJson(400, 'This computer is already linked.');
      if (!PAIRING_ALPHABET.test(code)) return errJson(400, 'The code has 12 letters and digits.');
      if (code !== PAIRING_CODE) return errJson(400, 'That code is wrong or expired. Generate a new one in the terminal.');
      app.paired = true;
      apply();
      return okJson(state());
    }
    case '/api/unpair':
      app.paired = false;
      app.settings.running = false;
      apply();
      return okJson({ ok: true });
    case '/api/link_intent':
      return okJson({ ok: true });
    case '/api/open': {
      const url = field(body, 'url', 'string') || '';
      // Which addresses may open is the application's decision, tested
      // against the application itself (window.test.js, with run_demo.sh):
      // no copy of its allow-list here that a change there could leave
      // behind. The window opens only https pages.
      if (!url.startsWith('https://')) return errJson(400, 'Link not allowed.');
      // A window in a browser tab opens the page itself, at this address.
      const page = url === 'https://terminal.korvanta.io/razezud?link=desktop' ? `http://127.0.0.1:${server.address().port}/link` : url;
      return okJson(field(body, 'tab', 'boolean') ? { ok: true, url: page } : { ok: true });
    }
    case '/api/notify':
      return okJson({ ok: true });
    case '/api/clear_history':
      app.calls = [];
      return okJson(state());
    default:
      return errJson(404, 'not found');
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const r = route(req.method, req.url, Buffer.concat(chunks).toString('utf8'));
    const buf = Buffer.isBuffer(r.body) ? r.body : Buffer.from(r.body, 'utf8');
    res.writeHead(r.status, {
      'Content-Type': r.type,
      'Content-Length': buf.length,
      'Cache-Control': 'no-store',
      Connection: 'close',
    });
    res.end(buf);
  });
});

server.listen(Number(process.env.STANDIN_PORT || 0), '127.0.0.1', () => {
  process.stdout.write(`stand-in router on http://127.0.0.1:${server.address().port}\n`);
  demoBoot();
});
