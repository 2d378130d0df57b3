'use strict';
// A module with an app's own built-in values made from the package's
// prebuilt file for a target, with no compiler: a copy of the file's bytes
// whose values room holds the app's values, sealed in script exactly as the
// build's seal step seals them (lib/settings/builtin-settings.js). Any target the
// package ships a prebuilt file for can be made on any machine.
//
//   prebuiltTargets(root)                 -> the targets with a prebuilt file,
//                                            as "<platform>-<arch>", sorted
//   prebuiltFile(root, target)            -> that file's path
//   sealedModule(root, target, settings)  -> the new module's bytes (a Buffer)
//                                            for checked settings
//                                            (checkSettings().settings)
// The prebuilt file is sealed only when its bytes are the ones the package
// ships: their SHA-256 must be the one prebuilds/digests.json gives for the
// target, and a target it gives none for is refused (a PrebuiltError), so a
// file damaged after packing (zero-filled code that would end the app with a
// crash) is never copied and stamped as good. The bytes checked are the bytes
// sealed: the file is read once.
// The room is written into its section's bytes only, found through the
// file's tables (findRoom in lib/settings/builtin-room.js), so a file with a second
// room or a section that does not hold the room is refused, not sealed.
// The copy is read back before it is handed out: its room must hold the
// values, and its bytes none of the plain constants.

const fs = require('node:fs');
const path = require('node:path');
const { readRoom, withRoom } = require('./builtin-room');
const { sealRoom } = require('./builtin-settings');
const cipher = require('../cipher/cipher');

const { NATIVE_FILE: MODULE } = require('../package-files');

// tessavo-addon.node, or tessavo-addon.wasm for the WebAssembly build, whose
// values room is the same record.
const prebuiltFile = (root, target) => require('../trust/trust').prebuiltPath(target, root);

function prebuiltTargets(root) {
  let entries;
  try {
    entries = fs.readdirSync(path.join(root, 'prebuilds'), { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.filter((e) => e.isDirectory() && fs.existsSync(prebuiltFile(root, e.name))).map((e) => e.name).sort();
}

const CONSTANTS = { play: 'playConstant', score: 'scoreConstant', chatroom: 'chatroomConstant', xd: 'xdConstant' };

class PrebuiltError extends Error {}

// The bytes of the prebuilt file for `target`, checked as the trust table
// (lib/trust/trust.js) checks a prebuilt file that is sealed: against the shipped
// digest, by the SHA-256, and refused where none ships.
function checkedPrebuilt(root, target) {
  const { bytes, fault } = require('../trust/trust').check('prebuilt', prebuiltFile(root, target), { target, purpose: 'seal', root });
  if (fault && fault.startsWith('the package ships no digest')) throw new PrebuiltError(fault);
  if (fault) throw new PrebuiltError(`the package's prebuilt file ${prebuiltFile(root, target)} is not used: ${fault}`);
  return bytes;
}

function sealedModule(root, target, settings) {
  const image = checkedPrebuilt(root, target);
  const bytes = withRoom(image, sealRoom(settings));
  const back = readRoom(bytes);
  const holds = back.cipherSeed === settings.cipherSeed && back.publicKeyPem === settings.publicKeyPem
    && back.signKeyOffsets.join() === settings.signKeyOffsets.join()
    && Object.entries(CONSTANTS).every(([name, key]) => cipher.decrypt(back.sealed[name], back.cipherSeed)
      .equals(Buffer.from(settings[key], 'utf8')));
  if (!holds) throw new Error(`the module made from ${prebuiltFile(root, target)} does not read back its values`);
  for (const key of Object.values(CONSTANTS)) {
    if (bytes.includes(Buffer.from(settings[key], 'utf8'))) {
      throw new Error(`the module made from ${prebuiltFile(root, target)} would hold a plain constant`);
    }
  }
  return bytes;
}

module.exports = { prebuiltTargets, prebuiltFile, sealedModule, checkedPrebuilt, PrebuiltError, MODULE };
