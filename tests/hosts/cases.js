'use strict';
// The shared table of the cross-host check: every export with well-formed
// arguments, then each argument position with each value below in its place.
// Values are made afresh for each case, so that a case cannot see what an
// earlier one did to a value. Makers get `thrown`, the error that their
// getters, traps and conversions throw, so that the check can tell whether
// the host passed that very error on.

const { SEED, SHAPES, goodArgs } = require('../node/support/shapes');

function throwingProxy(thrown) {
  const trap = () => { throw thrown; };
  return new Proxy({}, {
    get: trap, has: trap, ownKeys: trap, getOwnPropertyDescriptor: trap, getPrototypeOf: trap,
  });
}

function chain(levels) {
  let o = { bottom: 'b' };
  for (let i = 0; i < levels; i++) {
    o = Object.create(o, { [`l${i}`]: { value: i, enumerable: true, writable: true, configurable: true } });
  }
  return o;
}

const VALUES = {
  'undefined': () => undefined,
  'null': () => null,
  'true': () => true,
  'zero': () => 0,
  'minus zero': () => -0,
  'fraction': () => 1.5,
  'NaN': () => NaN,
  'Infinity': () => -Infinity,
  '2^53 + 2': () => 2 ** 53 + 2,
  'bigint': () => 12345678901234567890n,
  'empty string': () => '',
  'text': () => 'hello world',
  'zero characters': () => 'a\0b\0',
  'lone surrogates': () => 'x\uD800y\uDFFF',
  'beyond ASCII': () => 'ünïcødé 😀 中文',
  'long text': () => 'long '.repeat(40_000),
  '32-byte seed': () => 'ABCDEFGHIJKLMNOPQRSTUVWXYZ012345',
  'base64 key': () => 'AAECAwQFBgcICQoLDA0ODw==',
  'symbol': () => Symbol('s'),
  'empty array': () => [],
  'array': () => [1, 'two', [3, 4], { five: 5 }],
  'sparse array': () => [1, , 3], // eslint-disable-line no-sparse-arrays
  'object': () => ({ b: 2, a: 1, A: 'upper', _: '', 'ü': 'x', 10: 'ten', 9: 'nine' }),
  'null prototype': () => Object.assign(Object.create(null), { k: 'v', n: 1 }),
  'inherited keys': () => Object.create({ inherited: 1, shadow: 'proto' }, {
    own: { value: 2, enumerable: true }, shadow: { value: 'own', enumerable: true }, hidden: { value: 3 },
  }),
  'symbol keys': () => ({ [Symbol('k')]: 1, plain: 2 }),
  'nested values': () => ({ n: null, u: undefined, t: true, f: 1.25, big: 5n, o: {}, a: [null, undefined] }),
  'function with keys': () => Object.assign(function named() {}, { k: 1, toString: () => 'fn text' }),
  'function': () => function plain(a, b) { return a + b; },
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
  '10,000 keys': () => Object.fromEntries(Array.from({ length: 10_000 }, (_, i) => [`key${i}`, i])),
  '1,000-level chain': () => chain(1000),
  'throwing getter': (thrown) => Object.defineProperty({ a: 1 }, 'b', { get() { throw thrown; }, enumerable: true }),
  'throwing toString': (thrown) => ({ toString() { throw thrown; } }),
  'throwing toPrimitive': (thrown) => ({ [Symbol.toPrimitive]() { throw thrown; } }),
  'value with throwing toString': (thrown) => ({ v: { toString() { throw thrown; } } }),
  'symbol value': () => ({ s: Symbol('inside') }),
  'throwing proxy': (thrown) => throwingProxy(thrown),
  'revoked proxy': () => {
    const { proxy, revoke } = Proxy.revocable({}, {});
    revoke();
    return proxy;
  },
  'proxy of an object': () => new Proxy({ z: 1, y: 2 }, {}),
};

// Every case: { name, fn, args(addon, thrown), kind } (kind: how the export
// reads the argument that the case sets, as in SHAPES).
function cases() {
  const list = [];
  for (const [fn, shape] of Object.entries(SHAPES)) {
    list.push({ name: `${fn}(good)`, fn, args: (addon) => goodArgs(fn, addon) });
    list.push({ name: `${fn}()`, fn, args: () => [] });
    shape.forEach((kind, pos) => {
      if (kind === 'ignored') return;
      for (const [label, make] of Object.entries(VALUES)) {
        list.push({
          name: `${fn} argument ${pos + 1}: ${label}`,
          fn,
          args: (addon, thrown) => {
            const a = goodArgs(fn, addon);
            a[pos] = make(thrown);
            return a;
          },
          kind,
          pos,
        });
      }
    });
  }
  list.push({ name: 'getChatroomSignKey with extra arguments', fn: 'getChatroomSignKey', args: () => ['a', 'b', 'c', 'd', 'e'] });
  list.push({ name: 'md5 with extra arguments', fn: 'md5', args: () => ['x', 1, {}] });
  return list;
}

// The command-line cases: arguments and standard input.
const CLI = [
  [['md5', 'hello']],
  [['md5', '']],
  [['md5']],
  [['sign', 'play', '{"uid": 42, "ts": 1700000000}']],
  [['sign', 'score'], '{"uid": 42}'],
  [['sign', 'score', '-'], '[1, 2, 3]'],
  [['sign', 'play', '{bad json']],
  [['sign', 'play', '42']],
  [['sign', 'other', '{}']],
  [['chatroom', 'A', 'B', 'C', 'D']],
  [['signkey', 'AAECAwQFBgcICQ==']],
  [['signkey', 'QQ==']],
  [['xd', 'FIRST', 'SECOND']],
  [['encrypt', 'hi', '--seed', SEED]],
  [['encrypt', 'hi', '--seed', 'short']],
  [['decrypt', 'qtBhVAImKAewdK6N0SjR2g==', '--seed', '0123456789ABCDEF0123456789ABCDEF']],
  [['decrypt', 'QUJD', '--seed', SEED]],
  [['pk']],
  [['type', '[1, 2]']],
  [['help', 'sign']],
  [['help']],
  [['nonsense']],
  [[]],
  [['--help']],
  [['--version']],
  [['verify', '--builtin', 'config/builtin.json']],
  [['verify', '--builtin', 'config/builtin.json', '--module', 'no-such-dir/tessavo-addon.node']],
  [['md5', 'x', '--version']],
];

module.exports = { SEED, cases, CLI };
