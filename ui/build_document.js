#!/usr/bin/env node
// Builds the window document: one HTML file with the style sheet, the
// Montserrat font, the images and both scripts inlined, so the window loads
// nothing from outside. Also writes the C++ source that embeds the document
// and the tray icons into the program.
//
//   node build_document.js <ui source dir> <font package dir> <out html> <out cc> [platform]
//
// The platform (default linux) picks the set of platform_words.json that the
// document and the program show.
'use strict';

const fs = require('fs');
const path = require('path');

// Addresses of the service's pages that the window opens through the
// application (which only opens addresses on its allow-list).
const URLS = {
  URL_SCRAPER: 'https://terminal.korvanta.io/razezud',
  URL_WELCOME: 'https://terminal.korvanta.io/razezud?link=desktop',
  URL_PRICING: 'https://terminal.korvanta.io/pricing',
  URL_DOCS: 'https://docs.korvanta.io',
  URL_TELEGRAM: 'https://t.me/korvanta',
  URL_X: 'https://x.com/korvanta',
};

const TRAY_ICONS = [
  ['kTrayIdle', 'tray-idle.png'],
  ['kTrayReading', 'tray-reading.png'],
  ['kTrayDisconnected', 'tray-disconnected.png'],
  ['kTrayProblem', 'tray-problem.png'],
];

function die(message) {
  process.stderr.write(`build_document: ${message}\n`);
  process.exit(1);
}

function read(file, encoding) {
  try {
    return fs.readFileSync(file, encoding);
  } catch (e) {
    die(`cannot read ${file}: ${e.message}`);
  }
}

// Replaces every occurrence of `marker` by `text`, literally, and insists
// that the marker was there.
function put(doc, marker, text, where) {
  if (!doc.includes(marker)) die(`${where} has no ${marker}`);
  return doc.split(marker).join(text);
}

function dataUrl(type, bytes) {
  return `data:${type};base64,${Buffer.from(bytes).toString('base64')}`;
}

// The package's variable-weight faces (100-900), normal style, every subset,
// with each file inlined and the family named as the style sheet uses it.
function fontFaces(fontDir) {
  const cssFile = path.join(fontDir, 'wght.css');
  if (!fs.existsSync(cssFile)) {
    die(`the Montserrat font package is missing (no ${cssFile}). ` +
        'Run scripts/setup (it runs npm install) and build again.');
  }
  const css = read(cssFile, 'utf8');
  const faces = css.match(/@font-face\s*{[^}]*}/g) || [];
  const out = [];
  for (const face of faces) {
    if (!/font-style:\s*normal/.test(face)) continue;
    const m = face.match(/url\(([^)]+)\)/);
    if (!m) die(`${cssFile}: a face without url()`);
    const file = path.join(fontDir, m[1].replace(/^['"]|['"]$/g, ''));
    const woff2 = read(file);
    out.push(face
      .replace(/font-family:[^;]*;/, "font-family: 'Montserrat';")
      .replace(/src:[^;]*;/, `src: url(${dataUrl('font/woff2', woff2)}) format('woff2');`));
  }
  if (!out.length) die(`${cssFile} holds no normal-style faces`);
  return out.join('\n');
}

function cppArray(name, bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 24) {
    lines.push('    ' + Array.from(bytes.subarray(i, i + 24)).join(',') + ',');
  }
  return `alignas(16) constexpr unsigned char ${name}[] = {\n${lines.join('\n')}\n};\n`;
}

function writeIfChanged(file, content) {
  const bytes = Buffer.isBuffer(content) ? content : Buffer.from(content, 'utf8');
  try {
    if (fs.readFileSync(file).equals(bytes)) return;
  } catch (e) { /* not there yet */ }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
}

