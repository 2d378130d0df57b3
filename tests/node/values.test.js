'use strict';
// Every export given every kind of script value: each call either returns a
// result of its documented shape or throws an Error with a message, and the
// process lives. The whole matrix runs in one child process, which prints a
// JSON summary of every call; this file checks the summary.

const test = require('node:test');
const assert = require('node:assert/strict');

const { addonPath, runNode, ownErrorCode } = require('./support/addon');

const MARK = '@@tessavo-values ';
const SEED = '0123456789ABCDEF0123456789ABCDEF';

// Runs in the child. Self-contained: it is passed to the child as source.
function matrix(mark, seed, support) {
  const addon = require(support).load();

  const throwingHandler = {};
  for (const trap of ['apply', 'construct', 'defineProperty', 'deleteProperty', 'get', 'getOwnPropertyDescriptor',
    'getPrototypeOf', 'has', 'isExtensible', 'ownKeys', 'preventExtensions', 'set', 'setPrototypeOf']) {
    throwingHandler[trap] = () => { throw new Error(`trap ${trap}`); };
  }
  const revocable = Proxy.revocable({}, {});
  revocable.revoke();

  const VALUES = [
    ['undefined', undefined], ['null', null], ['true', true], ['0', 0], ['1.5', 1.5], ['NaN', NaN], ['-0', -0],
    ['1n', 1n], ['symbol', Symbol('s')], ['""', ''], ['"abc"', 'abc'], ['{}', {}], ['[]', []], ['[1,2]', [1, 2]],
    ['arrow', () => {}], ['throwing proxy', new Proxy({}, throwingHandler)],
    ['throwing function proxy', new Proxy(function f() {}, throwingHandler)],
    ['revoked proxy', revocable.proxy], ['null prototype', Object.create(null)], ['String object', new String('x')],
  ];
  // Second arguments also include strings that let the two-argument
  // functions get past their checks.
  const SECONDS = [...VALUES, ['seed', seed], ['cipher text', addon.testRC6Encrypt('plain', seed)]];

  const ARITY = {
    getPK: 0, md5: 1, getPlaySignature: 1, getScoreSignature: 1, getXD: 2, testRC6Decrypt: 2, testRC6Encrypt: 2,
    getSignKey: 1, getChatroomSignKey: 4, test: 1,
  };

  // Describes a result without touching anything a proxy could trap.
  function describe(name, args, result) {
    if (name === 'test') return { kind: 'same', same: Object.is(result, args[0]) };
    if (typeof result === 'string') return { kind: 'string', value: result.length > 400 ? null : result, length: result.length };
    if (Array.isArray(result)) {
      const numbers = result.every((b) => typeof b === 'number');
      return { kind: 'array', value: numbers ? result : null };
    }
    return { kind: typeof result };
  }

  const calls = [];
  function run(name, labels, args) {
    const entry = { name, args: labels };
    try {
      entry.result = describe(name, args, addon[name](...args));
    } catch (e) {
      const isError = e instanceof Error;
      entry.error = {
        isError,
        ctor: isError ? e.constructor.name : typeof e,
        message: isError && typeof e.message === 'string' ? e.message : null,
        code: isError && 'code' in e ? e.code : undefined,
      };
    }
    calls.push(entry);
  }

  for (const name of Object.keys(ARITY)) {
    const arity = ARITY[name];
    if (arity <= 1) {
      const firsts = name === 'getSignKey' ? [...VALUES, ['key', Buffer.alloc(24, 0xa5).toString('base64')]] : VALUES;
      for (const [label, value] of firsts) run(name, [label], [value]);
    } else if (arity === 2) {
      for (const [l1, v1] of [...VALUES, ['"plain"', 'plain'], ['cipher text', SECONDS.at(-1)[1]]]) {
        for (const [l2, v2] of SECONDS) run(name, [l1, l2], [v1, v2]);
      }
    } else {
      // Each value in each of the four places, the others plain strings.
      for (let at = 0; at < arity; at++) {
        for (const [label, value] of VALUES) {
          const args = ['a', 'b', 'c', 'd'];
          const labels = args.map((a) => JSON.stringify(a));
          args[at] = value;
          labels[at] = label;
          run(name, labels, args);
        }
      }
    }
  }
  process.stdout.write(`${mark}${JSON.stringify(calls)}\n`);
}

function runMatrix() {
  const support = require.resolve('./support/addon');
  const code = `(${matrix.toString()})(${JSON.stringify(MARK)}, ${JSON.stringify(SEED)}, ${JSON.stringify(support)});`;
  const r = runNode(['-e', code], {
    env: { ...process.env, TESSAVO_ADDON_PATH: addonPath }, encoding: 'utf8', timeout: 120000,
    maxBuffer: 64 * 1024 * 1024,
  });
  const shown = `status ${r.status}, signal ${r.signal}\nstderr: ${r.stderr}\nstdout (end): ${r.stdout.slice(-2000)}`;
  assert.equal(r.signal, null, shown);
  assert.equal(r.status, 0, shown);
  const line = r.stdout.split('\n').find((l) => l.startsWith(MARK));
  assert.ok(line, shown);
  return JSON.parse(line.slice(MARK.length));
}

const DIGEST = /^[0-9a-f]{32}$/;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})+$|^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)$/;
const isDigest = (r) => r.kind === 'string' && DIGEST.test(r.value);
const isCipherText = (r) => r.kind === 'string' && r.length >= 24 && (r.value === null || BASE64.test(r.value));
const isByteArray = (r) => r.kind === 'array' && Array.isArray(r.value) &&
  r.value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255);

