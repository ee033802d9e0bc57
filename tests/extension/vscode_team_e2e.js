// The extension as a team uses it, in code-server driven by headless Chromium:
//   1. a multi-root workspace of two folders, a and b, each with its own
//      server (PORT_A, PORT_B) and its own include folder "include" in its
//      folder settings: each folder's source reaches only its own server
//      (the servers' logs), and each include is found in its own folder;
//   2. plexac.compileOnSave "manual": an auto-save after a pause compiles
//      nothing, a Ctrl+S compiles;
//   3. files changed on disk: folder b (compileOnSave "always") gets fresh
//      diagnostics, folder a ("manual") marks the file as changed;
//   4. a folder without settings shows a message that names plexac.server,
//      whose "Open Settings" button opens the settings there;
//   5. back in the team's workspace, with no question (the answers are
//      remembered), Compile File on an include file compiles the sources
//      that read it and uploads no resource.
// Environment: URL (code-server), TEAM (the folder with a, b and
// team.code-workspace), BARE (a folder without settings), PORT_A, PORT_B,
// LOG_A, LOG_B (the servers' logs), SHOTS, BROWSER_DATA.
'use strict';
const fs = require('fs');
const path = require('path');
const {
  t, env, log, shot, until, runCommand, openFile, statusText, statusShows, problemsShow, resetSeen, seen,
  answerDialog, launch, openWorkbench, logLines,
} = require('./e2e_helpers');

const URL = env('URL');
const TEAM = env('TEAM');
const SHOTS = env('SHOTS');
const LOG_A = env('LOG_A');
const LOG_B = env('LOG_B');

const alphaWarning = 'variable cAlphaUnused is declared but not used';
const betaWarning = 'variable cBetaUnused is declared but not used';
const compiles = (file, name) => logLines(file, new RegExp(`compile \\S*${name}`, 'i')).length;

