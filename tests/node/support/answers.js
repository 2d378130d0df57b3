'use strict';
// Every function's answers of one module file, for comparing two modules
// that should be the same (one made from a prebuilt file without a compiler,
// one built from source with the same settings), on any host: the probe is a
// small self-contained script, run by the host's node as
// `node -e PROBE MODULE`, that prints the type report's 16 lines and then one
// JSON line. A function that throws gives { error: message }.

const SEED = '0123456789ABCDEF0123456789ABCDEF';

const PROBE = `
const addon = require(process.argv[1]);
const seed = ${JSON.stringify(SEED)};
const key = Buffer.from(Array.from({ length: 32 }, (_, i) => i * 7 + 1)).toString('base64');
const calls = {
  getPK: () => addon.getPK(),
  md5: () => addon.md5('h\\u00e9llo'),
  getPlaySignature: () => addon.getPlaySignature({ uid: 42, ts: 1700000000, Name: 'Ab' }),
  getScoreSignature: () => addon.getScoreSignature({ score: 9, level: 'X' }),
  getXD: () => addon.getXD('first', 'second'),
  testRC6Encrypt: () => addon.testRC6Encrypt('plain text', seed),
  testRC6Decrypt: () => addon.testRC6Decrypt(addon.testRC6Encrypt('round trip', seed), seed),
  getSignKey: () => addon.getSignKey(key),
  getChatroomSignKey: () => addon.getChatroomSignKey('room', 7, true, 'd'),
  test: () => addon.test([1]).length,
};
const out = {};
for (const [name, call] of Object.entries(calls)) {
  try { out[name] = call(); } catch (err) { out[name] = { error: String(err && err.message) }; }
}
process.stdout.write('@@answers ' + JSON.stringify(out) + '\\n');
`;

// The answers in a probe's output, with the type report's lines as `report`.
function answersIn(output) {
  const lines = String(output).replace(/\r/g, '').split('\n');
  const at = lines.findIndex((l) => l.startsWith('@@answers '));
  if (at < 0) throw new Error(`no answers in the probe's output: ${output}`);
  return { ...JSON.parse(lines[at].slice('@@answers '.length)), report: lines.slice(0, at).join('\n') };
}

module.exports = { PROBE, answersIn };