// The shape of each export's result.
const SHAPE = {
  // The key's length for a modulus of 1024, 2048, 3072 or 4096 bits.
  getPK: (r) => r.kind === 'string' && [271, 450, 624, 799].includes(r.length) &&
    r.value.startsWith('-----BEGIN PUBLIC KEY-----\n'),
  md5: isDigest,
  getPlaySignature: isDigest,
  getScoreSignature: isDigest,
  getChatroomSignKey: isDigest,
  getXD: isCipherText,
  testRC6Encrypt: isCipherText,
  testRC6Decrypt: (r) => r.kind === 'string',
  getSignKey: isByteArray,
  test: (r) => r.kind === 'same' && r.same === true,
};

const STRINGS = new Set(['""', '"abc"', '"plain"', 'seed', 'cipher text', 'key']);
const PRIMITIVES = new Set(['undefined', 'null', 'true', '0', '1.5', 'NaN', '-0', '1n', 'symbol', '""', '"abc"']);
const describeCall = (c) => `${c.name}(${c.args.join(', ')})`;

const calls = runMatrix();

test('the matrix ran in full and the process lived', () => {
  const names = new Set(calls.map((c) => c.name));
  assert.deepEqual([...names], ['getPK', 'md5', 'getPlaySignature', 'getScoreSignature', 'getXD', 'testRC6Decrypt',
    'testRC6Encrypt', 'getSignKey', 'getChatroomSignKey', 'test']);
  for (const name of names) {
    const mine = calls.filter((c) => c.name === name);
    assert.ok(mine.some((c) => c.result), `${name} returned at least once`);
  }
});

test('every call returns its documented shape or throws an Error with a message', () => {
  for (const c of calls) {
    if (c.result) {
      assert.ok(SHAPE[c.name](c.result), `${describeCall(c)} returned ${JSON.stringify(c.result).slice(0, 200)}`);
    } else {
      assert.equal(c.error.isError, true, `${describeCall(c)} threw a non-Error ${c.error.ctor}`);
      assert.equal(typeof c.error.message, 'string', describeCall(c));
      assert.notEqual(c.error.message, '', describeCall(c));
    }
  }
});

test('getPK and test never throw', () => {
  for (const c of calls.filter((x) => x.name === 'getPK' || x.name === 'test')) {
    assert.ok(c.result, `${describeCall(c)} threw ${c.error && c.error.message}`);
  }
});

// Errors of a fixed kind, by export: when `applies` holds for a
// call's argument labels, the call throws exactly that.
const FIXED = [
  ['md5', ([a]) => !STRINGS.has(a), 'Error', 'Argument 1 need string'],
  ['getPlaySignature', ([a]) => PRIMITIVES.has(a), 'Error', 'Argument 1 need object'],
  ['getScoreSignature', ([a]) => PRIMITIVES.has(a), 'Error', 'Argument 1 need object'],
  ['getSignKey', ([a]) => !STRINGS.has(a), 'TypeError', 'A string was expected'],
  ['testRC6Encrypt', ([a, b]) => !STRINGS.has(a) || !STRINGS.has(b), 'TypeError', 'A string was expected'],
  ['testRC6Decrypt', ([a, b]) => !STRINGS.has(a) || !STRINGS.has(b), 'TypeError', 'A string was expected'],
  ['getXD', ([a, b]) => !STRINGS.has(b) && !['symbol', 'throwing proxy', 'throwing function proxy',
    'revoked proxy', 'null prototype'].includes(a), 'TypeError', 'A string was expected'],
  ['testRC6Encrypt', ([a, b]) => STRINGS.has(a) && a !== '""' && STRINGS.has(b) && b !== '""' && b !== 'seed',
    'Error', 'Seed is illegal'],
  ['testRC6Encrypt', ([a, b]) => a === '""' && STRINGS.has(b), 'Error', "Input or Seed can't be null"],
];

test('errors of a fixed kind: argument checks, host type errors, cipher refusals', () => {
  for (const [name, applies, ctor, message] of FIXED) {
    const matching = calls.filter((c) => c.name === name && applies(c.args));
    assert.ok(matching.length > 0, `${name}: ${message} is exercised`);
    for (const c of matching) {
      assert.ok(c.error, `${describeCall(c)} returned`);
      assert.deepEqual([c.error.ctor, c.error.message], [ctor, message], describeCall(c));
      assert.equal(c.error.code, ownErrorCode(c.error.message), describeCall(c));
    }
  }
});

test('values of the right kinds get past the checks', () => {
  const returns = [
    ['md5', ['"abc"']], ['md5', ['""']], ['getPlaySignature', ['{}']], ['getScoreSignature', ['[1,2]']],
    ['getPlaySignature', ['String object']], ['getScoreSignature', ['null prototype']], ['getXD', ['0', '"abc"']],
    ['testRC6Encrypt', ['"plain"', 'seed']], ['testRC6Decrypt', ['cipher text', 'seed']],
    ['getChatroomSignKey', ['[1,2]', '"b"', '"c"', '"d"']], ['getSignKey', ['key']],
  ];
  for (const [name, args] of returns) {
    const c = calls.find((x) => x.name === name && x.args.join('|') === args.join('|'));
    assert.ok(c, `${name}(${args}) was run`);
    assert.ok(c.result, `${describeCall(c)} threw ${c.error && c.error.message}`);
  }
  const decrypted = calls.find((x) => x.name === 'testRC6Decrypt' && x.args.join('|') === 'cipher text|seed');
  assert.equal(decrypted.result.value, 'plain');
});
