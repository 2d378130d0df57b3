#!/usr/bin/env node
// Builds the module for every desktop target this machine can make, each file
// sealed from the settings file a build would use, stripped, and with no
// symbols of its own exported:
//
//   npm run prebuilds                             linux-x64, linux-arm64, win32-x64,
//                                                 linux-arm, win32-ia32, wasm32-wasi
//   npm run prebuilds -- linux-arm64 win32-x64    only these
//   npm run prebuilds -- --target win32-x64       the same, one at a time or comma-joined
//   npm run prebuilds -- --out DIR                write DIR/<target>/ instead of prebuilds/<target>/
//   npm run prebuilds -- --no-install             never install packages; name what is missing
//
// (The npm script is "prebuilds", not "prebuild": npm runs a script named
// "prebuild" before every `npm run build`.)
//
// Files: prebuilds/<platform>-<arch>/tessavo-addon.node (the layout that
// prebuildify writes and node-gyp-build reads), and the WebAssembly build,
// prebuilds/wasm32-wasi/tessavo-addon.wasm, which serves every host without a
// native file of its own (Debian's clang, lld and wasi-libc, with emnapi's C
// library from the dev dependency emnapi), each with its stamp beside it
// (tessavo-addon.node.stamp.json: digests of the file, of the sources it was
// built from and of the settings file; see prebuild-stamp.js), by which
// `npm pack` tells a file that may go into the tarball. The settings file is
// TESSAVO_BUILTIN, else config/builtin.json; each line of output names the
// target, the file, its size and the settings file, never a value. The
// digests of the files there (prebuilds/digests.json, which ships) are
// written anew at the end.
//
// The cross targets need Debian's cross compilers. Run as root, the script
// installs the missing ones with apt-get, as npm test does; otherwise it names
// the packages to install and stops. The seal step of every build runs
// tools/seal.js under this node, so a cross build needs nothing built for this
// machine.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { jobs } = require('./jobs');
const { run } = require('./run');

const { sourcesDigest, writeStamp, writeDigests } = require('./prebuild-stamp');

const root = path.resolve(__dirname, '..');
const buildRoot = path.join(root, 'build', 'prebuild');
const { moduleFileName } = require('../lib/package-files');

// Each target: the toolchain file of a cross build, and the commands the
// build runs with the Debian package that brings each one.
const TARGETS = {
  'linux-x64': {
    native: 'linux-x64',
    tools: { 'g++': 'g++', objdump: 'binutils' },
    objdump: 'objdump',
  },
  'linux-arm64': {
    toolchain: 'cmake/toolchains/aarch64-linux-gnu.cmake',
    tools: { 'aarch64-linux-gnu-g++': 'g++-aarch64-linux-gnu', 'aarch64-linux-gnu-objdump': 'binutils-aarch64-linux-gnu' },
    objdump: 'aarch64-linux-gnu-objdump',
  },
  'win32-x64': {
    toolchain: 'cmake/toolchains/mingw-w64-x86_64.cmake',
    tools: {
      'x86_64-w64-mingw32-g++-posix': 'g++-mingw-w64-x86-64-posix',
      'x86_64-w64-mingw32-dlltool': 'binutils-mingw-w64-x86-64',
    },
    objdump: 'x86_64-w64-mingw32-objdump',
  },
  'linux-arm': {
    toolchain: 'cmake/toolchains/arm-linux-gnueabihf.cmake',
    tools: { 'arm-linux-gnueabihf-g++': 'g++-arm-linux-gnueabihf', 'arm-linux-gnueabihf-objdump': 'binutils-arm-linux-gnueabihf' },
    objdump: 'arm-linux-gnueabihf-objdump',
  },
  'win32-ia32': {
    toolchain: 'cmake/toolchains/mingw-w64-i686.cmake',
    tools: {
      'i686-w64-mingw32-g++-posix': 'g++-mingw-w64-i686-posix',
      'i686-w64-mingw32-dlltool': 'binutils-mingw-w64-i686',
    },
    objdump: 'i686-w64-mingw32-objdump',
  },
  // The libraries are files, not commands: each is looked for where Debian
  // puts it (a * stands for the one folder of clang's version).
  'wasm32-wasi': {
    toolchain: 'cmake/toolchains/wasm32-wasi.cmake',
    wasm: true,
    tools: {
      'clang++-14': 'clang-14',
      'wasm-ld-14': 'lld-14',
      '/usr/lib/wasm32-wasi/libc.a': 'wasi-libc',
      '/usr/lib/llvm-14/lib/clang/*/lib/wasi/libclang_rt.builtins-wasm32.a': 'libclang-rt-14-dev-wasm32',
      '/usr/lib/wasm32-wasi/libc++.a': 'libc++-14-dev-wasm32',
      '/usr/lib/wasm32-wasi/libc++abi.a': 'libc++abi-14-dev-wasm32',
    },
  },
};
// What every build needs besides the target's own compilers: CMake and make.
const HOST_TOOLS = { cmake: 'cmake', make: 'make' };

