'use strict';
// Every function's answers of module files, for comparing modules that should
// be the same (one made from a prebuilt file without a compiler, one built
// from source with the same settings), on any host: PROBE is a small script
// (answers-probe.js) that the host's node runs with the module files as its
// arguments; answersIn() reads what it printed: one object per module, with
// the type report's lines as `report`.
const path = require('node:path');

const PROBE = path.join(__dirname, 'answers-probe.js');

function answersIn(output) {
  const lines = String(output).replace(/\r/g, '').split('\n');
  const found = [];
  let report = null;
  for (const line of lines) {
    const head = /^@@module (\d+)$/.exec(line);
    const answers = /^@@answers (\d+) (.*)$/.exec(line);
    if (head) {
      report = [];
    } else if (answers && report) {
      found[Number(answers[1])] = { ...JSON.parse(answers[2]), report: report.join('\n') };
      report = null;
    } else if (report) {
      report.push(line);
    }
  }
  if (!found.length) throw new Error(`no answers in the probe's output: ${output}`);
  return found;
}

module.exports = { PROBE, answersIn };
