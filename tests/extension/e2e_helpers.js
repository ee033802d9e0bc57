// What the browser tests of the VS Code extension share: the page they drive
// (code-server in headless Chromium), waiting for the workbench, commands,
// files, the Problems view, the status bar, notifications and dialogs.
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const timeout = 60000;
const t = { page: undefined, step: 'start' };
const started = Date.now();

function env(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

function log(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

async function shot(dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  await t.page.screenshot({ path: path.join(dir, `${name}.png`) }).catch(() => {});
}

// Waits until fn() in the page returns a true value; says what it waited for.
async function until(what, fn, arg, ms = timeout) {
  try {
    return await t.page.waitForFunction(fn, arg, { timeout: ms, polling: 200 });
  } catch (e) {
    throw new Error(`${t.step}: ${what} did not happen within ${ms / 1000} s`);
  }
}

async function runCommand(title) {
  await t.page.keyboard.press('F1');
  const input = t.page.locator('.quick-input-widget input');
  await input.waitFor({ state: 'visible', timeout });
  await input.fill(`>${title}`);
  const item = t.page.locator('.quick-input-list .monaco-list-row', { hasText: title }).first();
  await item.waitFor({ state: 'visible', timeout });
  await t.page.keyboard.press('Enter');
}

// Opens a file by the quick open's search; relative is what is typed, and
// the editor's tab shows its base name.
async function openFile(relative) {
  await t.page.keyboard.press('F1');
  const input = t.page.locator('.quick-input-widget input');
  await input.waitFor({ state: 'visible', timeout });
  await input.fill(relative);
  const name = path.basename(relative);
  await t.page.locator('.quick-input-list .monaco-list-row', { hasText: name }).first()
    .waitFor({ state: 'visible', timeout });
  await t.page.keyboard.press('Enter');
  await until(`the editor of ${name}`, (n) => {
    const tab = document.querySelector('.tabs-container .tab.active');
    return tab && tab.textContent.includes(n) && document.querySelector('.monaco-editor .view-lines');
  }, name);
}

// Helpers of the page: the Problems view's text, the status bar items, and
// the text of every notification shown since the last plexaReset().
function pageHelpers() {
  window.plexaProblems = () => {
    const panel = document.querySelector('.markers-panel');
    return panel ? panel.innerText : '';
  };
  window.plexaStatus = () =>
    [...document.querySelectorAll('.statusbar-item')].map((e) => e.innerText);
  window.plexaSeen = [];
  const old = new WeakSet();  // the notifications shown before the last reset
  window.plexaReset = () => {
    window.plexaSeen = [];
    for (const n of document.querySelectorAll('.notification-toast')) old.add(n);
  };
  const note = () => {
    for (const n of document.querySelectorAll('.notification-toast')) {
      if (old.has(n)) continue;
      const message = n.querySelector('.notification-list-item-message');
      const text = (message ? message.innerText : n.innerText).trim();
      if (text && !window.plexaSeen.includes(text)) window.plexaSeen.push(text);
    }
  };
  window.addEventListener('DOMContentLoaded', () =>
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true }));
}

function statusText() {
  return t.page.evaluate(() => window.plexaStatus().join(' | '));
}

function statusShows(text, ms = timeout) {
  return until(`"${text}" in the status bar`, (s) => window.plexaStatus().some((i) => i.includes(s)), text, ms);
}

function problemsShow(what, present, absent = []) {
  return until(what, ([p, a]) => {
    const text = window.plexaProblems();
    return p.every((s) => text.includes(s)) && a.every((s) => !text.includes(s));
  }, [present, absent]);
}

function resetSeen() {
  return t.page.evaluate(() => window.plexaReset());
}

// The first notification since the last reset that matches the pattern.
async function seen(what, pattern, ms = timeout) {
  const found = await until(what, (p) => (window.plexaSeen || []).find((s) => new RegExp(p).test(s)), pattern.source, ms);
  return found.jsonValue();
}

// Waits for the modal dialog with exactly this message and presses a button.
async function answerDialog(message, button) {
  const dialog = t.page.locator('.monaco-dialog-box');
  await until(`the dialog "${message}"`, (m) => {
    const box = document.querySelector('.monaco-dialog-box .dialog-message-text');
    return box && box.innerText.trim() === m;
  }, message);
  await dialog.getByRole('button', { name: button, exact: true }).click();
  // Another dialog may follow at once: this one is gone when its message is.
  await until(`the dialog "${message}" to close`, (m) => {
    const box = document.querySelector('.monaco-dialog-box .dialog-message-text');
    return !box || box.innerText.trim() !== m;
  }, message);
}

// The browser on an empty profile of its own (playwright gives it as --user-data-dir).
async function launch(browserData) {
  const context = await chromium.launchPersistentContext(browserData, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1400, height: 900 },
  });
  await context.addInitScript(pageHelpers);
  t.page = await context.newPage();
  t.page.setDefaultTimeout(timeout);
  return context;
}

// Opens code-server on a folder or a .code-workspace file and waits for the workbench.
async function openWorkbench(url, target, waitForPlexa = true) {
  const query = target.endsWith('.code-workspace') ? 'workspace' : 'folder';
  await t.page.goto(`${url}?${query}=${encodeURIComponent(target)}`);
  await t.page.locator('.monaco-workbench').waitFor({ state: 'visible', timeout: 120000 });
  if (waitForPlexa) {
    await until('the Plexa status bar item', () => window.plexaStatus().some((s) => s.includes('Plexa')),
      undefined, 120000);
  }
}

// The colours of the editor's visible tokens, by their text.
async function tokenColours() {
  return t.page.evaluate(() => {
    const seenColours = {};
    for (const span of document.querySelectorAll('.monaco-editor .view-line span span')) {
      const text = span.textContent.replace(/\u00a0/g, ' ').trim();
      if (text) seenColours[text] = getComputedStyle(span).color;
    }
    return seenColours;
  });
}

// Lines of a plexa-devserver log that match the pattern.
function logLines(file, pattern) {
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => pattern.test(l));
}

module.exports = {
  t, timeout, env, log, shot, until, runCommand, openFile, statusText, statusShows, problemsShow,
  resetSeen, seen, answerDialog, launch, openWorkbench, tokenColours, logLines,
};
