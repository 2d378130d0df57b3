'use strict';
// Every function's answers of the module files given:
//   node answers-probe.js MODULE...
// prints, for each module in turn, a line "@@module N", the type report's 16
// lines and a line "@@answers N JSON". A function that throws gives
// { error: message }. Self-contained, so that any host's node runs it
// (under wine and qemu too); support/answers.js reads what it prints.
const SEED = '0123456789ABCDEF0123456789ABCDEF';
const key = Buffer.from(Array.from({ length: 32 }, (_, i) => i * 7 + 1)).toString('base64');

process.argv.slice(2).forEach((file, n) => {
  // The WebAssembly build through its own loader, any other file by require.
  const addon = file.endsWith('.wasm') ? require('../../../lib/trust/wasm-module').loadWasmModule(file) : require(file);
  const calls = {
    getPK: () => addon.getPK(),
    md5: () => addon.md5('h\u00e9llo'),
    getPlaySignature: () => addon.getPlaySignature({ uid: 42, ts: 1700000000, Name: 'Ab' }),
    getScoreSignature: () => addon.getScoreSignature({ score: 9, level: 'X' }),
    getXD: () => addon.getXD('first', 'second'),
    testRC6Encrypt: () => addon.testRC6Encrypt('plain text', SEED),
    testRC6Decrypt: () => addon.testRC6Decrypt(addon.testRC6Encrypt('round trip', SEED), SEED),
    getSignKey: () => addon.getSignKey(key),
    getChatroomSignKey: () => addon.getChatroomSignKey('room', 7, true, 'd'),
    test: () => addon.test([1]).length,
  };
  process.stdout.write(`@@module ${n}\n`);
  const out = {};
  for (const [name, call] of Object.entries(calls)) {
    try {
      out[name] = call();
    } catch (err) {
      out[name] = { error: String(err && err.message) };
    }
  }
  process.stdout.write(`@@answers ${n} ${JSON.stringify(out)}\n`);
});
