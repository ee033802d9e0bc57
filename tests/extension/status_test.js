// The extension's pure parts (src/status.ts): what the status bar shows for
// each typed plexac/status, the setup messages with the settings and buttons
// that mend them, and the result of a compile with its counts and plurals.
// The TypeScript is bundled with the extension's own esbuild.
// node status_test.js EXTENSION_SOURCE_DIR ESBUILD_DIR
'use strict';
const path = require('path');

const [source, esbuildDir] = process.argv.slice(2);
const esbuild = require(path.resolve(esbuildDir, 'esbuild'));
const built = esbuild.buildSync({
  entryPoints: [path.join(source, 'src/status.ts')],
  bundle: true, platform: 'node', format: 'cjs', write: false,
});
const mod = { exports: {} };
new Function('module', 'exports', 'require', built.outputFiles[0].text)(mod, mod.exports, require);
const { statusView, setupMessage, resultText, plural } = mod.exports;

let failures = 0;
function check(name, got, want) {
  const ok = typeof want === 'function' ? want(got) : got === want;
  if (!ok) {
    console.error(`FAIL: ${name}: got ${JSON.stringify(got)}, want ${typeof want === 'function' ? want.toString() : JSON.stringify(want)}`);
    failures += 1;
  }
}

// Counts and plurals.
for (const [n, word, want] of [[0, 'error', '0 errors'], [1, 'error', '1 error'], [2, 'warning', '2 warnings'], [1, 'source', '1 source']]) {
  check(`plural(${n}, ${word})`, plural(n, word), want);
}

// The status bar: exactly the typed state, never words of the server.
const server = { server: '127.0.0.1', port: '5025', environment: 'ENV' };
const views = [
  ['connecting', { state: 'connecting', ...server }, '', '$(sync~spin) Plexa: connecting to 127.0.0.1:5025', false],
  ['connected', { state: 'connected', ...server }, '', '$(check) Plexa: 127.0.0.1:5025/ENV', false],
  ['connected, one folder of two', { state: 'connected', ...server }, 'b', '$(check) Plexa (b): 127.0.0.1:5025/ENV', false],
  ['compiling', { state: 'compiling', ...server, done: 3, total: 7 }, '', '$(sync~spin) Plexa: compiling 3 of 7', false],
  ['disconnected', { state: 'disconnected', ...server, reason: 'Connection refused' }, '', '$(error) Plexa: disconnected (Connection refused)', true],
  ['refused', { state: 'refused', ...server, reason: 'wrong password', fix: ['password'] }, '', '$(error) Plexa: refused (wrong password)', true],
  ['unconfigured', { state: 'unconfigured', reason: 'No server is set', fix: ['server'] }, '', '$(warning) Plexa: not configured', true],
];
for (const [name, status, label, text, problem] of views) {
  const v = statusView({ kind: 'server', status }, label);
  check(`status bar, ${name}`, v.text, text);
  check(`error background, ${name}`, v.problem, problem);
}
check('status bar, a long reason is cut', statusView({ kind: 'stopped', reason: 'x'.repeat(100) }).text,
  (t) => t.endsWith('...)') && !t.includes('x'.repeat(61)));
check('status bar, Restricted Mode', statusView({ kind: 'restricted' }).text, '$(shield) Plexa: Restricted Mode');

// Setup messages: the settings or the command that mend it, and the buttons.
const setups = [
  ['no server', { state: 'unconfigured', reason: 'No server is set', fix: ['server'] },
    ['plexac.server in the settings'], ['Open Settings'], 'plexac.server'],
  ['no server, port or environment', { state: 'unconfigured', reason: 'Nothing is set', fix: ['server', 'port', 'environment'] },
    ['plexac.server, plexac.port and plexac.environment'], ['Open Settings'], 'plexac.server'],
  ['no password', { state: 'unconfigured', reason: 'No password is set', fix: ['password'] },
    ['Plexa: Set Password'], ['Set Password'], undefined],
  ['refused login', { state: 'refused', ...server, reason: 'The password is wrong.', fix: ['password', 'user'] },
    ['127.0.0.1:5025 refused the login: The password is wrong.', 'plexac.user', 'Plexa: Set Password'], ['Open Settings', 'Set Password'], 'plexac.user'],
  ['untrusted server', { state: 'refused', ...server, reason: 'not trusted: plexac --trust-server 127.0.0.1:5025', fix: ['trust'] },
    ['plexac --trust-server 127.0.0.1:5025'], [], undefined],
  ['plexac-lsp\'s own words', { state: 'unconfigured', reason: 'No server is set: give initializationOptions.server, PLEXAC_SERVER or server in .plexac. No port is set: give initializationOptions.port.', fix: ['server', 'port'] },
    ['plexac.server and plexac.port are not set'], ['Open Settings'], 'plexac.server'],
  ['no fix given', { state: 'unconfigured', reason: 'Something is missing' },
    ['plexac.server'], ['Open Settings'], 'plexac.server'],
];
for (const [name, status, words, buttons, opened] of setups) {
  const m = setupMessage(status);
  for (const w of words) check(`setup message, ${name}, names "${w}"`, m.text, (t) => t.includes(w));
  check(`setup message, ${name}, no protocol words`, m.text, (t) => !/initializationOptions/.test(t));
  check(`setup message, ${name}, buttons`, JSON.stringify(m.buttons), JSON.stringify(buttons));
  check(`setup message, ${name}, Open Settings opens`, m.settings[0], opened);
}
for (const state of ['connecting', 'connected', 'compiling', 'disconnected']) {
  check(`no setup message when ${state}`, setupMessage({ state, ...server }), undefined);
}

// Results.
const results = [
  ['one file', 'A.prw', { compiled: 1, errors: 0, warnings: 1 }, 'Plexa: A.prw: 1 compiled, 0 errors, 1 warning.'],
  ['a folder', 'src', { compiled: 2, upToDate: 5, errors: 1, warnings: 2 }, 'Plexa: src: 2 compiled, 5 up to date, 1 error, 2 warnings.'],
  ['an include', 'plexa.ch', { compiled: 3, errors: 0, warnings: 0, readersOf: { '/p/plexa.ch': 3 } }, 'Plexa: plexa.ch is read by 3 sources: 3 compiled, 0 errors, 0 warnings.'],
  ['no answer', 'B.prw', null, 'Plexa: B.prw: 0 compiled, 0 errors, 0 warnings.'],
];
for (const [name, what, r, want] of results) check(`result, ${name}`, resultText(what, r), want);

if (failures > 0) process.exit(1);
console.log('OK');
