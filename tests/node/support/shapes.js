'use strict';
// How each export reads its arguments, and well-formed arguments for each,
// for the tables that put one bad or unusual value at a time in their place
// (bad-input.test.js, the cross-host check).

const SEED = '0123456789abcdef0123456789ABCDEF';

// How each export takes its arguments, position by position:
//   md5     a script string, checked by the export itself ("Argument 1 need string")
//   object  the parameter object of a signature
//   string  a script string read without conversion (the host's TypeError otherwise)
//   convert any value, through the script's own string conversion
//   any     any value, handed back (`test`)
//   ignored read by no one (`getPK`)
const SHAPES = {
  getPK: ['ignored'],
  md5: ['md5'],
  getPlaySignature: ['object'],
  getScoreSignature: ['object'],
  getXD: ['convert', 'string'],
  testRC6Decrypt: ['string', 'string'],
  testRC6Encrypt: ['string', 'string'],
  getSignKey: ['string'],
  getChatroomSignKey: ['convert', 'convert', 'convert', 'convert'],
  test: ['any'],
};

// Well-formed arguments, into which one bad value goes at a time.
function goodArgs(name, addon) {
  switch (name) {
    case 'md5': return ['hello'];
    case 'getPlaySignature':
    case 'getScoreSignature': return [{ b: 2, a: 1 }];
    case 'getXD': return ['first', 'second'];
    case 'testRC6Decrypt': return [addon.testRC6Encrypt('plain text', SEED), SEED];
    case 'testRC6Encrypt': return ['plain text', SEED];
    case 'getSignKey': return [Buffer.from('0123456789abcdef').toString('base64')];
    case 'getChatroomSignKey': return ['a', 'b', 'c', 'd'];
    case 'test': return [1];
    default: return [];
  }
}

module.exports = { SEED, SHAPES, goodArgs };
