'use strict';
// After thousands of calls, no plain constant is left anywhere in the memory
// of a process that uses the module. A child process loads the module (and
// never the settings file), works it hard, then stops; this process reads all
// of the child's readable memory through /proc and searches it.
//
// Positive control: the child keeps a random marker of its own making alive
// and the scan must find it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawn } = require('node:child_process');

const { addonPath, nodeCommand } = require('./support/addon');
const { plainConstants } = require('./support/builtin-settings');

const CHUNK = 4 * 1024 * 1024;

// Runs in the child. It must not hold a plain constant: it knows only the
// module's path.
const childScript = `
'use strict';
const crypto = require('node:crypto');
const addon = require(process.argv[1]);
for (let i = 0; i < 3000; i++) {
  const params = { id: i, name: 'Name' + i, list: [i, i + 1] };
  addon.getPlaySignature(params);
  addon.getScoreSignature(params);
  addon.getChatroomSignKey('room' + i, i, true, 'user');
  addon.getXD(i, 'x' + i);
}
global.gc?.();
const marker = crypto.randomBytes(32).toString('hex');
global.keptMarker = Buffer.from(marker, 'latin1');
process.stdout.write('ready ' + marker + '\\n');
setInterval(() => {}, 1000);
`;

function startChild() {
  const child = spawn(...nodeCommand(['--expose-gc', '-e', childScript, addonPath]), {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const ready = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('latin1');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^ready ([0-9a-f]{64})\n/m.exec(out);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code, signal) => reject(new Error(`child ended early (${code ?? signal})`)));
    child.on('error', reject);
  });
  return { child, ready };
}

function stateOf(pid) {
  // The state follows the parenthesised command name in /proc/<pid>/stat.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
  return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
}

async function waitStopped(pid) {
  for (let i = 0; i < 200 && stateOf(pid) !== 'T'; i++) {
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.equal(stateOf(pid), 'T', 'the child did not stop');
}

function readableRegions(pid) {
  const regions = [];
  for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'latin1').split('\n')) {
    const m = /^([0-9a-f]+)-([0-9a-f]+) (\S+)\s+\S+\s+\S+\s+\S+\s*(.*)$/.exec(line);
    if (!m || m[3][0] !== 'r') continue;
    const name = m[4].trim();
    if (name === '[vvar]' || name === '[vsyscall]' || name.startsWith('[vvar')) continue;
    regions.push({ start: BigInt(`0x${m[1]}`), end: BigInt(`0x${m[2]}`), name });
  }
  return regions;
}

// Searches every readable region for each needle. Consecutive reads overlap
// by the longest needle less one byte, so a match across two reads is found.
function scan(pid, needles) {
  const found = new Map(needles.map(([label]) => [label, []]));
  const overlap = Math.max(...needles.map(([, n]) => n.length)) - 1;
  const buffer = Buffer.alloc(CHUNK + overlap);
  const fd = fs.openSync(`/proc/${pid}/mem`, 'r');
  let bytesRead = 0;
  try {
    for (const region of readableRegions(pid)) {
      let kept = 0; // bytes at the front of buffer carried over from the last read
      for (let pos = region.start; pos < region.end;) {
        const want = Number(region.end - pos < BigInt(CHUNK) ? region.end - pos : BigInt(CHUNK));
        let got;
        try {
          got = fs.readSync(fd, buffer, kept, want, pos);
        } catch {
          break; // a region the kernel will not hand over
        }
        if (got <= 0) break;
        bytesRead += got;
        const view = buffer.subarray(0, kept + got);
        for (const [label, needle] of needles) {
          for (let at = view.indexOf(needle); at !== -1; at = view.indexOf(needle, at + 1)) {
            found.get(label).push(`${region.name || 'anonymous'} @0x${(pos - BigInt(kept) + BigInt(at)).toString(16)}`);
          }
        }
        kept = Math.min(overlap, view.length);
        view.copy(buffer, 0, view.length - kept);
        pos += BigInt(got);
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  // A match in the overlap is seen twice; report each place once.
  for (const [label, places] of found) found.set(label, [...new Set(places)]);
  return { found, bytesRead };
}

function canReadMemory() {
  try {
    fs.closeSync(fs.openSync(`/proc/${process.pid}/mem`, 'r'));
    return true;
  } catch {
    return false;
  }
}

const skip = process.platform !== 'linux'
  ? 'reads process memory through /proc (Linux only)'
  : !canReadMemory() ? '/proc/<pid>/mem cannot be opened here' : false;

test('no plain constant is left in the memory of a process using the module', { skip, timeout: 50000 }, async (t) => {
  const { child, ready } = startChild();
  try {
    const marker = await ready;
    process.kill(child.pid, 'SIGSTOP');
    await waitStopped(child.pid);

    const needles = [['marker', Buffer.from(marker, 'latin1')]];
    for (const [name, constant] of Object.entries(plainConstants)) {
      needles.push([name, Buffer.from(constant, 'utf8')]);
      needles.push([`${name} lowercased`, Buffer.from(constant.toLowerCase(), 'utf8')]);
    }

    let result;
    try {
      result = scan(child.pid, needles);
    } catch (e) {
      if (e.code === 'EPERM' || e.code === 'EACCES') {
        t.skip(`no right to read the memory of another process (${e.code})`);
        return;
      }
      throw e;
    }
    const { found, bytesRead } = result;
    t.diagnostic(`scanned ${(bytesRead / 1048576).toFixed(1)} MiB of the child's memory`);
    assert.ok(found.get('marker').length > 0, 'the scan did not find the marker the child holds');
    for (const [label, places] of found) {
      if (label === 'marker') continue;
      assert.deepEqual(places, [], `${label} found in the child's memory`);
    }
  } finally {
    child.kill('SIGKILL');
  }
});
