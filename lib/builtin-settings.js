'use strict';
// The built-in settings file, read and sealed in script: the same rules and
// the same messages as the build's seal tool (tools/seal.cpp, with its JSON
// reader tools/json_reader.cpp and key checks tools/public_key.cpp), so that
// a module made from a prebuilt file takes exactly what a build from source
// takes, and says so in the same words. The tests run one table of settings
// files through both and compare every line and the room's bytes.
//
//   checkSettings(file)  -> { lines, settings }: `lines` are what the seal tool
//                           prints (warnings, then errors, each
//                           "builtin settings: FILE: ..."), `settings` the
//                           values when none of the lines is an error, else null
//   sealRoom(settings)   -> the values room (lib/builtin-room.js) of checked
//                           settings: the four constants sealed under the seed
//                           with the module's cipher, each proven to unseal
//   sealFile(file)       -> { lines, room }: both steps; room is null when the
//                           file is refused
// No line ever shows a value.

const fs = require('node:fs');
const util = require('node:util');
const cipher = require('./cipher');
const { makeRoom } = require('./builtin-room');

const PREFIX = 'builtin settings: ';
const KEYS = ['cipherSeed', 'playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant', 'publicKeyPem',
  'signKeyOffsets'];
const MAX_SIGN_KEY_OFFSET = 15n;

// ---------------------------------------------------------------------------
// The strict JSON reader, over the file's bytes: objects, arrays, strings
// (well-formed UTF-8, every escape), whole numbers from -2^63 to 2^63-1,
// true, false, null; a fault is "line L, column C: what", columns counted in
// bytes.

class ParseError extends Error {}

const MAX_DEPTH = 32;
const LIMIT = 9223372036854775808n; // 2^63

// What was found, without showing the file's own text (a settings file holds
// secrets): JSON's punctuation as it is, anything else by its kind.
function describe(c) {
  if ('{}[]:,"'.includes(String.fromCharCode(c)) && c !== 0) return `'${String.fromCharCode(c)}'`;
  if (c < 0x20 || c === 0x7f) return 'a control character';
  if (c >= 0x80) return 'a character beyond ASCII';
  if (/^[0-9A-Za-z]$/.test(String.fromCharCode(c))) return 'a letter or digit';
  return 'another character';
}

