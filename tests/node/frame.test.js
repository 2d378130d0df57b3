'use strict';
// The module frame as a script sees it: the exports object, and how every
// function treats its receiver and the arguments it does not read.

const test = require('node:test');
const assert = require('node:assert/strict');

const { load, ownErrorCode } = require('./support/addon');

const addon = load();

const NAMES = ['getPK', 'md5', 'getPlaySignature', 'getScoreSignature', 'getXD', 'testRC6Decrypt',
  'testRC6Encrypt', 'getSignKey', 'getChatroomSignKey', 'test'];

const SEED = '0123456789ABCDEF0123456789ABCDEF';

// Bun gives the raw module object one more own key, `exports`, that refers
// back to the object itself (its handling of the module's registration); the
// package entry hands out the ten names only.
const HOST_KEYS = globalThis.Bun && addon.exports === addon ? ['exports'] : [];

test('the exports object holds exactly the ten functions, in order, each without a name', () => {
  assert.deepEqual(Object.keys(addon), [...HOST_KEYS, ...NAMES]);
  assert.deepEqual(Reflect.ownKeys(addon), [...HOST_KEYS, ...NAMES]);
  for (const name of NAMES) {
    const d = Object.getOwnPropertyDescriptor(addon, name);
    assert.equal(d.enumerable, true, name);
    assert.equal(typeof d.value, 'function', name);
    assert.equal(d.value.name, '', name);
  }
  // Ten distinct functions, not one shared object under ten names.
  assert.equal(new Set(NAMES.map((name) => addon[name])).size, NAMES.length);
});

// For each export, the arguments it reads in an ordinary successful call.
const ORDINARY = {
  getPK: [],
  md5: ['abc'],
  getPlaySignature: [{ b: 2, a: 1 }],
  getScoreSignature: [{ b: 2, a: 1 }],
  getXD: ['first', 'second'],
  testRC6Decrypt: [addon.testRC6Encrypt('plain text', SEED), SEED],
  testRC6Encrypt: ['plain text', SEED],
  getSignKey: [Buffer.from('0123456789abcdef0123').toString('base64')],
  getChatroomSignKey: ['a', 'b', 'c', 'd'],
};

const EXTRAS = [
  ['one undefined', [undefined]],
  ['a mix of kinds', [null, 0, 'x', {}, [], Symbol('s'), 1n, () => {}]],
  ['many values', Array.from({ length: 5000 }, (_, i) => (i % 2 ? i : String(i)))],
];

// test() writes to stdout; its arguments are checked with its report.
const QUIET = NAMES.filter((name) => name !== 'test');

test('arguments after the ones a function reads change nothing, however many', () => {
  for (const name of QUIET) {
    const args = ORDINARY[name];
    const expected = addon[name](...args);
    for (const [label, extra] of EXTRAS) {
      assert.deepEqual(addon[name](...args, ...extra), expected, `${name} with ${label}`);
    }
  }
});

test('the receiver of a call is not read', () => {
  const receivers = [undefined, null, {}, addon, Object.create(null), 42];
  for (const name of QUIET) {
    const args = ORDINARY[name];
    const expected = addon[name](...args);
    for (const receiver of receivers) {
      assert.deepEqual(addon[name].apply(receiver, args), expected, name);
    }
  }
});

test('missing arguments read as undefined', () => {
  // getChatroomSignKey converts what it reads: a missing value is "undefined".
  assert.equal(addon.getChatroomSignKey('a'), addon.getChatroomSignKey('a', 'undefined', 'undefined', 'undefined'));
  assert.equal(addon.getChatroomSignKey(), addon.getChatroomSignKey(undefined, undefined, undefined, undefined));
  // getXD converts its first argument and reads its second without conversion.
  assert.equal(addon.getXD(undefined, 'x'), addon.getXD('undefined', 'x'));
  assert.throws(() => addon.getXD('x'), { constructor: TypeError, message: 'A string was expected' });
});

test('handler errors are plain Errors, without a code but for a seed of the wrong length', () => {
  const cases = [
    [() => addon.md5(), 'Need 1 argument'],
    [() => addon.md5(1), 'Argument 1 need string'],
    [() => addon.getPlaySignature(), 'Need 1 argument'],
    [() => addon.getScoreSignature('x'), 'Argument 1 need object'],
    [() => addon.testRC6Encrypt('a', 'short seed'), 'Seed is illegal'],
  ];
  for (const [call, message] of cases) {
    let caught;
    try {
      call();
    } catch (e) {
      caught = e;
    }
    assert.ok(caught, `${message}: the call threw`);
    assert.equal(caught.constructor, Error, message);
    assert.equal(Object.getPrototypeOf(caught), Error.prototype, message);
    assert.equal(caught.message, message);
    assert.equal(caught.code, ownErrorCode(message), message);
    assert.equal('code' in caught, ownErrorCode(message) !== undefined, message);
  }
});
