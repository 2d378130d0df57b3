'use strict';
// The stamp of a prebuilt module file, and the check that a set of prebuilt
// files may go into the tarball.
//
// `npm run prebuilds` (prebuild.js) writes beside each file it makes a stamp,
// tessavo-addon.node.stamp.json (tessavo-addon.wasm.stamp.json beside the
// WebAssembly build), with three digests (SHA-256):
//   module    the module file as written, so a file changed or put there by
//             hand afterwards no longer agrees with its stamp;
//   sources   the files that go into the build (the C++ sources and the CMake
//             files of addon/, tools/ and cmake/, CMakeLists.txt, the sealing
//             step's script tools/seal.js and what it loads) and the
//             versions of node-addon-api, node-api-headers and emnapi it
//             compiles against, so an edit of any of them makes the file stale;
//   settings  the settings file it was sealed from (its bytes; never a value
//             in the clear).
// The stamps stay out of the tarball ("files" in package.json names only the
// module files).
//
// checkPrebuilt() tells, for each target, what keeps its file out of a
// tarball: missing, no stamp, changed after it was made, made for another
// target, stale, sealed from other values than config/builtin.json; and, on a
// machine that runs one of the files, that file fails `tessavo-addon verify` against
// config/builtin.json, or another file does not hold those values sealed as a
// build seals them.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const { readRoom } = require('../lib/settings/builtin-room');
const { checkSettings, sealRoom } = require('../lib/settings/builtin-settings');
const { sealerFiles } = require('../tools/seal');
const { readJsonFile } = require('../lib/json-text');
const { hostTarget } = require('../lib/package-files');

// The targets whose files every tarball carries: five native files and the
// WebAssembly build, which serves every other host (lib/trust/wasm-module.js).
const TARGETS = ['linux-x64', 'linux-arm64', 'win32-x64', 'linux-arm', 'win32-ia32', 'wasm32-wasi'];
const { NATIVE_FILE: MODULE } = require('../lib/package-files');
const STAMP = `${MODULE}.stamp.json`;
// The module file and its stamp in a target's folder.
const moduleOf = (target) => require('../lib/package-files').moduleFileName(target);
const stampOf = (target) => `${moduleOf(target)}.stamp.json`;
const INPUT_DIRS = ['addon', 'tools', 'cmake'];
// Files in those folders that the build does not read.
const NOT_INPUT = /\.(js|mjs|md)$/;
const BUILD_PACKAGES = ['node-addon-api', 'node-api-headers', 'emnapi'];

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

