'use strict';
// Whose values an installed package carries, seen from an app's folder: the
// app's declared settings file, the package's defaults, or neither (judged by
// the public key), or the error the package gave on loading.
const assert = require('node:assert/strict');
const { run } = require('../node/support/package');

// Run in the app: node -e PROBE DECLARED-FILE [ENTRY]; loads the package (or
// the entry file given).
const PROBE = `
const fs = require('node:fs');
const read = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));
const declared = read(process.argv[1]);
const defaults = read(require.resolve('tessavo-addon/package.json').replace(/package\\.json$/, 'config/builtin.json'));
let out;
try {
  const pk = require(process.argv[2] || 'tessavo-addon').getPK();
  out = { values: pk === declared.publicKeyPem ? 'own' : pk === defaults.publicKeyPem ? 'defaults' : 'other' };
} catch (err) {
  out = { code: err.code, message: err.message };
}
console.log(JSON.stringify(out));`;

// { values: 'own' | 'defaults' | 'other' } or { code, message }.
function whoseValues(app, declaredFile, entry) {
  const r = run(process.execPath, ['-e', PROBE, declaredFile, ...(entry ? [entry] : [])], app);
  assert.equal(r.status, 0, r.shown);
  return JSON.parse(r.stdout);
}

module.exports = { whoseValues };
