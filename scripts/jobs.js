'use strict';
// How many jobs the scripts run at once. One number, TESSAVO_JOBS, else one
// job a core; every script asks here: the compiles (`cmake --build -j`),
// ctest, the node test runner, the fuzz targets, the runs under other hosts.
//
//   TESSAVO_JOBS=4 npm test      at most 4 of anything at once
//
//   const { jobs, jobsFor, pool } = require('./jobs');
//   jobs()               the count
//   jobsFor('emulated')  the count, capped for jobs that each hold much memory
//   await pool(items, width, async (item) => ...)   results in item order
//   testConcurrency(width)   `node --test`'s flag for `width` files at once

const os = require('node:os');

function cores() {
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

// A count given in the environment: a whole number of at least 1, or an error
// that names the variable and the value.
function readCount(name, env = process.env) {
  const text = env[name];
  if (text === undefined || text === '') return null;
  if (!/^[1-9][0-9]*$/.test(text)) {
    throw new Error(`${name} must be a whole number of at least 1, not ${JSON.stringify(text)}`);
  }
  return Number(text);
}

function jobs(env = process.env) {
  return readCount('TESSAVO_JOBS', env) ?? Math.max(1, cores());
}

// Jobs that each hold much memory run fewer at once, never more than jobs():
// the one place that says how many (the machine has at least 24 GiB).
const MEMORY_CAPS = {
  // A node under qemu or wine, with the test children it starts
  // (scripts/target-stages.js).
  emulated: 4,
  // A test file under another host, bad-input.test.js and the memory scan
  // among them (scripts/hosts.js).
  host: 8,
  // A child of bad-input.test.js: two 64 MiB strings and their UTF-8 copies,
  // beside the other test files of the run.
  hugeStrings: 4,
};

function jobsFor(kind, env = process.env) {
  if (!Object.hasOwn(MEMORY_CAPS, kind)) {
    throw new Error(`no job cap for ${kind} (known: ${Object.keys(MEMORY_CAPS).join(', ')})`);
  }
  return Math.min(jobs(env), MEMORY_CAPS[kind]);
}

// Calls `work(item)` for every item, at most `width` at a time; resolves to
// the results in the order of the items.
async function pool(items, width, work) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await work(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(width, items.length)) }, worker));
  return results;
}

// The arguments that make `node --test` (of `version`, this node's by
// default) run `width` files at once: its --test-concurrency came with Node
// 20.10, and without it the runner takes one core less than the machine has,
// which on two cores is one file at a time. An older node gets no flag.
function testConcurrency(width, version = process.versions.node) {
  const [major, minor] = version.split('.').map(Number);
  return major > 20 || (major === 20 && minor >= 10) ? [`--test-concurrency=${width}`] : [];
}

module.exports = { jobs, jobsFor, readCount, pool, testConcurrency, MEMORY_CAPS };