class UsageError extends Error {}

function parseArgs(argv) {
  const options = { targets: [], out: path.join(root, 'prebuilds'), install: true };
  const names = (text) => text.split(',').map((s) => s.trim()).filter(Boolean);
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--help' || a === '-h') options.help = true;
    else if (a === '--no-install') options.install = false;
    else if (a === '--target' || a === '-t') options.targets.push(...names(argv[++i] || ''));
    else if (a.startsWith('--target=')) options.targets.push(...names(a.slice('--target='.length)));
    else if (a === '--out') options.out = path.resolve(argv[++i] || '');
    else if (a.startsWith('--out=')) options.out = path.resolve(a.slice('--out='.length));
    else if (a.startsWith('-')) throw new UsageError(`unknown option: ${a}`);
    else options.targets.push(...names(a));
  }
  for (const t of options.targets) {
    if (!TARGETS[t]) throw new UsageError(`unknown target: ${t} (targets: ${Object.keys(TARGETS).join(', ')})`);
  }
  if (!options.targets.length) options.targets = Object.keys(TARGETS);
  options.targets = [...new Set(options.targets)];
  return options;
}

function output(cmd, args) {
  const result = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`${cmd} ${args.join(' ')} ended with status ${result.status}: ${result.stderr}`);
  return result.stdout;
}

function onPath(command) {
  if (path.isAbsolute(command)) {
    const [before, after] = command.split('/*/');
    if (after === undefined) return fs.existsSync(command);
    try {
      return fs.readdirSync(before).some((d) => fs.existsSync(path.join(before, d, after)));
    } catch {
      return false;
    }
  }
  const dirs = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  return dirs.some((d) => {
    try {
      fs.accessSync(path.join(d, command), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// The commands the chosen targets need that are not on PATH, with their
// packages; installed with apt-get when allowed and possible.
function ensureTools(targets, install) {
  const needed = { ...HOST_TOOLS };
  for (const t of targets) Object.assign(needed, TARGETS[t].tools);
  const missing = Object.entries(needed).filter(([command]) => !onPath(command));
  if (!missing.length) return;
  const packages = [...new Set(missing.map(([, pkg]) => pkg))];
  const list = missing.map(([command, pkg]) => `${command} (Debian package ${pkg})`).join(', ');
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  if (!install || !isRoot || !onPath('apt-get')) {
    const why = !install ? '--no-install was given' : !isRoot ? 'not running as root' : 'no apt-get here';
    throw new Error(`missing: ${list}. Install them (apt-get install ${packages.join(' ')}) and run again `
      + `(${why}, so nothing was installed).`);
  }
  console.log(`installing: ${packages.join(' ')}`);
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  run('apt-get', ['update', '-qq'], { env });
  run('apt-get', ['install', '-y', '-qq', '--no-install-recommends', ...packages], { env });
  const still = Object.keys(needed).filter((command) => !onPath(command));
  if (still.length) throw new Error(`still missing after the install: ${still.join(', ')}`);
}

// The settings file a build would seal from: TESSAVO_BUILTIN (relative to the
// top of the tree, as the build takes it), else the repository's defaults.
function settingsFile() {
  const chosen = process.env.TESSAVO_BUILTIN;
  const file = chosen ? path.resolve(root, chosen) : path.join(root, 'config', 'builtin.json');
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    stat = null;
  }
  if (!stat || !stat.isFile()) {
    throw new Error(`settings file not found: ${file}${chosen ? ' (named by TESSAVO_BUILTIN)' : ''}`);
  }
  return file;
}

function nodeApiHeaders() {
  // node-api-headers comes with cmake-js, the package's build dependency.
  try {
    return path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] }));
  } catch {
    throw new Error('node-api-headers is not installed (it comes with cmake-js): run npm install first');
  }
}

