'use strict';
// Whose values an installed package carries, seen from an app's folder: the
// app's declared settings file, the package's defaults, or neither (judged by
// the public key), or the error the package gave on loading.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { run } = require('../node/support/package');

// Run in the app: node -e PROBE DECLARED-FILE [ENTRY]; loads the package (or
// the entry file given).
const PROBE = `
const fs = require('node:fs');
const read = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));
const args = process.argv.slice(require.main ? 2 : 1);
const declared = read(args[0]);
const defaults = read(require.resolve('tessavo-addon/package.json').replace(/package\\.json$/, 'config/builtin.json'));
let out;
try {
  const pk = require(args[1] || 'tessavo-addon').getPK();
  out = { values: pk === declared.publicKeyPem ? 'own' : pk === defaults.publicKeyPem ? 'defaults' : 'other' };
} catch (err) {
  out = { code: err.code, message: err.message };
}
console.log(JSON.stringify(out));`;

// { values: 'own' | 'defaults' | 'other' } or { code, message }. With
// `script`, the probe runs as that file (written into the app: the app's
// entry script) started in the folder `cwd`; else through node -e in the app.
function whoseValues(app, declaredFile, entry, { script, cwd = app } = {}) {
  let args = ['-e', PROBE];
  if (script) {
    fs.writeFileSync(script, PROBE);
    args = [script];
  }
  const r = run(process.execPath, [...args, declaredFile, ...(entry ? [entry] : [])], cwd);
  assert.equal(r.status, 0, r.shown);
  return JSON.parse(r.stdout);
}

module.exports = { whoseValues, PROBE };
