// The window document in headless Chromium: the first run from the welcome
// cover to recent calls, the appearance settings, notices, notifications and
// the text-only rule for chat titles.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { open, shot, DEMO } = require('./harness');

const WAIT = { timeout: 30000 };

async function text(page, selector) {
  return (await page.locator(selector).first().textContent()).trim();
}

async function waitText(page, selector, expected, timeout) {
  await page.waitForFunction(([sel, want]) => {
    const e = document.querySelector(sel);
    return !!e && e.textContent.includes(want);
  }, [selector, expected], { timeout: timeout || 30000 });
}

async function until(check, timeout) {
  const end = Date.now() + (timeout || 30000);
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits until the window has asked for its state `n` more times. It handles
// one answer (redraw, notices, notifications, the self-test) before it asks
// again, so by then whatever the earlier answers make it do has been done.
async function afterPolls(h, n) {
  const want = h.polls() + n;
  await until(() => h.polls() >= want, 60000);
}

// The same for a window whose state polls are not faked.
async function afterAsked(h, n) {
  const want = h.asked() + n;
  await until(() => h.asked() >= want, 60000);
}

test('first run: welcome, link, sign-in, chat choice, reading, recent calls, clear history', { timeout: 180000 }, async () => {
  const h = await open();
  const { page } = h;
  try {
    await page.goto(h.base + '/');
    assert.equal(await page.title(), 'Korvanta Reader');

    // Welcome cover: the main button opens the service's link page (in the
    // demo, its stand-in on 127.0.0.1) in a tab of the same browser; a
    // double click is one click-through, with one link page.
    await page.getByRole('heading', { name: 'Korvanta Reader' }).waitFor(WAIT);
    await shot(page, 'welcome');
    const pages = page.context().pages().length;
    let opened = page.context().waitForEvent('page', WAIT);
    await page.getByRole('button', { name: 'Link to Korvanta' }).dblclick();
    let linkPage = await opened;
    await linkPage.getByRole('button', { name: 'Link this computer' }).waitFor(WAIT);
    const linkUrl = linkPage.url();
    assert.match(linkUrl, /^http:\/\/127\.0\.0\.1:\d+\/link$/);
    assert.ok(h.posts('/api/link_intent').length >= 1, 'the intent comes before the page');
    // Left without linking: the window waits on its link screen.
    await linkPage.close();
    await page.getByRole('heading', { name: 'Waiting for Korvanta' }).waitFor(WAIT);
    await afterAsked(h, 2);
    assert.equal(page.context().pages().length, pages, 'a second link page was opened');
    assert.equal(h.posts('/api/open').length, 1);
    assert.equal(h.posts('/api/welcome').length, 1);
    await shot(page, 'link');

    // A malformed pairing code is refused in the error line.
    await page.getByRole('button', { name: 'I have a code' }).click();
    const code = page.locator('#pair-code-cover');
    await code.fill('ABC');
    await code.press('Enter');
    await waitText(page, '.first-run .field-error', 'The code has 12 letters and digits.');

    // "Open Korvanta again" (double clicked: one page), one click on the
    // service's page, and the window continues by itself.
    opened = page.context().waitForEvent('page', WAIT);
    await page.getByRole('button', { name: 'Open Korvanta again' }).dblclick();
    linkPage = await opened;
    await linkPage.getByRole('button', { name: 'Link this computer' }).click();
    await linkPage.getByRole('heading', { name: 'This computer is linked' }).waitFor(WAIT);
    await page.locator('.first-run').waitFor({ state: 'hidden', ...WAIT });
    assert.equal(page.context().pages().length, pages + 1, 'a second link page was opened');
    assert.equal(h.posts('/api/open').length, 2);
    // The link page used again once linked reads as success.
    await linkPage.goto(linkUrl);
    await linkPage.getByRole('button', { name: 'Link this computer' }).click();
    await linkPage.getByRole('heading', { name: 'Already linked' }).waitFor(WAIT);
    assert.match(await linkPage.locator('body').textContent(), /You can close this tab\./);
    await linkPage.close();

    // Sign-in through the credentials overlay, opened from the home card.
    await waitText(page, '#engine-title', 'Connect.');
    await page.locator('#scraper-btn').click();
    await page.locator('#screen-credentials.active').waitFor(WAIT);
    await waitText(page, '#signin-box', 'Phone number');
    await shot(page, 'sign-in');
    const input = page.locator('#signin-input');
    await input.fill('333 1234567');
    await input.press('Enter');
    await waitText(page, '#signin-error', 'That phone number is not valid. Use the country code, e.g. +39.');
    await input.fill('+39 333 1234567');
    await page.locator('#signin-btn').click();
    await waitText(page, '#signin-box', 'Login code');
    assert.equal(await text(page, '#signin-box .field-hint'), 'Sent to your Telegram app for +39 333 1234567.');
    await page.locator('#signin-input').fill(DEMO.code);
    await page.locator('#signin-input').press('Enter');
    await waitText(page, '#signin-box', 'Two-step password');
    assert.equal(await text(page, '#signin-box .field-hint'), 'Hint: usual one');
    await page.locator('#signin-input').fill(DEMO.password);
    await page.locator('#signin-input').press('Enter');
    await waitText(page, '#signin-box', 'Connected as Demo User.');
    await page.waitForSelector('#link-card', WAIT);
    assert.match(await text(page, '#link-card'), /This computer is linked/);
    await page.keyboard.press('Escape');
    await page.locator('#screen-home.active').waitFor(WAIT);

    // Choose a chat: by title, then by id with the I64 suffix.
    await waitText(page, '#engine-title', 'Choose.');
    await page.getByRole('button', { name: 'Manage' }).click();
    await page.locator('#screen-telegram.active').waitFor(WAIT);
    await waitText(page, '.chat-results', 'Solana Alpha Calls');
    const titles = await page.locator('.chat-results .chat-title').allTextContents();
    assert.ok(!titles.includes('Mum'), 'private chats are not offered');
    const search = page.locator('#chat-search');
    await search.fill('memecoin');
    assert.deepEqual(await page.locator('.chat-results .chat-title').allTextContents(), ['Memecoin Hunters']);
    await page.locator('.chat-results .chat-row').first().click();
    await waitText(page, '#prototype-toast', 'Chosen: Memecoin Hunters.');
    await waitText(page, '.chosen-card', 'Memecoin Hunters');

    await search.fill('-1001000000000I64');
    await waitText(page, '.chat-results', 'Solana Alpha Calls');
    assert.equal(await page.locator('.chat-results .chat-row').count(), 1);
    await search.press('Enter');
    await waitText(page, '#prototype-toast', 'Chosen: Solana Alpha Calls.');
    assert.equal(await search.inputValue(), '');
    assert.deepEqual(h.posts('/api/chat').map((r) => r.body), [{ id: '-1001000000001' }, { id: '-1001000000000' }]);

    // An id the account does not know is looked up without its suffix.
    await search.fill('-1009999999999i64');
    await waitText(page, '.chat-results', 'Chat not found.');
    assert.deepEqual(h.posts('/api/lookup_chat').map((r) => r.body), [{ id: '-1009999999999' }]);
    await search.fill('');
    await shot(page, 'telegram');

    await page.keyboard.press('Escape');
    await waitText(page, '#engine-title', 'Ready.');
    assert.equal(await text(page, '#engine-caption'), 'Telegram · Solana Alpha Calls');
    await shot(page, 'home-idle');

    // Notifications on, then start reading.
    await page.locator('.settings-btn').click();
    await page.locator('.toggle[data-setting="notifications"]').click();
    await until(() => h.posts('/api/settings').some((r) => r.body.notifications === true));
    await page.keyboard.press('Escape');
    await page.locator('#scraper-btn').click();
    await waitText(page, '#engine-title', 'Monitoring.');
    assert.equal(await text(page, '#engine-state'), 'Scanning');
    assert.equal(await page.locator('input[data-active-platform="telegram"]').isChecked(), true);
    await shot(page, 'home-monitoring');

    // Recent calls arrive with their labels, and each new one is notified.
    await page.getByRole('button', { name: /Recent forwards/ }).click();
    await page.waitForFunction(() => document.querySelectorAll('.forward-row').length >= 3, null, { timeout: 60000 });
    const labels = await page.locator('.forward-pct').allTextContents();
    const oldest = labels.slice(-3);
    assert.deepEqual(oldest, ['Skipped', 'Buying', 'Forwarded']);
    assert.match(await page.locator('.forward-row').nth(labels.length - 3).locator('.forward-time').textContent(),
      / · chat off in terminal$/);
    assert.match(await page.locator('.forward-token-name').last().textContent(), /^JUPy…DvCN$/);
    await until(() => h.posts('/api/notify').length >= 3);
    // A slow machine may see two new calls in one poll, and a poll notifies
    // the newest first: the first call's note need not be the first note.
    const notes = h.posts('/api/notify');
    const first = notes.find((n) => n.body.body === 'JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN');
    assert.ok(first, JSON.stringify(notes.map((n) => n.body)));
    for (const n of notes) assert.equal(n.body.title, 'New call in Solana Alpha Calls');
    await shot(page, 'recent-calls');

    // Settings, then clear the history. Reading stops first: while it runs
    // the stand-in adds a call every 5 s, which a slow machine would show
    // in the cleared list.
    await page.keyboard.press('Escape');
    await page.locator('#scraper-btn').click();
    await waitText(page, '#engine-title', 'Ready.');
    await page.locator('.settings-btn').click();
    await page.locator('#screen-settings.active').waitFor(WAIT);
    assert.match(await text(page, '[data-row="storage"] .settings-value'), /^\d+ recent calls saved$/);
    assert.match(await text(page, '.version-info'), /· v0\.1\.0$/);
    await shot(page, 'settings');
    await page.locator('[data-action="clear-history"]').click();
    await waitText(page, '#prototype-toast', 'History cleared.');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: /Recent forwards/ }).click();
    assert.equal(await page.locator('#screen-forwards .empty-state').isVisible(), true);
    assert.equal(await page.locator('#screen-forwards .forward-list').isVisible(), false);

    assert.deepEqual(h.pageErrors, []);
  } finally {
    await h.close();
  }
});