async function main() {
  const context = await launch(env('BROWSER_DATA'));
  try {
    // 1. Two folders, two servers.
    t.step = '1 (two folders, two servers)';
    await openWorkbench(URL, path.join(TEAM, 'team.code-workspace'));
    // Each folder's server is asked about, one question each.
    const asked = new Set();
    for (let i = 0; i < 2; i++) {
      const message = await until('the question of a folder\'s server', () => {
        const box = document.querySelector('.monaco-dialog-box .dialog-message-text');
        return box ? box.innerText.trim() : '';
      });
      const text = await message.jsonValue();
      asked.add(text);
      await answerDialog(text, 'Allow');
    }
    const wanted = [env('PORT_A'), env('PORT_B')].map((p) => `This workspace wants to log in to 127.0.0.1:${p} as Admin. Allow?`);
    if (!wanted.every((w) => asked.has(w))) {
      throw new Error(`${t.step}: the questions were ${JSON.stringify([...asked])}, not ${JSON.stringify(wanted)}`);
    }
    await openFile('Alpha.prw');
    await openFile('Beta.prw');
    await t.page.keyboard.press('Control+Shift+M');
    await problemsShow('both folders\' warnings, no missing include', [alphaWarning, betaWarning], ['Cannot open include']);
    const crossed = [
      ['Alpha.prw on server a', compiles(LOG_A, 'Alpha'), (n) => n >= 1],
      ['Beta.prw on server b', compiles(LOG_B, 'Beta'), (n) => n >= 1],
      ['Beta.prw on server a', compiles(LOG_A, 'Beta'), (n) => n === 0],
      ['Alpha.prw on server b', compiles(LOG_B, 'Alpha'), (n) => n === 0],
    ];
    for (const [what, n, ok] of crossed) {
      if (!ok(n)) throw new Error(`${t.step}: ${what}: ${n} compiles in the log`);
    }
    log(`two folders: ${crossed.map(([w, n]) => `${w} ${n}`).join(', ')}; status bar: ${await statusText()}`);

    // 2. An auto-save compiles nothing with "manual"; Ctrl+S compiles.
    t.step = '2 (compile on save: manual)';
    await openFile('Alpha.prw');
    const alphaFile = path.join(TEAM, 'a/src/Alpha.prw');
    const before = compiles(LOG_A, 'Alpha');
    await t.page.keyboard.press('Control+End');
    await t.page.keyboard.type('ab');
    const saveBy = Date.now() + 15000;
    while (!fs.readFileSync(alphaFile, 'latin1').includes('notesab') && Date.now() < saveBy) await t.page.waitForTimeout(200);
    if (!fs.readFileSync(alphaFile, 'latin1').includes('notesab')) throw new Error(`${t.step}: the auto-save did not write the file`);
    await t.page.waitForTimeout(3000);  // a compile of the auto-save would be in the log by now
    const afterAutoSave = compiles(LOG_A, 'Alpha');
    if (afterAutoSave !== before) throw new Error(`${t.step}: the auto-save compiled (${before} -> ${afterAutoSave} compiles)`);
    await t.page.keyboard.type('cd');
    await t.page.keyboard.press('Control+S');
    const deadline = Date.now() + 30000;
    while (compiles(LOG_A, 'Alpha') === before && Date.now() < deadline) await t.page.waitForTimeout(200);
    if (compiles(LOG_A, 'Alpha') !== before + 1) {
      throw new Error(`${t.step}: Ctrl+S gave ${compiles(LOG_A, 'Alpha') - before} compiles, not 1`);
    }
    log(`auto-save: ${afterAutoSave - before} compiles; Ctrl+S: 1 compile`);

    // 3. Changed on disk: fresh diagnostics in b ("always"), a mark in a ("manual").
    t.step = '3 (changed on disk)';
    const betaFile = path.join(TEAM, 'b/src/Beta.prw');
    fs.writeFileSync(betaFile, fs.readFileSync(betaFile, 'latin1').replace('cBetaUnused', 'cBetaOther'), 'latin1');
    await problemsShow('the fresh warning of Beta.prw', ['variable cBetaOther is declared but not used'], [betaWarning]);
    fs.writeFileSync(alphaFile, `${fs.readFileSync(alphaFile, 'latin1')}\n// changed outside\n`, 'latin1');
    await problemsShow('the mark of Alpha.prw', ['Changed on disk since its last compile'], []);
    log('changed on disk: Beta.prw compiled again, Alpha.prw marked');

    // 4. A folder without settings.
    t.step = '4 (no settings)';
    await resetSeen();
    await openWorkbench(URL, env('BARE'));
    const setup = await seen('a setup message naming plexac.server', /plexac\.server/);
    const toast = t.page.locator('.notification-toast', { hasText: 'plexac.server' }).first();
    await toast.getByRole('button', { name: 'Open Settings' }).click();
    await until('the settings editor on plexac.server', () => {
      const editor = document.querySelector('.settings-editor');
      return editor && editor.innerText.includes('Server');
    });
    log(`no settings: "${setup.split('\n')[0]}"; Open Settings opened the settings editor`);
    // 5. Back in the team's workspace (its servers allowed before: no
    // question), Compile File on an include file compiles its reader.
    t.step = '5 (Compile File on an include)';
    await openWorkbench(URL, path.join(TEAM, 'team.code-workspace'));
    await statusShows(`127.0.0.1:${env('PORT_A')}/ENVIRONMENT`);
    const resourcesBefore = logLines(LOG_A, /resource /).length;
    await openFile('alpha.ch');
    await resetSeen();
    const alphaBefore = compiles(LOG_A, 'Alpha');
    await runCommand('Plexa: Compile File');
    const includeResult = await seen('the result of Compile File on alpha.ch', /Plexa: alpha\.ch( is read by|:)/);
    if (!/^Plexa: alpha\.ch is read by 1 source: 1 compiled/.test(includeResult)) {
      throw new Error(`${t.step}: the result is "${includeResult}"`);
    }
    const uploaded = logLines(LOG_A, /resource /).slice(resourcesBefore);
    if (uploaded.length > 0) throw new Error(`${t.step}: resources uploaded: ${uploaded.join('; ')}`);
    if (compiles(LOG_A, 'Alpha') !== alphaBefore + 1) throw new Error(`${t.step}: Alpha.prw was not compiled once`);
    if (compiles(LOG_A, 'alpha\\.ch') !== 0) throw new Error(`${t.step}: alpha.ch itself was compiled`);
    log(`include: ${includeResult}; no resource uploaded`);

    log('all steps passed');
  } catch (e) {
    if (t.page) await shot(SHOTS, `team-failure-${t.step.split(' ')[0]}`);
    throw e;
  } finally {
    await context.close();
  }
}

main().catch((e) => {
  console.error(`FAIL: ${e.message}`);
  process.exit(1);
});
