'use strict';
// A module file checked against the digest recorded when it was written (a
// stamp's, or the shipped digests of the prebuilt files), read once: the size
// first, so a file cut short costs no digest, then the digest of its bytes.
// The package entry takes this file alone on its way to a prebuilt file.

const fs = require('node:fs');

const sha256 = (bytes) => require('node:crypto').createHash('sha256').update(bytes).digest('hex');

// The bytes of `file` when it has the size `expected.size`, as { bytes },
// else { fault } saying why not. The size is looked at first, so a file cut
// short costs no digest.
function readSized(file, expected) {
  try {
    const size = fs.statSync(file).size;
    if (size !== expected.size) {
      return { fault: `not the file its digest was taken of: ${size} bytes, where ${expected.size} were written` };
    }
    return { bytes: fs.readFileSync(file) };
  } catch (err) {
    return { fault: err.code === 'ENOENT' ? 'no such file' : `cannot read it: ${err.code || err.message}` };
  }
}

// Whether `file`'s bytes match `digest(bytes) === wanted`: null when they
// do, else why not; `name` names the digest in the reason.
function bytesFault(file, expected, name, digest, wanted) {
  return readChecked(file, expected, name, digest, wanted).fault || null;
}

// The same as { bytes } when they match, else { fault }.
function readChecked(file, expected, name, digest, wanted) {
  const { bytes, fault } = readSized(file, expected);
  if (fault) return { fault };
  return digest(bytes) === wanted ? { bytes }
    : { fault: `not the file its digest was taken of: its ${name} differs (changed or damaged after it was written)` };
}

// Whether the bytes of `file` are the ones `expected` ({ sha256, size })
// names: null when they are, else why not.
function digestFault(file, expected) {
  return bytesFault(file, expected, 'SHA-256', sha256, expected.sha256);
}

// The same for the shipped digests of the prebuilt files and for a stamp,
// as the loaders check them on every start: by their CRC-32 (lib/crc32.js;
// loading node:crypto would cost more than all else the loader does), else
// by their SHA-256. Either tells a file damaged in copying (a zero-filled
// tail, a changed offset) from the one written; `tessavo-addon verify` and
// the install step check the SHA-256.
function shippedDigestFault(file, expected) {
  return quickRead(file, expected).fault || null;
}

// The file's bytes as { bytes } when they match `expected`, else { fault }.
function quickRead(file, expected) {
  const { crc32 } = require('./crc32');
  const { bytes, fault } = readSized(file, expected);
  if (fault) return { fault };
  const crc = Number.isInteger(expected.crc32) ? crc32(bytes) : null;
  const same = crc === null ? sha256(bytes) === expected.sha256 : crc === expected.crc32;
  return same ? { bytes } : { fault: `not the file its digest was taken of: its ${crc === null ? 'SHA-256' : 'CRC-32'} `
    + 'differs (changed or damaged after it was written)' };
}

// The bytes of `file` when they are the ones `expected` names, as { bytes },
// else { fault }: with `cheap`, by the CRC-32 where `expected` has one (as
// the loaders check on every start), else by the SHA-256.
function checkedBytes(file, expected, cheap = false) {
  return cheap ? quickRead(file, expected) : readChecked(file, expected, 'SHA-256', sha256, expected.sha256);
}

module.exports = { sha256, readSized, digestFault, shippedDigestFault, quickRead, checkedBytes };
