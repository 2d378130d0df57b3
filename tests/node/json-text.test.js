'use strict';
// lib/json-text.js: the line and column of the first fault in a JSON text,
// and what it is, never a piece of the text.

const test = require('node:test');
const assert = require('node:assert/strict');
const { parseJsonText, JsonTextError, firstFault } = require('../../lib/json-text');

test('the first fault of a text that is not JSON: its line, its column and what is wrong there', () => {
  const cases = [
    // [text, line, column, what is wrong]
    ['', 1, 1, /the text is empty/],
    ['  \n ', 2, 2, /the text is empty/],
    ['{"a": }', 1, 7, /a value should be here/],
    ['{"a": 1,}', 1, 9, /a trailing comma before "}"/],
    ['[1, 2,\n]', 2, 1, /a trailing comma before "]"/],
    ['{"a": 1,\n  b: 2}', 2, 3, /a name in double quotes should be here: its opening double quote is missing/],
    ['{"a": x"}', 1, 7, /a value should be here: a text needs double quotes around it/],
    ['{"a": "x, "b": 1}', 1, 12, /a string ends just before, so a double quote is missing earlier/],
    ['{\n  "a": 1\n  "b": 2\n}', 3, 3, /"," or "}" should be here/],
    ['{\r\n"a" 1}', 2, 5, /":" should be here/],
    ['{\r"a": x}', 2, 6, /a value should be here/],
    ['{"a": "one\ntwo"}', 1, 11, /a line break inside a string: its closing double quote is missing/],
    ['{"a": "one\ttwo"}', 1, 11, /control character inside a string/],
    ['{"a": "\\q"}', 1, 8, /an escape that JSON does not have/],
    ['{"a": "\\u12g4"}', 1, 8, /four hexadecimal digits/],
    ['{"a": "open', 1, 12, /the text ends inside a string: its closing double quote is missing/],
    ['{"a": [1, 2', 1, 12, /the text ends inside an array/],
    ['{"a": 1', 1, 8, /the text ends inside an object/],
    ['{"a": -}', 1, 7, /a number that JSON does not allow/],
    ['{"a": 01}', 1, 8, /"," or "}" should be here/],
    ['{} x', 1, 4, /more text after the end of the value/],
    ["{'a': 1}", 1, 2, /a name in double quotes/],
    // A column counts characters: the astral one before the fault is one.
    ['["\u{1F600}", x]', 1, 7, /a value should be here/],
    // A byte order mark is not counted.
    ['\uFEFF{"a": x}', 1, 7, /a value should be here/],
  ];
  for (const [text, line, column, what] of cases) {
    const shown = JSON.stringify(text);
    assert.throws(() => parseJsonText(text, 'the file f.json'), (err) => {
      assert.ok(err instanceof JsonTextError, shown);
      assert.equal(err.line, line, `${shown}: ${err.message}`);
      assert.equal(err.column, column, `${shown}: ${err.message}`);
      assert.match(err.message, new RegExp(`^the file f\\.json is not valid JSON: line ${line}, column ${column}: `), shown);
      assert.match(err.message, what, shown);
      return true;
    });
  }
});

test('it takes what JSON.parse takes, and finds a fault wherever JSON.parse finds one', () => {
  const texts = ['{}', '[]', '0', '-0.5e+3', '"\\u00e9\\n"', 'true', ' null ', '{"a":[{"b":[]}],"c":"\u{1F600}"}',
    '"\ud800"', '[1e5, -1, 0.25]', '{"a": 1, "a": 2}', '[1,]', '[01]', '1.', '.5', '+1', '[1 2]', '{"a" 1}', '"\t"',
    'nul', 'True', '[', '"', '{"a":}', '[1]]', '\u00a0[]'];
  for (const text of texts) {
    let parsed = true;
    try {
      JSON.parse(text);
    } catch {
      parsed = false;
    }
    assert.equal(firstFault(text) === null, parsed, JSON.stringify(text));
  }
  assert.deepEqual(parseJsonText('\uFEFF{"a": [1]}', 'x'), { a: [1] });
});

test('deep nesting finds its fault without running out of stack', () => {
  const deep = `${'['.repeat(200000)}x${']'.repeat(200000)}`;
  assert.throws(() => parseJsonText(deep, 'deep'), { line: 1, column: 200001 });
});
