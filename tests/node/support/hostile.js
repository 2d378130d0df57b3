'use strict';
// Hostile and unusual values, by name, for the two tables that put one value
// at a time in each argument of each export: bad-input.test.js checks every
// outcome against the documented rules, the cross-host check
// (tests/hosts/cases.js) checks that every host gives the outcome that this
// run's Node gives.
//
// A maker gets `thrown`, the error that its traps, getters and conversions
// throw, so that a check can ask for that very error. Values are made afresh
// for each case, so that a case cannot see what an earlier one did to a value;
// the huge strings alone are made once and kept (nothing can change a string).

// Size of the huge strings. An emulated host (about twenty times slower) runs
// them smaller: TESSAVO_HUGE_MIB names the size, and the value names say it.
const HUGE_MIB = Number(process.env.TESSAVO_HUGE_MIB) > 0 ? Number(process.env.TESSAVO_HUGE_MIB) : 64;
const HUGE = Math.round(HUGE_MIB * 1024 * 1024 / 4) * 4;

const hugeCache = new Map();
function huge(key, make) {
  if (!hugeCache.has(key)) hugeCache.set(key, make());
  return hugeCache.get(key);
}

// A proxy whose every trap throws `thrown`.
function throwingProxy(thrown) {
  const trap = () => { throw thrown; };
  return new Proxy({}, {
    get: trap, set: trap, has: trap, ownKeys: trap, getOwnPropertyDescriptor: trap, getPrototypeOf: trap,
    defineProperty: trap, deleteProperty: trap, isExtensible: trap, preventExtensions: trap, setPrototypeOf: trap,
  });
}

// `levels` objects over `bottom`, each with one enumerable own key.
function chain(levels, bottom) {
  let o = bottom;
  for (let i = 0; i < levels; i++) {
    // Defined, not assigned: an assignment would ask the chain below first.
    o = Object.create(o, { [`l${i}`]: { value: i, enumerable: true, writable: true, configurable: true } });
  }
  return o;
}

const HOSTILE = {
  // Each type, and the numbers that convert oddly.
  'undefined': () => undefined,
  'null': () => null,
  'true': () => true,
  'zero': () => 0,
  'minus zero': () => -0,
  'fraction': () => 1.5,
  'NaN': () => NaN,
  'minus Infinity': () => -Infinity,
  '2^53 + 2': () => 2 ** 53 + 2,
  'bigint': () => 12345678901234567890n,
  'symbol': () => Symbol('s'),

  // Texts: empty, zero characters, surrogates, beyond ASCII, long, huge, and
  // texts shaped like the arguments some exports want.
  'empty string': () => '',
  'text': () => 'hello world',
  'String object': () => new String('ab'),
  'zero character': () => '\u0000',
  'zero characters inside text': () => 'a\u0000b\u0000',
  '32 zero characters': () => '\u0000'.repeat(32),
  'lone high surrogate': () => '\uD800',
  'lone low surrogate inside text': () => 'a\uDC00b',
  'reversed surrogate pair': () => '\uDC00\uD800',
  'lone surrogates of both kinds': () => 'x\uD800y\uDFFF',
  '32 characters, one a lone surrogate': () => `${'s'.repeat(31)}\uD800`,
  'beyond ASCII': () => 'ünïcødé 😀 中文',
  'long text': () => 'long '.repeat(40_000),
  '32-byte seed': () => 'ABCDEFGHIJKLMNOPQRSTUVWXYZ012345',
  'base64 key': () => 'AAECAwQFBgcICQoLDA0ODw==',
  [`huge ASCII string (${HUGE_MIB} MiB)`]: () => huge('ascii', () => 'QUJD'.repeat(HUGE / 4)),
  [`huge two-byte string (${HUGE_MIB} MiB of UTF-8)`]: () => huge('two-byte', () => '\u00e9'.repeat(HUGE / 2)),

  // Objects of every kind, and their keys: sorting, inherited, hidden,
  // symbols, many, deep.
  'empty array': () => [],
  'array of texts': () => ['x', 'Y'],
  'nested array': () => [1, 'two', [3, 4], { five: 5 }],
  'sparse array': () => [1, , 3], // eslint-disable-line no-sparse-arrays
  'object': () => ({ b: 2, a: 1, A: 'upper', N: 1, _: '', 'ü': 'x', 10: 'ten', 9: 'nine' }),
  'null prototype': () => Object.assign(Object.create(null), { k: 'v', n: 1 }),
  'inherited keys': () => Object.create({ inherited: 1, shadow: 'proto' }, {
    own: { value: 2, enumerable: true }, shadow: { value: 'own', enumerable: true }, hidden: { value: 3 },
  }),
  'symbol keys': () => ({ [Symbol('k')]: 1, plain: 2 }),
  'nested values': () => ({ n: null, u: undefined, t: true, f: 1.25, big: 5n, o: {}, a: [null, undefined] }),
  'function': () => function plain(a, b) { return a + b; },
  'function with keys': () => Object.assign(function named() {}, { k: 1, toString: () => 'fn text' }),
  'own toString': () => ({ toString: () => 'own text' }),
  'toPrimitive': () => ({ [Symbol.toPrimitive]: (hint) => `hint ${hint}` }),
  'Uint8Array': () => new Uint8Array([1, 2, 250]),
  'ArrayBuffer': () => new ArrayBuffer(3),
  'DataView': () => new DataView(new ArrayBuffer(2)),
  // Not from the shared pool: a pooled Buffer's offset (an enumerable member)
  // differs from one Buffer to the next.
  'Buffer': () => Buffer.alloc(11, 'buffer text'),
  'Map': () => new Map([['a', 1]]),
  'Date at zero': () => Object.defineProperty(new Date(0), 'toString', { value: () => 'a date' }),
  'promise': () => Promise.resolve(1),
  'error': () => new RangeError('an error value'),
  'object with 10,000 properties': () => Object.fromEntries(Array.from({ length: 10_000 }, (_, i) => [`p${i}`, i])),
  'prototype chain of 1,000 levels': () => chain(1_000, { bottom: 'b' }),
  'prototype chain of 10,000 levels': () => chain(10_000, Object.prototype),
  'proxy of an object': () => new Proxy({ z: 1, y: 2 }, {}),

  // Values whose reading throws: traps, getters, conversions, a revoked proxy.
  'proxy whose traps throw': (thrown) => throwingProxy(thrown),
  'revoked proxy': () => {
    const { proxy, revoke } = Proxy.revocable({}, {});
    revoke();
    return proxy;
  },
  'getter that throws': (thrown) => ({ ok: 1, get bad() { throw thrown; } }),
  'toString that throws': (thrown) => ({ toString() { throw thrown; } }),
  'Symbol.toPrimitive that throws': (thrown) => ({ [Symbol.toPrimitive]() { throw thrown; } }),
  'member whose toString throws': (thrown) => ({ v: { toString() { throw thrown; } } }),
  'symbol member': () => ({ s: Symbol('inside') }),
  'conversion to no primitive': () => ({ toString: () => ({}), valueOf: () => ({}) }),
  'prototype chain over a proxy whose traps throw': (thrown) => chain(100, throwingProxy(thrown)),
};

const isHuge = (name) => name.startsWith('huge ');

// Values that test size more than kind: the huge strings, and the chain ten
// times deeper than the other (seconds to walk on every call). The cross-host
// check leaves them out; bad-input.test.js runs them under every host.
const isSizeTest = (name) => isHuge(name) || name === 'prototype chain of 10,000 levels';

module.exports = { HOSTILE, isHuge, isSizeTest, HUGE_MIB };
