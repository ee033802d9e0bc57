// The problem matcher $plexac of the extension's package.json against the
// gcc lines that plexac-report really prints: every form of line it prints
// for a file (with a column, with a line only, without a line) gives the
// file, line, column, severity and message; its lines without a source
// ("plexac: error: ...") give no problem.
// node problem_matcher_test.js PACKAGE_JSON PLEXAC_REPORT
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');

const [manifestPath, reportProgram] = process.argv.slice(2);
const manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
const matcher = manifest.contributes.problemMatchers.find((m) => m.name === 'plexac');
if (!matcher) throw new Error('no problem matcher "plexac" in the extension');
const p = matcher.pattern;
const regexp = new RegExp(p.regexp);

const report = {
  msgs: [
    { Key: 'src/Report.prw', Value: [{ Line: 12, Column: 1, Type: 0, Message: 'NEXT closes a IF block opened in line 10' }] },
    { Key: 'src/My Customer.prw', Value: [{ Line: 7, Column: 0, Type: 1, Message: 'variable cUnused: declared but not used' }] },
    { Key: 'src/Utils.prx', Value: [{ Line: 0, Column: 0, Type: 0, Message: 'cannot be read' }] },
    { Key: 'NOSOURCE', Value: [{ Line: -1, Column: 0, Type: 0, Message: 'Connection refused' }] },
  ],
};
const expected = [
  { file: 'src/Report.prw', line: '12', column: '1', severity: 'error', message: 'NEXT closes a IF block opened in line 10' },
  { file: 'src/My Customer.prw', line: '7', column: undefined, severity: 'warning', message: 'variable cUnused: declared but not used' },
  { file: 'src/Utils.prx', line: undefined, column: undefined, severity: 'error', message: 'cannot be read' },
];

let out = '';
try {
  out = execFileSync(reportProgram, ['--format', 'gcc'], { input: JSON.stringify(report), encoding: 'utf8' });
} catch (e) {
  out = e.stdout;  // exit status 1: the report has errors
}
const lines = out.split('\n').filter((l) => l !== '');
const problems = [];
let failures = 0;
for (const line of lines) {
  const m = regexp.exec(line);
  if (!m) {
    if (!line.startsWith('plexac: ')) {
      console.error(`FAIL: no problem for "${line}"`);
      failures += 1;
    }
    continue;
  }
  problems.push({ file: m[p.file], line: m[p.line], column: m[p.column], severity: m[p.severity], message: m[p.message] });
}
if (!lines.some((l) => l.startsWith('plexac: error: Connection refused'))) {
  console.error(`FAIL: plexac-report printed no line without a source:\n${out}`);
  failures += 1;
}
const sort = (list) => [...list].sort((a, b) => a.file.localeCompare(b.file));
if (JSON.stringify(sort(problems)) !== JSON.stringify(sort(expected))) {
  console.error(`FAIL: the problems are\n${JSON.stringify(sort(problems), null, 1)}\nnot\n${JSON.stringify(sort(expected), null, 1)}\nfrom\n${out}`);
  failures += 1;
}
if (failures > 0) process.exit(1);
console.log(`OK: ${problems.length} problems from ${lines.length} lines`);
