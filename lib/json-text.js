'use strict';
// The package's one reader of JSON: every file it reads (settings files,
// package.json declarations, stamps, prebuilds/digests.json), an argument or
// standard input. A byte-order mark before the text is skipped, here only. A
// fault says the line and column (both from 1) and what is wrong there, and
// never shows any part of the text: a settings file holds secrets, and
// messages end up in build logs and terminals.
//
//   parseJsonText(text, what)    -> the value of a JSON text, or a
//                                   JsonTextError whose message says `what`,
//                                   the line and column (a column counts
//                                   characters) and the fault
//   readJsonFile(file, what)     -> the value of a JSON file: its read error as
//                                   fs gives it, or parseJsonText's
//   readObjectDocument(bytes, what)
//                                -> the strict reading of a settings file's
//                                   bytes, as the sealing takes them (whole
//                                   numbers only, no duplicate names, values
//                                   nested at most 32 deep), or a ParseError
//                                   "line L, column C: what", columns counted
//                                   in bytes
//
//   parseJsonText('{"a": }', 'the settings file f.json')
//   // throws: the settings file f.json is not valid JSON: line 1, column 7: a value should be here

const fs = require('node:fs');

const BOM = Buffer.from([0xef, 0xbb, 0xbf]);

// The length of the byte-order mark at the start of `text` (a string or
// bytes): 1 character, 3 bytes, or 0 where there is none.
function bomLength(text) {
  if (typeof text === 'string') return text.charCodeAt(0) === 0xfeff ? 1 : 0;
  return text.subarray(0, 3).equals(BOM) ? 3 : 0;
}

class JsonTextError extends Error {
  constructor(message, line, column) {
    super(message);
    this.name = 'JsonTextError';
    this.line = line;
    this.column = column;
  }
}

const SPACE = new Set([' ', '\t', '\n', '\r']);
const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
const HEX4 = /[0-9a-fA-F]{4}/y;