function call(i, t) {
  return { chat: 'Solana Alpha Calls', how: 'text', mint: `Mint${String(i).padStart(4, '0')}xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx`, reason: null, state: 'forwarded', t };
}

test('notifications: none on the first draw, at most three new calls per poll', { timeout: 60000 }, async () => {
  const now = Date.now();
  let calls = [call(1, now - 5000), call(0, now - 9000)];
  const h = await open({ state: () => ({ notifications: true, forwards: calls, chat: { id: -1, title: 'Solana Alpha Calls', photo: null, thumb: null } }) });
  const { page } = h;
  try {
    await page.goto(h.base + '/');
    await waitText(page, '#engine-title', 'Ready.');
    await afterPolls(h, 3);
    assert.equal(h.posts('/api/notify').length, 0, 'the calls present at the first draw are not notified');

    calls = [6, 5, 4, 3, 2].map((i) => call(i, now + i)).concat(calls);
    await until(() => h.posts('/api/notify').length >= 3);
    await afterPolls(h, 3);
    const bodies = h.posts('/api/notify').map((r) => r.body.body);
    assert.deepEqual(bodies, [call(6).mint, call(5).mint, call(4).mint], 'the three newest, the fourth and fifth never');
  } finally {
    await h.close();
  }
});

test('dark mode and glass effects persist across a reload', { timeout: 60000 }, async () => {
  const h = await open({ state: () => ({}) });
  const { page } = h;
  try {
    await page.goto(h.base + '/');
    await waitText(page, '#engine-title', 'Choose.');
    await page.locator('.settings-btn').click();
    const dark = page.locator('.toggle[data-setting="dark-mode"]');
    const glass = page.locator('.toggle[data-setting="glass-effects"]');
    assert.equal(await glass.getAttribute('aria-checked'), 'true', 'glass effects are on by default');
    await dark.click();
    await glass.click();
    const look = () => page.evaluate(() => ({
      dark: document.documentElement.classList.contains('dark-mode'),
      reduced: document.querySelector('.app-container').classList.contains('reduce-effects'),
      stored: [localStorage.getItem('korvanta.dark-mode'), localStorage.getItem('korvanta.glass-effects')],
    }));
    assert.deepEqual(await look(), { dark: true, reduced: true, stored: ['1', '0'] });

    await page.reload();
    await waitText(page, '#engine-title', 'Choose.');
    assert.deepEqual(await look(), { dark: true, reduced: true, stored: ['1', '0'] });
    assert.equal(await dark.getAttribute('aria-checked'), 'true');
    assert.equal(await glass.getAttribute('aria-checked'), 'false');

    await page.locator('.settings-btn').click();
    await dark.click();
    await page.reload();
    await waitText(page, '#engine-title', 'Choose.');
    assert.deepEqual(await look(), { dark: false, reduced: true, stored: ['0', '0'] });
  } finally {
    await h.close();
  }
});