function filesUnder(dir, rel) {
  let entries;
  try {
    entries = fs.readdirSync(path.join(dir, rel), { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.flatMap((e) => {
    const name = path.posix.join(rel, e.name);
    if (e.isDirectory()) return filesUnder(dir, name);
    return e.isFile() && !NOT_INPUT.test(e.name) ? [name] : [];
  });
}

// The files of `root` that go into the build, as sorted relative paths: the
// sealing step's script among them, since it writes the room every build
// carries.
function buildInputs(root) {
  return [...new Set([...INPUT_DIRS.flatMap((d) => filesUnder(root, d)), 'CMakeLists.txt', ...sealerFiles()])].sort();
}

function packageVersion(root, name) {
  try {
    const file = require.resolve(`${name}/package.json`, { paths: [root] });
    return readJsonFile(file).version;
  } catch {
    return 'absent';
  }
}

// One digest of the build's inputs: each file's path and contents, and the
// build packages' versions, each part length-prefixed so that no two inputs
// give the same stream.
function sourcesDigest(root) {
  const hash = crypto.createHash('sha256');
  const part = (bytes) => {
    const length = Buffer.alloc(8);
    length.writeBigUInt64LE(BigInt(bytes.length));
    hash.update(length).update(bytes);
  };
  for (const rel of buildInputs(root)) {
    part(Buffer.from(rel));
    part(fs.readFileSync(path.join(root, rel)));
  }
  for (const name of BUILD_PACKAGES) part(Buffer.from(`${name}@${packageVersion(root, name)}`));
  return hash.digest('hex');
}

function defaultSettings(root) {
  return path.join(root, 'config', 'builtin.json');
}

// Writes the stamp beside `moduleFile`, built for `target` from the sources
// whose sourcesDigest() is `sources` (taken before the build, so an edit
// during the build makes the file stale) and sealed from `settingsFile`.
function writeStamp(moduleFile, { target, sources, settingsFile }) {
  const stamp = {
    target,
    module: sha256(fs.readFileSync(moduleFile)),
    sources,
    settings: sha256(fs.readFileSync(settingsFile)),
  };
  fs.writeFileSync(path.join(path.dirname(moduleFile), stampOf(target)), `${JSON.stringify(stamp, null, 2)}\n`);
}

function readStamp(file) {
  try {
    const stamp = readJsonFile(file);
    return stamp !== null && typeof stamp === 'object' ? stamp : null;
  } catch {
    return null;
  }
}

// `tessavo-addon verify` of `moduleFile` against `settingsFile`: null when every
// value matches, else what is wrong.
function verifyProblem(moduleFile, settingsFile) {
  const bin = path.join(__dirname, '..', 'bin', 'tessavo.js');
  const r = spawnSync(process.execPath, [bin, 'verify', '--builtin', settingsFile, '--module', moduleFile],
    { encoding: 'utf8' });
  if (r.status === 0) return null;
  if (r.status === 1) {
    const wrong = r.stdout.split('\n').filter((l) => l.endsWith(': does not match')).map((l) => l.split(':')[0]);
    const verb = wrong.length === 1 ? 'does' : 'do';
    return `does not carry the values of config/builtin.json (tessavo-addon verify: ${wrong.join(', ')} ${verb} not match)`;
  }
  const why = (r.stderr || '').trim() || (r.error ? r.error.message : `status ${r.status}, signal ${r.signal}`);
  return `cannot be checked by tessavo-addon verify: ${why}`;
}

// The settings keys whose values `image` (a module file's bytes) does not
// hold as a build of `settings` leaves them: its values room must hold the
// seed, the public key and the offsets, and the four constants sealed under
// the seed, as the seal step writes them (the cipher has no random part, so
// sealing them again, lib/settings/builtin-settings.js, gives the very texts the seal
// step wrote). A file without a room that holds together holds none.
function valuesNotHeld(image, settings) {
  let room;
  let expected;
  try {
    room = readRoom(image);
    expected = readRoom(sealRoom(settings));
  } catch (err) {
    return [`no values room: ${err.message}`];
  }
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const missing = ['cipherSeed', 'publicKeyPem'].filter((k) => room[k] !== expected[k]);
  const sealed = { playConstant: 'play', scoreConstant: 'score', chatroomConstant: 'chatroom', xdConstant: 'xd' };
  for (const [k, name] of Object.entries(sealed)) if (room.sealed[name] !== expected.sealed[name]) missing.push(k);
  if (!same(room.signKeyOffsets, expected.signKeyOffsets)) missing.push('signKeyOffsets');
  return missing;
}

// What keeps each target's file out of the tarball: [{ target, file, problem }]
// in the order of `targets`, after any folder in `dir` that is not one of
// theirs (a file built for another target or from someone's own values has no
// place in the tarball, whatever package.json "files" would let through);
// empty when every file may go in. With `verify`, the file for this machine,
// where it is one of them, goes through tessavo-addon verify, and the others,
// which do not run here, must hold the values of config/builtin.json in their
// values rooms as a build seals them (valuesNotHeld).
function checkPrebuilt({ root, dir = path.join(root, 'prebuilds'), targets = TARGETS, verify = true }) {
  const settingsFile = defaultSettings(root);
  const settingsBytes = fs.readFileSync(settingsFile);
  const settings = sha256(settingsBytes);
  const sources = sourcesDigest(root);
  const here = hostTarget();
  const problems = [];
  const stamped = [];
  const fileOf = (target) => path.join(dir, target, moduleOf(target));
  const shownDir = (name) => path.relative(root, path.join(dir, name)).split(path.sep).join('/');
  const folders = fs.existsSync(dir) ? fs.readdirSync(dir, { withFileTypes: true }).filter((e) => e.isDirectory()) : [];
  for (const name of folders.map((e) => e.name).sort()) {
    if (!targets.includes(name)) {
      problems.push({ target: name, file: `${shownDir(name)}/`,
        problem: `is not the folder of a shipped target (${targets.join(', ')}): remove it` });
    }
  }
  for (const target of targets) {
    const file = fileOf(target);
    const shown = path.relative(root, file).split(path.sep).join('/');
    const problem = (text) => problems.push({ target, file: shown, problem: text });
    if (!fs.existsSync(file)) {
      problem('is missing');
      continue;
    }
    const stamp = readStamp(path.join(dir, target, stampOf(target)));
    if (!stamp) {
      problem(`has no readable stamp ${stampOf(target)}: it was not made by npm run prebuilds`);
      continue;
    }
    if (stamp.module !== sha256(fs.readFileSync(file))) {
      problem('was changed after npm run prebuilds made it');
    } else if (stamp.target !== target) {
      problem(`was made for ${stamp.target}`);
    } else if (stamp.sources !== sources) {
      problem('is stale: the sources that go into the build changed after it was made');
    } else if (stamp.settings !== settings) {
      problem('was sealed from other values than config/builtin.json');
    } else {
      stamped.push({ target, shown, file });
    }
  }
  if (verify) {
    const { settings: values } = checkSettings(settingsFile);
    for (const { target, shown, file } of stamped) {
      const problem = (text) => problems.push({ target, file: shown, problem: text });
      // The WebAssembly build runs here too.
      if (target === here || target === 'wasm32-wasi') {
        const wrong = verifyProblem(file, settingsFile);
        if (wrong) problem(wrong);
        continue;
      }
      const missing = values ? valuesNotHeld(fs.readFileSync(file), values) : ['config/builtin.json is refused'];
      if (missing.length) {
        problem(`does not hold the values of config/builtin.json as a build seals them (${missing.join(', ')})`);
      }
    }
  }
  return problems.sort((a, b) => targets.indexOf(a.target) - targets.indexOf(b.target));
}

// The digests of the prebuilt files that ship (prebuilds/digests.json), by
// which the package entry and the install step refuse a damaged file before
// the system loader maps it:
//   { "files": { "<platform>-<arch>": { "sha256": "<64 hex digits>", "crc32": N, "size": BYTES }, ... } }
// (the loader checks the CRC-32, cheaper to reach at every start, where the
// host has it; verify and the install step the SHA-256).
// Written for every target of TARGETS whose file is there; returns the file.
const DIGESTS = 'digests.json';

function writeDigests(dir) {
  const files = {};
  for (const target of TARGETS) {
    const file = path.join(dir, target, moduleOf(target));
    if (!fs.existsSync(file)) continue;
    const bytes = fs.readFileSync(file);
    files[target] = { sha256: sha256(bytes), crc32: zlib.crc32(bytes), size: bytes.length };
  }
  const out = path.join(dir, DIGESTS);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(out, `${JSON.stringify({ files }, null, 2)}\n`);
  return out;
}

module.exports = {
  TARGETS, MODULE, STAMP, DIGESTS, moduleOf, stampOf, buildInputs, sourcesDigest, writeStamp, writeDigests, checkPrebuilt,
};
