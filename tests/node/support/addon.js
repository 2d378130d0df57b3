'use strict';
// Where the tests find the built module file: the path in TESSAVO_ADDON_PATH,
// or the release build. `load()` returns the module's exports object itself.
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const addonPath = process.env.TESSAVO_ADDON_PATH
  ? path.resolve(process.env.TESSAVO_ADDON_PATH)
  : path.join(root, 'build', 'Release', 'tessavo-addon.node');

function load() {
  return require(addonPath);
}

module.exports = { root, addonPath, load };