test('a notice raised before the page loaded is shown once', { timeout: 60000 }, async () => {
  let over = { notice: 'Linked to your Korvanta account.', noticeSeq: 1 };
  const h = await open({ state: () => over });
  const { page } = h;
  try {
    await page.addInitScript(() => {
      window.__toasts = [];
      // Each toast() puts one new text node into the toast element.
      new MutationObserver((records) => {
        for (const r of records) {
          if (r.target.id !== 'prototype-toast') continue;
          for (const n of r.addedNodes) if (n.nodeType === 3 && n.data) window.__toasts.push(n.data);
        }
      }).observe(document, { subtree: true, childList: true });
    });
    await page.goto(h.base + '/');
    await waitText(page, '#prototype-toast', 'Linked to your Korvanta account.');
    await afterPolls(h, 4);
    assert.deepEqual(await page.evaluate(() => window.__toasts), ['Linked to your Korvanta account.']);
    assert.equal(await text(page, '#prototype-toast'), '');

    over = { notice: 'Open the link from Korvanta Reader.', noticeSeq: 2 };
    await waitText(page, '#prototype-toast', 'Open the link from Korvanta Reader.');

    // A fresh window with no notice yet shows none.
    over = { notice: '', noticeSeq: 0 };
    await page.reload();
    await waitText(page, '#engine-title', 'Choose.');
    await afterPolls(h, 3);
    assert.deepEqual(await page.evaluate(() => window.__toasts), []);
  } finally {
    await h.close();
  }
});