function emnapi() {
  try {
    return path.dirname(require.resolve('emnapi/package.json', { paths: [root] }));
  } catch {
    throw new Error('emnapi is not installed (a dev dependency, for the WebAssembly build): run npm install first');
  }
}

function configureAndBuild(dir, defines, target, env) {
  run('cmake', ['-S', root, '-B', dir, ...defines.map((d) => `-D${d}`)], { env });
  run('cmake', ['--build', dir, '--target', target, '-j', String(jobs())], { env });
}

function buildTarget(name, settings, env) {
  const t = TARGETS[name];
  const here = require('../lib/package-files').hostTarget();
  if (!t.toolchain && t.native !== here) {
    throw new Error(`${name} is built natively, on a ${name} machine; this one is ${here}`);
  }
  const dir = path.join(buildRoot, name);
  const defines = [
    'CMAKE_BUILD_TYPE=Release',
    t.wasm ? `TESSAVO_EMNAPI=${emnapi()}` : `TESSAVO_NODE_API_HEADERS=${nodeApiHeaders()}`,
    // The sealing step runs under this node.
    `TESSAVO_NODE=${process.execPath}`,
  ];
  if (t.toolchain) {
    defines.push(`CMAKE_TOOLCHAIN_FILE=${path.join(root, t.toolchain)}`);
  }
  configureAndBuild(dir, defines, 'tessavo-addon', { ...env, TESSAVO_BUILTIN: settings });
  const built = path.join(dir, moduleFileName(name));
  if (!fs.existsSync(built)) throw new Error(`${name}: the build made no ${built}`);
  return built;
}

// Dotted versions compared part by part as numbers ("2.17" < "2.3.4" is false).
function compareVersions(a, b) {
  const [x, y] = [a, b].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); ++i) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) - (y[i] || 0);
  }
  return 0;
}

// The newest glibc and libstdc++ symbol versions a Linux file asks for.
function linuxNeeds(objdump, file) {
  const text = output(objdump, ['-T', file]);
  return ['GLIBC', 'GLIBCXX'].map((prefix) => {
    const found = [...text.matchAll(new RegExp(`\\b${prefix}_([0-9][0-9.]*)\\b`, 'g'))].map((m) => m[1]);
    return found.length ? `${prefix}_${found.sort(compareVersions).pop()}` : null;
  }).filter(Boolean);
}

function shown(file) {
  const rel = path.relative(process.cwd(), file);
  return rel && !rel.startsWith('..') && !path.isAbsolute(rel) ? rel : file;
}

function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    console.error(`prebuild: ${err.message}`);
    process.exit(2);
  }
  if (options.help) {
    const head = fs.readFileSync(__filename, 'utf8').split('\n');
    console.log(head.slice(1, head.indexOf("'use strict';")).map((l) => l.replace(/^\/\/ ?/, '')).join('\n'));
    return;
  }
  jobs(); // a bad TESSAVO_JOBS stops the run before anything is installed or built
  const settings = settingsFile();
  ensureTools(options.targets, options.install);
  const env = { ...process.env };
  delete env.TESSAVO_BUILTIN;
  const sources = sourcesDigest(root);
  nodeApiHeaders(); // before any build, so that a checkout without npm install stops at once

  const made = [];
  for (const name of options.targets) {
    console.log(`\n--- prebuild ${name} ---`);
    const built = buildTarget(name, settings, env);
    const dest = path.join(options.out, name, moduleFileName(name));
    fs.mkdirSync(path.dirname(dest), { recursive: true });
    fs.copyFileSync(built, dest);
    writeStamp(dest, { target: name, sources, settingsFile: settings });
    const needs = name.startsWith('linux-') ? linuxNeeds(TARGETS[name].objdump, dest) : [];
    made.push({ name, dest, size: fs.statSync(dest).size, needs });
  }
  const digests = writeDigests(options.out);
  console.log('');
  for (const m of made) {
    const needs = m.needs.length ? `, needs ${m.needs.join(' and ')}` : '';
    console.log(`${m.name}: ${shown(m.dest)}, ${m.size} bytes${needs}, sealed from ${shown(settings)}`);
  }
  console.log(`digests: ${shown(digests)}`);
}

try {
  main();
} catch (err) {
  console.error(`prebuild: ${err.message}`);
  process.exit(1);
}
