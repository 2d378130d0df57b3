#!/usr/bin/env node
// Builds the libFuzzer targets of fuzz/ with clang and the sanitizers, runs the
// saved regression inputs, then fuzzes every target at once for a while.
//
//   npm run fuzz                          every target, 300 s each
//   npm run fuzz -- --seconds 3600 md5    one target, an hour
//   npm run fuzz -- --merge               also fold new coverage into fuzz/corpus/
//   npm test -- fuzz                      the short run of the test suite
//
// Seconds: --seconds, else TESSAVO_FUZZ_SECONDS, else 300 each. With --ci,
// the test suite's mode, the fuzzing takes 60 s of the clock whatever the
// job count, shared among the targets: 60 s each with a job a target, 30 s
// each on two cores, and never less than 30 s a target (so with one job it
// takes 120 s). The targets fuzz side by side, as many at once as the job
// count (TESSAVO_JOBS, scripts/jobs.js). Each target fuzzes into a scratch copy of its corpus
// under build/fuzz/work/, so a run never grows the repository's corpus unless
// --merge asks for it. An input that makes a target fail is copied to
// fuzz/regressions/<target>/ (commit it), and every later run replays it
// first.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { jobs, pool } = require('./jobs');
const { run, ending } = require('./run');

const root = path.resolve(__dirname, '..');
const fuzzDir = path.join(root, 'fuzz');
const buildDir = path.join(root, 'build', 'fuzz');
const workDir = path.join(buildDir, 'work');
const targets = ['base64', 'text_cipher', 'md5', 'signature'];

// The test suite's short run: its seconds on the clock, and the least any
// target fuzzes.
const CI_SECONDS = 60;
const CI_MIN_SECONDS = 30;

// Each target's seconds in the short run, with `width` targets at once.
function ciSeconds(count, width) {
  const rounds = Math.ceil(count / Math.max(1, Math.min(width, count)));
  return Math.max(CI_MIN_SECONDS, Math.floor(CI_SECONDS / rounds));
}

function parseArgs(argv, width) {
  const options = { ci: false, merge: false, seconds: null, targets: [] };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--ci') options.ci = true;
    else if (a === '--merge') options.merge = true;
    else if (a === '--seconds') options.seconds = Number(argv[++i]);
    else if (a.startsWith('--seconds=')) options.seconds = Number(a.slice('--seconds='.length));
    else if (targets.includes(a)) options.targets.push(a);
    else throw new Error(`unknown argument: ${a} (targets: ${targets.join(', ')})`);
  }
  if (options.seconds === null) {
    const env = process.env.TESSAVO_FUZZ_SECONDS;
    options.seconds = env ? Number(env) : null;
  }
  if (options.seconds !== null && (!Number.isInteger(options.seconds) || options.seconds < 1)) {
    throw new Error(`fuzz seconds must be a whole number of at least 1, not ${options.seconds}`);
  }
  if (!options.targets.length) options.targets = targets;
  if (options.seconds === null) options.seconds = options.ci ? ciSeconds(options.targets.length, width) : 300;
  return options;
}

function build(width) {
  run('cmake', ['-S', root, '-B', buildDir,
    '-DCMAKE_CXX_COMPILER=clang++',
    '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
    // Keep the core's assertions live while fuzzing.
    '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g',
    '-DTESSAVO_BUILD_FUZZ=ON',
    '-DTESSAVO_SANITIZE=ON']);
  run('cmake', ['--build', buildDir, '-j', String(width), '--target', ...targets.map((t) => `fuzz_${t}`)]);
}

function binary(target) {
  return path.join(buildDir, 'fuzz', `fuzz_${target}`);
}

function filesIn(dir) {
  try {
    return fs.readdirSync(dir, { withFileTypes: true }).filter((e) => e.isFile()).map((e) => path.join(dir, e.name));
  } catch {
    return [];
  }
}

const sanitizerEnv = {
  ...process.env,
  ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=1:symbolize=1',
  UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
};

