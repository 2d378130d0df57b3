'use strict';
// The values room as the build makes it. Its layout is written twice, in
// addon/room/builtin_room.h for the module and in lib/settings/builtin-room.js for the
// sealing in script: a program compiled with the header prints the C++ layout
// and the names of the room's section, and they must be the script's field by
// field. And the module reads its room
// from its own file at load time: the tests of room.test.js, run against the
// control module (support/control.js), whose room the compiler took at build
// time, must fail, for a copy sealed in script and for a damaged room alike.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, runNode } = require('./support/addon');
const { ensureControl } = require('./support/control');
const room = require('../../lib/settings/builtin-room');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-room-build-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// The room's numbers as the header has them: every field's offset, with its
// size where the header names one (a number of the header takes the width of
// the read the code makes of it), in the script's names.
const PRINTER = String.raw`#include <cstdio>
#include "builtin_room.h"
using namespace tessavo::room;
struct Field { const char* name; std::size_t at; std::size_t size; };
const Field fields[] = {
    {"magic", kMagicAt, kMagicSize}, {"version", kVersionAt, 0}, {"size", kSizeAt, 0},
    {"checksum", kChecksumAt, 0}, {"seedLength", kSeedLengthAt, 0}, {"playLength", kPlayLengthAt, 0},
    {"scoreLength", kScoreLengthAt, 0}, {"chatroomLength", kChatroomLengthAt, 0}, {"xdLength", kXdLengthAt, 0},
    {"offsets", kOffsetsAt, 0}, {"pemLength", kPemLengthAt, 0}, {"seed", kSeedAt, kSeedSize},
    {"play", kPlayAt, kSealedSize}, {"score", kScoreAt, kSealedSize}, {"chatroom", kChatroomAt, kSealedSize},
    {"xd", kXdAt, kSealedXdSize}, {"pem", kPemAt, kPemSize}};
int main() {
  std::printf("{\"size\": %zu, \"version\": %u, \"maxSignKeyOffset\": %zu, \"pemLengths\": [", kSize,
              static_cast<unsigned>(kVersion), kMaxSignKeyOffset);
  for (const std::size_t n : kPemLengths) std::printf("%s%zu", n == kPemLengths[0] ? "" : ", ", n);
  std::printf("], \"fields\": {");
  for (const Field& f : fields) {
    std::printf("%s\"%s\": [%zu", &f == fields ? "" : ", ", f.name, f.at);
    if (f.size != 0) std::printf(", %zu", f.size);
    std::printf("]");
  }
  std::printf("}, \"sections\": {\"elf\": \"%s\", \"pe\": \"%s\", \"macho\": [\"%s\", \"%s\"], \"wasm\": \"%s\"}}\n",
              TESSAVO_ROOM_ELF_SECTION, TESSAVO_ROOM_PE_SECTION, TESSAVO_ROOM_MACHO_SEGMENT, TESSAVO_ROOM_MACHO_SECTION,
              TESSAVO_ROOM_WASM_EXPORT);
}
`;

// The C++ layout, from the header in `headerDir`.
function cppLayout(headerDir, name) {
  const src = path.join(tmp, `${name}.cpp`);
  const exe = path.join(tmp, name);
  fs.writeFileSync(src, PRINTER);
  const c = spawnSync('c++', ['-std=c++17', '-Wall', '-Werror', '-I', headerDir, src, '-o', exe],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(c.status, 0, c.stderr);
  const r = spawnSync(exe, [], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// The script's layout in the same form.
function scriptLayout({ SIZE, VERSION, MAX_SIGN_KEY_OFFSET, PEM_LENGTHS, AT, MAGIC, SEED_SIZE, SEALED_SIZE,
  SEALED_XD_SIZE, PEM_SIZE, SECTIONS }) {
  const sizes = { magic: MAGIC.length, seed: SEED_SIZE, play: SEALED_SIZE, score: SEALED_SIZE, chatroom: SEALED_SIZE,
    xd: SEALED_XD_SIZE, pem: PEM_SIZE };
  const fields = Object.fromEntries(Object.entries(AT)
    .map(([name, at]) => [name, name in sizes ? [at, sizes[name]] : [at]]));
  return { size: SIZE, version: VERSION, maxSignKeyOffset: MAX_SIGN_KEY_OFFSET, pemLengths: PEM_LENGTHS, fields,
    sections: SECTIONS };
}

// The names of what differs between two layouts.
function differences(a, b) {
  const names = new Set([...Object.keys(a.fields), ...Object.keys(b.fields)]);
  const out = [...names].filter((n) => JSON.stringify(a.fields[n]) !== JSON.stringify(b.fields[n]));
  for (const key of ['size', 'version', 'maxSignKeyOffset', 'pemLengths', 'sections']) {
    if (JSON.stringify(a[key]) !== JSON.stringify(b[key])) out.push(key);
  }
  return out.sort();
}

test('the header and the script describe the same room, field by field', () => {
  const header = cppLayout(path.join(root, 'addon', 'room'), 'layout');
  assert.deepEqual(header, scriptLayout(room));

  // Controls: one offset moved on either side is told, by its name.
  const moved = path.join(tmp, 'moved');
  fs.mkdirSync(moved);
  const text = fs.readFileSync(path.join(root, 'addon', 'room', 'builtin_room.h'), 'utf8');
  assert.match(text, /kPemLengthAt = 32;/);
  fs.writeFileSync(path.join(moved, 'builtin_room.h'), text.replace('kPemLengthAt = 32;', 'kPemLengthAt = 34;'));
  assert.deepEqual(differences(cppLayout(moved, 'moved-layout'), scriptLayout(room)), ['pemLength']);
  assert.deepEqual(differences(header, scriptLayout({ ...room, AT: { ...room.AT, score: room.AT.score + 1 } })),
    ['score']);
  // And the room's section, by its name in either.
  assert.match(text, /#define TESSAVO_ROOM_PE_SECTION "\.tsvroom"/);
  fs.writeFileSync(path.join(moved, 'builtin_room.h'),
    text.replace('#define TESSAVO_ROOM_PE_SECTION ".tsvroom"', '#define TESSAVO_ROOM_PE_SECTION ".tsvdata"'));
  assert.deepEqual(differences(cppLayout(moved, 'renamed-layout'), scriptLayout(room)), ['sections']);
  assert.deepEqual(differences(header, scriptLayout({ ...room, SECTIONS: { ...room.SECTIONS, elf: '.room' } })),
    ['sections']);
});

// This process's environment for a child test run of its own, which would
// otherwise report to this runner instead of printing.
function childEnv() {
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  return env;
}

test('a module whose room the compiler read at build time fails the tests of the values room', () => {
  const r = runNode(['--test', '--test-reporter=tap', path.join(root, 'tests', 'node', 'room.test.js')],
    { encoding: 'utf8', env: { ...childEnv(), TESSAVO_ADDON_PATH: ensureControl() } });
  assert.notEqual(r.status, 0, r.stdout);
  // Both tests fail, and for the fold: the key and the offsets of the copy's
  // room are not the ones the control answers with, and a damaged room
  // answers instead of failing.
  assert.match(r.stdout, /^not ok \d+ - a copy with a room sealed in script/m);
  assert.match(r.stdout, /publicKeyPem: does not match\n\s*signKeyOffsets: does not match/);
  assert.match(r.stdout, /^not ok \d+ - a damaged room fails every function/m);
});
