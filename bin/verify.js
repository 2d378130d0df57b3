'use strict';
// `tessavo-addon verify`: checks that a module file carries the built-in values of a
// settings file, through the module's own functions, and never prints a value.
// Its first line names the module file it checked.
//
// Each value is checked by what it does:
//   publicKeyPem      getPK() returns it
//   playConstant,     the signature of known parameters equals the MD5 of the
//   scoreConstant     lowercased pair text and the constant, computed here
//   chatroomConstant  the chat-room key of known values equals its MD5 here
//   xdConstant        a getXD() result decrypts under it to the joined values
//   signKeyOffsets    getSignKey() of a known key exchanges those bytes
//   cipherSeed        the module file holds it, and, sealed under it, the
//                     constants that matched; with the seed confirmed, the
//                     play and score constants must be there too, since a
//                     signature lowercases its constant
//
// A module file for another system or processor, which cannot be loaded
// here, is checked by its values room (lib/settings/builtin-room.js), read from the
// file's bytes: the seed, the public key and the offsets as they are, and
// each constant sealed under the room's seed exactly as a build seals it
// (lib/cipher/cipher.js, the module's cipher in script).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { parseJsonText } = require('../lib/json-text');
const { checkSettings, KEYS } = require('../lib/settings/builtin-settings');
const { moduleFileFault, moduleFileTarget } = require('../lib/trust/module-file');
const { readRoom, RoomError } = require('../lib/settings/builtin-room');
const cipher = require('../lib/cipher/cipher');
const { check } = require('../lib/trust/trust');
const { openModule } = require('../lib/trust/open-module');

const NEEDED = ['getPK', 'getPlaySignature', 'getScoreSignature', 'getChatroomSignKey', 'getXD', 'getSignKey',
  'testRC6Encrypt', 'testRC6Decrypt'];

class BadInput extends Error {}

const utf8 = (text) => Buffer.from(text, 'utf8');
const md5Hex = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');

// Reads the settings file and checks it as the sealing does
// (lib/settings/builtin-settings.js): a file that would not seal is refused with the
// sealing's lines, which name the key, never the value.
function readSettings(file) {
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (err) {
    throw new BadInput(`verify: cannot read the settings file ${file}: ${err.code || err.message}`);
  }
  try {
    parseJsonText(bytes.toString('utf8'), `verify: the settings file ${file}`);
  } catch (err) {
    throw new BadInput(err.message);
  }
  const { lines, settings } = checkSettings(file, bytes);
  if (!settings) {
    throw new BadInput(`verify: ${lines.filter((l) => !l.includes(': warning: ')).join('; ')}`);
  }
  return settings;
}

const messageOf = (err) => (err instanceof Error && typeof err.message === 'string' ? err.message : String(err));

