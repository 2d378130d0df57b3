'use strict';
// The built module file holds the four constants only sealed: no plain form
// of any of them, in any common encoding, is in its bytes, while the four
// sealed texts are, and unseal to the settings values.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { load, addonPath } = require('./support/addon');
const { settings, plainConstants } = require('./support/builtin-settings');
const { readRoom } = require('../../lib/builtin-room');

const file = fs.readFileSync(addonPath);

// The forms in which a plain constant could sit in a binary.
function formsOf(constant) {
  const bytes = Buffer.from(constant, 'utf8');
  const forms = [
    ['plain', bytes],
    ['lowercase', Buffer.from(constant.toLowerCase(), 'utf8')],
    ['uppercase', Buffer.from(constant.toUpperCase(), 'utf8')],
    ['UTF-16LE', Buffer.from(constant, 'utf16le')],
    ['hex', Buffer.from(bytes.toString('hex'), 'latin1')],
    ['HEX', Buffer.from(bytes.toString('hex').toUpperCase(), 'latin1')],
  ];
  // Base64 at each of the three alignments, whole groups only, so that the
  // text does not depend on what stands before or after the constant.
  for (let drop = 0; drop < 3; drop++) {
    const part = bytes.subarray(drop);
    const whole = part.subarray(0, part.length - (part.length % 3));
    forms.push([`base64 after ${drop} bytes`, Buffer.from(whole.toString('base64'), 'latin1')]);
  }
  return forms;
}

test('no plain constant is in the module file, in any form', () => {
  for (const [name, constant] of Object.entries(plainConstants)) {
    for (const [form, needle] of formsOf(constant)) {
      assert.ok(needle.length >= 32, `${name} ${form} is long enough to mean something`);
      assert.equal(file.indexOf(needle), -1, `${name} found in the module file as ${form}`);
    }
  }
});

test('the module file holds the four sealed texts, in its values room', () => {
  const addon = load();
  const room = readRoom(file);
  assert.equal(room.cipherSeed, settings.cipherSeed);
  const names = { playConstant: 'play', scoreConstant: 'score', chatroomConstant: 'chatroom', xdConstant: 'xd' };
  for (const [name, constant] of Object.entries(plainConstants)) {
    assert.equal(addon.testRC6Decrypt(room.sealed[names[name]], settings.cipherSeed), constant, name);
  }
});
