#!/usr/bin/env node
// Before `npm pack` and `npm publish` (the "prepack" script): the tarball
// carries the prebuilt file of every target, each built from the sources
// being packed and sealed from config/builtin.json, or there is no tarball.
//
//   node scripts/prepack.js           make what is missing or stale, then check
//   node scripts/prepack.js --check   only check
//
// Making runs `npm run prebuilds` for the targets whose files are missing or
// stale, always from config/builtin.json (TESSAVO_BUILTIN is left out) and
// without installing packages: where a cross compiler is missing, it names
// the Debian package, and the pack stops. The check (prebuild-stamp.js) reads
// each file's stamp, runs `tessavo-addon verify` on the linux-x64 file and
// looks for the sealed default values in the other two; then
// prebuilds/digests.json is written from the files checked (it ships); every
// file that may not go in, and every folder under prebuilds/ that is not a
// shipped target's, is named, with why, and the script ends with status 1,
// which makes npm stop before it writes a tarball. Everything is written to standard error, so
// that `npm pack --json` still gives JSON alone.
'use strict';

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { TARGETS, checkPrebuilt, writeDigests } = require('./prebuild-stamp');

const root = path.resolve(__dirname, '..');

function refuse(problems, why) {
  console.error(`prepack: the tarball would lack its prebuilt files${why}:`);
  for (const p of problems) console.error(`  ${p.file} ${p.problem}`);
  console.error('Run npm install, then npm run prebuilds (it needs the cross compilers `npm test -- prebuild` installs) without '
    + 'TESSAVO_BUILTIN, then pack again.');
  process.exit(1);
}

function main(argv) {
  const unknown = argv.filter((a) => a !== '--check');
  if (unknown.length) {
    console.error(`prepack: unknown argument ${unknown[0]} (only --check)`);
    process.exit(2);
  }
  let problems = checkPrebuilt({ root });
  const toMake = () => [...new Set(problems.map((p) => p.target))].filter((t) => TARGETS.includes(t));
  if (toMake().length && !argv.includes('--check')) {
    const targets = toMake();
    for (const p of problems.filter((q) => targets.includes(q.target))) {
      console.error(`prepack: ${p.file} ${p.problem}: making it`);
    }
    const env = { ...process.env };
    delete env.TESSAVO_BUILTIN;
    const r = spawnSync(process.execPath, [path.join(__dirname, 'prebuild.js'), '--no-install', ...targets],
      { cwd: root, env, stdio: ['ignore', 2, 2] });
    if (r.status !== 0) {
      const how = r.error ? r.error.message : r.signal || `status ${r.status}`;
      refuse(problems, ` (npm run prebuilds ${targets.join(' ')} failed: ${how})`);
    }
    problems = checkPrebuilt({ root });
  }
  if (problems.length) refuse(problems, '');
  // The digests that ship are those of the files checked here.
  if (!argv.includes('--check')) writeDigests(path.join(root, 'prebuilds'));
  console.error(`prepack: prebuilt files for ${TARGETS.join(', ')} checked: built from these sources and `
    + 'config/builtin.json');
}

main(process.argv.slice(2));
