'use strict';
// getPlaySignature and getScoreSignature: the md5 of the object's enumerable
// properties in byte order of their names, "name=value&" each, then the
// built-in constant, all lowercased (ASCII letters only).

const test = require('node:test');
const assert = require('node:assert/strict');

const { load, addonPath } = require('./support/addon');
const { isWasm } = require('./support/wasm');
const { settings } = require('./support/builtin-settings');
const { md5Hex, lowercaseAscii, pairsText, signatureOf, utf8 } = require('./support/signing-reference');

const addon = load();

// Bun's own listing of an object's names, which a native module gets there,
// keeps an inherited name behind a non-enumerable own member, whose value the
// read then finds. The WebAssembly build's loader lists the names itself, as
// Node does, under every host.
const listsHiddenNames = Boolean(globalThis.Bun) && !isWasm(addonPath);

const exportsUnderTest = [
  ['getPlaySignature', settings.playConstant],
  ['getScoreSignature', settings.scoreConstant],
];

function withProto(proto, own) {
  const o = Object.create(proto);
  Object.assign(o, own);
  return o;
}

class Params {
  constructor() {
    this.zeta = 1;
    this.Mode = 'M';
  }

  method() {
    return 0;
  }
}

const fn = function named() {};
fn.k = 'v';
fn.A = 1;

const hidden = { v: 1, [Symbol('s')]: 'sym' };
Object.defineProperty(hidden, 'invisible', { value: 'x', enumerable: false });

// Each row: the object and the pair text before the constant (not yet
// lowercased).
const cases = [
  ['capitals sort by their byte, before lowercasing', { a: 1, B: 2 }, 'B=2&a=1&'],
  ['index keys in byte order', { 9: 'c', 10: 'b', 1: 'a' }, '1=a&10=b&9=c&'],
  ['insertion order b, a', { b: 2, a: 1 }, 'a=1&b=2&'],
  ['insertion order a, b', { a: 1, b: 2 }, 'a=1&b=2&'],
  ['an "&" or "=" inside a value is copied unescaped', { a: '1&b=2' }, 'a=1&b=2&'],
  ['array', ['x', 'Y'], '0=x&1=Y&'],
  ['boxed string', new String('ab'), '0=a&1=b&'],
  ['function with properties', fn, 'A=1&k=v&'],
  ['class instance', new Params(), 'Mode=M&zeta=1&'],
  ['inherited properties, one shadowed', withProto({ p: 1, s: 'proto' }, { s: 'own', o: 2 }), 'o=2&p=1&s=own&'],
  ['null prototype', withProto(null, { k: 'v' }), 'k=v&'],
  // A name listed by the prototype too comes once, and a non-enumerable own
  // member hides the prototype's enumerable one of its name.
  ['an index the prototype has too', withProto({ 0: 'p', 1: 'q' }, { 0: 'own' }), '0=own&1=q&'],
  [
    'an inherited name behind a non-enumerable own member',
    Object.defineProperty(withProto({ a: 1, b: 2 }, {}), 'a', { value: 9, enumerable: false }),
    listsHiddenNames ? 'a=9&b=2&' : 'b=2&',
  ],
  ['non-enumerable and symbol keys ignored', hidden, 'v=1&'],
  [
    'value conversions',
    { u: undefined, n: null, t: true, f: 1.5, a: [1, 2], o: {}, e: '', s: '&=', z: -0, big: 1e21, bi: 10n },
    'a=1,2&bi=10&big=1e+21&e=&f=1.5&n=null&o=[object Object]&s=&=&t=true&u=undefined&z=0&',
  ],
  ['accented capitals stay as they are', { É: 'Éa', A: 'B' }, 'A=B&É=Éa&'],
  [
    'multibyte names sort by their UTF-8 bytes',
    { z: 1, Z: 2, é: 3, '\uFF01': 4, '\u{1F600}': 5, _: 6 },
    'Z=2&_=6&z=1&é=3&\uFF01=4&\u{1F600}=5&',
  ],
  ['multibyte values', { k: 'Ωé\u{1F600}', w: '\uD800' }, 'k=Ωé\u{1F600}&w=\uFFFD&'],
  ['a name that prefixes another sorts first', { ab: 1, a: 2, 'a b': 3 }, 'a=2&a b=3&ab=1&'],
  ['a zero character in a name', { 'a\u0000b': 1, a: 2 }, 'a=2&a\u0000b=1&'],
  ['a zero character in a value', { v: 'x\u0000y' }, 'v=x\u0000y&'],
  ['no properties', {}, ''],
  ['only hidden properties', Object.defineProperty({ [Symbol('s')]: 1 }, 'h', { value: 2 }), ''],
];

