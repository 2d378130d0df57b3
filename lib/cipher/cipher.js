'use strict';
// The module's keyed block cipher in script, for the tools that seal values
// without a compiler (the values room of a prebuilt module file) and read
// them back: the seeded word generator, the RC6-32 rounds with a round count
// and round keys drawn for every block, the padding of whole 16-byte blocks,
// and the base64 text. It gives the bytes the module's own rc6Encrypt gives,
// with the same refusals; the tests hold it to the known answers in
// tests/fixtures/cipher.json and to the module's testRC6Encrypt.
//
//   encrypt(plain, seed)       -> base64 cipher text (a string)
//   decrypt(cipherText, seed)  -> the plain bytes (a Buffer)
// plain, seed and cipherText are Buffers or strings (taken as UTF-8).

const BLOCK = 16;
const SEED_LENGTH = 32;

class CipherError extends Error {}

const rotl = (x, n) => {
  const s = n & 31;
  return s === 0 ? x >>> 0 : ((x << s) | (x >>> (32 - s))) >>> 0;
};
const rotr = (x, n) => rotl(x, 32 - (n & 31));

// The seeded word generator: eight words of state, refilled when used up.
class WordGenerator {
  constructor(seed) {
    this.x = new Uint32Array(8);
    for (let k = 0; k < 8; k++) this.x[k] = seed.readUInt32LE(4 * k);
    this.drawIndex = 8;
    for (let i = 0; i < 9; i++) this.nextWord();
  }

  refill() {
    const x = this.x;
    for (let k = 0; k < 8; k++) {
      const at = (i) => x[(k + i) & 7];
      const c = (at(3) | 0) >= (at(5) | 0) ? 1 : 0;
      const s = (at(0) + at(1) + at(2) + at(6) + at(7) + c) >>> 0;
      x[k] = (x[k] ^ rotl(s, at(4) & 31)) >>> 0;
    }
  }

  nextWord() {
    if (this.drawIndex === 8) {
      this.refill();
      this.drawIndex = 0;
    }
    return this.x[this.drawIndex++];
  }
}

// One block's round count (3 to 21) and round keys, drawn from the generator.
function blockKeys(generator) {
  const rounds = 12 + ((generator.nextWord() | 0) % 10);
  const keys = new Uint32Array(2 * rounds + 4);
  for (let i = 0; i < keys.length; i++) keys[i] = generator.nextWord();
  return { rounds, keys };
}

const mix = (v) => rotl(Math.imul(v, (2 * v + 1) >>> 0) >>> 0, 5);

function encryptBlock(words, at, generator) {
  const { rounds: r, keys: S } = blockKeys(generator);
  let [A, B, C, D] = [words[at], words[at + 1], words[at + 2], words[at + 3]];
  B = (B + S[0]) >>> 0;
  D = (D + S[1]) >>> 0;
  for (let i = 1; i <= r; i++) {
    const t = mix(B);
    const u = mix(D);
    A = (rotl((A ^ t) >>> 0, u) + S[2 * i]) >>> 0;
    C = (rotl((C ^ u) >>> 0, t) + S[2 * i + 1]) >>> 0;
    [A, B, C, D] = [B, C, D, A];
  }
  A = (A + S[2 * r + 2]) >>> 0;
  C = (C + S[2 * r + 3]) >>> 0;
  words.set([A, B, C, D], at);
}

function decryptBlock(words, at, generator) {
  const { rounds: r, keys: S } = blockKeys(generator);
  let [A, B, C, D] = [words[at], words[at + 1], words[at + 2], words[at + 3]];
  C = (C - S[2 * r + 3]) >>> 0;
  A = (A - S[2 * r + 2]) >>> 0;
  for (let i = r; i >= 1; i--) {
    [A, B, C, D] = [D, A, B, C];
    const u = mix(D);
    const t = mix(B);
    C = (rotr((C - S[2 * i + 1]) >>> 0, t) ^ u) >>> 0;
    A = (rotr((A - S[2 * i]) >>> 0, u) ^ t) >>> 0;
  }
  D = (D - S[1]) >>> 0;
  B = (B - S[0]) >>> 0;
  words.set([A, B, C, D], at);
}

const bytesOf = (v) => (Buffer.isBuffer(v) ? v : Buffer.from(String(v), 'utf8'));

function checkInputs(input, seed) {
  if (input.length === 0 || seed.length === 0) throw new CipherError("Input or Seed can't be null");
  if (seed.length !== SEED_LENGTH) throw new CipherError('Seed is illegal');
}

function toWords(bytes) {
  const words = new Uint32Array(bytes.length / 4);
  for (let i = 0; i < words.length; i++) words[i] = bytes.readUInt32LE(4 * i);
  return words;
}

function toBytes(words) {
  const bytes = Buffer.alloc(words.length * 4);
  for (let i = 0; i < words.length; i++) bytes.writeUInt32LE(words[i], 4 * i);
  return bytes;
}

function encrypt(plainText, seedText) {
  const plain = bytesOf(plainText);
  const seed = bytesOf(seedText);
  checkInputs(plain, seed);
  const generator = new WordGenerator(seed);
  const pad = BLOCK - (plain.length % BLOCK);
  const words = toWords(Buffer.concat([plain, Buffer.alloc(pad, pad)]));
  for (let at = 0; at < words.length; at += 4) encryptBlock(words, at, generator);
  return toBytes(words).toString('base64');
}

// The base64 decoder the module uses: the standard alphabet, read up to the
// first character outside it ("=" included), leftover bits dropped.
function base64Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  let end = 0;
  while (end < text.length && alphabet.includes(text[end])) end++;
  const whole = text.slice(0, end - (end % 4));
  const rest = text.slice(whole.length);
  const tail = rest.length >= 2 ? Buffer.from(rest, 'base64') : Buffer.alloc(0);
  return Buffer.concat([Buffer.from(whole, 'base64'), tail]);
}

function decrypt(cipherText, seedText) {
  const text = bytesOf(cipherText);
  const seed = bytesOf(seedText);
  checkInputs(text, seed);
  const generator = new WordGenerator(seed);
  const bytes = base64Decode(text.toString('latin1'));
  if (bytes.length === 0 || bytes.length % BLOCK !== 0) throw new CipherError('RC6: decrypt str is illegal');
  const words = toWords(bytes);
  for (let at = 0; at < words.length; at += 4) decryptBlock(words, at, generator);
  const plain = toBytes(words);
  const v = plain[plain.length - 1];
  if (v > BLOCK) throw new CipherError('RC6: decrypt str is illegal');
  for (let i = plain.length - v; i < plain.length; i++) {
    if (plain[i] !== v) throw new CipherError('RC6: decrypt str is illegal');
  }
  return plain.subarray(0, plain.length - v);
}

module.exports = { encrypt, decrypt, base64Decode, WordGenerator, blockKeys, CipherError, SEED_LENGTH };