// The module the package loads, or the one at modulePath, and its file.
function loadModule(modulePath) {
  if (modulePath === undefined) {
    let api;
    try {
      // In an app with own values, the module its own entry loads.
      const app = require('../lib/app/app-entry').commandLineApp(path.join(__dirname, '..'));
      if (app) return { addon: app.api, file: app.file };
      api = require('../index.js');
    } catch (err) {
      // The loader's own message names every file it tried.
      const message = messageOf(err);
      const own = /^ERR_TESSAVO_ADDON_/.test(String(err && err.code)) || /could not load/.test(message);
      throw new BadInput(own ? message : `verify: could not load the package: ${message}`);
    }
    const loaded = Object.values(require.cache).find((m) => m.filename.endsWith('.node') && m.exports
      && m.exports.getPK === api.getPK);
    // Or the WebAssembly build, where the package took it.
    const wasm = require.cache[require.resolve('../lib/trust/wasm-module')];
    return { addon: api, file: loaded ? loaded.filename : (wasm && wasm.exports.wasmFileOf(api.getPK)) || undefined };
  }
  const file = path.resolve(modulePath);
  // A damaged file may end the process once mapped (a bus error for one cut
  // short, a crash for one zero-filled or with a wild offset), a script would
  // run if it were required, and one for another processor gets a misleading
  // message from the system loader: a file with a known digest must have it,
  // and any other is looked at, before it is opened (lib/trust/open-module.js).
  // Held to its record where the trust table (lib/trust/trust.js) knows one: its
  // stamp's, or the shipped digest of the package's prebuilt file it is;
  // verify vouches for a module, so by the SHA-256.
  const checked = check('vouched', file, { purpose: 'verify' });
  if (checked.fault) throw new BadInput(`verify: will not load the module ${file}: ${checked.fault}`);
  // A whole file for another target is read, not loaded: looked at as its
  // own host would look at it.
  const look = moduleFileFault(file);
  const target = look && /^a (file for|\d+-bit file)/.test(look) ? moduleFileTarget(file) : null;
  if (target) {
    const fault = moduleFileFault(file, target);
    if (fault === null) return { room: roomOf(file), file };
    throw new BadInput(`verify: will not load the module ${file}: ${fault}`);
  }
  // The WebAssembly build runs on any host: it is checked by its answers
  // wherever verify runs.
  // The bytes checked are the bytes opened; a named file's headers are
  // looked at all the same (lib/trust/trust.js).
  const opened = openModule(file, checked.bytes ? { bytes: checked.bytes } : null, { look: true });
  if (!opened.exports) {
    if (opened.check === 'load' || opened.reason === 'no such file') {
      throw new BadInput(`verify: could not load the module ${file}: ${opened.reason}`);
    }
    throw new BadInput(`verify: will not load the module ${file}: ${opened.reason}`);
  }
  const addon = opened.exports;
  const missing = NEEDED.filter((name) => !addon || typeof addon[name] !== 'function');
  if (missing.length) throw new BadInput(`verify: ${file} is not the tessavo-addon module: no ${missing.join(', ')}`);
  return { addon, file };
}

// The values in the room of the module file `file`.
function roomOf(file) {
  try {
    return readRoom(fs.readFileSync(file));
  } catch (err) {
    if (!(err instanceof RoomError)) throw new BadInput(`verify: cannot read the module ${file}: ${err.code || err.message}`);
    throw new BadInput(`verify: cannot check the module ${file}, which does not load here: ${err.message}`);
  }
}

// What matches between the settings and a room: each value by itself.
function roomResult(s, room) {
  const result = {
    cipherSeed: room.cipherSeed === s.cipherSeed,
    publicKeyPem: room.publicKeyPem === s.publicKeyPem,
    signKeyOffsets: JSON.stringify(room.signKeyOffsets) === JSON.stringify(s.signKeyOffsets),
  };
  const names = { playConstant: 'play', scoreConstant: 'score', chatroomConstant: 'chatroom', xdConstant: 'xd' };
  for (const [key, name] of Object.entries(names)) {
    const sealed = room.sealed[name];
    result[key] = holds(() => cipher.decrypt(sealed, room.cipherSeed).equals(utf8(s[key]))
      && cipher.encrypt(s[key], room.cipherSeed) === sealed);
  }
  return result;
}

// ASCII capitals A to Z become lowercase; every other byte stays.
function lowercaseAscii(bytes) {
  const out = Buffer.from(bytes);
  for (let i = 0; i < out.length; i++) {
    if (out[i] >= 0x41 && out[i] <= 0x5a) out[i] += 0x20;
  }
  return out;
}

const PARAMS = { tessavo: 'verify', n: 1 };
const PAIRS = 'n=1&tessavo=verify&';
const ROOM = ['room', 'user', 7, 'verify'];
const XD = ['first', 'second'];

// A check that throws (a module refusing its own input) is a mismatch.
function holds(check) {
  try {
    return check() === true;
  } catch {
    return false;
  }
}

const DEFAULTS = path.join(__dirname, '..', 'config', 'builtin.json');
const PUBLIC = 'the package\'s public default values (config/builtin.json), which anyone with the package can read: '
  + 'they are for trying it, not for shipping; an app ships its own (see "Own built-in values" in the README)';

