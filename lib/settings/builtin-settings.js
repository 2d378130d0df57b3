'use strict';
// The built-in settings file, read and sealed in script: the one sealer.
// A build from source runs it as its sealing step (tools/seal.js), and a
// module made from a prebuilt file is sealed with it, so both take exactly the
// same values and say so in the same words; `tessavo-addon verify` and
// `tessavo-addon build` check settings with it too. The file is read with the
// strict JSON reader of lib/json-text.js. The tests hold it to a table of
// known rooms (tests/fixtures/known-rooms.json): every line and the room's
// bytes.
//
//   checkSettings(file)  -> { lines, settings }: `lines` are what the sealing
//                           step prints (warnings, then errors, each
//                           "builtin settings: FILE: ..."), `settings` the
//                           values when none of the lines is an error, else null
//   sealRoom(settings)   -> the values room (lib/settings/builtin-room.js) of checked
//                           settings: the four constants sealed under the seed
//                           with the module's cipher, each proven to unseal
//   sealFile(file)       -> { lines, room }: both steps; room is null when the
//                           file is refused
// No line ever shows a value.

const fs = require('node:fs');
const util = require('node:util');
const cipher = require('../cipher/cipher');
const { makeRoom } = require('./builtin-room');
const { readObjectDocument, ParseError } = require('../json-text');

const PREFIX = 'builtin settings: ';
const KEYS = ['cipherSeed', 'playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant', 'publicKeyPem',
  'signKeyOffsets'];
const MAX_SIGN_KEY_OFFSET = 15n;

const KIND_NAMES = { null: 'null', bool: 'a boolean', int: 'a number', string: 'a string', array: 'an array',
  object: 'an object' };

// ---------------------------------------------------------------------------
// The public key: an RSA key of 1024, 2048, 3072 or 4096 bits in
// SubjectPublicKeyInfo form, PEM laid out as openssl writes it, less the last
// line feed.

const BEGIN = '-----BEGIN PUBLIC KEY-----';
const END = '-----END PUBLIC KEY-----';
const LINE_LENGTH = 64;
const PUBLIC_KEY_BITS = [1024, 2048, 3072, 4096];

function spkiRsaDerLength(bits) {
  const element = (content) => 1 + (content < 0x80 ? 1 : content < 0x100 ? 2 : 3) + content;
  const rsaKey = element(element(bits / 8 + 1) + element(3));
  return element(element(13) + element(1 + rsaKey));
}

function publicKeyPemLength(bits) {
  const base64 = Math.floor((spkiRsaDerLength(bits) + 2) / 3) * 4;
  return 26 + 1 + base64 + Math.ceil(base64 / 64) + 24;
}

function beginLabel(line) {
  const head = '-----BEGIN ';
  const tail = '-----';
  if (line.length <= head.length + tail.length || !line.startsWith(head) || !line.endsWith(tail)) return '';
  const label = line.slice(head.length, line.length - tail.length);
  return /^[A-Z0-9 ]*$/.test(label) ? label : '';
}

function wrongBeginProblem(line) {
  const why = `first line must be "${BEGIN}"`;
  const label = beginLabel(line);
  if (!label) return why;
  const marker = `${why}, got the marker of a`;
  if (label.includes('PRIVATE KEY')) {
    return `${marker} private key (${label}), which must never be built in; give its public key: `
      + 'openssl rsa -in key.pem -pubout';
  }
  if (label === 'CERTIFICATE') return `${marker} certificate; give its public key: openssl x509 -in cert.pem -pubkey -noout`;
  if (label === 'RSA PUBLIC KEY') {
    return `${marker}n RSA key in PKCS #1 form; give the SubjectPublicKeyInfo form: `
      + 'openssl rsa -RSAPublicKey_in -in key.pem -pubout';
  }
  return `${marker} "${label}"`;
}

