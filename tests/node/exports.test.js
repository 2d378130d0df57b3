'use strict';
// The module file exports nothing of its own: its dynamic symbol table
// defines no symbol but what the host may look up to register a module, and
// names nothing of the module (no C++ symbol of the core or of the wrapper);
// a release file has no symbol table besides. Read with readelf (ELF files).
//
// Control: the test control module (support/control.js) exports its
// internals and keeps its symbol table, and must fail both checks.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');

const { addonPath } = require('./support/addon');
const { ensureControl } = require('./support/control');

// What a host may look up in a module file to register it.
const REGISTRATION = new Set(['napi_register_module_v1', 'node_api_module_get_api_version_v1']);

function readelf(args, file) {
  const r = spawnSync('readelf', ['-W', ...args, file], { encoding: 'utf8' });
  if (r.error) return null;
  assert.equal(r.status, 0, `readelf ${args.join(' ')} ${file}: ${r.stderr}`);
  return r.stdout;
}

// The dynamic symbols: [{ name, defined }], version suffixes removed. Local
// symbols (the section symbols some linkers, aarch64's among them, put in the
// table) are not visible outside the file and are left out.
function dynamicSymbols(file) {
  const out = readelf(['--dyn-syms'], file);
  if (out === null) return null;
  const symbols = [];
  for (const line of out.split('\n')) {
    // Num: Value Size Type Bind Vis Ndx Name
    const m = /^\s*\d+:\s+[0-9a-f]+\s+\d+\s+\S+\s+(\S+)\s+\S+\s+(\S+)\s+(\S+)/.exec(line);
    if (!m || m[1] === 'LOCAL') continue;
    symbols.push({ name: m[3].replace(/@.*$/, ''), defined: m[2] !== 'UND' });
  }
  return symbols;
}

// What is wrong with the file's symbols, as a list of findings.
function findings(file) {
  const symbols = dynamicSymbols(file);
  const problems = [];
  for (const { name, defined } of symbols) {
    if (defined && !REGISTRATION.has(name)) problems.push(`exports ${name}`);
    // Mangled names of the module's namespaces, defined or looked up.
    if (/\d(tessavo|Napi)/.test(name)) problems.push(`names ${name}`);
  }
  if (/\s\.symtab\s/.test(readelf(['--section-headers'], file))) problems.push('keeps its symbol table (not stripped)');
  return problems;
}

const isElf = (file) => fs.readFileSync(file).subarray(0, 4).equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]));
const hasReadelf = spawnSync('readelf', ['--version']).status === 0;
const sanitized = (file) => (dynamicSymbols(file) || []).some(({ name }) => name.startsWith('__asan_'));

const skip = !hasReadelf ? 'readelf is not installed'
  : !isElf(addonPath) ? 'the module file is not an ELF file'
  : sanitized(addonPath) ? 'a sanitizer build keeps its symbols for its reports' : false;

test('the module file exports nothing of its own and is stripped', { skip }, () => {
  const symbols = dynamicSymbols(addonPath);
  assert.ok(symbols.some(({ name, defined }) => !defined && name === 'napi_module_register'),
    'the table was read: the host\'s registration function is looked up');
  assert.deepEqual(findings(addonPath), []);
});

test('control: a module that exports its internals and keeps its symbols is caught', { skip, timeout: 300000 }, () => {
  const problems = findings(ensureControl());
  assert.ok(problems.some((p) => /^exports _ZN7tessavo/.test(p)), `the core's exports were not seen: ${problems}`);
  assert.ok(problems.includes('keeps its symbol table (not stripped)'), `the symbol table was not seen: ${problems}`);
});