// Long texts: around the sizes where reading a script string changes method,
// and far beyond them.
const longCases = [];
for (const [label, unit] of [['ASCII', 'a'], ['2-byte', 'é'], ['3-byte', '€'], ['4-byte', '\u{1F600}']]) {
  for (let bytes = 248; bytes <= 264; bytes++) {
    const value = 'x'.repeat(bytes % utf8(unit).length) + unit.repeat(Math.floor(bytes / utf8(unit).length));
    longCases.push([`${label} value of ${utf8(value).length} bytes`, { v: value, w: 'Q' }]);
    longCases.push([`${label} name of ${utf8(value).length} bytes`, { [value]: 'V', a: 1 }]);
  }
}
// Names that agree on their first 15, 16 or 17 bytes and differ just before,
// at or after the 16th, or only in length; one with a zero byte there.
const stem = 'abcdefghijklmno';
const around16 = {};
for (const tail of ['p', 'o', 'q', 'pq', 'pp', 'p\u0000', 'p\u0000a', 'pqrstuvwxyZ', 'pqrstuvwxyY', 'pqrstuvwxy', '', 'é', 'Ap']) {
  around16[stem + tail] = tail.length;
}
longCases.push(['names that differ around their 16th byte', around16]);
longCases.push(['value over 300 bytes', { v: 'V'.repeat(301) }]);
longCases.push(['value over 64 KiB', { v: 'Ab€'.repeat(30000), a: 'x' }]);
longCases.push(['name over 64 KiB', { ['N'.repeat(70000)]: 1, M: 2 }]);
// Numbers as the script writes them: every digit count of a whole number up
// to 2^53 and its neighbours, signs, and the numbers whose text is not just
// their digits (beyond 2^53, fractions, exponents, the non-finite ones).
const numbers = {};
let power = 1;
for (let digits = 1; digits <= 17; digits++, power *= 10) {
  for (const n of [power - 1, power, power + 1, -power, -(power - 1)]) numbers[`d${digits}:${n}`] = n;
}
for (const n of [0, -0, 2 ** 31, -(2 ** 31) - 1, 2 ** 32, 2 ** 53 - 1, 2 ** 53, -(2 ** 53), 2 ** 53 + 2, -(2 ** 53) - 2,
  2 ** 60, 2 ** 64, 1e21, 123456789012345680000, 0.1, 1.5, -1.5, 1e-7, 5e-324, Number.MAX_VALUE, NaN, Infinity,
  -Infinity, new Number(42), new Number(-0)]) {
  numbers[`n:${Object.is(n, -0) ? '-0' : String(n)}:${typeof n}`] = n;
}
longCases.push(['numbers', numbers]);
const many = {};
for (let i = 999; i >= 0; i--) many[`p${i}`] = i % 3 === 0 ? `Val${i}` : i;
longCases.push(['1000 properties', many]);

// Names and values whose last characters meet the end of one of the
// builder's rooms (2048 bytes for the names, 2048 for the text on its way to
// the digest): a filler before them moves where they start, and their lengths
// sweep the bytes around the room's end, so that a 2-, 3- or 4-byte character
// straddles it at every place. A read cut short there must not be taken for
// the whole text.
const ROOM = 2048;
const roomEdgeCases = [];
for (const unit of ['é', '€', '\u{1F600}']) {
  const width = utf8(unit).length;
  const textOf = (bytes) => 'x'.repeat(bytes % width) + unit.repeat(Math.floor(bytes / width));
  for (const start of [5, 6, 7, 8, 700, 1790, 1791, 1792]) {
    for (let bytes = ROOM - start - 9; bytes <= ROOM - start + 1; bytes++) {
      // A value from byte `start` of the text: after the pair "a=<filler>&"
      // and the "b=" before it.
      const filler = 'F'.repeat(start - 'a=&b='.length);
      roomEdgeCases.push([`${width}-byte value of ${bytes} bytes from byte ${start}`, { a: filler, b: textOf(bytes) }]);
      // A name from byte `start` of the names' room, after a first name.
      const first = 'N'.repeat(start);
      roomEdgeCases.push([`${width}-byte name of ${bytes} bytes from byte ${start}`, { [first]: 1, [textOf(bytes)]: 2 }]);
    }
  }
}

