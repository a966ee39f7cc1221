// The design's own behaviour: screen switching with a back stack, toasts,
// toggles and the Escape key. Its sample values are placeholders that the
// application's script replaces.
var backStack = [];
var toastTimer = 0;
var razezudRunning = false;

function activeScreen() {
  return document.querySelector('.screen.active');
}

function screenTitle(screen) {
  if (!screen || screen.id === 'screen-home') return 'razezud';
  var title = screen.querySelector('.overlay-title');
  return title ? title.textContent.trim() : 'razezud';
}

function screenContent(screen) {
  return screen ? screen.querySelector('.screen-content') : null;
}

function setScreen(target) {
  var screens = document.querySelectorAll('.screen');
  for (var i = 0; i < screens.length; i++) {
    var s = screens[i];
    var on = s === target;
    s.classList.toggle('active', on);
    s.hidden = !on;
    s.inert = !on;
    if (on) s.removeAttribute('aria-hidden');
    else s.setAttribute('aria-hidden', 'true');
  }
  // A revealed password never stays visible on a screen the user left.
  var secrets = document.querySelectorAll('input[data-secret]');
  for (var j = 0; j < secrets.length; j++) secrets[j].type = 'password';
  var t = document.getElementById('prototype-toast');
  if (t) t.textContent = '';
}

function openOverlay(name) {
  var target = document.getElementById('screen-' + name);
  if (!target || target.classList.contains('active')) return;
  var current = activeScreen();
  var content = screenContent(current);
  backStack.push({
    screen: current,
    focus: document.activeElement,
    scroll: content ? content.scrollTop : 0
  });
  setScreen(target);
  var targetContent = screenContent(target);
  if (targetContent) targetContent.scrollTop = 0;
  var back = target.querySelector('.back-btn');
  if (back) {
    back.setAttribute('aria-label', 'Back to ' + screenTitle(current));
    back.focus();
  }
}

function closeOverlay() {
  var entry = backStack.pop();
  var screen = entry && entry.screen && document.contains(entry.screen)
    ? entry.screen : document.getElementById('screen-home');
  setScreen(screen);
  var content = screenContent(screen);
  if (content && entry) content.scrollTop = entry.scroll;
  var focus = entry && entry.focus;
  if (focus && focus !== document.body && screen.contains(focus)) {
    focus.focus();
  } else {
    var fallback = screen.querySelector('.back-btn') || screen.querySelector('button');
    if (fallback) fallback.focus();
  }
}

function toast(message) {
  var t = document.getElementById('prototype-toast');
  if (!t) return;
  clearTimeout(toastTimer);
  // Restart the entry animation for a toast that replaces another one.
  t.textContent = '';
  void t.offsetWidth;
  t.textContent = message;
  toastTimer = setTimeout(function () { t.textContent = ''; }, 3500);
}

function renderRazezud() {
  var engine = document.getElementById('engine');
  var btn = document.getElementById('scraper-btn');
  engine.classList.toggle('running', razezudRunning);
  btn.setAttribute('aria-pressed', razezudRunning ? 'true' : 'false');
  document.getElementById('engine-title').textContent = razezudRunning ? 'Monitoring.' : 'Ready.';
  document.getElementById('engine-state').textContent = razezudRunning ? 'Scanning' : 'Standby';
  document.getElementById('scraper-btn-title').textContent = razezudRunning ? 'Stop scraper' : 'Start scraper';
}

function toggleRazezud() {
  razezudRunning = !razezudRunning;
  renderRazezud();
  toast(razezudRunning ? 'Scraper started (preview).' : 'Scraper stopped (preview).');
}

function setActivePlatform(name, on) {
  var tile = document.querySelector('.source[data-platform="' + name + '"]');
  if (tile) tile.classList.toggle('selected', !!on);
}

function applySource(name) {
  var tiles = document.querySelectorAll('.platform-grid .source');
  for (var i = 0; i < tiles.length; i++) tiles[i].classList.toggle('selected', tiles[i].classList.contains(name));
  toast('Source: ' + name + ' (preview).');
}

function setToggle(el, on) {
  el.classList.toggle('active', on);
  el.setAttribute('aria-checked', on ? 'true' : 'false');
  var setting = el.getAttribute('data-setting');
  if (setting === 'dark-mode') {
    document.documentElement.classList.toggle('dark-mode', on);
  } else if (setting === 'glass-effects') {
    var app = document.querySelector('.app-container');
    if (app) app.classList.toggle('reduce-effects', !on);
  }
}

// Delegated, so toggles keep working when their buttons are replaced.
document.addEventListener('click', function (e) {
  var el = e.target.closest ? e.target.closest('.toggle') : null;
  if (!el) return;
  setToggle(el, el.getAttribute('aria-checked') !== 'true');
});

document.addEventListener('change', function (e) {
  var input = e.target;
  if (input.matches && input.matches('input[data-active-platform]')) {
    setActivePlatform(input.getAttribute('data-active-platform'), input.checked);
  }
});

document.addEventListener('keydown', function (e) {
  if (e.key !== 'Escape') return;
  var s = activeScreen();
  if (s && s.classList.contains('overlay')) {
    e.preventDefault();
    closeOverlay();
  }
});

// Buttons of the preview that have nowhere to go yet.
(function () {
  var buttons = document.querySelectorAll('.screen.overlay button');
  for (var i = 0; i < buttons.length; i++) {
    var b = buttons[i];
    if (b.hasAttribute('onclick') || b.classList.contains('toggle') || b.hasAttribute('data-action')) continue;
    b.addEventListener('click', function () { toast('Preview only.'); });
  }
})();
