// Types of tessavo-addon: ten synchronous native functions.
//
// `require('tessavo-addon')` gives a frozen object of the ten functions;
// `import { md5 } from 'tessavo-addon'` gives each by name, and the default
// import is that same object.
//
// Two ways of taking a text argument occur below:
// - "converted": any value, turned into text by the script's own string
//   conversion (`String(value)`), so `undefined` gives "undefined"; a value
//   whose conversion throws (a symbol, a throwing `toString`) makes the call
//   throw that error;
// - "string only": a script string and nothing else; any other value throws
//   a `TypeError` "A string was expected".
// Texts cross into the module as their UTF-8 bytes and may hold "\0".
// The module's own errors are plain `Error`s with the messages given below; only
// "Seed is illegal" carries a `code` (ERR_TESSAVO_ADDON_SEED_LENGTH).

declare namespace tessavo {
  /**
   * The built-in RSA public key (SubjectPublicKeyInfo) in PEM form, exactly
   * as it was sealed: the defaults hold a 1024-bit key, own values one of
   * 1024, 2048, 3072 or 4096 bits.
   *
   * Takes no arguments; any that are passed are ignored.
   *
   * @returns the BEGIN line, lines of base64 (64 characters, all but the
   *   last) and the END line, joined by "\n", with no line feed at the end:
   *   271 characters in 6 lines for the 1024-bit default key. The same text
   *   on every call.
   */
  function getPK(): string;

  /**
   * The MD5 digest of a text.
   *
   * @param text string only: digested as its UTF-8 bytes, "\0" included.
   *   Further arguments are ignored.
   * @returns 32 lowercase hexadecimal digits.
   * @throws {Error} "Need 1 argument" when called without arguments.
   * @throws {Error} "Argument 1 need string" when `text` is not a string
   *   (numbers, `null`, `undefined`, `String` objects included).
   */
  function md5(text: string): string;

  /**
   * The play signature of a parameter object: MD5 of every enumerable
   * string-keyed property (own and inherited), sorted by the UTF-8 bytes of
   * the names and written `name=value&` with each value converted, followed
   * by the built-in play constant, the whole text with A-Z lowercased.
   *
   * @param params an object, array or function; nothing is escaped. Getters
   *   run once each, in the sorted order of their names. Further arguments
   *   are ignored.
   * @returns 32 lowercase hexadecimal digits.
   * @throws {Error} "Need 1 argument" when called without arguments.
   * @throws {Error} "Argument 1 need object" when `params` is a primitive
   *   (`null`, `undefined`, a number, a string, ...).
   * @throws whatever a getter, a proxy trap or a value's conversion throws,
   *   unchanged.
   */
  function getPlaySignature(params: object): string;

  /**
   * The score signature of a parameter object: as {@link getPlaySignature},
   * with the built-in score constant.
   *
   * @param params an object, array or function.
   * @returns 32 lowercase hexadecimal digits.
   * @throws {Error} "Need 1 argument" when called without arguments.
   * @throws {Error} "Argument 1 need object" when `params` is a primitive.
   * @throws whatever a getter, a proxy trap or a value's conversion throws.
   */
  function getScoreSignature(params: object): string;

  /**
   * Enciphers `second + "##" + first` with the module's cipher under its
   * built-in xd key.
   *
   * @param first converted (a number 12 gives "12").
   * @param second string only.
   * @returns base64 cipher text: 24 characters for texts of 2 to 15 bytes,
   *   44 for 16 to 31 bytes, and so on. The same inputs give the same text.
   * @throws {TypeError} "A string was expected" when `second` is not a string.
   * @throws whatever the conversion of `first` throws.
   */
  function getXD(first: unknown, second: string): string;

  /**
   * Deciphers base64 cipher text made by {@link testRC6Encrypt} under the
   * same seed.
   *
   * @param cipherText string only: base64 cipher text.
   * @param seed string only: exactly 32 UTF-8 bytes.
   * @returns the plain text, its bytes read as UTF-8.
   * @throws {Error} "Input or Seed can't be null" when `cipherText` or
   *   `seed` is empty (the text is checked first).
   * @throws {Error} "Seed is illegal", with the code `ERR_TESSAVO_ADDON_SEED_LENGTH`, when `seed` is not 32
   *   bytes long.
   * @throws {Error} "RC6: decrypt str is illegal" when the decoded bytes are
   *   not whole blocks or their padding is wrong (a different seed, a
   *   damaged text).
   * @throws {TypeError} "A string was expected" when an argument is not a
   *   string.
   */
  function testRC6Decrypt(cipherText: string, seed: string): string;

  /**
   * Enciphers a text with the module's cipher under a seed chosen by the
   * caller.
   *
   * @param text string only: enciphered as its UTF-8 bytes.
   * @param seed string only: exactly 32 UTF-8 bytes.
   * @returns base64 cipher text, 4 * ceil(16 * (floor(n / 16) + 1) / 3)
   *   characters for a text of n bytes (24 for 1 to 15 bytes). The same
   *   inputs give the same text.
   * @throws {Error} "Input or Seed can't be null" when `text` or `seed` is
   *   empty (the text is checked first).
   * @throws {Error} "Seed is illegal", with the code `ERR_TESSAVO_ADDON_SEED_LENGTH`, when `seed` is not 32
   *   bytes long.
   * @throws {TypeError} "A string was expected" when an argument is not a
   *   string.
   */
  function testRC6Encrypt(text: string, seed: string): string;

  /**
   * A signing key: the base64 text decoded, with two fixed pairs of bytes
   * exchanged (each byte near the start with the byte at the same distance
   * from the end).
   *
   * @param key string only: base64, decoded leniently (decoding stops at the
   *   first character outside the base64 alphabet).
   * @returns the key's bytes as numbers from 0 to 255, one per byte.
   * @throws {Error} "Sign key is too short" when the decoded key is too short
   *   for the exchanges (an empty or non-base64 text included).
   * @throws {TypeError} "A string was expected" when `key` is not a string.
   */
  function getSignKey(key: string): number[];

  /**
   * The chat-room signing key: MD5 of the built-in chat-room constant
   * followed by `a`, `b`, `c`, the text "4" and `d`, nothing between them.
   *
   * @param a converted; a missing argument gives "undefined".
   * @param b converted, as `a`.
   * @param c converted, as `a`.
   * @param d converted, as `a`.
   * @returns 32 lowercase hexadecimal digits; case and order of the values
   *   matter.
   * @throws whatever the conversion of a value throws (a symbol, for one).
   */
  function getChatroomSignKey(a?: unknown, b?: unknown, c?: unknown, d?: unknown): string;

  /**
   * A diagnostic: writes to standard output how Node classifies `value`, 16
   * lines `label: 1` or `label: 0` in this order: array, arraybuffer,
   * boolean, buffer, dataview, empty, external, function, null, number,
   * object, promise, string, symbol, typedarray, undefined.
   *
   * @param value any value; further arguments are ignored.
   * @returns `value` itself (the same object, not a copy).
   */
  function test<T>(value: T): T;
  /**
   * Called without arguments, reports on `undefined` (the line
   * "undefined: 1") and returns `undefined`.
   */
  function test(): undefined;
}

export = tessavo;
