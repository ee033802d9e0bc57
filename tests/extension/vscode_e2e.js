// The VS Code extension in code-server, driven by headless Chromium:
//   1. opening src/Report.prw and src/Customer.prw shows their error and
//      warning in the Problems view and the status bar;
//   2. the code is highlighted;
//   3. a fix and a save clear the error; breaking the code again and saving
//      brings it back;
//   4. "Plexa: Compile Folder" shows progress and reports both files;
//   5. with the first server gone, a save brings one message that says why,
//      and a changed port setting takes effect without a restart;
//   6. when plexac-lsp itself goes away, one message says why, and
//      "Plexa: Restart Server" brings it back;
//   7. the Cancel button of a compile's progress cancels the server's work:
//      "Plexa: Compile File" right after it does not wait for the rest of
//      the folder.
// Environment: URL (code-server), PROJECT, PORT1, PORT2, SERVER1_PID, LSP
// (the plexac-lsp executable), SHOTS (screenshots of a failure),
// BROWSER_DATA (an empty folder for Chromium's profile).
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const URL = env('URL');
const PROJECT = env('PROJECT');
const PORT1 = env('PORT1');
const PORT2 = env('PORT2');
const SHOTS = env('SHOTS');
const LSP = env('LSP');

const reportError = 'NEXT closes a IF block opened in line 10';
const customerWarning = 'variable cUnused is declared but not used';
const timeout = 60000;

let page;
let step = 'start';
const started = Date.now();

function log(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

async function shot(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) }).catch(() => {});
}

// Waits until fn() in the page returns a true value; says what it waited for.
async function until(what, fn, arg, ms = timeout) {
  try {
    return await page.waitForFunction(fn, arg, { timeout: ms, polling: 200 });
  } catch (e) {
    throw new Error(`${step}: ${what} did not happen within ${ms / 1000} s`);
  }
}

async function runCommand(title) {
  await page.keyboard.press('F1');
  const input = page.locator('.quick-input-widget input');
  await input.waitFor({ state: 'visible', timeout });
  await input.fill(`>${title}`);
  const item = page.locator('.quick-input-list .monaco-list-row', { hasText: title }).first();
  await item.waitFor({ state: 'visible', timeout });
  await page.keyboard.press('Enter');
}

async function openFile(relative) {
  await page.keyboard.press('F1');
  const input = page.locator('.quick-input-widget input');
  await input.waitFor({ state: 'visible', timeout });
  await input.fill(relative);
  const name = path.basename(relative);
  await page.locator('.quick-input-list .monaco-list-row', { hasText: name }).first()
    .waitFor({ state: 'visible', timeout });
  await page.keyboard.press('Enter');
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
    for (const t of document.querySelectorAll('.notification-toast')) old.add(t);
  };
  const note = () => {
    for (const t of document.querySelectorAll('.notification-toast')) {
      if (old.has(t)) continue;
      const message = t.querySelector('.notification-list-item-message');
      const text = (message ? message.innerText : t.innerText).trim();
      if (text && !window.plexaSeen.includes(text)) window.plexaSeen.push(text);
    }
  };
  window.addEventListener('DOMContentLoaded', () =>
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true }));
}

function statusText() {
  return page.evaluate(() => window.plexaStatus().join(' | '));
}

function statusShows(text) {
  return until(`"${text}" in the status bar`, (t) => window.plexaStatus().some((s) => s.includes(t)), text);
}

function problemsShow(what, present, absent = []) {
  return until(what, ([p, a]) => {
    const text = window.plexaProblems();
    return p.every((t) => text.includes(t)) && a.every((t) => !text.includes(t));
  }, [present, absent]);
}

// The plexac-lsp processes that serve this project.
function serverProcesses() {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0')[0];
      if (cmd === LSP && fs.readlinkSync(`/proc/${entry}/cwd`) === PROJECT) pids.push(entry);
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return pids;
}

// Closes the If block of Report.prw above its Next (line 12) and saves.
async function fixReport() {
  await page.keyboard.press('Control+G');
  await page.keyboard.type('12');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Home');
  await page.keyboard.type('      EndIf');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+S');
}

