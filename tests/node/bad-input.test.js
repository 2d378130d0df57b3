'use strict';
// Bad input for every export: no argument, then each value of the shared
// table (support/hostile.js): each script type, empty, huge (64 MiB; smaller
// under emulation, see HUGE_MIB there) and lone-surrogate strings,
// zero characters, proxies whose traps throw, revoked proxies, throwing
// getters, toString and Symbol.toPrimitive, objects with 10,000 properties
// and 10,000-level prototype chains, in every argument position. Each case
// must give the documented result or throw the documented error: the
// module's own Error with its message, the host's TypeError "A string was
// expected", or the very error that the script code threw. The expected
// outcome is worked out here from the documented rules, in plain script,
// with the built-in values of the settings file.
//
// Cases run in child processes, one group per export and size, so that a
// crash, an abort or a hang fails the run; a group that does not end well is
// run again one case per child, to name the case.

const fs = require('node:fs');
const { startNode, ownErrorCode } = require('./support/addon');
const { jobsFor, pool } = require('../../scripts/jobs');

const { SEED, SHAPES, goodArgs } = require('./support/shapes');
// The bad values, by name (support/hostile.js, shared with the cross-host
// check); the huge strings are run in groups of their own.
const { HOSTILE: VALUES, isHuge } = require('./support/hostile');

// Every case: [export, position or null (no argument at all), value name].
function allCases() {
  const cases = [];
  for (const [name, shape] of Object.entries(SHAPES)) {
    cases.push({ id: `${name} with no argument`, name, position: null, value: null });
    shape.forEach((_, position) => {
      for (const value of Object.keys(VALUES)) {
        cases.push({ id: `${name} argument ${position + 1}: ${value}`, name, position, value });
      }
    });
  }
  return cases;
}

// ---------------------------------------------------------------------------
// Expected outcomes, from the documented rules.
// ---------------------------------------------------------------------------

const NEED_ONE = 'Need 1 argument';
const NEED_STRING = 'Argument 1 need string';
const NEED_OBJECT = 'Argument 1 need object';
const NULL_INPUT = "Input or Seed can't be null";
const BAD_SEED = 'Seed is illegal';
const BAD_CIPHER = 'RC6: decrypt str is illegal';
const SHORT_KEY = 'Sign key is too short';
const NOT_STRING = 'A string was expected';

class Expect {
  static value(check) { return { value: check }; }
  // The module's own plain Error (not a subclass; no code but that of a wrong seed length).
  static own(message) { return { own: message }; }
  static hostType(message) { return { hostType: message }; }
  // Exactly what script code threw: the same object, or for the engine's own
  // errors the same class and message.
  static same(error) { return { same: error }; }
}

// Runs script code that may throw; gives [value] or [undefined, error].
function attempt(f) {
  try {
    return [f()];
  } catch (err) {
    return [undefined, err];
  }
}

const toText = (v) => `${v}`; // ECMAScript ToString, as the host's conversion does it

// The lenient base64 decoding: the longest leading run of alphabet
// characters, a lone last character dropped.
function lenientDecode(text) {
  const run = /^[A-Za-z0-9+/]*/.exec(text)[0];
  return Buffer.from(run.length % 4 === 1 ? run.slice(0, -1) : run, 'base64');
}

function sameBytes(a, b) {
  return a.length === b.length && Buffer.compare(a, b) === 0;
}