// A DER element at the front of `d` ({ bytes, at, end }), in shortest definite
// form with lengths below 64 KiB; returns its content and moves `d` past it.
function take(d, tag) {
  const n = d.end - d.at;
  const b = (i) => d.bytes[d.at + i];
  if (n < 2 || b(0) !== tag) return null;
  let length = b(1);
  let head = 2;
  if (length === 0x81) {
    if (n < 3 || b(2) < 0x80) return null;
    length = b(2);
    head = 3;
  } else if (length === 0x82) {
    if (n < 4 || b(2) === 0) return null;
    length = (b(2) << 8) | b(3);
    head = 4;
  } else if (length >= 0x80) {
    return null;
  }
  if (n - head < length) return null;
  const content = { bytes: d.bytes, at: d.at + head, end: d.at + head + length };
  d.at = content.end;
  return content;
}

function derProblem(der) {
  const rsaEncryption = Buffer.from([0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00]);
  const form = 'is not a public key in SubjectPublicKeyInfo form: ';
  const all = { bytes: der, at: 0, end: der.length };
  const spki = take(all, 0x30);
  if (!spki) return form + 'its DER is cut short or malformed';
  if (all.at !== all.end) return form + 'bytes follow the end of its DER';
  const algorithm = take(spki, 0x30);
  if (!algorithm) return form + 'no algorithm identifier';
  if (!der.subarray(algorithm.at, algorithm.end).equals(rsaEncryption)) {
    return 'is not an RSA key: the algorithm is not rsaEncryption';
  }
  const bitString = take(spki, 0x03);
  if (!bitString || spki.at !== spki.end || bitString.end - bitString.at < 1 || der[bitString.at] !== 0) {
    return form + 'its key bits are cut short or malformed';
  }
  const inner = { bytes: der, at: bitString.at + 1, end: bitString.end };
  const rsaKey = take(inner, 0x30);
  const modulus = rsaKey && inner.at === inner.end ? take(rsaKey, 0x02) : null;
  const exponent = modulus ? take(rsaKey, 0x02) : null;
  if (!exponent || rsaKey.at !== rsaKey.end) return form + 'its RSA key is cut short or malformed';
  const m = der.subarray(modulus.at, modulus.end);
  if (m.length === 0 || (m[0] & 0x80) !== 0 || (m[0] === 0 && (m.length < 2 || (m[1] & 0x80) === 0))) {
    return 'the modulus is not a positive number in DER form';
  }
  const top = m[0] === 0 ? 1 : 0;
  let size = (m.length - top) * 8;
  for (let b = m[top]; (b & 0x80) === 0; b = (b << 1) & 0xff) size--;
  if (!PUBLIC_KEY_BITS.includes(size)) {
    return `the modulus is ${size} bits; it must be 1024, 2048, 3072 or 4096 bits`;
  }
  if ((m[m.length - 1] & 1) === 0) return 'the modulus is even, so it is no RSA modulus';
  const e = der.subarray(exponent.at, exponent.end);
  if (e.length !== 3 || e[0] === 0 || (e[0] & 0x80) !== 0 || (e[2] & 1) === 0) {
    return 'the public exponent must be an odd number from 65537 to 8388607 (new keys from openssl have 65537)';
  }
  return { bits: size };
}

const BASE64_CHAR = /^[A-Za-z0-9+/]$/;

function publicKeyProblem(pem) {
  if (pem.includes('\r')) return 'lines must end in a bare "\\n", found a carriage return';
  if (pem.endsWith('\n')) return 'must not end in a line feed (drop the one after the last line)';
  const lines = pem.split('\n');
  if (lines[0] !== BEGIN) return wrongBeginProblem(lines[0]);
  if (lines.length < 3) return 'must be a marker line, lines of base64 and a marker line';
  if (lines[lines.length - 1] !== END) return `last line must be "${END}"`;
  const last = lines.length - 2;
  let body = '';
  for (let i = 1; i <= last; i++) {
    const l = lines[i];
    const where = `line ${i + 1}`;
    if (l.length === 0) return `${where} is empty`;
    // Lengths in bytes, as every length of the settings is counted.
    const bytes = Buffer.byteLength(l, 'utf8');
    if (bytes > LINE_LENGTH || (i < last && bytes !== LINE_LENGTH)) {
      return `${where} is ${bytes} characters: base64 lines must be ${LINE_LENGTH} characters, all but the last `
        + '(as openssl writes them)';
    }
    const pad = i === last ? l.length - l.replace(/=+$/, '').length : 0;
    if (pad > 2 || ![...l.slice(0, l.length - pad)].every((c) => BASE64_CHAR.test(c))) {
      return `${where} holds a character outside base64`;
    }
    body += l;
  }
  const der = cipher.base64Decode(body);
  if (body.length % 4 !== 0 || der.toString('base64') !== body) {
    return 'the base64 is broken: it is not whole groups of four characters with the padding of its length';
  }
  const why = derProblem(der);
  if (typeof why === 'string') return why;
  const length = Buffer.byteLength(pem, 'utf8');
  if (length !== publicKeyPemLength(why.bits)) {
    return `must be ${publicKeyPemLength(why.bits)} characters for a ${why.bits}-bit key, got ${length}`;
  }
  return '';
}

