// A cloned project that tries to choose the program and the server, in
// code-server with workspace trust on, driven by headless Chromium. Its
// .vscode/settings.json sets plexac.path to a script of the project and
// plexac.server/plexac.port to a listener of this test.
//   1. Restricted Mode: the sources are highlighted, the status bar says
//      Restricted Mode, the script never runs and nothing connects;
//   2. trusted: plexac.path of the workspace is ignored (a message says so)
//      and the question "This workspace wants to log in to HOST:PORT as
//      USER. Allow?" comes before any connection; without an answer of
//      "Allow" nothing connects;
//   3. Restart Server asks again, and "Allow" lets the login through.
// Environment: URL (code-server), CLONED (the project), MARKER (the file
// the script would write), SHOTS, BROWSER_DATA.
'use strict';
const fs = require('fs');
const net = require('net');
const path = require('path');
const {
  t, env, log, shot, until, runCommand, openFile, statusShows, statusText, seen, resetSeen,
  answerDialog, launch, openWorkbench, tokenColours,
} = require('./e2e_helpers');

const URL = env('URL');
const CLONED = env('CLONED');
const MARKER = env('MARKER');
const SHOTS = env('SHOTS');

async function main() {
  // The server that the project names: counts the connections it gets.
  let connections = 0;
  const listener = net.createServer((socket) => {
    connections += 1;
    socket.on('error', () => {});
    socket.destroy();
  });
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  const port = listener.address().port;
  fs.mkdirSync(path.join(CLONED, '.vscode'), { recursive: true });
  fs.writeFileSync(path.join(CLONED, '.vscode/settings.json'), JSON.stringify({
    'plexac.path': path.join(CLONED, 'build.sh'),
    'plexac.server': '127.0.0.1',
    'plexac.port': port,
    'plexac.environment': 'ENVIRONMENT',
  }, null, 2));
  const question = `This workspace wants to log in to 127.0.0.1:${port} as Admin. Allow?`;
  const nothingYet = (when) => {
    if (fs.existsSync(MARKER)) throw new Error(`${t.step}: the project's script ran ${when}`);
    if (connections !== 0) throw new Error(`${t.step}: ${connections} connections reached the listener ${when}`);
  };

  const context = await launch(env('BROWSER_DATA'));
  try {
    // 1. Restricted Mode.
    t.step = '1 (Restricted Mode)';
    await openWorkbench(URL, CLONED, false);
    await t.page.getByRole('button', { name: /No, I don.t trust/ }).click();
    await openFile('src/Report.prw');
    await statusShows('Plexa: Restricted Mode');
    // The grammar colours the text a moment after it is shown: wait for it,
    // up to 20 s, before looking.
    let distinct = new Set();
    for (let tries = 0; tries < 40; ++tries) {
      const colours = await tokenColours();
      const colourOf = (needle) => colours[Object.keys(colours).find((k) => k.includes(needle))];
      distinct = new Set([colourOf('Local'), colourOf('Sums a list'), colourOf('nTotal')]);
      if (distinct.size === 3 && !distinct.has(undefined)) break;
      await t.page.waitForTimeout(500);
    }
    if (distinct.size !== 3 || distinct.has(undefined)) {
      throw new Error(`${t.step}: keyword, comment and name are not three colours: ${JSON.stringify([...distinct])}`);
    }
    await t.page.waitForTimeout(3000);  // a started server would have connected by now
    nothingYet('in Restricted Mode');
    log(`Restricted Mode: highlighted (${[...distinct].join(', ')}); status bar: ${await statusText()}; no script, no connection`);

    // 2. Trusted: the question before any connection; the path setting ignored.
    t.step = '2 (trusted: the question)';
    await resetSeen();
    await runCommand('Workspaces: Manage Workspace Trust');
    await t.page.getByRole('button', { name: /^Trust/ }).first().click();
    await until(`the question "${question}"`, (q) => {
      const box = document.querySelector('.monaco-dialog-box .dialog-message-text');
      return box && box.innerText.trim() === q;
    }, question);
    nothingYet('before the answer');
    await answerDialog(question, 'Cancel');
    await statusShows(`not allowed to log in to 127.0.0.1:${port}`);
    const ignored = await seen('the message that plexac.path is ignored', /plexac\.path in the settings of .* is ignored/);
    await t.page.waitForTimeout(2000);
    nothingYet('after "Cancel"');
    log(`trusted: asked "${question}" before any connection; "${ignored.split('\n')[0]}"`);

    // 3. Restart Server asks again; "Allow" lets the login through, to plexac-lsp of the user's settings.
    t.step = '3 (allowed)';
    await runCommand('Plexa: Restart Server');
    await answerDialog(question, 'Allow');
    const deadline = Date.now() + 30000;
    while (connections === 0 && Date.now() < deadline) await t.page.waitForTimeout(200);
    if (connections === 0) throw new Error(`${t.step}: the allowed server got no connection`);
    if (fs.existsSync(MARKER)) throw new Error(`${t.step}: the project's script ran`);
    log(`allowed: ${connections} connection(s) reached 127.0.0.1:${port}, from the user's plexac-lsp`);
    log('all steps passed');
  } catch (e) {
    if (t.page) await shot(SHOTS, `trust-failure-${t.step.split(' ')[0]}`);
    throw e;
  } finally {
    await context.close();
    listener.close();
  }
}

main().catch((e) => {
  console.error(`FAIL: ${e.message}`);
  process.exit(1);
});