function expectFor(c, args, ctx) {
  const { md5Hex, utf8, lowercaseAscii, cipherTextLength } = ctx.ref;
  const { settings } = ctx;
  switch (c.name) {
    case 'getPK':
      return Expect.value((r) => r === settings.publicKeyPem || 'not the built-in public key');
    case 'test':
      return Expect.value((r) => Object.is(r, args[0]) || 'did not return its first argument');
    case 'md5':
      if (args.length < 1) return Expect.own(NEED_ONE);
      if (typeof args[0] !== 'string') return Expect.own(NEED_STRING);
      return Expect.value((r) => r === md5Hex(utf8(args[0])) || `digest ${r}`);
    case 'getPlaySignature':
    case 'getScoreSignature': {
      if (args.length < 1) return Expect.own(NEED_ONE);
      const o = args[0];
      if (o === null || (typeof o !== 'object' && typeof o !== 'function')) return Expect.own(NEED_OBJECT);
      const [pairs, err] = attempt(() => {
        const names = [];
        for (const k in o) names.push(k);
        names.sort((a, b) => Buffer.compare(utf8(a), utf8(b)));
        return names.map((k) => Buffer.concat([utf8(k), utf8('='), utf8(toText(o[k])), utf8('&')]));
      });
      if (err !== undefined) return Expect.same(err);
      const constant = c.name === 'getPlaySignature' ? settings.playConstant : settings.scoreConstant;
      const want = md5Hex(lowercaseAscii(Buffer.concat([...pairs, utf8(constant)])));
      return Expect.value((r) => r === want || `signature ${r}, expected ${want}`);
    }
    case 'getChatroomSignKey': {
      const [texts, err] = attempt(() => [0, 1, 2, 3].map((i) => toText(args[i])));
      if (err !== undefined) return Expect.same(err);
      const want = md5Hex(utf8(settings.chatroomConstant + texts[0] + texts[1] + texts[2] + '4' + texts[3]));
      return Expect.value((r) => r === want || `key ${r}, expected ${want}`);
    }
    case 'getXD': {
      const [first, err] = attempt(() => toText(args[0]));
      if (err !== undefined) return Expect.same(err);
      if (typeof args[1] !== 'string') return Expect.hostType(NOT_STRING);
      const text = Buffer.concat([utf8(args[1]), utf8('##'), utf8(first)]);
      return Expect.value((r) => {
        if (typeof r !== 'string' || r.length !== cipherTextLength(text.length)) return `cipher text of ${r.length} characters`;
        const back = ctx.addon.testRC6Decrypt(r, settings.xdConstant);
        return sameBytes(utf8(back), text) || 'does not decrypt to second "##" first';
      });
    }
    case 'getSignKey': {
      if (typeof args[0] !== 'string') return Expect.hostType(NOT_STRING);
      const key = lenientDecode(args[0]);
      const [first, second] = settings.signKeyOffsets;
      if (key.length < second + 1) return Expect.own(SHORT_KEY);
      const want = Buffer.from(key);
      for (const o of [first, second]) {
        const j = want.length - 1 - o;
        [want[o], want[j]] = [want[j], want[o]];
      }
      return Expect.value((r) => {
        if (!Array.isArray(r) || r.length !== want.length) return `an array of ${r && r.length} bytes`;
        for (let i = 0; i < want.length; i++) if (r[i] !== want[i]) return `byte ${i} is ${r[i]}, expected ${want[i]}`;
        return true;
      });
    }
    case 'testRC6Encrypt':
    case 'testRC6Decrypt': {
      if (typeof args[0] !== 'string' || typeof args[1] !== 'string') return Expect.hostType(NOT_STRING);
      const text = utf8(args[0]);
      const seed = utf8(args[1]);
      if (text.length === 0 || seed.length === 0) return Expect.own(NULL_INPUT);
      if (seed.length !== 32) return Expect.own(BAD_SEED);
      if (c.name === 'testRC6Encrypt') {
        return Expect.value((r) => {
          if (typeof r !== 'string' || r.length !== cipherTextLength(text.length)) return `cipher text of ${r.length} characters`;
          return sameBytes(utf8(ctx.addon.testRC6Decrypt(r, args[1])), text) || 'does not decrypt to the plain text';
        });
      }
      const cipher = lenientDecode(args[0]);
      if (cipher.length === 0 || cipher.length % 16 !== 0) return Expect.own(BAD_CIPHER);
      if (args[0] === ctx.good.testRC6Decrypt[0] && args[1] === SEED) return Expect.value((r) => r === 'plain text' || `plain text ${r}`);
      // Whole blocks under this seed: the padding check decides.
      return { value: (r) => typeof r === 'string' || 'not a string', own: BAD_CIPHER };
    }
    default:
      throw new Error(`no rule for ${c.name}`);
  }
}

function describe(err) {
  if (err === null || (typeof err !== 'object' && typeof err !== 'function')) return `${typeof err} ${String(err)}`;
  return `${err.constructor && err.constructor.name}: ${err.message}`;
}

// null when the outcome is as documented, else what went wrong.
function judge(expect, result, err, threw) {
  if (!threw) {
    if (!expect.value) return `returned ${describe(result)} instead of throwing (${JSON.stringify(expect)})`;
    const verdict = expect.value(result);
    return verdict === true ? null : `wrong result: ${verdict}`;
  }
  if (expect.own !== undefined) {
    if (err instanceof Error && Object.getPrototypeOf(err) === Error.prototype && err.message === expect.own &&
      (Object.hasOwn(err, 'code') ? err.code : undefined) === ownErrorCode(expect.own)) return null;
  }
  if (expect.hostType !== undefined && err instanceof TypeError && err.message === expect.hostType) return null;
  if (expect.same !== undefined) {
    const s = expect.same;
    if (err === s) return null;
    if (s instanceof Error && err instanceof Error && err.constructor === s.constructor && err.message === s.message) {
      return null;
    }
  }
  return `threw ${describe(err)}`;
}