for (const [name, constant] of exportsUnderTest) {
  const sign = addon[name];

  test(`${name}: pair text and constant`, async (t) => {
    for (const [label, object, pairs] of cases) {
      await t.test(label, () => {
        assert.equal(sign(object), signatureOf(pairs, constant));
      });
    }
  });

  test(`${name}: long texts and many properties`, () => {
    for (const [label, object] of longCases) {
      const entries = Object.keys(object).map((k) => [k, object[k]]);
      assert.equal(sign(object), signatureOf(pairsText(entries), constant), label);
    }
  });

  test(`${name}: names and values whose last character meets the end of a room`, () => {
    for (const [label, object] of roomEdgeCases) {
      const entries = Object.keys(object).map((k) => [k, object[k]]);
      assert.equal(sign(object), signatureOf(pairsText(entries), constant), label);
    }
  });

  // Lone surrogates are all written as U+FFFD, so these names are distinct
  // properties with equal bytes. More than 16 of them, mixed with names that
  // sort around them: above 16 elements std::sort stops being a plain
  // insertion sort and its partitioning reorders equal elements.
  test(`${name}: names with equal bytes keep their listing order`, () => {
    const object = {};
    const entries = [];
    for (let i = 0; i < 24; i++) {
      const unit = String.fromCharCode(i % 2 ? 0xdc00 + i : 0xd800 + i);
      for (const [key, value] of [[`s${unit}`, `v${i}`], [`${String.fromCharCode(0x7a - i)}`, i]]) {
        object[key] = value;
        entries.push([key, value]);
      }
    }
    assert.equal(new Set(Object.keys(object)).size, 48);
    const expected = signatureOf(pairsText(entries), constant);
    // The fixture can tell: the same pairs with the equal names in another
    // order give another signature.
    const reordered = [...entries.filter(([k]) => k.length === 1), ...entries.filter(([k]) => k.length > 1).reverse()];
    assert.notEqual(signatureOf(pairsText(reordered), constant), expected);
    for (let i = 0; i < 3; i++) assert.equal(sign(object), expected);
  });

  test(`${name}: the empty object digests the lowercased constant alone`, () => {
    assert.equal(sign({}), md5Hex(lowercaseAscii(utf8(constant))));
  });

  test(`${name}: the second argument changes nothing`, () => {
    const object = { b: 'B', a: 1 };
    const alone = sign(object);
    assert.equal(sign(object, { c: 3 }), alone);
    assert.equal(sign(object, undefined, 'x'), alone);
  });

  test(`${name}: getters run once each, in name order, after all names are listed`, () => {
    const log = [];
    const object = {};
    for (const key of ['c', 'B', 'a', '10', '9']) {
      Object.defineProperty(object, key, {
        enumerable: true,
        get() {
          log.push(key);
          return key.toUpperCase();
        },
      });
    }
    assert.equal(sign(object), signatureOf('10=10&9=9&B=B&a=A&c=C&', constant));
    assert.deepEqual(log, ['10', '9', 'B', 'a', 'c']);

    // A proxy shows every step the host takes: listing (ownKeys and the
    // descriptors) must be over before the first read.
    const events = [];
    const target = { y: 1, x: 2, w: 3 };
    const proxy = new Proxy(target, {
      ownKeys(o) {
        events.push('list');
        return Reflect.ownKeys(o);
      },
      getOwnPropertyDescriptor(o, k) {
        events.push('list');
        return Reflect.getOwnPropertyDescriptor(o, k);
      },
      get(o, k, r) {
        events.push(`get ${String(k)}`);
        return Reflect.get(o, k, r);
      },
    });
    assert.equal(sign(proxy), signatureOf('w=3&x=2&y=1&', constant));
    const reads = events.filter((e) => e.startsWith('get '));
    assert.deepEqual(reads, ['get w', 'get x', 'get y']);
    assert.ok(events.lastIndexOf('list') < events.indexOf('get w'), events.join(', '));
  });

  test(`${name}: a proxy on the chain sees the host's own steps, each once`, () => {
    // Its keys, then the descriptor of each string key (a non-enumerable one
    // hides the prototype's member of its name), then its prototype; then
    // the reads in name order, an index that the prototype has too read once.
    const events = [];
    const target = withProto({ p: 'proto', y: 'proto', 0: 'proto' }, { y: 1, x: 2, [Symbol('s')]: 3, 0: 'a' });
    Object.defineProperty(target, 'h', { value: 'h', enumerable: false });
    Object.defineProperty(target, 'p', { value: 'p', enumerable: false });
    const proxy = new Proxy(target, {
      ownKeys(o) {
        events.push('keys');
        return Reflect.ownKeys(o);
      },
      getOwnPropertyDescriptor(o, k) {
        events.push(`describe ${String(k)}`);
        return Reflect.getOwnPropertyDescriptor(o, k);
      },
      getPrototypeOf(o) {
        events.push('prototype');
        return Reflect.getPrototypeOf(o);
      },
      get(o, k, r) {
        events.push(`get ${String(k)}`);
        return Reflect.get(o, k, r);
      },
    });
    const [p, getP] = listsHiddenNames ? ['p=p&', ['get p']] : ['', []];
    const steps = ['keys', 'describe 0', 'describe y', 'describe x', 'describe h', 'describe p', 'prototype',
      'get 0', ...getP, 'get x', 'get y'];
    for (const [label, object, pairs] of [
      ['the proxy', proxy, `0=a&${p}x=2&y=1&`],
      ['an object whose prototype is the proxy', withProto(proxy, { q: 5 }), `0=a&${p}q=5&x=2&y=1&`],
    ]) {
      events.length = 0;
      assert.equal(sign(object), signatureOf(pairs, constant), label);
      assert.deepEqual(events, steps, label);
    }
  });

  test(`${name}: script exceptions pass through unchanged`, () => {
    const thrown = new Error('from the script');
    const plain = { tag: 'not an Error' };
    const throwing = [
      ['a getter', { a: 1, get b() { throw thrown; } }, thrown],
      ['a getter throwing a non-Error', { get a() { throw plain; } }, plain],
      ['a value whose conversion throws', { a: { toString() { throw thrown; } } }, thrown],
      ['a proxy whose ownKeys trap throws', new Proxy({ a: 1 }, { ownKeys() { throw thrown; } }), thrown],
    ];
    for (const [label, object, expected] of throwing) {
      assert.throws(() => sign(object), (e) => e === expected, label);
    }
    assert.throws(() => sign({ a: Symbol('v') }), TypeError);
    // The module is still fine afterwards.
    assert.equal(sign({ a: 1 }), signatureOf('a=1&', constant));
  });

  test(`${name}: argument errors`, () => {
    const refused = [
      [[], 'Need 1 argument'],
      [[undefined], 'Argument 1 need object'],
      [[null], 'Argument 1 need object'],
      [[1], 'Argument 1 need object'],
      [['s'], 'Argument 1 need object'],
      [[true], 'Argument 1 need object'],
      [[Symbol('s')], 'Argument 1 need object'],
      [[1n], 'Argument 1 need object'],
    ];
    for (const [args, message] of refused) {
      assert.throws(
        () => sign(...args),
        (e) => e.constructor === Error && e.message === message && !('code' in e),
        `${args.map(String).join(', ') || 'no arguments'}`,
      );
    }
  });
}

test('play and score signatures differ for the same object', () => {
  for (const object of [{}, { a: 1 }, ['x']]) {
    assert.notEqual(addon.getPlaySignature(object), addon.getScoreSignature(object));
  }
});
