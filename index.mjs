// The package entry for ES modules: the same ten native functions as the
// CommonJS entry, as named exports, and the frozen object of all ten as the
// default export.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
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