// Replays every saved failing input of a target; each must now pass.
function replayRegressions(target) {
  const files = filesIn(path.join(fuzzDir, 'regressions', target));
  if (!files.length) {
    console.log(`${target}: no saved regression inputs`);
    return;
  }
  const result = spawnSync(binary(target), files, { cwd: root, env: sanitizerEnv, encoding: 'utf8' });
  if (result.status !== 0) {
    process.stderr.write(result.stderr);
    throw new Error(`${target}: a saved regression input fails (${ending(result)})`);
  }
  console.log(`${target}: ${files.length} saved regression input(s) pass`);
}

function fuzzOne(target, seconds) {
  const dir = path.join(workDir, target);
  const corpus = path.join(dir, 'corpus');
  const artifacts = path.join(dir, 'artifacts');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(artifacts, { recursive: true });
  fs.cpSync(path.join(fuzzDir, 'corpus', target), corpus, { recursive: true });
  const seedCount = filesIn(corpus).length;
  const log = path.join(dir, 'fuzz.log');
  const args = [
    `-max_total_time=${seconds}`,
    '-print_final_stats=1',
    '-timeout=20',
    '-rss_limit_mb=2048',
    '-max_len=4096',
    `-artifact_prefix=${artifacts}${path.sep}`,
    corpus,
  ];
  return new Promise((resolve) => {
    const out = fs.openSync(log, 'w');
    const child = spawn(binary(target), args, { cwd: root, env: sanitizerEnv, stdio: ['ignore', out, out] });
    child.on('close', (code, signal) => {
      fs.closeSync(out);
      const text = fs.readFileSync(log, 'utf8');
      const execs = /stat::number_of_executed_units:\s*(\d+)/.exec(text);
      resolve({
        target,
        ok: code === 0,
        how: ending({ status: code, signal }),
        executions: execs ? Number(execs[1]) : null,
        seedCount,
        corpusCount: filesIn(corpus).length,
        log,
        text,
        artifacts: filesIn(artifacts),
      });
    });
  });
}

function saveFailures(result) {
  const saved = [];
  if (!result.artifacts.length) return saved;
  const dest = path.join(fuzzDir, 'regressions', result.target);
  fs.mkdirSync(dest, { recursive: true });
  for (const file of result.artifacts) {
    const to = path.join(dest, path.basename(file));
    fs.copyFileSync(file, to);
    saved.push(path.relative(root, to));
  }
  return saved;
}

function merge(target) {
  const repoCorpus = path.join(fuzzDir, 'corpus', target);
  const before = filesIn(repoCorpus).length;
  const result = spawnSync(binary(target), ['-merge=1', repoCorpus, path.join(workDir, target, 'corpus')],
    { cwd: root, env: sanitizerEnv, encoding: 'utf8' });
  if (result.status !== 0) {
    process.stderr.write(result.stderr);
    throw new Error(`${target}: merge failed`);
  }
  console.log(`${target}: fuzz/corpus/${target} ${before} -> ${filesIn(repoCorpus).length} inputs`);
}

async function main() {
  const width = jobs();
  const options = parseArgs(process.argv.slice(2), width);
  build(width);
  for (const t of options.targets) replayRegressions(t);

  const atOnce = Math.min(width, options.targets.length);
  console.log(`fuzzing ${options.targets.join(', ')} for ${options.seconds} s each, ${
    atOnce === options.targets.length ? 'all' : atOnce} at once`);
  const results = await pool(options.targets, width, (t) => fuzzOne(t, options.seconds));
  let failed = false;
  for (const r of results) {
    const execs = r.executions === null ? 'unknown' : r.executions.toLocaleString('en-US');
    console.log(`${r.target}: ${execs} executions in ${options.seconds} s, corpus ${r.seedCount} seed inputs -> ` +
      `${r.corpusCount} in the scratch copy, ended with ${r.how}`);
    if (!r.ok) {
      failed = true;
      const tail = r.text.split('\n').slice(-60).join('\n');
      console.error(`--- ${r.target}: last lines of ${path.relative(root, r.log)} ---\n${tail}`);
      for (const s of saveFailures(r)) console.error(`${r.target}: failing input saved as ${s}`);
    }
  }
  if (failed) throw new Error('a fuzz target failed');
  if (options.merge) for (const t of options.targets) merge(t);
}

if (require.main === module) {
  main().catch((err) => {
    console.error(`fuzz: ${err.message}`);
    process.exit(1);
  });
}

module.exports = { ciSeconds, CI_SECONDS, CI_MIN_SECONDS };