test('the keyring note stays while the key store waits, then goes', { timeout: 60000 }, async () => {
  let over = { keyringAsking: true };
  const h = await open({ state: () => over });
  const { page } = h;
  try {
    await page.goto(h.base + '/');
    await waitText(page, '.keyring-note', 'Your keyring is asking for a password in another window.');
    await afterPolls(h, 2);
    assert.equal(await page.locator('.keyring-note').count(), 1);

    over = { keyringAsking: false };
    await until(async () => (await page.locator('.keyring-note').count()) === 0);
  } finally {
    await h.close();
  }
});

test('chat titles with markup and unsafe avatars are shown as text and initials', { timeout: 60000 }, async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><b>Bold</b> & co';
  const chat = { id: -1001000000007, title: evil, photo: 'javascript:window.__pwned=2', thumb: 'http://127.0.0.1:9/a.png' };
  const safe = { id: -1001000000008, title: 'Safe Chat', photo: '/photo/-1001000000008?f=3', thumb: null };
  const broken = { id: -1001000000009, title: 'Broken Photo', photo: '/photo/-1001000000009', thumb: null, kind: 'group', username: null };
  const row = Object.assign({ kind: 'group', username: null }, chat);
  const h = await open({
    state: () => ({
      chat,
      running: true,
      error: null,
      forwards: [{ chat: evil, how: 'text', mint: 'So11111111111111111111111111111111111111112', reason: '<i>x</i>', state: '<u>odd</u>', t: Date.now() }],
      chatsList: [row, Object.assign({ kind: 'channel', username: 'safe' }, safe), broken],
    }),
  });
  const { page } = h;
  try {
    // One photo loads, the other fails and must leave the initials.
    await page.route((url) => url.pathname.startsWith('/photo/'), (route) => {
      if (route.request().url().includes('-1001000000008')) {
        return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>' });
      }
      return route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"no photo"}' });
    });
    await page.goto(h.base + '/');
    await waitText(page, '#engine-caption', evil);
    assert.equal(await text(page, '#engine-caption'), 'Telegram · ' + evil);
    assert.equal(await text(page, '.source.telegram .source-count-text'), evil);
    await page.getByRole('button', { name: 'Manage' }).click();
    await waitText(page, '.chat-results', 'Broken Photo');
    await page.locator('.chat-results img.avatar-photo.loaded').waitFor(WAIT);
    await page.waitForFunction(() => !document.querySelector('.chat-avatar img[src="/photo/-1001000000009"]'));
    const found = await page.evaluate(() => ({
      injected: document.querySelectorAll('.app-container b, .app-container i, .app-container u').length,
      imgX: Array.from(document.images).filter((i) => i.getAttribute('src') === 'x').length,
      pwned: window.__pwned === undefined ? null : window.__pwned,
      unsafeImages: Array.from(document.querySelectorAll('.chat-avatar img'))
        .map((i) => i.getAttribute('src')).filter((s) => !/^(data:image\/svg\+xml;base64,|\/photo\/)/.test(s)),
      photos: Array.from(document.querySelectorAll('.chat-avatar img.avatar-photo')).map((i) => i.getAttribute('src')),
      chosenAvatar: document.querySelector('.chosen-card .chat-avatar').textContent,
      initials: Array.from(document.querySelectorAll('.chat-results .chat-avatar')).map((a) => a.textContent),
      forwardTexts: Array.from(document.querySelectorAll('.forward-time, .forward-pct')).map((e) => e.textContent),
    }));
    assert.equal(found.injected, 0);
    assert.equal(found.imgX, 0);
    assert.equal(found.pwned, null);
    assert.deepEqual(found.unsafeImages, []);
    assert.deepEqual(found.photos, ['/photo/-1001000000008?f=3']);
    assert.ok(found.initials.includes('BP'), 'a photo that fails to load leaves the initials');
    assert.equal(found.chosenAvatar, 'IS', 'initials from the words left after the markup characters');
    assert.deepEqual(found.forwardTexts, ['now · <i>x</i>', '<u>odd</u>']);
  } finally {
    await h.close();
  }
});

