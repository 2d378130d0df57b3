// Every function as an ES module user imports it: by name, and through the
// default export.
import addon, {
  getPK, md5, getPlaySignature, getScoreSignature, getXD, testRC6Decrypt, testRC6Encrypt, getSignKey,
  getChatroomSignKey, test,
} from 'tessavo-addon';

const seed = '0123456789ABCDEF0123456789ABCDEF';
const texts: string[] = [
  getPK(), md5('hello'), getPlaySignature({ a: 1 }), getScoreSignature({}), getXD(undefined, ''),
  testRC6Decrypt(testRC6Encrypt('x', seed), seed), getChatroomSignKey('a', 'b', 'c', 'd'), addon.md5('x'),
];
const key: number[] = getSignKey('AAECAwQFBgcICQ==');
const flag: boolean = test(true);

// @ts-expect-error getChatroomSignKey takes four values at most
getChatroomSignKey(1, 2, 3, 4, 5);
// @ts-expect-error no such export
addon.md4('x');

export { texts, key, flag };
