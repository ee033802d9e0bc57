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
//   7. the status bar counts a folder compile ("compiling 3 of 7"), and the
//      Cancel button of its progress cancels the server's work: "Plexa:
//      Compile File" right after it does not wait for the rest of the folder.
// The server comes from the workspace's settings: the test allows the login
// to it when asked. Helpers shared with the other browser tests are in
// e2e_helpers.js.
// Environment: URL (code-server), PROJECT, PORT1, PORT2, SERVER1_PID, LSP
// (the plexac-lsp executable), SHOTS (screenshots of a failure),
// BROWSER_DATA (an empty folder for Chromium's profile).
'use strict';
const fs = require('fs');
const path = require('path');
const {
  t, timeout, env, log, shot, until, runCommand, openFile, statusText, statusShows, problemsShow,
  resetSeen, seen, answerDialog, launch, openWorkbench, tokenColours,
} = require('./e2e_helpers');

const URL = env('URL');
const PROJECT = env('PROJECT');
const PORT1 = env('PORT1');
const PORT2 = env('PORT2');
const SHOTS = env('SHOTS');
const LSP = env('LSP');

const reportError = 'NEXT closes a IF block opened in line 10';
const customerWarning = 'variable cUnused is declared but not used';
const allow = (port) => `This workspace wants to log in to 127.0.0.1:${port} as Admin. Allow?`;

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
  await t.page.keyboard.press('Control+G');
  await t.page.keyboard.type('12');
  await t.page.keyboard.press('Enter');
  await t.page.keyboard.press('Home');
  await t.page.keyboard.type('      EndIf');
  await t.page.keyboard.press('Enter');
  await t.page.keyboard.press('Control+S');
}