test('self-test answer once, close note, and a start button that waits while loading', { timeout: 60000 }, async () => {
  let over = { selftest: true, tg: 'phone', screen: 'telegram', me: null };
  const h = await open({ state: () => over });
  const { page } = h;
  try {
    await page.goto(h.base + '/');
    await waitText(page, '#engine-title', 'Connect.');
    await afterPolls(h, 3);
    assert.deepEqual(h.posts('/api/answer').map((r) => r.body), [{ value: '+39 333 1234567' }]);

    await page.evaluate(() => { window.showCloseNote(); window.showCloseNote(); });
    assert.equal(await page.locator('.close-note').count(), 1);
    assert.equal(await text(page, '.close-note'), 'Korvanta keeps reading from the panel.');
    await page.locator('.close-note').waitFor({ state: 'detached', timeout: 30000 });
    // Without a tray item the note says where the window is found again.
    await page.evaluate(() => window.showCloseNote('taskbar'));
    assert.equal(await text(page, '.close-note'), 'Korvanta keeps reading. Open it again from the taskbar.');
    await page.locator('.close-note').waitFor({ state: 'detached', timeout: 30000 });

    over = { tg: 'loading', screen: 'telegram', me: 'Demo User' };
    await waitText(page, '#engine-title', 'Loading.');
    assert.equal(await text(page, '#scraper-btn-title'), 'Please wait');
    await page.evaluate(() => window.toggleRazezud());
    await afterPolls(h, 2);
    assert.equal(h.posts('/api/run').length, 0);
    assert.equal(await page.locator('#screen-home.active').count(), 1);

    // The service's chat routes failing: said on the card, with the retry,
    // instead of loading for ever.
    over = { managed: '', unreachable: true };
    await waitText(page, '#engine-title', 'Offline.');
    assert.equal(await text(page, '#engine-caption'), 'Cannot reach the Korvanta service. Retrying every 15 seconds.');
    assert.equal(await text(page, '#scraper-btn-title'), 'Retrying');
    over = { managed: '', unreachable: false };
    await waitText(page, '#engine-title', 'Loading.');
  } finally {
    await h.close();
  }
});