// Returns the lines to print, whether every value matched, and the warnings
// for the terminal: a module that carries the package's public default
// values, whether checked against them or against other values.
function verify(settingsFile, modulePath) {
  const s = readSettings(settingsFile);
  const loaded = loadModule(modulePath);
  const result = resultFor(s, loaded);
  const done = outcome(loaded.file, result);
  const defaults = readSettings(DEFAULTS);
  const same = KEYS.every((k) => JSON.stringify(s[k]) === JSON.stringify(defaults[k]));
  if (same && done.ok) done.warnings.push(`the module carries ${PUBLIC}`);
  else if (!same && !done.ok && Object.values(resultFor(defaults, loaded)).every(Boolean)) {
    done.warnings.push(`the module does not carry the values of ${settingsFile}: it carries ${PUBLIC}`);
  }
  return done;
}

// Whether each value of the settings `s` is the one the module carries.
function resultFor(s, { addon, file, room }) {
  if (room) return roomResult(s, room);
  const signature = (fn, constant) => fn(PARAMS) === md5Hex(lowercaseAscii(Buffer.concat([utf8(PAIRS), utf8(constant)])));
  const result = {
    playConstant: holds(() => signature(addon.getPlaySignature, s.playConstant)),
    scoreConstant: holds(() => signature(addon.getScoreSignature, s.scoreConstant)),
    chatroomConstant: holds(() => addon.getChatroomSignKey(...ROOM)
      === md5Hex(utf8(s.chatroomConstant + ROOM.slice(0, 3).join('') + '4' + ROOM[3]))),
    xdConstant: holds(() => addon.testRC6Decrypt(addon.getXD(...XD), s.xdConstant) === `${XD[1]}##${XD[0]}`),
    publicKeyPem: holds(() => addon.getPK() === s.publicKeyPem),
    signKeyOffsets: holds(() => {
      const key = Array.from({ length: 32 }, (_, i) => i);
      const want = key.slice();
      for (const o of s.signKeyOffsets) {
        const j = key.length - 1 - o;
        [want[o], want[j]] = [want[j], want[o]];
      }
      return JSON.stringify(addon.getSignKey(Buffer.from(key).toString('base64'))) === JSON.stringify(want);
    }),
  };
  // The seed only unseals, so no function shows it; and a signature cannot
  // tell the case of its constant's letters. Both are settled by the module
  // file, which holds the seed and each constant sealed under it.
  let image = null;
  try {
    image = fs.readFileSync(file);
  } catch {
    // no file to read: the seed cannot be confirmed
  }
  const sealedIn = (k) => image !== null && holds(() => image.includes(utf8(addon.testRC6Encrypt(s[k], s.cipherSeed))));
  const sealed = Object.fromEntries(['playConstant', 'scoreConstant', 'chatroomConstant', 'xdConstant']
    .map((k) => [k, sealedIn(k)]));
  result.cipherSeed = image !== null && image.includes(utf8(s.cipherSeed)) && Object.values(sealed).some(Boolean)
    && ['chatroomConstant', 'xdConstant'].every((k) => !result[k] || sealed[k]);
  if (result.cipherSeed) {
    result.playConstant = result.playConstant && sealed.playConstant;
    result.scoreConstant = result.scoreConstant && sealed.scoreConstant;
  }
  return result;
}

// The lines to print for `result` (key: whether it matched) and whether all did.
function outcome(file, result) {
  let shownFile = file;
  try {
    shownFile = fs.realpathSync(file); // the name the package's loader keeps, links resolved
  } catch {
    // a file that cannot be read is named as given
  }
  const lines = [`module file: ${shownFile || 'not known (the package loaded no file of its own)'}`,
    ...KEYS.map((k) => `${k}: ${result[k] ? 'matches' : 'does not match'}`)];
  return { lines, ok: KEYS.every((k) => result[k]), warnings: [] };
}

module.exports = { verify, BadInput, PUBLIC };
