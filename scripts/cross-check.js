'use strict';
// The cross-host check (tests/hosts/check.js): the outcomes of every export
// over one table of arguments under one host, compared with those under the
// Node that runs the test stage. scripts/hosts.js runs it under the other
// Linux x64 hosts; scripts/target-stages.js under the hosts of the other
// targets (wine, qemu), each with its target's module file.
//
//   const { CHECK, compareCheck, checkOnHost } = require('./cross-check');
//   const found = compareCheck(host, reference, got);   // [] when the same
//   await checkOnHost(host, moduleFile, referenceModuleFile)  // throws on a difference

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const CHECK = path.join('tests', 'hosts', 'check.js');

// Where two outcome trees differ, as "path: expected | got" lines.
function differences(want, got, where = '', out = []) {
  if (JSON.stringify(want) === JSON.stringify(got)) return out;
  if (want && got && typeof want === 'object' && typeof got === 'object' && Array.isArray(want) === Array.isArray(got)) {
    for (const k of new Set([...Object.keys(want), ...Object.keys(got)])) differences(want[k], got[k], `${where}/${k}`, out);
  } else {
    const show = (v) => (v === undefined ? 'nothing' : JSON.stringify(v).slice(0, 300));
    out.push(`${where || '/'}: ${show(want)} | ${show(got)}`);
  }
  return out;
}

// Bun gives the raw module object one more own key, `exports`, that refers
// back to the object itself (not to the WebAssembly build's, which its
// loader makes: `host.wasm`); everything else must be the same. `reference`
// and `got` are { data, stdout }: what the check wrote, and the reports of
// `test` on standard output.
function compareCheck(host, reference, got) {
  const found = [];
  const expected = JSON.parse(JSON.stringify(reference.data));
  if (host.kind === 'bun' && !host.wasm) {
    for (const side of ['main', 'worker']) {
      expected[side].rawKeys = ['exports', ...expected[side].rawKeys];
      expected[side].rawExportsIsSelf = true;
    }
  }
  found.push(...differences(expected, got.data));
  if (got.stdout !== reference.stdout) found.push('the reports of `test` on standard output differ');
  return found;
}

const shownLines = (found) => `${found.slice(0, 60).join('\n')}${found.length > 60 ? `\n... and ${found.length - 60} more` : ''}`;

// The check under a foreign host (scripts/foreign-hosts.js) with its
// target's module file, against the check under this node with
// `referenceModule`. Resolves to the seconds the host took; throws with
// every difference.
async function checkOnHost(host, moduleFile, referenceModule) {
  [moduleFile, referenceModule] = [moduleFile, referenceModule].map((f) => path.resolve(f));
  const { runHost } = require('./foreign-hosts');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-check-'));
  try {
    const refOut = path.join(tmp, 'reference.json');
    const ref = spawnSync(process.execPath, [CHECK, refOut], {
      cwd: root, encoding: 'utf8', env: { ...process.env, TESSAVO_ADDON_PATH: referenceModule }, maxBuffer: 64 << 20,
    });
    if (ref.status !== 0) throw new Error(`the cross-host check failed under this node:\n${ref.stdout}${ref.stderr}`);
    const gotOut = path.join(tmp, 'got.json');
    const started = Date.now();
    const r = await runHost(host, [CHECK, host.hostPath(gotOut)],
      { cwd: root, env: { TESSAVO_ADDON_PATH: host.hostPath(moduleFile) }, stdoutApart: true });
    const seconds = (Date.now() - started) / 1000;
    if (r.status !== 0) throw new Error(`${host.label}: the cross-host check ended with ${r.signal || `status ${r.status}`}:\n${r.output}`);
    // The two runs load different module files, which `tessavo-addon verify`
    // names; a Windows host spells the paths of this machine its own way.
    const hostRoot = new RegExp(`${host.hostPath(root).replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')}((?:\\\\[\\w.-]*)*)`, 'g');
    const plain = (text, module) => text.replace(hostRoot, (m, rest) => root + rest.replace(/\\/g, '/'))
      .split(module).join('<the module file>');
    const read = (file, module) => JSON.parse(fs.readFileSync(file, 'utf8'),
      (k, v) => (typeof v === 'string' ? plain(v, module) : v));
    const found = compareCheck({ kind: 'node' }, { data: read(refOut, referenceModule), stdout: ref.stdout },
      { data: read(gotOut, moduleFile), stdout: r.stdout.replace(/\r\n/g, '\n') });
    if (found.length) {
      throw new Error(`${host.label}: outcomes of the cross-host check that differ from this node's `
        + `(path: expected | got):\n${shownLines(found)}`);
    }
    console.log(`${host.label}: the cross-host check gives this node's outcomes (${seconds.toFixed(0)} s)`);
    return seconds;
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

module.exports = { CHECK, differences, compareCheck, checkOnHost };