async function main() {
  // An empty profile of its own (playwright gives it as --user-data-dir).
  const context = await chromium.launchPersistentContext(env('BROWSER_DATA'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1400, height: 900 },
  });
  try {
    await context.addInitScript(pageHelpers);
    page = await context.newPage();
    page.setDefaultTimeout(timeout);
    await page.goto(`${URL}?folder=${encodeURIComponent(PROJECT)}`);
    step = 'loading the workbench';
    await page.locator('.monaco-workbench').waitFor({ state: 'visible', timeout: 120000 });
    await until('the Plexa status bar item', () => window.plexaStatus().some((s) => s.includes('Plexa')),
      undefined, 120000);
    log('workbench loaded');

    // 1. Diagnostics on open, in the Problems view and the status bar.
    step = '1 (diagnostics on open)';
    await openFile('src/Report.prw');
    await openFile('src/Customer.prw');
    await page.keyboard.press('Control+Shift+M');
    await problemsShow('the error and the warning in the Problems view', [reportError, customerWarning]);
    await until('one error and one warning in the status bar', () => {
      const item = document.querySelector('[id="status.problems"]');
      const label = item ? `${item.getAttribute('aria-label') || ''} ${item.innerText}` : '';
      const counts = label.match(/\d+/g) || [];
      return counts[0] === '1' && counts[1] === '1';
    });
    await statusShows(`Plexa: 127.0.0.1:${PORT1}/ENVIRONMENT`);
    log(`diagnostics shown; status bar: ${await statusText()}`);

    // 2. Highlighting: keywords, names, strings and comments in colours of their own.
    step = '2 (highlighting)';
    await openFile('src/Report.prw');
    const colours = await page.evaluate(() => {
      const seen = {};
      for (const span of document.querySelectorAll('.monaco-editor .view-line span span')) {
        const text = span.textContent.replace(/\u00a0/g, ' ').trim();
        if (text) seen[text] = getComputedStyle(span).color;
      }
      return seen;
    });
    const colourOf = (needle) => {
      const key = Object.keys(colours).find((k) => k.includes(needle));
      if (!key) throw new Error(`${step}: no token "${needle}" in the editor`);
      return colours[key];
    };
    const keyword = colourOf('Local');
    const comment = colourOf('Sums a list');
    const include = colourOf('"plexa.ch"');
    const name = colourOf('nTotal');
    const distinct = new Set([keyword, comment, include, name]);
    if (distinct.size < 4) {
      throw new Error(`${step}: keyword ${keyword}, comment ${comment}, string ${include} and ` +
        `name ${name} are not four colours`);
    }
    log(`highlighted: keyword ${keyword}, comment ${comment}, string ${include}, name ${name}`);

    // 3. Fix and save: the error goes; break again and save: it comes back.
    step = '3 (fix, save, break, save)';
    await fixReport();
    await problemsShow('the error to clear after the fix', [customerWarning], [reportError]);
    if (!/EndIf\s*\n\s*Next/.test(fs.readFileSync(path.join(PROJECT, 'src/Report.prw'), 'latin1'))) {
      throw new Error(`${step}: the fix is not in the saved file`);
    }
    log('fixed: the error is gone');
    await page.keyboard.press('Control+G');
    await page.keyboard.type('12');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+Shift+K');
    await page.keyboard.press('Control+S');
    await problemsShow('the error to come back', [reportError, customerWarning]);
    log('broken again: the error is back');

    // 4. Compile Folder: progress, then both files reported.
    step = '4 (Compile Folder)';
    await page.evaluate(() => window.plexaReset());
    await runCommand('Plexa: Compile Folder');
    const done = await until('the result of Compile Folder', () =>
      (window.plexaSeen || []).find((t) => /Plexa: project: \d+ compiled/.test(t)));
    const result = await done.jsonValue();
    const seen = await page.evaluate(() => window.plexaSeen);
    if (!seen.some((t) => t.includes('Plexa: compiling project'))) {
      throw new Error(`${step}: no progress notification was shown; seen: ${JSON.stringify(seen)}`);
    }
    // The files saved and unchanged since are up to date, their messages replayed.
    if (!/\d+ compiled, (\d+ up to date, )?1 errors, 1 warnings/.test(result)) {
      throw new Error(`${step}: the result is not both files' messages: ${result}`);
    }
    await problemsShow('both files in the Problems view', [reportError, customerWarning]);
    log(`compiled the folder: ${result.split('\n')[0]}`);

    // 5. The first server goes away: one message says why. The port moves to
    // the second server in the settings: no restart, and the save is checked.
    step = '5 (server gone, port changed)';
    const before = serverProcesses();
    if (before.length !== 1) throw new Error(`${step}: ${before.length} plexac-lsp processes, not one`);
    process.kill(Number(env('SERVER1_PID')), 'SIGTERM');
    await page.evaluate(() => window.plexaReset());
    await fixReport();  // saved while the server is gone
    await statusShows('Plexa: disconnected');
    await page.waitForTimeout(1500);  // any second message would be here by now
    const gone = (await page.evaluate(() => window.plexaSeen)).filter((t) => t.includes(`127.0.0.1:${PORT1}`));
    const messages = new Set(gone.map((t) => t.split('\n')[0]));
    if (messages.size !== 1 || !/disconnected from .*connecting again fails: /.test([...messages][0])) {
      throw new Error(`${step}: not one message that says why: ${JSON.stringify([...messages])}`);
    }
    log(`server gone: ${[...messages][0]}`);

    const settingsFile = path.join(PROJECT, '.vscode/settings.json');
    const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    settings['plexac.port'] = Number(PORT2);
    fs.writeFileSync(settingsFile, JSON.stringify(settings, null, 2));
    await statusShows(`Plexa: 127.0.0.1:${PORT2}/ENVIRONMENT`);
    await problemsShow('the fix, checked by the second server', [customerWarning], [reportError]);
    const after = serverProcesses();
    if (after.length !== 1 || after[0] !== before[0]) {
      throw new Error(`${step}: plexac-lsp was restarted (${before} before, ${after} after)`);
    }
    log(`port ${PORT2} taken up by plexac-lsp ${after[0]} without a restart`);

    // 6. plexac-lsp goes away: one message, then Restart Server.
    step = '6 (plexac-lsp gone, Restart Server)';
    await page.evaluate(() => window.plexaReset());
    process.kill(Number(after[0]), 'SIGTERM');
    await statusShows('Plexa: disconnected (plexac-lsp stopped');
    await page.waitForTimeout(1500);  // any second message would be here by now
    const stopped = (await page.evaluate(() => window.plexaSeen)).map((t) => t.split('\n')[0]);
    const stopMessages = stopped.filter((t) => /plexac-lsp|server/i.test(t));
    if (stopMessages.length !== 1 || !stopMessages[0].includes('plexac-lsp stopped: was ended by SIGTERM')) {
      throw new Error(`${step}: not one message that says why: ${JSON.stringify(stopped)}`);
    }
    log(`plexac-lsp gone: ${stopMessages[0]}`);
    await runCommand('Plexa: Restart Server');
    await statusShows(`Plexa: 127.0.0.1:${PORT2}/ENVIRONMENT`);
    const restarted = serverProcesses();
    if (restarted.length !== 1 || restarted[0] === after[0]) {
      throw new Error(`${step}: no new plexac-lsp after Restart Server (${restarted})`);
    }
    log(`restarted: plexac-lsp ${restarted[0]}`);

    // 7. Cancel: the second server takes a second per source.
    step = '7 (Cancel)';
    await page.evaluate(() => window.plexaReset());
    await runCommand('Plexa: Compile Folder');
    const progress = page.locator('.notification-toast', { hasText: 'Plexa: compiling project' });
    const cancel = progress.getByRole('button', { name: 'Cancel' });
    await cancel.waitFor({ state: 'visible', timeout });
    await statusShows('Plexa: compiling 1');
    await cancel.click();
    const clicked = Date.now();
    const cancelled = await until('the end of the cancelled compile', () =>
      window.plexaSeen.find((t) => /Plexa: (compiling project was cancelled|project: \d+ compiled)/.test(t)));
    const end = await cancelled.jsonValue();
    if (!end.includes('was cancelled')) throw new Error(`${step}: the compile was not cancelled: ${end}`);
    // The folder has 7 sources, at a second each on this server: the rest of
    // it would hold the next compile back for 5 s or more.
    await openFile('src/Customer.prw');
    await runCommand('Plexa: Compile File');
    const fileDone = await until('the result of Compile File', () =>
      window.plexaSeen.find((t) => /Plexa: Customer\.prw: 1 compiled, 0 errors, 1 warnings/.test(t)));
    const waited = Date.now() - clicked;
    if (waited > 4500) {
      throw new Error(`${step}: Compile File ended ${waited} ms after Cancel: the folder went on compiling`);
    }
    log(`cancelled: ${end}; then ${(await fileDone.jsonValue()).split('\n')[0]} ${waited} ms after Cancel`);
    log('all steps passed');
  } catch (e) {
    if (page) await shot(`failure-${step.split(' ')[0]}`);
    if (page) {
      fs.mkdirSync(SHOTS, { recursive: true });
      fs.writeFileSync(path.join(SHOTS, 'status.txt'), `${await statusText().catch(() => '')}\n`);
    }
    throw e;
  } finally {
    await context.close();
  }
}

main().catch((e) => {
  console.error(`FAIL: ${e.message}`);
  process.exit(1);
});
