'use strict';
// The built module file holds the four constants only sealed: no plain form
// of any of them, in any common encoding, is in its bytes, while the four
// sealed texts are, and unseal to the settings values.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { load, addonPath } = require('./support/addon');
const { settings, plainConstants } = require('./support/builtin-settings');
const { readRoom } = require('../../lib/settings/builtin-room');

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

// The look before loading (lib/trust/module-file.js), for files with no known
// digest: what it says of a file cut inside its section header table, and of
// PE files handed to it for a Windows host (here on any host: the look only
// reads bytes).
const os = require('node:os');
const path = require('node:path');
const { moduleFileFault } = require('../../lib/trust/module-file');

test('the look before loading names the part a file lacks, and tells a DLL from another PE file', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-look-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  let n = 0;
  const write = (bytes) => {
    const f = path.join(tmp, `file-${n++}.node`);
    fs.writeFileSync(f, bytes);
    return f;
  };
  // A little-endian ELF file, 64-bit or 32-bit (the armv7 file).
  const elf = file.readUInt32BE(0) === 0x7f454c46 && file[5] === 1;
  await t.test('an ELF file cut inside its section header table', { skip: !elf && 'the module is no ELF file' },
    () => {
      const [shoff, shentsize, shnum] = file[4] === 2
        ? [Number(file.readBigUInt64LE(40)), file.readUInt16LE(58), file.readUInt16LE(60)]
        : [file.readUInt32LE(32), file.readUInt16LE(46), file.readUInt16LE(48)];
      assert.ok(shoff + shentsize * shnum <= file.length && shnum > 2, 'the section header table lies in the file');
      const host = { platform: process.platform, arch: process.arch };
      const cut = shoff + 2 * shentsize + 10;
      assert.equal(moduleFileFault(write(file.subarray(0, cut)), host), `the file is cut short: its section header `
        + `table ends at byte ${shoff + shentsize * shnum}, but the file has only ${cut} bytes`);
    });

  // A PE image with no sections: DOS header, signature, COFF header for x64
  // and an optional header of `optional` bytes; `characteristics` of the COFF header.
  const pe = (characteristics, { sections = 0, optional = 240 } = {}) => {
    const bytes = Buffer.alloc(64 + 24 + optional);
    bytes.write('MZ', 0, 'latin1');
    bytes.writeUInt32LE(64, 0x3c);
    bytes.writeUInt32LE(0x00004550, 64);
    bytes.writeUInt16LE(0x8664, 68);
    bytes.writeUInt16LE(sections, 70);
    bytes.writeUInt16LE(optional, 84);
    bytes.writeUInt16LE(characteristics, 86);
    bytes.writeUInt16LE(0x20b, 88);
    return bytes;
  };
  const windows = { platform: 'win32', arch: 'x64' };
  for (const [name, bytes, host, expected] of [
    ['a DLL', pe(0x2022), windows, null],
    ['an executable, not a DLL', pe(0x0022), windows, 'not a DLL (a PE file without the DLL mark)'],
    ['a DLL whose section table lies past the end', pe(0x2022, { sections: 3 }), windows,
      `the file is cut short: its section table ends at byte ${64 + 24 + 240 + 3 * 40}, but the file has only `
      + `${64 + 24 + 240} bytes`],
    ['a DLL for arm64 on x64', (() => { const b = pe(0x2022); b.writeUInt16LE(0xaa64, 68); return b; })(), windows,
      'a file for another processor (arm64), not for x64'],
    ['a DLL on Linux', pe(0x2022), { platform: 'linux', arch: 'x64' }, 'a file for Windows, not for Linux x64'],
  ]) {
    await t.test(`PE: ${name}`, () => assert.equal(moduleFileFault(write(bytes), host), expected));
  }
});
