'use strict';
// The shared table of the cross-host check: every export with well-formed
// arguments, then each argument position with each value of the table of
// hostile values (tests/node/support/hostile.js) in its place. Makers get
// `thrown`, the error that their getters, traps and conversions throw, so that
// the check can tell whether the host passed that very error on.

const { SEED, SHAPES, goodArgs } = require('../node/support/shapes');
const { HOSTILE, isSizeTest } = require('../node/support/hostile');

// The values of the shared table, less those that test size (the huge
// strings, the deepest chain): bad-input.test.js runs those under every host,
// and here each would cost seconds on every loading of the module in both
// threads.
const VALUES = Object.fromEntries(Object.entries(HOSTILE).filter(([name]) => !isSizeTest(name)));

// Every case: { name, fn, args(addon, thrown), kind } (kind: how the export
// reads the argument that the case sets, as in SHAPES).
function cases() {
  const list = [];
  for (const [fn, shape] of Object.entries(SHAPES)) {
    list.push({ name: `${fn}(good)`, fn, args: (addon) => goodArgs(fn, addon) });
    list.push({ name: `${fn}()`, fn, args: () => [] });
    shape.forEach((kind, pos) => {
      if (kind === 'ignored') return;
      for (const [label, make] of Object.entries(VALUES)) {
        list.push({
          name: `${fn} argument ${pos + 1}: ${label}`,
          fn,
          args: (addon, thrown) => {
            const a = goodArgs(fn, addon);
            a[pos] = make(thrown);
            return a;
          },
          kind,
          pos,
        });
      }
    });
  }
  list.push({ name: 'getChatroomSignKey with extra arguments', fn: 'getChatroomSignKey', args: () => ['a', 'b', 'c', 'd', 'e'] });
  list.push({ name: 'md5 with extra arguments', fn: 'md5', args: () => ['x', 1, {}] });
  return list;
}

// The command-line cases: arguments and standard input.
const CLI = [
  [['md5', 'hello']],
  [['md5', '']],
  [['md5']],
  [['sign', 'play', '{"uid": 42, "ts": 1700000000}']],
  [['sign', 'score'], '{"uid": 42}'],
  [['sign', 'score', '-'], '[1, 2, 3]'],
  [['sign', 'play', '{bad json']],
  [['sign', 'play', '42']],
  [['sign', 'other', '{}']],
  [['chatroom', 'A', 'B', 'C', 'D']],
  [['signkey', 'AAECAwQFBgcICQ==']],
  [['signkey', 'QQ==']],
  [['xd', 'FIRST', 'SECOND']],
  [['encrypt', 'hi', '--seed', SEED]],
  [['encrypt', 'hi', '--seed', 'short']],
  [['decrypt', 'qtBhVAImKAewdK6N0SjR2g==', '--seed', '0123456789ABCDEF0123456789ABCDEF']],
  [['decrypt', 'QUJD', '--seed', SEED]],
  [['pk']],
  [['type', '[1, 2]']],
  [['help', 'sign']],
  [['help']],
  [['nonsense']],
  [[]],
  [['--help']],
  [['--version']],
  [['verify', '--builtin', 'config/builtin.json']],
  [['verify', '--builtin', 'config/builtin.json', '--module', 'no-such-dir/tessavo-addon.node']],
  [['md5', 'x', '--version']],
];

module.exports = { SEED, cases, CLI };