// ---------------------------------------------------------------------------
// The settings' checks.

const isHexCapital = (c) => (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x46);

function checkSeed(text, p) {
  const s = Buffer.from(text, 'utf8');
  const key = 'cipherSeed';
  if (s.length !== 32) {
    p.add(key, `must be 32 characters (groups of 8-4-4-4-8 hex digits), got ${s.length} bytes`);
    return;
  }
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if ([8, 13, 18, 23].includes(i)) {
      if (c !== 0x2d) {
        p.add(key, `must be hex digits in groups of 8-4-4-4-8 separated by '-', no '-' at offset ${i}`);
        return;
      }
    } else if (!isHexCapital(c)) {
      if (c >= 0x61 && c <= 0x66) {
        p.add(key, `hex digits must be capitals (0-9, A-F), got a lowercase digit at offset ${i}`);
      } else {
        p.add(key, `must be hex digits in groups of 8-4-4-4-8 separated by '-', got a stray character at offset ${i}`);
      }
      return;
    }
  }
}

function checkConstant(key, text, min, max, p) {
  const s = Buffer.from(text, 'utf8');
  if (s.length < min || s.length > max) {
    p.add(key, min === max ? `must be exactly ${min} bytes, got ${s.length}` : `must be ${min} to ${max} bytes, got ${s.length}`);
    return;
  }
  const at = s.findIndex((c) => c < 0x20 || c === 0x7f);
  if (at >= 0) p.warn(key, `holds a control character at byte ${at}`);
}

function checkOffsets(v, p) {
  const key = 'signKeyOffsets';
  if (v.kind !== 'array') return p.add(key, `must be an array of two whole numbers, got ${KIND_NAMES[v.kind]}`);
  if (v.items.length !== 2) return p.add(key, `must hold exactly two offsets, got ${v.items.length}`);
  const offsets = [0n, 0n];
  for (let i = 0; i < 2; i++) {
    const it = v.items[i];
    if (it.kind !== 'int') return p.add(key, `offset ${i + 1} must be a whole number, got ${KIND_NAMES[it.kind]}`);
    if (it.integer < 0n || it.integer > MAX_SIGN_KEY_OFFSET) {
      return p.add(key, `offset ${i + 1} must be 0 to ${MAX_SIGN_KEY_OFFSET}`);
    }
    offsets[i] = it.integer;
  }
  if (offsets[1] <= offsets[0]) {
    return p.add(key, 'the second offset must be larger than the first');
  }
  return offsets.map(Number);
}

