'use strict';
// The Linux prebuilt files load on older systems: the symbol versions they
// need from the C library and the C++ runtime (their ELF version needs, read
// with readelf) are no newer than these. Printed for the record.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('../node/support/addon');

// The newest version allowed, by family: glibc 2.14 is the oldest x64 glibc
// with every call the file makes (memcpy@GLIBC_2.14), 2.17 the first arm64
// glibc; GLIBCXX_3.4.21 and CXXABI_1.3.9 are GCC 5's C++ runtime.
const LIMITS = {
  'linux-x64': { GLIBC: '2.14', GLIBCXX: '3.4.21', CXXABI: '1.3.9' },
  'linux-arm64': { GLIBC: '2.17', GLIBCXX: '3.4.21', CXXABI: '1.3.9' },
};

// "2.14" -> [2, 14], compared part by part.
const parts = (v) => v.split('.').map(Number);
function newer(a, b) {
  const [x, y] = [parts(a), parts(b)];
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return false;
}

// The newest version a file needs, by family (GLIBC, GLIBCXX, CXXABI, GCC).
function newestNeeds(file) {
  const r = spawnSync('readelf', ['--version-info', '--wide', file], { encoding: 'utf8', maxBuffer: 1 << 28 });
  assert.equal(r.status, 0, `readelf --version-info ${file}: ${r.stderr}`);
  const section = r.stdout.split(/Version needs section/)[1];
  assert.ok(section, `${file} has no version needs section`);
  const newest = {};
  for (const [, family, version] of section.matchAll(/Name: ([A-Z]+)_([0-9][0-9.]*)/g)) {
    if (!newest[family] || newer(version, newest[family])) newest[family] = version;
  }
  return newest;
}

// The families and versions of `needs` above `limits`.
const tooNew = (needs, limits) => Object.entries(limits)
  .filter(([family, limit]) => needs[family] && newer(needs[family], limit))
  .map(([family]) => `${family}_${needs[family]} (at most ${family}_${limits[family]})`);

for (const [target, limits] of Object.entries(LIMITS)) {
  test(`prebuilds/${target}/tessavo-addon.node needs no newer C library or C++ runtime than ${
    Object.entries(limits).map(([f, v]) => `${f}_${v}`).join(', ')}`, (t) => {
    const file = path.join(root, 'prebuilds', target, 'tessavo-addon.node');
    assert.ok(fs.existsSync(file), `${file} is missing: run npm run prebuilds`);
    const needs = newestNeeds(file);
    t.diagnostic(`${target} needs ${Object.entries(needs).map(([f, v]) => `${f}_${v}`).join(' ')}`);
    assert.ok(needs.GLIBC, `no glibc versions read from ${file}`);
    assert.deepEqual(tooNew(needs, limits), [], `${target} needs too new a version`);
  });
}

test('the check sees a file built against this machine\'s newer C library (the running node)', () => {
  const needs = newestNeeds(fs.realpathSync(process.execPath));
  assert.notDeepEqual(tooNew(needs, LIMITS['linux-x64']), [],
    `node needs only ${JSON.stringify(needs)}; the control shows nothing here`);
});