function readObjectDocument(bytes, what) {
  let pos = 0;
  const atEnd = () => pos >= bytes.length;
  const peek = () => bytes[pos];
  const failAt = (at, message) => {
    let line = 1;
    let col = 1;
    for (let i = 0; i < at && i < bytes.length; i++) {
      if (bytes[i] === 0x0a) {
        line++;
        col = 1;
      } else {
        col++;
      }
    }
    throw new ParseError(`line ${line}, column ${col}: ${message}`);
  };
  const fail = (message) => failAt(pos, message);
  const skipSpace = () => {
    while (!atEnd() && [0x20, 0x09, 0x0a, 0x0d].includes(peek())) pos++;
  };
  const expect = (ch) => {
    if (atEnd()) fail(`unexpected end of file, expected '${ch}'`);
    if (peek() !== ch.charCodeAt(0)) fail(`expected '${ch}', found ${describe(peek())}`);
    pos++;
  };
  const startsWith = (text) => bytes.subarray(pos, pos + text.length).equals(Buffer.from(text, 'latin1'));

  const hex4 = () => {
    let u = 0;
    for (let i = 0; i < 4; i++) {
      if (atEnd()) fail('unexpected end of file in a \\u escape');
      const c = peek();
      let d;
      if (c >= 0x30 && c <= 0x39) d = c - 0x30;
      else if (c >= 0x61 && c <= 0x66) d = c - 0x61 + 10;
      else if (c >= 0x41 && c <= 0x46) d = c - 0x41 + 10;
      else fail(`a \\u escape needs four hex digits, found ${describe(c)}`);
      u = u * 16 + d;
      pos++;
    }
    return u;
  };

  const rawUtf8 = (out) => {
    const at = pos;
    const c = peek();
    let extra;
    let cp;
    let min;
    if (c >= 0xc2 && c <= 0xdf) [extra, cp, min] = [1, c & 0x1f, 0x80];
    else if (c >= 0xe0 && c <= 0xef) [extra, cp, min] = [2, c & 0x0f, 0x800];
    else if (c >= 0xf0 && c <= 0xf4) [extra, cp, min] = [3, c & 0x07, 0x10000];
    else fail('invalid UTF-8 in a string');
    if (pos + extra >= bytes.length) fail('invalid UTF-8 in a string');
    for (let i = 1; i <= extra; i++) {
      const t = bytes[pos + i];
      if ((t & 0xc0) !== 0x80) fail('invalid UTF-8 in a string');
      cp = (cp << 6) | (t & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) fail('invalid UTF-8 in a string');
    pos += extra + 1;
    out.push(bytes.subarray(at, pos));
  };

  const string = () => {
    expect('"');
    const out = [];
    const push = (text) => out.push(Buffer.from(text, 'utf8'));
    for (;;) {
      if (atEnd()) fail('unexpected end of file inside a string: its closing double quote is missing');
      const c = peek();
      if (c === 0x22) {
        pos++;
        return Buffer.concat(out).toString('utf8');
      }
      if (c === 0x0a || c === 0x0d) fail('a line break inside a string: its closing double quote is missing');
      if (c < 0x20) fail('a control character inside a string; use an escape');
      if (c >= 0x80) {
        rawUtf8(out);
        continue;
      }
      if (c !== 0x5c) {
        out.push(bytes.subarray(pos, pos + 1));
        pos++;
        continue;
      }
      const escAt = pos;
      pos++;
      if (atEnd()) fail('unexpected end of file in an escape');
      const e = bytes[pos++];
      const simple = { 0x22: '"', 0x5c: '\\', 0x2f: '/', 0x62: '\b', 0x66: '\f', 0x6e: '\n', 0x72: '\r', 0x74: '\t' };
      if (simple[e] !== undefined) {
        push(simple[e]);
      } else if (e === 0x75) {
        let cp = hex4();
        if (cp >= 0xdc00 && cp <= 0xdfff) failAt(escAt, 'lone low surrogate in a \\u escape');
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (!startsWith('\\u')) failAt(escAt, 'high surrogate in a \\u escape without its low surrogate');
          pos += 2;
          const lo = hex4();
          if (lo < 0xdc00 || lo > 0xdfff) failAt(escAt, 'high surrogate in a \\u escape without its low surrogate');
          cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        }
        push(String.fromCodePoint(cp));
      } else {
        failAt(escAt, `unknown escape ${describe(e)}`);
      }
    }
  };

  const number = () => {
    const start = pos;
    let negative = false;
    if (peek() === 0x2d) {
      negative = true;
      pos++;
    }
    const digit = () => !atEnd() && peek() >= 0x30 && peek() <= 0x39;
    if (!digit()) fail('expected a digit');
    if (peek() === 0x30 && pos + 1 < bytes.length && bytes[pos + 1] >= 0x30 && bytes[pos + 1] <= 0x39) {
      fail('numbers must not have leading zeros');
    }
    let mag = 0n;
    while (digit()) {
      const d = BigInt(peek() - 0x30);
      if (mag > (LIMIT - d) / 10n) failAt(start, 'number out of range');
      mag = mag * 10n + d;
      pos++;
    }
    if (!atEnd() && [0x2e, 0x65, 0x45].includes(peek())) failAt(start, 'only whole numbers are allowed');
    if (!negative && mag === LIMIT) failAt(start, 'number out of range');
    return { kind: 'int', integer: negative ? -mag : mag };
  };

  const literal = (word, value) => {
    if (!startsWith(word)) fail(`expected a value, found ${describe(peek())}`);
    pos += word.length;
    return value;
  };

  let value;
  const object = (depth) => {
    const v = { kind: 'object', names: [], items: [] };
    expect('{');
    skipSpace();
    if (!atEnd() && peek() === 0x7d) {
      pos++;
      return v;
    }
    for (;;) {
      skipSpace();
      if (atEnd()) fail('unexpected end of file, expected a member name');
      if (peek() !== 0x22) {
        const found = describe(peek());
        fail(`expected a member name in double quotes, found ${found}${
          found === 'a letter or digit' ? ': its opening double quote is missing' : ''}`);
      }
      const nameAt = pos;
      const name = string();
      if (v.names.includes(name)) failAt(nameAt, `duplicate key "${name}"`);
      skipSpace();
      expect(':');
      v.items.push(value(depth + 1));
      v.names.push(name);
      skipSpace();
      if (atEnd()) fail('unexpected end of file, expected \',\' or \'}\'');
      if (peek() === 0x2c) {
        pos++;
        skipSpace();
        if (!atEnd() && peek() === 0x7d) fail('trailing comma before \'}\'');
        continue;
      }
      if (peek() === 0x7d) {
        pos++;
        return v;
      }
      fail(`expected ',' or '}', found ${describe(peek())}`);
    }
  };
  const array = (depth) => {
    const v = { kind: 'array', items: [] };
    expect('[');
    skipSpace();
    if (!atEnd() && peek() === 0x5d) {
      pos++;
      return v;
    }
    for (;;) {
      v.items.push(value(depth + 1));
      skipSpace();
      if (atEnd()) fail('unexpected end of file, expected \',\' or \']\'');
      if (peek() === 0x2c) {
        pos++;
        skipSpace();
        if (!atEnd() && peek() === 0x5d) fail('trailing comma before \']\'');
        continue;
      }
      if (peek() === 0x5d) {
        pos++;
        return v;
      }
      fail(`expected ',' or ']', found ${describe(peek())}`);
    }
  };
  value = (depth) => {
    if (depth > MAX_DEPTH) fail('values are nested too deeply');
    skipSpace();
    if (atEnd()) fail('unexpected end of file, expected a value');
    const c = peek();
    if (c === 0x7b) return object(depth);
    if (c === 0x5b) return array(depth);
    if (c === 0x22) return { kind: 'string', text: string() };
    if (c === 0x2d || (c >= 0x30 && c <= 0x39)) return number();
    if (c === 0x74) return literal('true', { kind: 'bool' });
    if (c === 0x66) return literal('false', { kind: 'bool' });
    if (c === 0x6e) return literal('null', { kind: 'null' });
    return fail(`expected a value, found ${describe(c)}`);
  };

  if (bytes.subarray(0, 3).equals(Buffer.from([0xef, 0xbb, 0xbf]))) pos = 3;
  skipSpace();
  if (atEnd()) fail('the file is empty, expected an object');
  if (peek() !== 0x7b) fail(`${what} must be one JSON object`);
  const doc = value(0);
  skipSpace();
  if (!atEnd()) fail('unexpected text after the closing \'}\'');
  return doc;
}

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
    // Lengths in bytes, as the tool counts them.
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

// Why a file cannot be read, in the C library's words, as the tool says it;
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

module.exports = { checkSettings, sealRoom, sealFile, readObjectDocument, publicKeyProblem, ParseError, KEYS };