// Why a file cannot be read, in the C library's words, as a build has always said it;
// other faults in the words of Node's own library.
const C_LIBRARY_TEXTS = { EISDIR: 'Is a directory', ELOOP: 'Too many levels of symbolic links' };
function readFault(err) {
  if (err && C_LIBRARY_TEXTS[err.code]) return C_LIBRARY_TEXTS[err.code];
  const known = err && typeof err.errno === 'number' ? util.getSystemErrorMap().get(err.errno) : null;
  const text = known ? known[1] : String((err && err.code) || err);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// `bytes`, where given, are the settings' bytes as the caller read them once,
// or as they came from elsewhere (standard input, a variable): the file is
// then not read, and `file` only names them in the lines.
function checkSettings(file, bytes = null) {
  if (bytes === null || bytes === undefined) {
    try {
      bytes = fs.readFileSync(file);
    } catch (err) {
      return { lines: [`${PREFIX}cannot read ${file}: ${readFault(err)}`], settings: null };
    }
  }
  let doc;
  try {
    doc = readObjectDocument(bytes, 'the settings');
  } catch (err) {
    if (!(err instanceof ParseError)) throw err;
    return { lines: [`${PREFIX}${file}: ${err.message}`], settings: null };
  }
  const errors = [];
  const warnings = [];
  const p = {
    add: (key, what) => errors.push(`${key}: ${what}`),
    warn: (key, what) => warnings.push(`${key}: ${what}`),
  };
  for (const name of doc.names) {
    if (!KEYS.includes(name)) p.add(name, 'unknown key');
  }
  const find = (name) => {
    const i = doc.names.indexOf(name);
    return i < 0 ? null : doc.items[i];
  };
  const s = { cipherSeed: '', playConstant: '', scoreConstant: '', chatroomConstant: '', xdConstant: '', publicKeyPem: '' };
  for (const key of KEYS.slice(0, 6)) {
    const v = find(key);
    if (!v) {
      p.add(key, 'missing key');
      continue;
    }
    if (v.kind !== 'string') {
      p.add(key, `must be a string, got ${KIND_NAMES[v.kind]}`);
      continue;
    }
    s[key] = v.text;
    if (key === 'cipherSeed') checkSeed(v.text, p);
    else if (key === 'xdConstant') checkConstant(key, v.text, 32, 32, p);
    else if (key === 'publicKeyPem') {
      const why = publicKeyProblem(v.text);
      if (why) p.add(key, why);
    } else checkConstant(key, v.text, 64, 79, p);
  }
  const offsets = find('signKeyOffsets');
  if (offsets) s.signKeyOffsets = checkOffsets(offsets, p);
  else p.add('signKeyOffsets', 'missing key');
  const same = (a, b) => s[a] === s[b] && s[b] !== '';
  if (same('scoreConstant', 'playConstant')) p.warn('scoreConstant', 'is the same as playConstant');
  if (same('chatroomConstant', 'playConstant')) p.warn('chatroomConstant', 'is the same as playConstant');
  if (same('chatroomConstant', 'scoreConstant')) p.warn('chatroomConstant', 'is the same as scoreConstant');
  const lines = [...warnings.map((w) => `${PREFIX}${file}: warning: ${w}`), ...errors.map((e) => `${PREFIX}${file}: ${e}`)];
  return { lines, settings: errors.length ? null : s };
}

const SEALED_KEYS = { play: 'playConstant', score: 'scoreConstant', chatroom: 'chatroomConstant', xd: 'xdConstant' };

function sealRoom(s) {
  const sealed = {};
  for (const [name, key] of Object.entries(SEALED_KEYS)) {
    const text = cipher.encrypt(s[key], s.cipherSeed);
    const expect = name === 'xd' ? 64 : 108;
    if (text.length !== expect) throw new Error(`${key}: sealed text is ${text.length} characters, expected ${expect}`);
    if (!cipher.decrypt(text, s.cipherSeed).equals(Buffer.from(s[key], 'utf8'))) {
      throw new Error(`${key}: sealed text does not unseal to the value`);
    }
    sealed[name] = text;
  }
  const room = makeRoom({ cipherSeed: s.cipherSeed, sealed, publicKeyPem: s.publicKeyPem, signKeyOffsets: s.signKeyOffsets });
  for (const key of Object.values(SEALED_KEYS)) {
    if (room.includes(Buffer.from(s[key], 'utf8'))) throw new Error('a plain constant would appear in the values room');
  }
  return room;
}

function sealFile(file) {
  const { lines, settings } = checkSettings(file);
  return { lines, room: settings ? sealRoom(settings) : null };
}

module.exports = { checkSettings, sealRoom, sealFile, publicKeyProblem, KEYS };
