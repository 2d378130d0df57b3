'use strict';
// The built sealing tool, tessavo_seal: TESSAVO_SEAL names one, else the
// newest one under build/ (any build of the module makes it); undefined when
// there is none.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');

function findSeal() {
  if (process.env.TESSAVO_SEAL) return process.env.TESSAVO_SEAL;
  const found = [];
  const walk = (dir, depth) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const p = path.join(dir, e.name);
      if (e.isDirectory() && depth < 4 && !e.name.startsWith('CMakeFiles')) walk(p, depth + 1);
      else if (e.isFile() && e.name === 'tessavo_seal') found.push(p);
    }
  };
  walk(path.join(root, 'build'), 0);
  found.sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  return found[0];
}

module.exports = { findSeal };