// ---------------------------------------------------------------------------
// Child side: `node bad-input.test.js --child <case index>...`.
// ---------------------------------------------------------------------------

function childMain(indices) {
  const { load } = require('./support/addon');
  const { settings } = require('./support/builtin-settings');
  const ref = require('./support/signing-reference');
  const addon = load();
  const good = Object.fromEntries(Object.keys(SHAPES).map((n) => [n, goodArgs(n, addon)]));
  const ctx = { addon, settings, ref, good };
  const cases = allCases();
  for (const index of indices) {
    const c = cases[index];
    const started = Date.now();
    const thrown = new Error(`thrown by the script for: ${c.id}`);
    const args = c.position === null ? [] : good[c.name].slice();
    if (c.position !== null) {
      while (args.length < c.position) args.push(undefined);
      args[c.position] = VALUES[c.value](thrown);
    }
    const expect = expectFor(c, args, ctx);
    let result;
    let err;
    let threw = false;
    try {
      result = addon[c.name](...args);
    } catch (e) {
      threw = true;
      err = e;
    }
    const problem = judge(expect, result, err, threw);
    fs.writeSync(3, `${JSON.stringify({ index, problem, ms: Date.now() - started })}\n`);
  }
}

// ---------------------------------------------------------------------------
// Test side.
// ---------------------------------------------------------------------------

function runChild(indices, timeoutMs) {
  const options = { stdio: ['ignore', 'ignore', 'pipe', 'pipe'], timeout: timeoutMs, killSignal: 'SIGKILL' };
  return startNode([__filename, '--child', ...indices.map(String)], options, (child, resolve, reject) => {
    let err = '';
    let out = '';
    child.stderr.on('data', (d) => { if (err.length < 20000) err += d; });
    child.stdio[3].on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('close', (code, signal) => {
      const results = out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
      resolve({ code, signal, stderr: err, results });
    });
  });
}

const ended = (r) => (r.signal ? `killed by ${r.signal}` : `exit ${r.code}`);

function defineTests() {
  const test = require('node:test');
  const assert = require('node:assert/strict');
  const underAsan = /libasan/.test(process.env.LD_PRELOAD || '');
  const groupTimeout = underAsan ? 280_000 : 120_000;

  test('bad input of every kind, in every argument of every export, gives the documented outcome',
    { timeout: 900_000 }, async () => {
      const cases = allCases();
      const groups = [];
      for (const name of Object.keys(SHAPES)) {
        for (const size of ['regular', 'huge']) {
          const indices = cases.map((c, i) => [c, i])
            .filter(([c]) => c.name === name && (c.value !== null && isHuge(c.value)) === (size === 'huge'))
            .map(([, i]) => i);
          if (indices.length) groups.push({ label: `${name} (${size})`, indices });
        }
      }
      const limit = jobsFor('hugeStrings');
      const failures = [];
      const lines = [];
      await pool(groups, limit, async (g) => {
        const r = await runChild(g.indices, groupTimeout);
        const reported = new Map(r.results.map((x) => [x.index, x]));
        let how = `${ended(r)}, ${reported.size} of ${g.indices.length} cases reported`;
        if (r.code !== 0 || r.signal || reported.size !== g.indices.length) {
          // Name the case: each one again in a child of its own.
          const single = await pool(g.indices, limit, (i) => runChild([i], groupTimeout));
          single.forEach((s, k) => {
            const index = g.indices[k];
            if (s.code !== 0 || s.signal || s.results.length !== 1) {
              failures.push(`${cases[index].id}: the child ${ended(s)}\n${s.stderr.slice(0, 4000)}`);
            } else {
              reported.set(index, s.results[0]);
            }
          });
          how += `; one case per child: ${single.filter((s) => s.code === 0 && !s.signal).length} ended well`;
        }
        let documented = 0;
        for (const [index, x] of reported) {
          if (x.problem) failures.push(`${cases[index].id}: ${x.problem}`);
          else documented++;
        }
        const slowest = Math.max(0, ...[...reported.values()].map((x) => x.ms));
        lines.push(`  ${g.label}: ${g.indices.length} cases, ${how}; ${documented} as documented (slowest ${slowest} ms)`);
      });
      lines.sort();
      console.log(`bad input: ${cases.length} cases in ${groups.length} groups\n${lines.join('\n')}`);
      assert.deepEqual(failures, [], `${failures.length} case(s) did not give the documented outcome`);
    });
}

if (process.argv[2] === '--child') {
  childMain(process.argv.slice(3).map(Number));
} else {
  defineTests();
}