// One platform's words; each is inlined into script strings and C++ string
// literals, so quotes, backslashes and markup are refused.
function platformWords(file, platform) {
  const all = JSON.parse(read(file, 'utf8'));
  const words = all[platform];
  if (!words) die(`no words for the platform ${platform} in ${file}`);
  const keys = Object.keys(all.linux).sort().join();
  for (const [name, set] of Object.entries(all)) {
    if (name.startsWith('_')) continue;
    if (Object.keys(set).sort().join() !== keys) die(`${file}: ${name} has other keys than linux`);
  }
  for (const [key, text] of Object.entries(words)) {
    if (!/^[A-Z_]+$/.test(key)) die(`${file}: bad key ${key}`);
    if (/["'\\<>\n]/.test(text)) die(`${file}: ${key} has a quote, backslash, markup or line feed`);
  }
  return words;
}

// THIS_COMPUTER_CAP -> kThisComputerCap, the name in ui::Word.
function wordEnum(key) {
  return 'k' + key.toLowerCase().split('_').map(function (p) {
    return p.charAt(0).toUpperCase() + p.slice(1);
  }).join('');
}

function wordsCc(words) {
  let cc = 'std::string_view word(Word w) {\n  switch (w) {\n';
  for (const [key, text] of Object.entries(words)) {
    cc += `    case Word::${wordEnum(key)}:\n      return ${JSON.stringify(text)};\n`;
  }
  return cc + '  }\n  return {};\n}\n\n';
}

function main() {
  const [srcDir, fontDir, outHtml, outCc, platform = 'linux'] = process.argv.slice(2);
  if (!outCc) die('usage: build_document.js <ui dir> <font package dir> <out html> <out cc> [platform]');
  const words = platformWords(path.join(srcDir, 'platform_words.json'), platform);

  const images = {
    LOGO_SVG: dataUrl('image/svg+xml', read(path.join(srcDir, 'logo.svg'))),
    MARK_SVG: dataUrl('image/svg+xml', read(path.join(srcDir, 'mark.svg'))),
    MARK_DARK_PNG: dataUrl('image/png', read(path.join(srcDir, 'icons', 'mark-dark.png'))),
  };
  const wordTokens = {};
  for (const [key, text] of Object.entries(words)) wordTokens[`W_${key}`] = text;
  const tokens = Object.assign({}, URLS, images, wordTokens);

  let style = read(path.join(srcDir, 'style.css'), 'utf8');
  style = put(style, '/*@FONT_FACES@*/', fontFaces(fontDir), 'style.css');

  const design = read(path.join(srcDir, 'design.js'), 'utf8');
  const wiring = read(path.join(srcDir, 'wiring.js'), 'utf8');
  // Inlined text must not end its own element early.
  if (/<\/style/i.test(style)) die('style.css contains a closing style tag');
  if (/<\/script/i.test(design + wiring)) die('a script contains a closing script tag');

  let doc = read(path.join(srcDir, 'index.src.html'), 'utf8');
  doc = put(doc, '/*@STYLE@*/', style.trimEnd(), 'index.src.html');
  doc = put(doc, '//@DESIGN_JS@', design.trimEnd(), 'index.src.html');
  doc = put(doc, '//@WIRING_JS@', wiring.trimEnd(), 'index.src.html');
  for (const [name, value] of Object.entries(tokens)) {
    doc = doc.split(`@@${name}@@`).join(value);
  }
  const left = doc.match(/@@[A-Z_]+@@/);
  if (left) die(`unknown placeholder ${left[0]}`);

  const html = Buffer.from(doc, 'utf8');
  let cc = '// Generated by ui/build_document.js from the files in ui/. Do not edit.\n' +
    '#include "ui/assets.h"\n\nnamespace korvanta::ui {\nnamespace {\n\n';
  cc += cppArray('kIndexHtml', html);
  for (const [name, file] of TRAY_ICONS) {
    cc += cppArray(name, read(path.join(srcDir, 'icons', file)));
  }
  cc += '\nstd::string_view view(const unsigned char* data, std::size_t size) {\n' +
    '  return {reinterpret_cast<const char*>(data), size};\n}\n\n}  // namespace\n\n' +
    'std::string_view index_html() { return view(kIndexHtml, sizeof(kIndexHtml)); }\n\n' +
    'std::string_view tray_icon_png(TrayIcon icon) {\n  switch (icon) {\n' +
    '    case TrayIcon::kIdle:\n      return view(kTrayIdle, sizeof(kTrayIdle));\n' +
    '    case TrayIcon::kReading:\n      return view(kTrayReading, sizeof(kTrayReading));\n' +
    '    case TrayIcon::kDisconnected:\n      return view(kTrayDisconnected, sizeof(kTrayDisconnected));\n' +
    '    case TrayIcon::kProblem:\n      return view(kTrayProblem, sizeof(kTrayProblem));\n' +
    '  }\n  return {};\n}\n\n' + wordsCc(words) + '}  // namespace korvanta::ui\n';

  writeIfChanged(outHtml, html);
  writeIfChanged(outCc, cc);
}

main();
