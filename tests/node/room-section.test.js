'use strict';
// The values room is found only through the module file's own tables, in the
// section the module keeps it in (lib/settings/builtin-room.js, findRoom): a file with
// a second room, or whose section does not hold the room the code reads, is
// refused by every reader and by the sealer, where the old reader, a scan for
// the room's magic (support/room-fakes.js, the control), read a decoy and
// reported its values as the module's. For the module under test (ELF, or PE
// under wine) and the WebAssembly build where it is there; the prebuild stage
// runs the same table over every prebuilt file.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, addonPath, runNode } = require('./support/addon');
const { wasmPath } = require('./support/wasm');
const { otherValues } = require('./support/builtin-settings');
const { PROBE, answersIn } = require('./support/answers');
const { damagedCopy } = require('./support/module-files');
const { fakes, scannedRoom, packageWith, machoWith } = require('./support/room-fakes');
const { sealRoom, checkSettings } = require('../../lib/settings/builtin-settings');
const { findRoom, readRoom, withRoom, RoomError, SIZE } = require('../../lib/settings/builtin-room');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavo-room-section-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const files = [addonPath, ...(wasmPath !== addonPath && fs.existsSync(wasmPath) ? [wasmPath] : [])];
const otherFile = path.join(tmp, 'other.json');
fs.writeFileSync(otherFile, JSON.stringify(otherValues(), null, 2));
const other = checkSettings(otherFile).settings;
const otherRoom = sealRoom(other);

// A build from source on macOS makes a Mach-O file, which the reader finds
// the room of by its section too: a made-up one holds the package's room.
test('a Mach-O file\'s room is read from its section, and a faked one refused', () => {
  const { sealRoom: seal } = require('../../lib/settings/builtin-settings');
  const defaults = checkSettings(path.join(root, 'config', 'builtin.json')).settings;
  const image = machoWith(seal(defaults));
  assert.equal(readRoom(image).publicKeyPem, defaults.publicKeyPem);
  assert.deepEqual(readRoom(withRoom(image, otherRoom)), readRoom(otherRoom));
  for (const { what, bytes, refused, scan } of fakes(image, otherRoom)) {
    assert.throws(() => withRoom(bytes, otherRoom), (err) => err instanceof RoomError && refused.test(err.message), what);
    const scanned = scannedRoom(bytes);
    assert.deepEqual(scanned && readRoom(scanned), { decoy: readRoom(otherRoom), own: readRoom(image), refused: null }[scan],
      `${what}: the scan`);
  }
});

test('a module file\'s room is the one in its section, where the old scan finds it too', () => {
  for (const file of files) {
    const image = fs.readFileSync(file);
    const at = findRoom(image);
    assert.ok(scannedRoom(image).equals(image.subarray(at, at + SIZE)), file);
    // The sealer writes the section's bytes and no others.
    const copy = withRoom(image, otherRoom);
    assert.equal(findRoom(copy), at, file);
    assert.deepEqual(readRoom(copy), readRoom(otherRoom), file);
  }
});

test('a faked room is refused by the reader and the sealer, where the old scan read the decoy', () => {
  for (const file of files) {
    const image = fs.readFileSync(file);
    const own = readRoom(image);
    for (const { what, bytes, refused, scan } of fakes(image, otherRoom)) {
      const label = `${path.basename(file)}: ${what}`;
      for (const read of [() => findRoom(bytes), () => readRoom(bytes), () => withRoom(bytes, otherRoom)]) {
        assert.throws(read, (err) => err instanceof RoomError && refused.test(err.message), label);
      }
      // The control: the old reader, which took a decoy's values for the module's.
      const scanned = scannedRoom(bytes);
      const expected = { decoy: readRoom(otherRoom), own, refused: null }[scan];
      assert.deepEqual(scanned && readRoom(scanned), expected, `${label}: the scan`);
    }
  }
});

// The decoy of an unmarked room: the module holds its own room to the magic,
// so it answers nothing that needs a built-in value, and never with the
// decoy's values, which the old scan reported as the module's.
test('a module whose room is unmarked beside a decoy answers no built-in value', () => {
  for (const file of files) {
    const [decoy] = fakes(fs.readFileSync(file), otherRoom);
    const copy = path.join(tmp, `decoy-${path.basename(file)}`);
    fs.writeFileSync(copy, decoy.bytes);
    const r = runNode([PROBE, copy], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const [faked] = answersIn(r.stdout);
    for (const name of ['getPK', 'getPlaySignature', 'getScoreSignature', 'getXD', 'getSignKey', 'getChatroomSignKey']) {
      assert.deepEqual(faked[name],
        { error: 'The module\'s built-in values are damaged: the values room does not start with its magic' }, name);
    }
    assert.equal(readRoom(scannedRoom(decoy.bytes)).publicKeyPem, other.publicKeyPem, 'the scan');
  }
});

// verify reads the room of a file for another processor instead of loading
// it: the decoys are refused there, with the reader's reason.
test('verify refuses a file for another processor whose room is faked', () => {
  const native = files.filter((f) => path.extname(f) !== '.wasm');
  const cases = native.flatMap((file) => fakes(fs.readFileSync(file), otherRoom));
  for (const [i, { what, bytes, refused }] of cases.entries()) {
    const faked = path.join(tmp, `faked-${i}.node`);
    fs.writeFileSync(faked, bytes);
    const foreign = damagedCopy(faked, path.join(tmp, `foreign-faked-${i}.node`), 'foreign');
    const r = runNode([path.join(root, 'bin', 'tessavo.js'), 'verify', '--builtin', otherFile, '--module', foreign],
      { encoding: 'utf8' });
    assert.equal(r.status, 2, `${what}: ${r.stdout}${r.stderr}`);
    const m = /^tessavo-addon: verify: cannot check the module .*, which does not load here: (.*)\n$/.exec(r.stderr);
    assert.ok(m, `${what}: ${r.stderr}`);
    assert.match(m[1], refused, what);
  }
});

// The sealer of copies takes the package's prebuilt file only when it is the
// file the package ships (its digest in prebuilds/digests.json): these fakes
// are shipped as the package's own here, so that only the room's reader
// stands between them and a sealed copy.
test('the sealer refuses to seal a prebuilt file whose room is faked', () => {
  const { sealedModule } = require('../../lib/settings/sealed-module');
  for (const file of files) {
    const target = path.extname(file) === '.wasm' ? 'wasm32-wasi' : `${process.platform}-${process.arch}`;
    for (const [i, { what, bytes, refused }] of [{ what: 'the file as built', bytes: fs.readFileSync(file) },
      ...fakes(fs.readFileSync(file), otherRoom)].entries()) {
      const pkg = packageWith(path.join(tmp, `package-${target}-${i}`), target, bytes);
      if (!refused) {
        assert.deepEqual(readRoom(sealedModule(pkg, target, other)), readRoom(otherRoom), `${target}: ${what}`);
        continue;
      }
      assert.throws(() => sealedModule(pkg, target, other),
        (err) => err instanceof RoomError && refused.test(err.message), `${target}: ${what}`);
    }
  }
});
