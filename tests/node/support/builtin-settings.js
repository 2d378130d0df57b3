'use strict';
// The built-in values the module was built with: the settings file named by
// TESSAVO_BUILTIN (a relative path counts from the top of the repository, as
// in the build), else config/builtin.json.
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

module.exports = { settingsPath, settings, plainConstants };