async function main() {
  const context = await launch(env('BROWSER_DATA'));
  try {
    t.step = 'loading the workbench';
    await openWorkbench(URL, PROJECT);
    // The server of the workspace's settings: asked before any connection.
    await answerDialog(allow(PORT1), 'Allow');
    log('workbench loaded; the login to the workspace\'s server allowed');

    // 1. Diagnostics on open, in the Problems view and the status bar.
    t.step = '1 (diagnostics on open)';
    await openFile('src/Report.prw');
    await openFile('src/Customer.prw');
    await t.page.keyboard.press('Control+Shift+M');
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
    t.step = '2 (highlighting)';
    await openFile('src/Report.prw');
    const colours = await tokenColours();
    const colourOf = (needle) => {
      const key = Object.keys(colours).find((k) => k.includes(needle));
      if (!key) throw new Error(`${t.step}: no token "${needle}" in the editor`);
      return colours[key];
    };
    const keyword = colourOf('Local');
    const comment = colourOf('Sums a list');
    const include = colourOf('"plexa.ch"');
    const name = colourOf('nTotal');
    const distinct = new Set([keyword, comment, include, name]);
    if (distinct.size < 4) {
      throw new Error(`${t.step}: keyword ${keyword}, comment ${comment}, string ${include} and ` +
        `name ${name} are not four colours`);
    }
    log(`highlighted: keyword ${keyword}, comment ${comment}, string ${include}, name ${name}`);

    // 3. Fix and save: the error goes; break again and save: it comes back.
    t.step = '3 (fix, save, break, save)';
    await fixReport();
    await problemsShow('the error to clear after the fix', [customerWarning], [reportError]);
    if (!/EndIf\s*\n\s*Next/.test(fs.readFileSync(path.join(PROJECT, 'src/Report.prw'), 'latin1'))) {
      throw new Error(`${t.step}: the fix is not in the saved file`);
    }
    log('fixed: the error is gone');
    await t.page.keyboard.press('Control+G');
    await t.page.keyboard.type('12');
    await t.page.keyboard.press('Enter');
    await t.page.keyboard.press('Control+Shift+K');
    await t.page.keyboard.press('Control+S');
    await problemsShow('the error to come back', [reportError, customerWarning]);
    log('broken again: the error is back');

    // 4. Compile Folder: progress, then both files reported.
    t.step = '4 (Compile Folder)';
    await resetSeen();
    await runCommand('Plexa: Compile Folder');
    const result = await seen('the result of Compile Folder', /Plexa: project: \d+ compiled/);
    const shown = await t.page.evaluate(() => window.plexaSeen);
    if (!shown.some((s) => s.includes('Plexa: compiling project'))) {
      throw new Error(`${t.step}: no progress notification was shown; seen: ${JSON.stringify(shown)}`);
    }
    // The files saved and unchanged since are up to date, their messages replayed.
    if (!/\d+ compiled, (\d+ up to date, )?1 error, 1 warning\./.test(result)) {
      throw new Error(`${t.step}: the result is not both files' messages: ${result}`);
    }
    await problemsShow('both files in the Problems view', [reportError, customerWarning]);
    log(`compiled the folder: ${result.split('\n')[0]}`);

    // 5. The first server goes away: one message says why. The port moves to
    // the second server in the settings: no restart, and the save is checked.
    t.step = '5 (server gone, port changed)';
    const before = serverProcesses();
    if (before.length !== 1) throw new Error(`${t.step}: ${before.length} plexac-lsp processes, not one`);
    process.kill(Number(env('SERVER1_PID')), 'SIGTERM');
    await resetSeen();
    await fixReport();  // saved while the server is gone
    await statusShows('Plexa: disconnected');
    await t.page.waitForTimeout(1500);  // any second message would be here by now
    const gone = (await t.page.evaluate(() => window.plexaSeen)).filter((t) => t.includes(`127.0.0.1:${PORT1}`));
    const messages = new Set(gone.map((t) => t.split('\n')[0]));
    if (messages.size !== 1 || !/disconnected from .*connecting again fails: /.test([...messages][0])) {
      throw new Error(`${t.step}: not one message that says why: ${JSON.stringify([...messages])}`);
    }
    log(`server gone: ${[...messages][0]}`);

    const settingsFile = path.join(PROJECT, '.vscode/settings.json');
    const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    settings['plexac.port'] = Number(PORT2);
    fs.writeFileSync(settingsFile, JSON.stringify(settings, null, 2));
    await answerDialog(allow(PORT2), 'Allow');
    await statusShows(`Plexa: 127.0.0.1:${PORT2}/ENVIRONMENT`);
    await problemsShow('the fix, checked by the second server', [customerWarning], [reportError]);
    const after = serverProcesses();
    if (after.length !== 1 || after[0] !== before[0]) {
      throw new Error(`${t.step}: plexac-lsp was restarted (${before} before, ${after} after)`);
    }
    log(`port ${PORT2} taken up by plexac-lsp ${after[0]} without a restart`);

    // 6. plexac-lsp goes away: one message, then Restart Server.
    t.step = '6 (plexac-lsp gone, Restart Server)';
    await resetSeen();
    process.kill(Number(after[0]), 'SIGTERM');
    await statusShows('Plexa: disconnected (plexac-lsp stopped');
    await t.page.waitForTimeout(1500);  // any second message would be here by now
    const stopped = (await t.page.evaluate(() => window.plexaSeen)).map((t) => t.split('\n')[0]);
    const stopMessages = stopped.filter((t) => /plexac-lsp|server/i.test(t));
    if (stopMessages.length !== 1 || !stopMessages[0].includes('plexac-lsp stopped: was ended by SIGTERM')) {
      throw new Error(`${t.step}: not one message that says why: ${JSON.stringify(stopped)}`);
    }
    log(`plexac-lsp gone: ${stopMessages[0]}`);
    await runCommand('Plexa: Restart Server');
    await statusShows(`Plexa: 127.0.0.1:${PORT2}/ENVIRONMENT`);
    const restarted = serverProcesses();
    if (restarted.length !== 1 || restarted[0] === after[0]) {
      throw new Error(`${t.step}: no new plexac-lsp after Restart Server (${restarted})`);
    }
    log(`restarted: plexac-lsp ${restarted[0]}`);

    // 7. Cancel: the second server takes a second per source.
    t.step = '7 (Cancel)';
    await resetSeen();
    await runCommand('Plexa: Compile Folder');
    const progress = t.page.locator('.notification-toast', { hasText: 'Plexa: compiling project' });
    const cancel = progress.getByRole('button', { name: 'Cancel' });
    await cancel.waitFor({ state: 'visible', timeout });
    // The count of the typed status: 7 sources at a second each.
    await statusShows('Plexa: compiling 3 of 7');
    log(`status bar during the folder compile: ${await statusText()}`);
    await cancel.click();
    const clicked = Date.now();
    const cancelled = await until('the end of the cancelled compile', () =>
      window.plexaSeen.find((s) => /Plexa: (compiling project was cancelled|project: \d+ compiled)/.test(s)));
    const end = await cancelled.jsonValue();
    if (!end.includes('was cancelled')) throw new Error(`${t.step}: the compile was not cancelled: ${end}`);
    // The folder has 7 sources, at a second each on this server: the rest of
    // it would hold the next compile back for 5 s or more.
    await openFile('src/Customer.prw');
    await runCommand('Plexa: Compile File');
    const fileDone = await until('the result of Compile File', () =>
      window.plexaSeen.find((s) => /Plexa: Customer\.prw: 1 compiled, 0 errors, 1 warning\./.test(s)));
    const waited = Date.now() - clicked;
    if (waited > 4500) {
      throw new Error(`${t.step}: Compile File ended ${waited} ms after Cancel: the folder went on compiling`);
    }
    log(`cancelled: ${end}; then ${(await fileDone.jsonValue()).split('\n')[0]} ${waited} ms after Cancel`);
    log('all steps passed');
  } catch (e) {
    if (t.page) await shot(SHOTS, `failure-${t.step.split(' ')[0]}`);
    if (t.page) {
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
