'use strict';
// Whose values an installed package carries, seen from an app's folder: the
// app's declared settings file, the package's defaults, or neither (judged by
// the public key), or the error the loading gave. An app that declares its
// own values loads them through its own entry (<modules folder>/index.js,
// which `tessavo-addon build` writes); there `require('tessavo-addon')` must
// be refused as well, or the probe reports what the package entry gave.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { run } = require('../node/support/package');

// Run in the app: node -e PROBE DECLARED-FILE ENTRY [declares]; loads ENTRY
// (the app's own entry, or the package by its name).
const PROBE = `
const fs = require('node:fs');
const path = require('node:path');
const read = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));
const args = process.argv.slice(require.main ? 2 : 1);
const declared = read(args[0]);
const defaults = read(path.join(path.dirname(require.resolve('tessavo-addon/package.json')), 'config', 'builtin.json'));
const whose = (pk) => (pk === declared.publicKeyPem ? 'own' : pk === defaults.publicKeyPem ? 'defaults' : 'other');
let out;
try {
  out = { values: whose(require(args[1]).getPK()) };
} catch (err) {
  out = { code: err.code, message: err.message };
}
if (args[2] === 'declares') {
  try {
    out = { values: 'the package entry gave the ' + whose(require('tessavo-addon').getPK()) };
  } catch (err) {
    if (err.code !== 'ERR_TESSAVO_ADDON_OWN_VALUES') out = { code: err.code, message: 'the package entry: ' + err.message };
  }
}
console.log(JSON.stringify(out));`;

// The app's own entry, where its package.json declares own values, else null.
function ownEntry(app) {
  let pkg;
  try {
    pkg = JSON.parse(fs.readFileSync(path.join(app, 'package.json'), 'utf8'));
  } catch {
    return null;
  }
  const entry = pkg && pkg['tessavo-addon'];
  if (!entry || typeof entry !== 'object') return null;
  return path.join(app, typeof entry.modules === 'string' ? entry.modules : 'tessavo', 'index.js');
}

// { values: 'own' | 'defaults' | 'other' } or { code, message }. `entry`
// names the file to load instead of the app's own entry (or, in an app that
// declares nothing, the package). With `script`, the probe runs as that file
// (written into the app: the app's entry script) started in the folder `cwd`;
// else through node -e in the app.
function whoseValues(app, declaredFile, entry, { script, cwd = app } = {}) {
  let args = ['-e', PROBE];
  if (script) {
    fs.writeFileSync(script, PROBE);
    args = [script];
  }
  const own = ownEntry(app);
  const r = run(process.execPath, [...args, declaredFile, entry || own || 'tessavo-addon', ...(own ? ['declares'] : [])],
    cwd);
  assert.equal(r.status, 0, r.shown);
  return JSON.parse(r.stdout);
}

module.exports = { whoseValues, ownEntry, PROBE };
