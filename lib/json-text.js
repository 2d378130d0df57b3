'use strict';
// JSON from a settings file, a package.json, an argument or standard input,
// read with the place of its first fault: `parseJsonText(text, what)` returns
// the value, or throws a JsonTextError whose message says `what`, the line
// and column (both from 1; a column counts characters) and what is wrong
// there, and never shows any part of the text: a settings file holds secrets,
// and messages end up in build logs and terminals.
//
//   parseJsonText('{"a": }', 'the settings file f.json')
//   // throws: the settings file f.json is not valid JSON: line 1, column 7: a value should be here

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
  const body = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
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

module.exports = { parseJsonText, JsonTextError, firstFault, lineColumn };
