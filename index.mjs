// The package entry for ES modules: the same ten native functions as the
// CommonJS entry, as named exports, and the frozen object of all ten as the
// default export.
//
// A bundler that copied this entry into an app's bundle left the package's
// files behind: its output has no file URL of the package here (a CommonJS
// bundle has no import.meta.url at all), the folder it names holds none of
// them, or webpack runs it (it writes the URL of the build machine's copy,
// which the shipped app does not have). That is told as the CommonJS entry tells it
// (ERR_TESSAVO_ADDON_BUNDLED), not as a failed require of ./index.js.
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

function bundled(where) {
  const err = new Error(`tessavo-addon: the package entry runs from a bundle (${where}), where no module file is `
    + 'found.\nMark tessavo-addon external in the bundler (esbuild --external:tessavo-addon; webpack externals; '
    + 'Rollup external) and ship node_modules/tessavo-addon with the app.');
  err.code = 'ERR_TESSAVO_ADDON_BUNDLED';
  // No file was tried, as the CommonJS entry's err.failures would list.
  Object.defineProperty(err, 'failures', { value: [], enumerable: false });
  return err;
}

const url = typeof import.meta.url === 'string' && import.meta.url.startsWith('file:') ? import.meta.url : null;
if (!url) throw bundled('the bundle gives the entry no file URL of the package');
if (typeof __webpack_require__ === 'function') throw bundled('webpack bundled it');
if (!existsSync(new URL('./lib/trust/module-file.js', url))) {
  throw bundled(`${fileURLToPath(new URL('.', url))} holds none of the package's files`);
}

const require = createRequire(url);
const addon = require('./index.js');

export const {
  getPK,
  md5,
  getPlaySignature,
  getScoreSignature,
  getXD,
  testRC6Decrypt,
  testRC6Encrypt,
  getSignKey,
  getChatroomSignKey,
  test,
} = addon;

export default addon;
