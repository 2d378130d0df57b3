'use strict';
// The module's cipher in script (lib/cipher/cipher.js), which seals settings with no
// compiler: the known answers of tests/fixtures/cipher.json (generator words,
// each first block's round count and keys, text cipher results), and the
// module's own testRC6Encrypt and testRC6Decrypt over a table of lengths,
// seeds and damaged cipher texts, results and refusals alike.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { root, load } = require('./support/addon');
const cipher = require('../../lib/cipher/cipher');

const vectors = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'fixtures', 'cipher.json'), 'utf8'));

test('the known answers: generator words, first block keys, text cipher results', () => {
  for (const g of vectors.generator) {
    const gen = new cipher.WordGenerator(Buffer.from(g.seed, 'utf8'));
    assert.deepEqual(g.firstWords.map(() => gen.nextWord()), g.firstWords, g.seed);
  }
  for (const k of vectors.firstBlockKeys) {
    const { rounds, keys } = cipher.blockKeys(new cipher.WordGenerator(Buffer.from(k.seed, 'utf8')));
    assert.deepEqual([rounds, keys.length, keys[0], keys[keys.length - 1]],
      [k.rounds, k.keyWords, k.firstKeyWord, k.lastKeyWord], k.seed);
  }
  assert.ok(vectors.text.length > 0);
  for (const t of vectors.text) {
    assert.equal(cipher.encrypt(t.plain, t.seed), t.cipherText, JSON.stringify(t));
    assert.equal(cipher.decrypt(t.cipherText, t.seed).toString('utf8'), t.plain, JSON.stringify(t));
  }
});

test('the same results and refusals as the module', () => {
  const addon = load();
  const outcome = (f) => {
    try {
      const r = f();
      return Buffer.isBuffer(r) ? r.toString('utf8') : r;
    } catch (err) {
      return { error: err.message };
    }
  };
  for (let n = 0; n <= 100; n++) {
    const seed = crypto.randomBytes(16).toString('hex').toUpperCase();
    const plain = crypto.randomBytes(n).toString('latin1');
    assert.deepEqual(outcome(() => cipher.encrypt(plain, seed)), outcome(() => addon.testRC6Encrypt(plain, seed)), `${n}`);
    const sealed = n ? addon.testRC6Encrypt(plain, seed) : 'AAAA';
    const otherSeed = crypto.randomBytes(16).toString('hex');
    // Damaged and foreign cipher texts: cut short, a character outside base64,
    // a lone "=", the padding dropped, another seed, seeds of the wrong length.
    for (const [text, key] of [[sealed, seed], [sealed.slice(0, -4), seed], [`${sealed.slice(0, 5)}*${sealed.slice(6)}`, seed],
      ['=', seed], [sealed.replace(/=+$/, ''), seed], [sealed, otherSeed], [sealed, seed.slice(1)], ['', seed], [sealed, '']]) {
      assert.deepEqual(outcome(() => cipher.decrypt(text, key)), outcome(() => addon.testRC6Decrypt(text, key)),
        `${n}: ${text} under ${key.length}-byte seed`);
    }
  }
});
