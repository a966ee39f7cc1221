// Connects the design to the application. The application is the only
// source of truth: this script polls its state once a second, redraws from
// it, and posts every user action. Whatever comes from the state (chat
// titles, errors, notices, mints) is put into the page as text, never as HTML.
(function () {
  'use strict';

  var URLS = {
    scraper: '@@URL_SCRAPER@@',
    welcome: '@@URL_WELCOME@@',
    pricing: '@@URL_PRICING@@',
    docs: '@@URL_DOCS@@',
    telegram: '@@URL_TELEGRAM@@',
    x: '@@URL_X@@'
  };
  var DARK_KEY = 'korvanta.dark-mode';
  var GLASS_KEY = 'korvanta.glass-effects';

  var S = null;
  var chats = [];
  var chatsLoaded = false;
  var chatsLoading = false;
  var chatsVersion = 0;
  var lookup = null;
  var photosSeen = null;
  var noticeSeen = null;
  var seen = null;
  var sig = {};
  var forwardsDrawnAt = 0;
  var selfTestDone = false;
  var closeNoteShowing = false;

  var designOpenOverlay = window.openOverlay;
  var app = document.querySelector('.app-container');
  var markSrc = document.querySelector('.engine-lens .lens-light').getAttribute('src');
  var markDarkSrc = document.querySelector('.engine-lens .lens-dark').getAttribute('src');
  var logoSrc = document.querySelector('.home-logo').getAttribute('src');

  // ---- small helpers ------------------------------------------------------

  function $(sel, root) { return (root || document).querySelector(sel); }
  function $$(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  // The product mark in both looks; the style sheet shows the one that fits.
  function markImages(alt) {
    var f = document.createDocumentFragment();
    [[markSrc, 'mark-light'], [markDarkSrc, 'mark-dark']].forEach(function (m) {
      var img = el('img', m[1]);
      img.src = m[0];
      img.alt = alt;
      f.appendChild(img);
    });
    return f;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  var SVG_NS = 'http://www.w3.org/2000/svg';
  function icon(paths, filled) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('fill', filled ? 'currentColor' : 'none');
    if (!filled) {
      svg.setAttribute('stroke', 'currentColor');
      svg.setAttribute('stroke-width', '2');
      svg.setAttribute('stroke-linecap', 'round');
      svg.setAttribute('stroke-linejoin', 'round');
    }
    paths.forEach(function (d) {
      var p = document.createElementNS(SVG_NS, 'path');
      p.setAttribute('d', d);
      svg.appendChild(p);
    });
    return svg;
  }

  // A form whose submit (button or Enter) runs `onSubmit`.
  function form(cls, onSubmit) {
    var f = el('form', cls);
    f.noValidate = true;
    f.addEventListener('submit', function (e) {
      e.preventDefault();
      onSubmit();
    });
    return f;
  }

  function isChecked(toggle) {
    return toggle.getAttribute('aria-checked') === 'true';
  }

  function setToggleLook(toggle, on) {
    toggle.classList.toggle('active', on);
    toggle.setAttribute('aria-checked', on ? 'true' : 'false');
  }

  function store(key, on) {
    try { window.localStorage.setItem(key, on ? '1' : '0'); } catch (e) { /* storage off */ }
  }

  function stored(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }

  // ---- requests -----------------------------------------------------------

  function api(path, body) {
    var init = { method: 'GET', cache: 'no-store' };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    return fetch(path, init).then(function (res) {
      return res.text().then(function (text) {
        var data;
        try { data = JSON.parse(text); } catch (e) { data = {}; }
        if (data === null || typeof data !== 'object') data = {};
        if (!res.ok) {
          var msg = typeof data.error === 'string' && data.error ? data.error : 'Something went wrong.';
          throw new Error(msg);
        }
        return data;
      });
    });
  }

  // A window in a browser tab (the local port) says so, and opens outside
  // pages itself, in that browser: the application may run where it has no
  // display to start a browser on. It opens only the address the
  // application approved and answered (in the demo, the stand-in of the
  // service's link page). The opened page gets no handle on this window.
  var inTab = location.protocol === 'http:' || location.protocol === 'https:';
  function openLink(url) {
    return api('/api/open', { url: url, tab: inTab }).then(function (r) {
      if (inTab && r && typeof r.url === 'string' && /^https?:\/\//.test(r.url)) {
        window.open(r.url, '_blank', 'noopener');
      }
    }, function (e) { toast(e.message); });
  }

  // The second click of a double click lands within the system's
  // double-click interval (400 ms by default on GTK desktops, 500 ms on
  // others), and the browser counts it as such (`detail` 2). It is not a
  // second request of its own.
  var DOUBLE_CLICK_MS = 500;
  function repeatClick(e, since) {
    return (e && e.detail > 1) || Date.now() - since < DOUBLE_CLICK_MS;
  }

  // A click handler that opens one page per click-through: the second click
  // of a double click, and clicks while a page is still being opened, are
  // dropped. Every such handler shares one guard, since the first click may
  // redraw the first-run cover and put another button under the pointer.
  // `action` may return a promise.
  var pageClick = { running: false, at: -Infinity };
  function oncePerClick(action) {
    return function (e) {
      if (pageClick.running || repeatClick(e, pageClick.at)) return;
      pageClick.running = true;
      pageClick.at = Date.now();
      var done = function () { pageClick.running = false; };
      Promise.resolve().then(action).then(done, done);
    };
  }

  function takeState(s) {
    if (s && typeof s === 'object' && typeof s.tg === 'string') {
      S = s;
      // The first state replaces the design's sample values.
      app.classList.remove('awaiting-state');
    }
  }

  // ---- chats and avatars --------------------------------------------------

  var THUMB_RE = /^data:image\/(?:jpeg|png|webp|svg\+xml);base64,[A-Za-z0-9+/]+={0,2}$/;
  var PHOTO_RE = /^\/photo\/-?\d+(?:\?f=\d+)?$/;

  function initials(title, letters) {
    var clean = String(title == null ? '' : title).replace(/[^\p{L}\p{N} ]/gu, ' ');
    var words = clean.split(' ').filter(function (w) { return w.length > 0; });
    var first = words.length ? Array.from(words[0])[0] : '#';
    var second = words.length > 1 ? Array.from(words[1])[0] : '';
    return Array.from((first + second).toUpperCase()).slice(0, letters).join('');
  }

  // opts: size (px), radius (px or '50%'), font (px), letters.
  function avatar(chat, opts) {
    opts = opts || {};
    var a = el('span', 'chat-avatar');
    if (opts.size) {
      a.style.width = opts.size + 'px';
      a.style.height = opts.size + 'px';
    }
    if (opts.radius !== undefined) a.style.borderRadius = typeof opts.radius === 'number' ? opts.radius + 'px' : opts.radius;
    if (opts.font) a.style.fontSize = opts.font + 'px';
    a.setAttribute('aria-hidden', 'true');
    if (opts.text !== undefined) {
      a.textContent = opts.text;
      return a;
    }
    var thumb = chat && typeof chat.thumb === 'string' && THUMB_RE.test(chat.thumb) ? chat.thumb : null;
    var photo = chat && typeof chat.photo === 'string' && PHOTO_RE.test(chat.photo) ? chat.photo : null;
    if (!thumb) a.textContent = initials(chat && chat.title, opts.letters || 2);
    if (thumb) {
      var t = el('img', 'avatar-thumb');
      t.alt = '';
      t.src = thumb;
      a.appendChild(t);
    }
    if (photo) {
      var p = el('img', 'avatar-photo');
      p.alt = '';
      p.addEventListener('load', function () { p.classList.add('loaded'); });
      p.addEventListener('error', function () { p.remove(); });
      p.src = photo;
      a.appendChild(p);
    }
    return a;
  }

  function chatKey(c) {
    return c ? [c.id, c.title, c.thumb, c.photo].join('\u0001') : '';
  }

  function loadChats() {
    if (chatsLoading) return;
    chatsLoading = true;
    var photos = S ? S.photos : null;
    api('/api/chats').then(function (r) {
      var list = Array.isArray(r.chats) ? r.chats : [];
      chats = list.filter(function (c) { return c && (c.kind === 'group' || c.kind === 'channel'); });
    }, function () {
      chats = [];
    }).then(function () {
      chatsLoading = false;
      chatsLoaded = true;
      photosSeen = photos;
      chatsVersion++;
      drawTelegram();
    });
  }

  // ---- home card ----------------------------------------------------------

  function chatCaption(s) {
    return s.chat && s.chat.title != null ? 'Telegram · ' + s.chat.title : 'Telegram · Choose one chat to continue';
  }

  function watchingList(s) {
    return Array.isArray(s.watching) ? s.watching : [];
  }

  // The engine card's row for a state: title, state line, caption, button and action.
  function homeRow(s) {
    var watching = watchingList(s);
    function row(title, state, caption, button, action, overlay) {
      return { title: title, state: state, caption: caption, button: button, action: action, overlay: overlay || null };
    }
    if (s.tg === 'error') {
      return row('Stopped.', 'Error', s.error || 'Quit and reopen the app', 'Quit and reopen the app', 'disabled');
    }
    if (s.tg === 'starting' || s.tg === 'loading') {
      return row('Loading.', 'Starting', 'Connecting to Telegram', 'Please wait', 'disabled');
    }
    // A sign-in under way says which step it waits at: the credentials
    // form resumes there, after a reload of the window too.
    if (s.tg === 'code') {
      return row('Connect.', 'Login code sent', 'Enter the code from your Telegram app' + (s.hint ? ' for ' + s.hint : ''), 'Enter the code', 'overlay', 'credentials');
    }
    if (s.tg === 'password') {
      return row('Connect.', 'Password needed', 'Enter your two-step password to finish signing in', 'Enter the password', 'overlay', 'credentials');
    }
    if (s.tg === 'other_device') {
      return row('Connect.', 'Confirm on your phone', 'Open Telegram on your phone and confirm this login', 'Show the sign-in', 'overlay', 'credentials');
    }
    if (s.tg !== 'ready') {
      return row('Connect.', 'Telegram not connected', 'Log in with your phone number', 'Connect Telegram', 'overlay', 'credentials');
    }
    if (!s.paired) {
      return row('Link.', 'Not linked to Korvanta', 'Paste the pairing code from your terminal', 'Link your Korvanta account', 'overlay', 'credentials');
    }
    if (s.revoked) {
      return row('Unlinked.', 'Removed in the terminal', 'Unlink @@W_THIS_COMPUTER@@, then link it again', 'Link again', 'overlay', 'credentials');
    }
    if (s.managed === 'server' && watching.length) {
      var titles = watching.map(function (c) { return c.title; }).join(', ');
      return row('Monitoring.', 'Running', 'Watching ' + watching.length + ': ' + titles, 'Open Ketterly', 'page');
    }
    if (s.managed === 'server') {
      return row('Pick chats.', 'Linked', 'Pick chats and a mode in the terminal. They start here within seconds.', 'Pick chats in the terminal', 'page');
    }
    if (!s.managed && s.unreachable) {
      return row('Offline.', 'Korvanta unreachable', 'Cannot reach the Korvanta service. Retrying every 15 seconds.', 'Retrying', 'disabled');
    }
    if (!s.managed) {
      return row('Loading.', 'Starting', 'Connecting to your terminal', 'Please wait', 'disabled');
    }
    if (!s.chat) {
      return row('Choose.', 'Select a chat', chatCaption(s), 'Choose a chat', 'overlay', 'telegram');
    }
    if (s.running) {
      return row('Monitoring.', 'Scanning', chatCaption(s), 'Stop scraper', 'run');
    }
    return row('Ready.', 'Standby', chatCaption(s), 'Start scraper', 'run');
  }

  function setEngine(title, state, caption, button) {
    $('#engine-title').textContent = title;
    $('#engine-state').textContent = state;
    $('#engine-caption').textContent = caption;
    $('#scraper-btn-title').textContent = button;
  }

  function drawHome() {
    if (!S) return;
    var r = homeRow(S);
    setEngine(r.title, r.state, r.caption, r.button);
    var btn = $('#scraper-btn');
    btn.disabled = r.action === 'disabled';
    btn.classList.toggle('page-action', r.action === 'page');
    btn.setAttribute('aria-pressed', S.running ? 'true' : 'false');
    var runningLook = !!S.running || (S.managed === 'server' && watchingList(S).length > 0);
    $('#engine').classList.toggle('running', runningLook);
    drawTile();
  }

  function pressHome() {
    if (!S) return;
    var r = homeRow(S);
    if (r.action === 'disabled') return;
    if (r.action === 'page') { oncePerClick(function () { return openLink(URLS.scraper); })(); return; }
    if (r.action === 'overlay') { window.openOverlay(r.overlay); return; }
    api('/api/run', { on: !S.running }).then(function (s) {
      takeState(s);
      redraw();
    }, function (e) { toast(e.message); });
  }

  // ---- Telegram tile and switch -------------------------------------------

  function tileOn(s) {
    if (s.managed === 'server') return watchingList(s).length > 0;
    return !!s.running;
  }

  function drawTile() {
    var line = $('.source.telegram .source-count');
    var server = S.managed === 'server';
    var list = server ? watchingList(S) : (S.chat ? [S.chat] : []);
    var text;
    if (server) {
      text = list.length ? list.length + (list.length === 1 ? ' chat' : ' chats') + ' · managed in terminal' : 'Managed in terminal';
    } else {
      text = S.chat ? String(S.chat.title) : 'Choose one chat';
    }
    var key = JSON.stringify([text, list.slice(0, 3).map(chatKey)]);
    if (sig.tile === key) return;
    sig.tile = key;
    clear(line);
    if (list.length) {
      var stack = el('span', 'avatar-stack');
      list.slice(0, 3).forEach(function (c) {
        stack.appendChild(avatar(c, { size: 18, radius: '50%', font: 8, letters: 1 }));
      });
      line.appendChild(stack);
    }
    line.appendChild(el('span', 'source-count-text', text));
  }

  function drawSwitch() {
    var input = $('input[data-active-platform="telegram"]');
    var on = tileOn(S);
    input.checked = on;
    input.setAttribute('aria-checked', on ? 'true' : 'false');
    input.setAttribute('aria-label', on ? 'Turn Telegram off' : 'Turn Telegram on');
    $('.source.telegram').classList.toggle('selected', on);
  }

  function pressSwitch() {
    if (!S) return;
    if (S.managed === 'server') { toast('Chats are picked in the terminal.'); return; }
    var r = homeRow(S);
    if (!S.running && (r.action === 'disabled' || r.action === 'overlay')) {
      if (r.overlay) window.openOverlay(r.overlay);
      toast(r.state + '.');
      return;
    }
    var on = !S.running;
    api('/api/run', { on: on }).then(function (s) {
      takeState(s);
      redraw();
      toast(on ? 'Telegram on.' : 'Telegram off.');
    }, function (e) {
      toast(e.message);
      redraw();
    });
  }

  // ---- sign-in form (credentials overlay) ---------------------------------

  var SIGN_IN = {
    phone: { label: 'Phone number', button: 'Send code' },
    code: { label: 'Login code', button: 'Continue' },
    password: { label: 'Two-step password', button: 'Continue' }
  };
  var signIn = { input: null, button: null, error: null };

  function signInHint(s) {
    if (s.tg === 'phone') return 'Telegram sends a login code to your Telegram app.';
    if (s.tg === 'code') return 'Sent to your Telegram app' + (s.hint ? ' for ' + s.hint : '') + '.';
    return s.hint ? 'Hint: ' + s.hint : 'Your Telegram account has a password.';
  }

  function drawSignIn() {
    var box = $('#signin-box');
    var key = S.tg + '\u0001' + (S.tg === 'ready' ? S.me : '') + '\u0001' + (S.tg === 'error' ? S.error : '');
    if (sig.signIn !== key) {
      sig.signIn = key;
      clear(box);
      signIn = { input: null, button: null, error: null };
      var step = SIGN_IN[S.tg];
      if (step) {
        var f = form('cred-form', submitSignIn);
        var label = el('label', 'field-label', step.label);
        label.htmlFor = 'signin-input';
        var input = el('input', 'field');
        input.id = 'signin-input';
        input.autocomplete = 'off';
        if (S.tg === 'phone') {
          input.type = 'tel';
          input.placeholder = '+39 333 123 4567';
        } else if (S.tg === 'code') {
          input.type = 'text';
          input.inputMode = 'numeric';
          input.maxLength = 8;
          input.placeholder = '12345';
        } else {
          input.type = 'password';
          input.setAttribute('data-secret', '');
        }
        var error = el('p', 'field-error');
        error.id = 'signin-error';
        error.setAttribute('role', 'alert');
        var button = el('button', 'btn btn-primary btn-block', step.button);
        button.type = 'submit';
        button.id = 'signin-btn';
        f.appendChild(label);
        f.appendChild(input);
        f.appendChild(el('p', 'field-hint', signInHint(S)));
        f.appendChild(error);
        f.appendChild(button);
        box.appendChild(f);
        signIn = { input: input, button: button, error: error };
        if ($('#screen-credentials').classList.contains('active')) {
          setTimeout(function () { if (document.contains(input)) input.focus(); }, 60);
        }
      } else {
        var text;
        if (S.tg === 'ready') text = 'Connected' + (S.me ? ' as ' + S.me : '') + '.';
        else if (S.tg === 'other_device') text = 'Open Telegram on your phone and confirm this login.';
        else if (S.tg === 'error') text = S.error || '';
        else text = 'Connecting to Telegram…';
        box.appendChild(el('p', 'cred-status', text));
      }
    }
    if (signIn.error && S.error && !S.busy) signIn.error.textContent = S.error;
    if (signIn.button) signIn.button.disabled = !!S.busy;
  }

  function submitSignIn() {
    var input = signIn.input, button = signIn.button, error = signIn.error;
    if (!input) return;
    if (!input.value.trim()) { input.focus(); return; }
    button.disabled = true;
    error.textContent = '';
    api('/api/answer', { value: input.value }).catch(function (e) {
      error.textContent = e.message;
      button.disabled = false;
    });
  }

  // ---- pairing ------------------------------------------------------------

  // The pairing-code field, hint, error line and button; used by the link
  // card and the first-run cover.
  function pairingBlock(hint, withToast) {
    var f = form('pair-form', function () {
      if (!input.value.trim()) { input.focus(); return; }
      button.disabled = true;
      error.textContent = '';
      api('/api/pair', { code: input.value }).then(function (s) {
        takeState(s);
        if (withToast) toast('Linked to your Korvanta account.');
        redraw();
      }, function (e) {
        error.textContent = e.message;
        button.disabled = false;
      });
    });
    var id = 'pair-code-' + (withToast ? 'card' : 'cover');
    var label = el('label', 'field-label', 'Pairing code');
    label.htmlFor = id;
    var input = el('input', 'field code-field');
    input.id = id;
    input.maxLength = 16;
    input.placeholder = 'XXXXXXXXXXXX';
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.setAttribute('autocapitalize', 'characters');
    var error = el('p', 'field-error');
    error.setAttribute('role', 'alert');
    var button = el('button', 'btn btn-primary btn-block', 'Link account');
    button.type = 'submit';
    f.appendChild(label);
    f.appendChild(input);
    f.appendChild(el('p', 'field-hint', hint));
    f.appendChild(error);
    f.appendChild(button);
    return { form: f, input: input };
  }

  function drawLinkCard() {
    var key = String(!!S.paired);
    if (sig.link === key) return;
    sig.link = key;
    var body = $('#link-card-body');
    clear(body);
    if (S.paired) {
      body.appendChild(el('p', 'cred-status', '@@W_THIS_COMPUTER_CAP@@ is linked. Pick chats and what happens with each call in the terminal.'));
      var b = el('button', 'btn btn-secondary btn-danger btn-block', 'Unlink @@W_THIS_COMPUTER@@');
      b.type = 'button';
      b.setAttribute('data-action', 'unpair');
      b.style.marginTop = '12px';
      // The first click arms the button. The second click of a double click
      // is no confirmation: only a click after a pause longer than the
      // double-click interval unlinks.
      var armedAt = null;
      b.addEventListener('click', function (e) {
        if (armedAt === null) {
          armedAt = Date.now();
          b.textContent = 'Click again to unlink';
          return;
        }
        if (repeatClick(e, armedAt)) return;
        b.disabled = true;
        b.textContent = 'Unlinking…';
        // The application restarts itself; the page is loaded afresh.
        api('/api/unpair', {}).catch(function () {});
      });
      body.appendChild(b);
    } else {
      body.appendChild(pairingBlock('In the terminal, open Razezud and press Generate pairing code.', true).form);
    }
  }

  // ---- recent calls -------------------------------------------------------

  var STATE_LABELS = {
    forwarded: ['Forwarded', 'up'],
    filled: ['Bought', 'up'],
    queued: ['Buying', 'up'],
    executing: ['Buying', 'up'],
    pending: ['Buying', 'up'],
    confirmation: ['Tap to buy', 'up'],
    skipped: ['Skipped', ''],
    failed: ['Failed', 'down'],
    unknown: ['Unknown', 'down'],
    sending: ['Sending', ''],
    'not sent': ['Not sent', '']
  };
  var REASON_LABELS = {
    CHAT_NOT_ENABLED: 'chat off in terminal',
    SIGNAL_EXPIRED: 'too late',
    TIMESTAMP_IN_FUTURE: 'clock off',
    MINT_ALREADY_ATTEMPTED: 'already tried',
    RULE_MODE_MISMATCH: 'rule changed',
    RULE_CHANGED: 'rule changed',
    DEVICE_REVOKED: 'device removed',
    RAZEZUD_EXECUTION_DISABLED: 'buying paused',
    OUTCOME_UNKNOWN: 'outcome unknown'
  };

  function jsonText(v) {
    if (v === null || v === undefined) return '';
    return typeof v === 'string' ? v : JSON.stringify(v);
  }

  function stateLabel(state) {
    var text = jsonText(state);
    if (Object.prototype.hasOwnProperty.call(STATE_LABELS, text)) return STATE_LABELS[text];
    return [text, ''];
  }

  function reasonLabel(reason) {
    var text = jsonText(reason);
    if (Object.prototype.hasOwnProperty.call(REASON_LABELS, text)) return REASON_LABELS[text];
    return text.toLowerCase().replace(/_/g, ' ');
  }

  function age(t, now) {
    var s = Math.floor(Math.max(0, now - Number(t)) / 1000);
    if (!isFinite(s) || s < 60) return 'now';
    if (s < 3600) return Math.floor(s / 60) + 'm ago';
    if (s < 86400) return Math.floor(s / 3600) + 'h ago';
    return Math.floor(s / 86400) + 'd ago';
  }

  function shortMint(mint) {
    var m = Array.from(String(mint));
    if (m.length <= 8) return m.join('');
    return m.slice(0, 4).join('') + '…' + m.slice(-4).join('');
  }

  function callKey(row) {
    return JSON.stringify([row.t, row.mint]);
  }

  function drawForwards(force) {
    var rows = Array.isArray(S.forwards) ? S.forwards.filter(function (r) { return r && typeof r === 'object'; }) : [];
    var now = Date.now();
    var key = JSON.stringify(rows);
    if (force || sig.forwards !== key || now - forwardsDrawnAt >= 30000) {
      sig.forwards = key;
      forwardsDrawnAt = now;
      var list = $('#screen-forwards .forward-list');
      var empty = $('#screen-forwards .empty-state');
      clear(list);
      list.hidden = rows.length === 0;
      empty.hidden = rows.length !== 0;
      rows.forEach(function (r) {
        var row = el('div', 'forward-row');
        var main = el('div', 'forward-main');
        main.appendChild(el('span', 'forward-token-name', shortMint(jsonText(r.mint))));
        main.appendChild(el('span', 'forward-ca', jsonText(r.mint)));
        var hasReason = r.reason !== null && r.reason !== undefined && jsonText(r.reason) !== '';
        main.appendChild(el('span', 'forward-time', age(r.t, now) + (hasReason ? ' · ' + reasonLabel(r.reason) : '')));
        row.appendChild(main);
        var label = stateLabel(r.state);
        row.appendChild(el('span', 'forward-pct' + (label[1] ? ' ' + label[1] : ''), label[0]));
        list.appendChild(row);
      });
    }
    notifyNew(rows);
  }

  function notifyNew(rows) {
    var current = new Set(rows.map(callKey));
    if (seen !== null && S.notifications) {
      var fresh = rows.filter(function (r) { return !seen.has(callKey(r)); }).slice(0, 3);
      fresh.forEach(function (r) {
        api('/api/notify', { title: 'New call in ' + jsonText(r.chat), body: jsonText(r.mint) }).catch(function () {});
      });
    }
    seen = current;
  }

  // ---- settings -----------------------------------------------------------

  function drawSettings() {
    setToggleLook($('.toggle[data-setting="autostart"]'), !!S.autostart);
    setToggleLook($('.toggle[data-setting="notifications"]'), !!S.notifications);
  }

  function drawStorage() {
    var n = Array.isArray(S.forwards) ? S.forwards.length : 0;
    $('[data-row="storage"] .settings-value').textContent = n + ' recent calls saved';
  }

  function drawVersion() {
    var key = String(S.version);
    if (sig.version === key) return;
    sig.version = key;
    var line = $('.version-info');
    clear(line);
    line.appendChild(markImages('Korvanta'));
    line.appendChild(document.createTextNode(' · v' + jsonText(S.version)));
  }

  function clearHistory() {
    api('/api/clear_history', {}).then(function (s) {
      takeState(s);
      sig.forwards = null;
      redraw();
      toast('History cleared.');
    }, function (e) { toast(e.message); });
  }

  // ---- Telegram overlay: managed list and chat picker ---------------------

  var picker = {};

  function pickerMessage(title, line) {
    var m = el('div', 'picker-message');
    m.appendChild(el('strong', null, title));
    m.appendChild(el('span', null, line));
    return m;
  }

  function drawTelegram() {
    if (!S) return;
    var server = S.managed === 'server';
    $('#telegram-single-source-hint').textContent = server
      ? 'Pick chats and a mode in the terminal. Korvanta starts reading them here within seconds.'
      : 'The chat Korvanta reads on @@W_THIS_COMPUTER@@. One chat at a time.';
    picker.managed.hidden = !server;
    picker.root.hidden = server;
    if (server) {
      drawManaged();
    } else {
      drawChosen();
      var key = JSON.stringify([S.tg, chatsVersion, S.chat ? S.chat.id : null]);
      if (sig.results !== key) drawResults();
    }
  }

  function drawManaged() {
    var list = watchingList(S);
    var key = JSON.stringify(list.map(chatKey));
    if (sig.managed === key) return;
    sig.managed = key;
    var box = picker.managedList;
    clear(box);
    if (!list.length) {
      box.appendChild(pickerMessage('No chats picked yet', 'Pick them in the terminal'));
      return;
    }
    list.forEach(function (c) {
      var row = el('div', 'managed-row');
      row.appendChild(avatar(c));
      var main = el('span', 'chat-main');
      main.appendChild(el('span', 'chat-title', c.title));
      main.appendChild(el('span', 'chat-sub', 'Reading · ' + c.id));
      row.appendChild(main);
      box.appendChild(row);
    });
  }

  function drawChosen() {
    var key = JSON.stringify([chatKey(S.chat), !!S.running]);
    if (sig.chosen === key) return;
    sig.chosen = key;
    var card = picker.chosen;
    clear(card);
    var main = el('span', 'chat-main');
    if (!S.chat) {
      card.appendChild(avatar(null, { text: '?' }));
      main.appendChild(el('span', 'chat-title', 'No chat chosen yet'));
      main.appendChild(el('span', 'chat-sub', 'Search below and pick the chat Korvanta reads'));
      card.appendChild(main);
      return;
    }
    card.appendChild(avatar(S.chat));
    main.appendChild(el('span', 'chat-title', S.chat.title));
    main.appendChild(el('span', 'chat-sub', String(S.chat.id)));
    card.appendChild(main);
    card.appendChild(el('span', 'badge' + (S.running ? '' : ' off'), S.running ? 'Active' : 'Not running'));
  }

  // The search text as a chat id, or null. One trailing "i64" is dropped,
  // as chat ids are often copied from configuration literals.
  function searchId(text) {
    var t = text.trim().replace(/i64$/i, '');
    return /^-?\d{5,20}$/.test(t) ? t : null;
  }

  function sameId(a, b) {
    try { return BigInt(String(a)) === BigInt(String(b)); } catch (e) { return false; }
  }

  function drawResults() {
    if (!S) return;
    sig.results = JSON.stringify([S.tg, chatsVersion, S.chat ? S.chat.id : null]);
    var box = picker.results;
    clear(box);
    picker.current = [];
    if (S.tg !== 'ready') {
      box.appendChild(pickerMessage('Connect Telegram first', 'Credentials, then come back here'));
      return;
    }
    var raw = picker.search.value;
    var id = searchId(raw);
    var found = [];
    if (id !== null) {
      var known = chats.filter(function (c) { return sameId(c.id, id); });
      if (known.length) {
        found = known.slice(0, 1).map(function (c) { return { chat: c, note: null }; });
      } else if (lookup && lookup.id === id && lookup.done) {
        if (lookup.chat) {
          found = [{ chat: lookup.chat, note: 'found by ID' }];
        } else {
          box.appendChild(pickerMessage(lookup.error || 'Chat not found', 'Check the ID, and that this account is in the chat'));
          return;
        }
      } else {
        box.appendChild(pickerMessage('Looking up ' + id + '…', ''));
        if (!lookup || lookup.id !== id) startLookup(id);
        return;
      }
    } else {
      var q = raw.trim().toLowerCase();
      found = chats.filter(function (c) {
        if (!q) return true;
        return String(c.title).toLowerCase().indexOf(q) >= 0 ||
          String(c.id).indexOf(q) >= 0 ||
          (typeof c.username === 'string' && c.username.toLowerCase().indexOf(q) >= 0);
      }).map(function (c) { return { chat: c, note: null }; });
      if (!found.length) {
        box.appendChild(pickerMessage('No chats match', 'Or paste the chat ID'));
        return;
      }
    }
    picker.current = found.map(function (f) { return f.chat; });
    found.forEach(function (f) {
      var c = f.chat;
      var row = el('div', 'chat-row');
      row.tabIndex = 0;
      row.setAttribute('role', 'button');
      row.appendChild(avatar(c));
      var main = el('span', 'chat-main');
      main.appendChild(el('span', 'chat-title', c.title));
      main.appendChild(el('span', 'chat-sub', (f.note || jsonText(c.kind)) + ' · ' + c.id));
      row.appendChild(main);
      if (S.chat && sameId(S.chat.id, c.id)) row.appendChild(el('span', 'chosen-mark', 'Chosen'));
      row.addEventListener('click', function () { choose(c); });
      row.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          choose(c);
        }
      });
      box.appendChild(row);
    });
  }

  function startLookup(id) {
    var mine = { id: id, done: false, chat: null, error: null };
    lookup = mine;
    api('/api/lookup_chat', { id: id }).then(function (r) {
      mine.chat = r.chat && typeof r.chat === 'object' ? r.chat : null;
      if (!mine.chat) mine.error = 'Chat not found';
    }, function (e) {
      mine.error = e.message;
    }).then(function () {
      mine.done = true;
      if (lookup === mine && searchId(picker.search.value) === id) drawResults();
    });
  }

  function choose(chat) {
    var wasOn = !!(S && S.running);
    api('/api/chat', { id: String(chat.id) }).then(function (s) {
      takeState(s);
      picker.search.value = '';
      lookup = null;
      redraw();
      drawResults();
      toast((wasOn ? 'Now reading ' : 'Chosen: ') + chat.title + '.');
    }, function (e) { toast(e.message); });
  }

  // ---- first-run cover ----------------------------------------------------

  var cover = null;

  function drawCover() {
    var screen = S.screen === 'welcome' || S.screen === 'link' ? S.screen : '';
    if (sig.cover === screen) return;
    sig.cover = screen;
    clear(cover);
    cover.hidden = !screen;
    if (!screen) return;

    var logo = el('img', 'first-run-logo');
    logo.src = logoSrc;
    logo.alt = 'Korvanta';
    cover.appendChild(logo);

    var primaries = [];
    var actions = el('div', 'first-run-actions');
    function button(text, primary, onClick) {
      var b = el('button', 'btn btn-block ' + (primary ? 'btn-primary' : 'btn-secondary'), text);
      b.type = 'button';
      b.addEventListener('click', onClick);
      if (primary) primaries.push(b);
      actions.appendChild(b);
      return b;
    }
    function intentThen(url) {
      return api('/api/link_intent', {}).catch(function () {}).then(function () { return openLink(url); });
    }

    if (screen === 'welcome') {
      cover.appendChild(el('h1', null, 'Korvanta Reader'));
      cover.appendChild(el('p', 'first-run-line', 'Reads your Telegram calls and sends them to Korvanta. @@W_LIVES_IN@@'));
      button('Link to Korvanta', true, oncePerClick(function () { return intentThen(URLS.welcome).then(passWelcome); }));
      button('Explore in your browser', false, oncePerClick(function () { return openLink(URLS.scraper).then(passWelcome); }));
    } else {
      cover.appendChild(el('h1', null, 'Waiting for Korvanta'));
      cover.appendChild(el('p', 'first-run-line', 'Finish linking in your browser. This window continues by itself, or paste the code Korvanta shows you.'));
      button('Open Korvanta again', true, oncePerClick(function () { return intentThen(URLS.welcome); }));
    }
    cover.appendChild(actions);

    var block = pairingBlock('Copy it from Korvanta in your browser.', false);
    var codeBox = el('div', 'first-run-code');
    codeBox.hidden = true;
    codeBox.appendChild(block.form);
    cover.appendChild(codeBox);

    var texts = el('div', 'first-run-text-buttons');
    var have = el('button', 'text-btn', 'I have a code');
    have.type = 'button';
    var haveNot = el('button', 'text-btn', "I don't have a code");
    haveNot.type = 'button';
    haveNot.hidden = true;
    have.addEventListener('click', function () {
      api('/api/link_intent', {}).catch(function () {});
      have.hidden = true;
      haveNot.hidden = false;
      codeBox.hidden = false;
      // One red button per screen: the code block's own.
      primaries.forEach(function (b) {
        b.classList.remove('btn-primary');
        b.classList.add('btn-secondary');
      });
      block.input.focus();
    });
    haveNot.addEventListener('click', oncePerClick(function () { return openLink(URLS.pricing); }));
    texts.appendChild(have);
    texts.appendChild(haveNot);
    cover.appendChild(texts);

    var links = el('div', 'first-run-links');
    [
      [URLS.docs, 'Documentation', ['M5 4h10a4 4 0 0 1 4 4v12H9a4 4 0 0 1-4-4z', 'M9 9h6M9 13h4'], false],
      [URLS.telegram, 'Telegram community', ['M21.2 4.3 2.9 11.4c-1 .4-1 1.6.1 1.9l4.6 1.4 1.8 5.6c.2.7 1.1.9 1.6.4l2.6-2.4 4.8 3.5c.6.4 1.4.1 1.6-.6l3.3-15.5c.2-.9-.7-1.7-1.6-1.3z'], true],
      [URLS.x, 'Korvanta on X', ['M5 4l14 16M19 4 5 20'], false]
    ].forEach(function (l) {
      var a = el('a');
      a.href = l[0];
      a.setAttribute('aria-label', l[1]);
      a.title = l[1];
      a.appendChild(icon(l[2], l[3]));
      links.appendChild(a);
    });
    cover.appendChild(links);
  }

  function passWelcome() {
    return api('/api/welcome', {}).then(function (s) {
      takeState(s);
      redraw();
    }, function () {});
  }

  // ---- keyring note -------------------------------------------------------

  // The key store's prompt may open behind this window; without this note
  // linking would look stuck while it waits.
  var keyringNote = null;

  function drawKeyring() {
    var asking = S.keyringAsking === true;
    if (asking === !!keyringNote) return;
    if (asking) {
      keyringNote = el('div', 'close-note keyring-note', '@@W_KEYRING_ASKING@@');
      keyringNote.setAttribute('role', 'status');
      document.body.appendChild(keyringNote);
    } else {
      keyringNote.remove();
      keyringNote = null;
    }
  }

  // ---- redraw and poll ----------------------------------------------------

  function redraw() {
    if (!S) return;
    drawCover();
    drawHome();
    drawSignIn();
    drawLinkCard();
    drawForwards(false);
    drawSettings();
    drawStorage();
    drawVersion();
    drawTelegram();
    drawSwitch();
    drawKeyring();
    if (S.managed !== 'server') {
      if (S.tg === 'ready' && !chatsLoaded) loadChats();
      else if (chatsLoaded && S.photos !== photosSeen) loadChats();
    }
  }

  function selfTest() {
    if (selfTestDone || !S || S.selftest !== true || S.tg !== 'phone') return;
    selfTestDone = true;
    api('/api/answer', { value: '+39 333 1234567' }).catch(function () {});
  }

  function poll() {
    api('/api/state').then(function (s) {
      takeState(s);
      if (S.noticeSeq !== noticeSeen) {
        if ((noticeSeen !== null || S.noticeSeq > 0) && S.notice) toast(S.notice);
        noticeSeen = S.noticeSeq;
      }
      redraw();
      selfTest();
    }).catch(function () {}).then(function () {
      setTimeout(poll, 1000);
    });
  }

  // ---- close note ---------------------------------------------------------

  // `where` is 'taskbar' when the application has no tray item: the note
  // then says where the window is found again.
  window.showCloseNote = function (where) {
    if (closeNoteShowing) return;
    closeNoteShowing = true;
    var text = where === 'taskbar' ? '@@W_CLOSE_NOTE_TASKBAR@@' : '@@W_CLOSE_NOTE_TRAY@@';
    var note = el('div', 'close-note', text);
    note.setAttribute('role', 'status');
    document.body.appendChild(note);
    setTimeout(function () {
      note.remove();
      closeNoteShowing = false;
    }, 2500);
  };

  // ---- start-up -----------------------------------------------------------

  document.title = 'Korvanta Reader';
  $$('[aria-description]').forEach(function (e) { e.removeAttribute('aria-description'); });

  // Fresh copies drop the design's preview-only click handlers; inline
  // handlers (back buttons, overlay links) come along.
  $$('.screen.overlay button:not([data-action])').forEach(function (b) {
    b.replaceWith(b.cloneNode(true));
  });

  // Parts of the design this application does not have.
  $$('.source.discord').forEach(function (e) { e.hidden = true; });
  $$('.sources-grid, .platform-grid').forEach(function (e) { e.classList.add('one-column'); });
  $$('.tool-row[data-tool="pnl"]').forEach(function (e) { e.hidden = true; });
  $$('#screen-settings .settings-section').forEach(function (s) {
    if (s.textContent.indexOf('AI insights') >= 0) s.hidden = true;
  });
  var manage = $('#screen-home .section-link');
  if (manage) manage.setAttribute('onclick', "openOverlay('telegram')");

  window.openOverlay = function (name) {
    if (name === 'sources') name = 'telegram';
    if (name === 'discord' || name === 'pnl') return;
    designOpenOverlay(name);
    if (name === 'telegram') {
      loadChats();
      drawResults();
    }
  };
  window.renderRazezud = drawHome;
  window.toggleRazezud = pressHome;
  window.setActivePlatform = function () {};
  window.applySource = function () {};

  // Credentials overlay: the sign-in form and the account link card.
  (function () {
    var card = $('#telegram-card');
    $('.cred-line', card).textContent = 'Log in with your phone number';
    var oldForm = $('.cred-form', card);
    var box = el('div');
    box.id = 'signin-box';
    oldForm.replaceWith(box);

    var link = el('div', 'card cred-card');
    link.id = 'link-card';
    var head = el('div', 'cred-head');
    var mark = el('div', 'cred-head-mark');
    mark.appendChild(markImages(''));
    head.appendChild(mark);
    var titles = el('div');
    titles.appendChild(el('h2', 'cred-title', 'Korvanta account'));
    titles.appendChild(el('p', 'cred-line', 'Sends the calls to your terminal'));
    head.appendChild(titles);
    link.appendChild(head);
    var body = el('div');
    body.id = 'link-card-body';
    link.appendChild(body);
    card.after(link);

    var help = $('#screen-credentials .help-text');
    clear(help);
    help.appendChild(document.createTextNode('Your Telegram login stays on @@W_THIS_COMPUTER@@. Korvanta receives only the contract addresses from the chat you choose. '));
    var a = el('a', null, 'Open the terminal');
    a.href = URLS.scraper;
    help.appendChild(a);
  })();

  // Telegram overlay: the managed list and the chat picker.
  (function () {
    var screen = $('#screen-telegram');
    $$('.tg-status, .saved-chats-title, .saved-chats, .chat-id-card', screen).forEach(function (e) { e.hidden = true; });
    var content = $('.screen-content', screen);

    var managed = el('div', 'tg-managed');
    managed.hidden = true;
    managed.appendChild(el('h2', 'section-title overlay-section-title', 'Watching now'));
    var managedList = el('div', 'card managed-list');
    managed.appendChild(managedList);
    var pick = el('button', 'btn btn-primary btn-block', 'Pick chats in the terminal');
    pick.type = 'button';
    pick.setAttribute('data-action', 'pick-in-terminal');
    pick.addEventListener('click', oncePerClick(function () { return openLink(URLS.scraper); }));
    managed.appendChild(pick);
    content.appendChild(managed);

    var root = el('div', 'tg-picker');
    root.appendChild(el('h2', 'section-title overlay-section-title', 'Chosen chat'));
    var chosen = el('div', 'card chosen-card');
    root.appendChild(chosen);
    root.appendChild(el('h2', 'section-title overlay-section-title', 'Change chat'));
    var searchBox = el('div', 'search-box');
    searchBox.appendChild(icon(['M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14z', 'm20 20-4-4']));
    var search = el('input', 'field');
    search.type = 'search';
    search.id = 'chat-search';
    search.placeholder = 'Search your chats or paste a chat ID';
    search.autocomplete = 'off';
    search.spellcheck = false;
    search.setAttribute('aria-label', 'Search your chats or paste a chat ID');
    searchBox.appendChild(search);
    root.appendChild(searchBox);
    var results = el('div', 'card chat-results');
    results.setAttribute('role', 'list');
    root.appendChild(results);
    content.appendChild(root);

    search.addEventListener('input', drawResults);
    search.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        if (picker.current && picker.current.length) choose(picker.current[0]);
      }
    });
    picker = { root: root, managed: managed, managedList: managedList, chosen: chosen, search: search, results: results, current: [] };
  })();

  // Recent calls overlay.
  $('#screen-forwards .screen-intro').textContent = 'Your latest captures and what Korvanta did with each one.';
  $$('#screen-forwards .restore-btn').forEach(function (b) { b.remove(); });
  clear($('#screen-forwards .forward-list'));
  $('#screen-forwards .forward-list').hidden = true;
  $('#screen-forwards .empty-state').hidden = false;

  // Settings overlay.
  function rowValue(setting, text) {
    var t = $('.toggle[data-setting="' + setting + '"]');
    var row = t && t.closest('.settings-row');
    if (row) $('.settings-value', row).textContent = text;
  }
  rowValue('autostart', 'Open Korvanta when you log in to @@W_THIS_COMPUTER@@');
  rowValue('notifications', 'Alert on new calls');
  $$('#screen-settings .settings-row').forEach(function (row) {
    var label = $('.settings-label', row);
    if (label && label.textContent === 'Credentials') $('.settings-value', row).textContent = 'Telegram login and Korvanta account';
  });
  var clearRow = $('[data-action="clear-history"]');
  $('.settings-value', clearRow).textContent = 'Remove saved calls from @@W_THIS_COMPUTER@@';
  clearRow.addEventListener('click', clearHistory);
  $('[data-row="storage"] .settings-value').textContent = '';
  clear($('.version-info'));

  // Appearance: stored choices first, then every click is stored. The design
  // flips its toggles in a document listener registered before this one.
  [[DARK_KEY, 'dark-mode'], [GLASS_KEY, 'glass-effects']].forEach(function (p) {
    var v = stored(p[0]);
    if (v === '1' || v === '0') setToggle($('.toggle[data-setting="' + p[1] + '"]'), v === '1');
  });
  document.addEventListener('click', function (e) {
    var t = e.target.closest ? e.target.closest('.toggle[data-setting]') : null;
    if (!t) return;
    var setting = t.getAttribute('data-setting');
    var on = isChecked(t);
    if (setting === 'dark-mode') store(DARK_KEY, on);
    else if (setting === 'glass-effects') store(GLASS_KEY, on);
    else if (setting === 'autostart' || setting === 'notifications') {
      var body = {};
      body[setting] = on;
      api('/api/settings', body).then(takeState, function (err) { toast(err.message); }).then(function () {
        if (S) redraw();
      });
    }
  });

  // The Telegram switch: the state decides; the checkbox never flips itself.
  var tgSwitch = $('input[data-active-platform="telegram"]');
  tgSwitch.addEventListener('click', function (e) {
    e.preventDefault();
    pressSwitch();
  });
  tgSwitch.addEventListener('keydown', function (e) {
    if (e.key === 'Enter') {
      e.preventDefault();
      pressSwitch();
    }
  });

  // Outside links go to the browser through the application.
  document.addEventListener('click', function (e) {
    var a = e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var href = a.getAttribute('href');
    if (!/^http/.test(href)) return;
    e.preventDefault();
    e.stopPropagation();
    oncePerClick(function () { return openLink(href); })(e);
  }, true);

  cover = el('div', 'first-run');
  cover.hidden = true;
  app.appendChild(cover);

  // Until the first state arrives nothing of the design's sample screen shows.
  app.classList.add('awaiting-state');
  setEngine('Loading.', 'Starting', 'Connecting to Telegram', 'Please wait');
  $('#scraper-btn').disabled = true;
  clear($('.source.telegram .source-count'));

  poll();
})();