// The offset of the first fault in `text` and what it is, or null where the
// text is JSON. Containers are kept on a stack, so no nesting depth overflows.
function firstFault(text) {
  const n = text.length;
  let i = 0;
  const stack = [];
  const at = (problem) => ({ offset: i, problem });
  const skipSpace = () => {
    while (i < n && SPACE.has(text[i])) i += 1;
  };
  // At a double quote: moves past the string, or returns what is wrong in it.
  const string = () => {
    i += 1;
    while (i < n) {
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        i += 1;
        return null;
      }
      if (c === 0x0a || c === 0x0d) return 'a line break inside a string: its closing double quote is missing';
      if (c < 0x20) return 'a control character inside a string (write it as an escape)';
      if (c === 0x5c) {
        const e = text[i + 1];
        if (e === 'u') {
          HEX4.lastIndex = i + 2;
          if (!HEX4.test(text)) return 'a \\u escape needs four hexadecimal digits';
          i += 6;
        } else if (e !== undefined && '"\\/bfnrt'.includes(e)) {
          i += 2;
        } else {
          return 'an escape that JSON does not have';
        }
        continue;
      }
      i += 1;
    }
    return 'the text ends inside a string: its closing double quote is missing';
  };
  // A name's character: letters, digits, "_" and "$", and any beyond ASCII.
  const wordAt = (k) => k < n && /[\p{L}\p{N}_$]/u.test(text[k]);
  const close = (open) => (open === '{' ? '}' : ']');
  let want = 'value';
  // Where the last "," was, and whether the last value was a string.
  let comma = -1;
  let afterString = false;
  for (;;) {
    skipSpace();
    if (want === 'value') {
      if (i >= n) return at(n === 0 || !text.trim() ? 'the text is empty' : 'the text ends where a value should be');
      const c = text[i];
      if (c === ']' && comma >= 0 && stack[stack.length - 1] === '[') {
        return at('a trailing comma before "]": JSON allows none after the last value');
      }
      afterString = c === '"';
      if (c === '{' || c === '[') {
        i += 1;
        skipSpace();
        if (text[i] === close(c)) {
          i += 1;
          want = 'after';
        } else {
          stack.push(c);
          want = c === '{' ? 'name' : 'value';
        }
        continue;
      }
      if (c === '"') {
        const p = string();
        if (p) return at(p);
      } else if (c === '-' || (c >= '0' && c <= '9')) {
        NUMBER.lastIndex = i;
        if (!NUMBER.test(text)) return at('a number that JSON does not allow');
        i = NUMBER.lastIndex;
      } else {
        const word = ['true', 'false', 'null'].find((w) => text.startsWith(w, i));
        if (!word) {
          return at(wordAt(i) ? 'a value should be here: a text needs double quotes around it (is one missing?)'
            : 'a value should be here');
        }
        i += word.length;
      }
      want = 'after';
    } else if (want === 'name') {
      if (i >= n) return at('the text ends where a name should be');
      if (text[i] === '}' && comma >= 0) return at('a trailing comma before "}": JSON allows none after the last member');
      if (wordAt(i)) return at('a name in double quotes should be here: its opening double quote is missing');
      if (text[i] !== '"') return at('a name in double quotes should be here');
      const p = string();
      if (p) return at(p);
      skipSpace();
      if (i >= n) return at('the text ends where ":" should be');
      if (text[i] !== ':') return at('":" should be here');
      i += 1;
      comma = -1;
      want = 'value';
    } else {
      if (!stack.length) return i >= n ? null : at('more text after the end of the value');
      const open = stack[stack.length - 1];
      if (i >= n) return at(`the text ends inside ${open === '{' ? 'an object' : 'an array'}`);
      if (text[i] === ',') {
        comma = i;
        i += 1;
        want = open === '{' ? 'name' : 'value';
      } else if (text[i] === close(open)) {
        i += 1;
        stack.pop();
      } else if (afterString && wordAt(i) && !SPACE.has(text[i - 1])) {
        // "abc, "d": a string closed early, where a quote was left out before.
        return at(`"," or "${close(open)}" should be here: a string ends just before, so a double quote is missing `
          + 'earlier');
      } else {
        return at(`"," or "${close(open)}" should be here`);
      }
    }
  }
}

// Line and column (from 1) of `offset`; a line ends at \n, \r\n or \r, and a
// column counts characters, not UTF-16 units.
function lineColumn(text, offset) {
  let line = 1;
  let start = 0;
  for (let i = 0; i < offset; i += 1) {
    const c = text[i];
    if (c === '\n' || (c === '\r' && text[i + 1] !== '\n')) {
      line += 1;
      start = i + 1;
    }
  }
  return { line, column: [...text.slice(start, offset)].length + 1 };
}

function parseJsonText(text, what) {
  const body = text.slice(bomLength(text));
  try {
    return JSON.parse(body);
  } catch {
    // JSON.parse's own message may quote the text: it is not passed on.
  }
  const fault = firstFault(body);
  if (!fault) throw new JsonTextError(`${what} is not valid JSON`, null, null);
  const { line, column } = lineColumn(body, fault.offset);
  throw new JsonTextError(`${what} is not valid JSON: line ${line}, column ${column}: ${fault.problem}`, line, column);
}

function readJsonFile(file, what = file) {
  return parseJsonText(fs.readFileSync(file, 'utf8'), what);
}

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

  pos = bomLength(bytes);
  skipSpace();
  if (atEnd()) fail('the file is empty, expected an object');
  if (peek() !== 0x7b) fail(`${what} must be one JSON object`);
  const doc = value(0);
  skipSpace();
  if (!atEnd()) fail('unexpected text after the closing \'}\'');
  return doc;
}

module.exports = { parseJsonText, readJsonFile, readObjectDocument, JsonTextError, ParseError, firstFault, lineColumn };
