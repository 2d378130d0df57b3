// Every function as a CommonJS user calls it. Each `@ts-expect-error` line is
// a call the declarations must refuse; the check fails if one is accepted.
import addon = require('tessavo-addon');
import { md5, getSignKey } from 'tessavo-addon';

const digest: string = md5('hello');
const pem: string = addon.getPK();
const play: string = addon.getPlaySignature({ b: 2, a: 1 });
const score: string = addon.getScoreSignature(['x', 'Y']);
const fromFunction: string = addon.getPlaySignature(() => 0);
const xd: string = addon.getXD(12, 'second');
const cipher: string = addon.testRC6Encrypt('text', '0123456789ABCDEF0123456789ABCDEF');
const plain: string = addon.testRC6Decrypt(cipher, '0123456789ABCDEF0123456789ABCDEF');
const key: number[] = getSignKey('AAECAwQFBgcICQ==');
const room: string = addon.getChatroomSignKey('a', 1, true, null);
const roomNone: string = addon.getChatroomSignKey();
const same: { n: number } = addon.test({ n: 1 });
const count: number = addon.test(5);
const nothing: undefined = addon.test();

// @ts-expect-error md5 takes a string only
md5(1);
// @ts-expect-error md5 needs its argument
md5();
// @ts-expect-error a signature needs an object, not a string
addon.getPlaySignature('a=1');
// @ts-expect-error a signature needs an object, not null
addon.getScoreSignature(null);
// @ts-expect-error the second value of getXD is a string only
addon.getXD('a', 2);
// @ts-expect-error the seed is a string
addon.testRC6Encrypt('text', 32);
// @ts-expect-error the seed is required
addon.testRC6Decrypt('text');
// @ts-expect-error getSignKey takes base64 text
getSignKey(new Uint8Array(8));
// @ts-expect-error getSignKey gives numbers
const keyText: string[] = getSignKey('AAECAwQFBgcICQ==');
// @ts-expect-error getPK gives a string
const pemNumber: number = addon.getPK();
// @ts-expect-error test gives back the type it was given
const wrongEcho: string = addon.test(5);

export const results = [digest, pem, play, score, fromFunction, xd, plain, key, room, roomNone, same, count, nothing,
  keyText, pemNumber, wrongEcho];
