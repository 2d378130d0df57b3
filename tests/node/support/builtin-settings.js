'use strict';
// The built-in values the module was built with: the settings file named by
// TESSAVO_BUILTIN (a relative path counts from the top of the repository, as
// in the build), else config/builtin.json.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { root } = require('./addon');

const settingsPath = process.env.TESSAVO_BUILTIN
  ? path.resolve(root, process.env.TESSAVO_BUILTIN)
  : path.join(root, 'config', 'builtin.json');

const settings = JSON.parse(fs.readFileSync(settingsPath, 'utf8'));

// The four constants the module keeps sealed, by the name of their settings key.
const plainConstants = {
  playConstant: settings.playConstant,
  scoreConstant: settings.scoreConstant,
  chatroomConstant: settings.chatroomConstant,
  xdConstant: settings.xdConstant,
};

function pemOf(der) {
  return ['-----BEGIN PUBLIC KEY-----', ...der.toString('base64').match(/.{1,64}/g), '-----END PUBLIC KEY-----']
    .join('\n');
}

const word = (n) => crypto.randomBytes(n).toString('base64').replace(/[+/=]/g, 'x').slice(0, n);

// A settings file of fresh values, every one different from the defaults.
function otherValues() {
  // A 4096-bit key, the largest the settings take; the defaults hold a 1024-bit one.
  const spki = crypto.generateKeyPairSync('rsa', { modulusLength: 4096 }).publicKey.export({ type: 'spki', format: 'der' });
  const hex = crypto.randomBytes(16).toString('hex').toUpperCase();
  return {
    cipherSeed: `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20, 28)}`,
    playConstant: word(70),
    scoreConstant: word(66),
    chatroomConstant: word(79),
    xdConstant: word(32),
    publicKeyPem: pemOf(spki),
    signKeyOffsets: [2, 7],
  };
}

module.exports = { settingsPath, settings, plainConstants, otherValues, word };