// Both on the credentials overlay, on the page's own clock: a click-through
// is told from the clicks of a double click by the time between them.
test('in a browser tab: outside pages open in that browser at the address the application approves, one per click-through; unlinking takes a pause', { timeout: 90000 }, async () => {
  const h = await open({ state: () => ({}) });
  const { page, context } = h;
  try {
    // The approved page is served here: nothing leaves the machine.
    await context.route((url) => url.hostname === 'terminal.korvanta.io', (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>terminal</title>' }));
    // The application would restart: answered here instead.
    await page.route((url) => url.pathname === '/api/unpair', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' }));
    await page.clock.install();
    await page.goto(h.base + '/');
    await waitText(page, '#engine-title', 'Choose.');
    await page.evaluate(() => window.openOverlay('credentials'));
    const terminal = page.getByRole('link', { name: 'Open the terminal' });
    await terminal.waitFor(WAIT);

    // Two clicks with no time between them on the page's clock: one page,
    // at the address the application answered.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const opened = context.waitForEvent('page', WAIT);
    await terminal.click();
    await terminal.click();
    const tab = await opened;
    assert.equal(tab.url(), 'https://terminal.korvanta.io/razezud');
    assert.deepEqual(h.posts('/api/open').map((r) => r.body), [{ url: 'https://terminal.korvanta.io/razezud', tab: true }]);
    await page.clock.resume();
    await afterPolls(h, 2);
    assert.equal(context.pages().length, 2);

    // Unlinking: the page's clock stands still, so every click comes within
    // the double-click interval of the first, which arms the button.
    const unlink = page.locator('[data-action="unpair"]');
    assert.equal(await text(page, '[data-action="unpair"]'), 'Unlink this computer');
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await unlink.dblclick();
    assert.equal(await text(page, '[data-action="unpair"]'), 'Click again to unlink');
    await unlink.click();
    await unlink.click();
    assert.equal(await text(page, '[data-action="unpair"]'), 'Click again to unlink');
    assert.equal(await unlink.isDisabled(), false);
    // A deliberate click after the pause confirms.
    await page.clock.fastForward(600);
    await unlink.click();
    assert.equal(await text(page, '[data-action="unpair"]'), 'Unlinking…');
    assert.equal(await unlink.isDisabled(), true);
    await until(() => h.posts('/api/unpair').length === 1);
    await page.clock.resume();
    await afterPolls(h, 2);
    assert.equal(h.posts('/api/unpair').length, 1);
  } finally {
    await h.close();
  }
});

// Which outside addresses a window may open is the application's own
// decision (`open_allowed`): this test asks the application itself, so it
// runs only against a running program (the demo, through run_demo.sh). The
// stand-in router keeps no copy of the allow-list that a change could leave
// behind. Each address goes in as a link of the window and is clicked, as a
// user would; a refused one shows the application's answer and opens nothing,
// an approved one opens a tab at the address the application answers.
const APPLICATION = process.env.KORVANTA_UI_URL ? false : 'needs the application itself (run_demo.sh runs it against the demo)';
test('in a browser tab: the application decides which outside links open', { timeout: 120000, skip: APPLICATION }, async () => {
  const links = [
    // Each address the allow-list starts with, with a path, a query or a
    // fragment after it.
    { url: 'https://terminal.korvanta.io/razezud', allowed: true },
    { url: 'https://korvanta.io/', allowed: true },
    { url: 'https://docs.korvanta.io/start?x=1', allowed: true },
    { url: 'https://discord.gg/korvanta', allowed: true },
    { url: 'https://t.me/korvanta#top', allowed: true },
    { url: 'https://x.com/korvanta/status/1', allowed: true },
    // Dot segments, plain and percent-encoded, which the browser resolves
    // away from the allowed address before it asks for the page.
    { url: 'https://terminal.korvanta.io/razezud/../../../elsewhere', allowed: false },
    { url: 'https://t.me/korvanta/%2e%2e/someone', allowed: false },
    { url: 'https://x.com/korvanta/%2E', allowed: false },
    // Addresses that only begin like an allowed one.
    { url: 'https://t.me/korvantafake', allowed: false },
    { url: 'https://terminal.korvanta.io.example.com/', allowed: false },
    { url: 'https://terminal.korvanta.io@example.com/', allowed: false },
    { url: 'http://terminal.korvanta.io/razezud', allowed: false },
    { url: 'https://example.com/', allowed: false },
  ];
  const h = await open({ state: () => ({}) });
  const { page, context } = h;
  try {
    // Approved pages are served here: nothing leaves the machine.
    await context.route((url) => url.protocol === 'https:', (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>outside</title>' }));
    await page.clock.install();
    await page.goto(h.base + '/');
    await waitText(page, '#engine-title', 'Choose.');
    await page.evaluate(() => window.openOverlay('credentials'));
    await page.locator('#screen-credentials .help-text').waitFor(WAIT);

    for (const [i, link] of links.entries()) {
      await page.evaluate(([href, name]) => {
        const a = document.createElement('a');
        a.setAttribute('href', href);
        a.textContent = name;
        document.querySelector('#screen-credentials .help-text').appendChild(a);
      }, [link.url, `Outside link ${i}`]);
      // Past the pause that tells a click-through from a double click.
      await page.clock.fastForward(1000);
      const pages = context.pages().length;
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/open', WAIT);
      const opened = link.allowed ? context.waitForEvent('page', WAIT) : null;
      await page.getByRole('link', { name: `Outside link ${i}`, exact: true }).click();
      const answer = await answered;
      const body = await answer.json();
      assert.deepEqual(h.posts('/api/open').at(-1).body, { url: link.url, tab: true }, link.url);
      if (link.allowed) {
        assert.equal(answer.status(), 200, `${link.url} was refused: ${JSON.stringify(body)}`);
        assert.equal(typeof body.url, 'string', link.url);
        const tab = await opened;
        assert.equal(tab.url(), new URL(body.url).href, link.url);
        await tab.close();
      } else {
        assert.equal(answer.status(), 400, `${link.url} was approved: ${JSON.stringify(body)}`);
        assert.deepEqual(body, { error: 'Link not allowed.' }, link.url);
        await waitText(page, '#prototype-toast', 'Link not allowed.');
        await afterPolls(h, 2);
        assert.equal(context.pages().length, pages, `${link.url} opened a page`);
      }
    }
    assert.equal(h.posts('/api/open').length, links.length);
  } finally {
    await h.close();
  }
});

test('a reload during sign-in shows the step the sign-in waits at', { timeout: 60000 }, async () => {
  const steps = [
    { over: { tg: 'code', hint: '+39 333 1234567' }, state: 'Login code sent', caption: 'Enter the code from your Telegram app for +39 333 1234567', button: 'Enter the code', form: 'Login code' },
    { over: { tg: 'password', hint: 'usual one' }, state: 'Password needed', caption: 'Enter your two-step password to finish signing in', button: 'Enter the password', form: 'Two-step password' },
    { over: { tg: 'other_device', hint: 'tg://login?token=abc' }, state: 'Confirm on your phone', caption: 'Open Telegram on your phone and confirm this login', button: 'Show the sign-in', form: 'Open Telegram on your phone and confirm this login.' },
    { over: { tg: 'phone' }, state: 'Telegram not connected', caption: 'Log in with your phone number', button: 'Connect Telegram', form: 'Phone number' },
  ];
  let over = {};
  const h = await open({ state: () => over });
  const { page } = h;
  const card = async () => [await text(page, '#engine-title'), await text(page, '#engine-state'),
    await text(page, '#engine-caption'), await text(page, '#scraper-btn-title')];
  try {
    // The window loaded afresh while the sign-in waits at the code step.
    over = Object.assign({ screen: 'telegram', me: null }, steps[0].over);
    await page.goto(h.base + '/');
    await waitText(page, '#engine-title', 'Connect.');
    assert.deepEqual(await card(), ['Connect.', steps[0].state, steps[0].caption, steps[0].button]);
    // Its button leads to the step's form, where the sign-in resumes.
    await page.locator('#scraper-btn').click();
    await page.locator('#screen-credentials.active').waitFor(WAIT);
    await waitText(page, '#signin-box', steps[0].form);
    await page.keyboard.press('Escape');

    for (const step of steps.slice(1)) {
      over = Object.assign({ screen: 'telegram', me: null }, step.over);
      await waitText(page, '#engine-state', step.state);
      assert.deepEqual(await card(), ['Connect.', step.state, step.caption, step.button], step.over.tg);
      await waitText(page, '#signin-box', step.form);
    }
  } finally {
    await h.close();
  }
});
