#!/usr/bin/env node
// tessavo-addon: the module's functions from the command line.
//
// Results go to standard output, one value and a newline. `--help` prints the
// usage to standard output (status 0), `--version` the package's version; a
// bare `tessavo-addon` prints the usage to standard error and ends with status 2,
// as a call that names no command is not one that did its work.
//
// Bad input (an unknown command, a missing or extra argument, bad JSON, a
// value the module refuses) and a module that cannot be loaded, in every
// command, end with one line "tessavo-addon: <message>" on standard error and exit
// status 2; a refused seed gets a second line with the length a seed needs. `verify` ends with status 0 when the module carries the settings
// file's values and 1 when it does not.
//
// A command is one entry of COMMANDS: its arguments, its options, its help
// text and `run`; one whose code is long lives in a file of its own beside
// this one (verify.js).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { parseJsonText } = require('../lib/json-text');
const { packageVersion } = require('../lib/package-files');

// Exit status of bad input and of a module that cannot be loaded.
const BAD_INPUT = 2;

// Options beyond --help, by name: the word for their value in the usage line,
// and whether the command needs them.
const SEED_OPTION = { seed: { type: 'string', value: 'SEED', required: true } };
const SEED_BYTES = 32;

// The module's "Seed is illegal" says nothing of what a seed must be: the
// command line adds a second line with the length needed and the one given.
function withSeedLength(cipher) {
  return (addon, args, options) => {
    try {
      return cipher(addon, args, options);
    } catch (err) {
      if (err instanceof Error && err.message === 'Seed is illegal') {
        err.detail = `a seed is ${SEED_BYTES} bytes of UTF-8; this one is ${Buffer.byteLength(options.seed, 'utf8')}`;
      }
      throw err;
    }
  };
}
const VERIFY_OPTIONS = {
  builtin: { type: 'string', value: 'FILE', required: true },
  module: { type: 'string', value: 'PATH' },
  target: { type: 'string', value: 'TARGET' },
};
const BUILD_OPTIONS = {
  builtin: { type: 'string', value: 'FILE' },
  target: { type: 'string', value: 'TARGET', multiple: true },
  'from-source': { type: 'boolean' },
};
const ALL_OPTIONS = { ...SEED_OPTION, ...VERIFY_OPTIONS, ...BUILD_OPTIONS };

// Each command: its argument names for the usage line, its description, the
// options it takes beyond --help, and what it does with its arguments.
const COMMANDS = {
  md5: {
    args: ['TEXT'],
    about: 'Prints the MD5 digest of TEXT (its UTF-8 bytes) as 32 lowercase hexadecimal digits.',
    run: (addon, [text]) => addon.md5(text),
  },
  sign: {
    args: ['play|score', '[JSON]'],
    about: 'Prints the play or score signature of the parameter object given as JSON (an object or an array).\n'
      + 'Without JSON, or with "-", the JSON is read from standard input.',
    min: 1,
    run: (addon, [kind, json]) => {
      const fn = { play: addon.getPlaySignature, score: addon.getScoreSignature }[kind];
      if (!fn) throw usage(`sign: the kind must be "play" or "score", not ${quote(kind)}`, 'sign');
      const text = json === undefined || json === '-' ? readStdin() : json;
      const params = parseJson(text, 'sign');
      if (params === null || typeof params !== 'object') {
        const got = params === null ? 'null' : typeof params;
        throw usage(`sign: the JSON must be an object or an array, not ${got}`, 'sign');
      }
      return fn(params);
    },
  },
  chatroom: {
    args: ['A', 'B', 'C', 'D'],
    about: 'Prints the chat-room signing key of the four texts A, B, C and D: 32 lowercase hexadecimal digits.',
    run: (addon, [a, b, c, d]) => addon.getChatroomSignKey(a, b, c, d),
  },
  signkey: {
    args: ['BASE64'],
    about: 'Prints the signing key made from the base64 text as a JSON array of byte values.',
    run: (addon, [key]) => JSON.stringify(addon.getSignKey(key)),
  },
  xd: {
    args: ['FIRST', 'SECOND'],
    about: 'Prints the base64 cipher text of SECOND, "##" and FIRST under the built-in xd key.',
    run: (addon, [first, second]) => addon.getXD(first, second),
  },
  encrypt: {
    args: ['TEXT'],
    options: SEED_OPTION,
    about: 'Prints the base64 cipher text of TEXT under SEED, which must be 32 bytes long.',
    run: withSeedLength((addon, [text], { seed }) => addon.testRC6Encrypt(text, seed)),
  },
  decrypt: {
    args: ['TEXT'],
    options: SEED_OPTION,
    about: 'Prints the plain text of the base64 cipher text TEXT under SEED, which must be 32 bytes long.',
    run: withSeedLength((addon, [text], { seed }) => addon.testRC6Decrypt(text, seed)),
  },
  pk: {
    args: [],
    about: 'Prints the built-in RSA public key in PEM form.',
    run: (addon) => addon.getPK(),
  },
  type: {
    args: ['VALUE-AS-JSON'],
    about: 'Prints how Node classifies the value given as JSON: 16 lines "label: 1" or "label: 0".',
    run: (addon, [json]) => {
      addon.test(parseJson(json, 'type'));
      return undefined; // the module has written the report itself
    },
  },
  verify: {
    args: [],
    options: VERIFY_OPTIONS,
    ownModule: true,
    about: 'Checks that the module carries the built-in values of the settings FILE, through its own functions:\n'
      + 'prints the module file it checked ("module file: PATH"), then one line per value, "KEY: matches" or\n'
      + '"KEY: does not match", and never a value. Exit status 0 when every value matches, 1 when one does not,\n'
      + '2 on bad input or a module that cannot be loaded. The module is the one the app\'s own entry loads (in\n'
      + 'an app that declares its own values), else the package\'s, or the module file PATH, or with --target\n'
      + 'TARGET the app\'s module for that target (in its modules folder\'s current set).',
    run: (_addon, _args, options) => {
      const { verify, BadInput } = require('./verify.js');  // it loads the module itself
      let outcome;
      try {
        if (options.module !== undefined && options.target !== undefined) {
          throw new BadInput('verify: --module and --target name the module two ways: give one of them');
        }
        let file = options.module;
        if (options.target !== undefined) {
          const targets = [].concat(options.target);
          if (targets.length !== 1) throw new BadInput('verify: --target names one target');
          try {
            file = require('../lib/app/app-entry').appModuleFor(path.join(__dirname, '..'), targets[0]);
          } catch (err) {
            throw new BadInput(`verify: ${String(err.message).replace(/^tessavo-addon: /, '')}`);
          }
        }
        outcome = verify(options.builtin, file);
      } catch (err) {
        if (err instanceof BadInput) throw new UsageError(err.message);
        throw err;
      }
      if (!outcome.ok) process.exitCode = 1;
      // On the terminal whatever a package manager does with standard output.
      for (const line of outcome.warnings) process.stderr.write(`tessavo-addon verify: warning: ${line}\n`);
      return outcome.lines.join('\n');
    },
  },
  build: {
    args: [],
    options: BUILD_OPTIONS,
    ownModule: true,
    about: 'Makes the module with the built-in values of the settings FILE, else of the file the app declares in\n'
      + 'its package.json ("tessavo-addon": { "builtin": FILE }), for each TARGET (<platform>-<arch>; "all" for\n'
      + 'every target the package ships a prebuilt file for), else the targets the declaration lists ("targets"),\n'
      + 'else this machine\'s; run it in the app\'s folder. A target with a prebuilt file is made from it, with no\n'
      + 'compiler; any other, or this machine\'s with --from-source, is built from source (CMake, a C++ compiler,\n'
      + 'cmake-js and node-addon-api). Prints the settings file it sealed and each module file it wrote. Exit\n'
      + 'status 0 when made, 1 when a build fails (the module that was there is kept), 2 on bad input.',
    run: (_addon, _args, options) => require('./build.js').main(options),
  },
  help: {
    args: ['[COMMAND]'],
    about: 'Prints the help of COMMAND, or the list of commands.',
    min: 0,
  },
};

class UsageError extends Error {}

// The usage, printed to standard error when no command is given.
class NoCommand extends UsageError {}

function messageOf(err) {
  return err instanceof Error && typeof err.message === 'string' ? err.message : String(err);
}

// The package entry, or a UsageError whatever the entry threw: a missing or
// broken module file, and an exception of any kind from loading it, are all
// "cannot be loaded".
function loadPackage() {
  try {
    const app = require('../lib/app/app-entry').commandLineApp(path.join(__dirname, '..'));
    return app ? app.api : require('../index.js');
  } catch (err) {
    // The entry's own errors (ERR_TESSAVO_ADDON_*) name every file tried and what to run.
    const message = messageOf(err);
    const own = /^ERR_TESSAVO_ADDON_/.test(String(err && err.code)) || /could not load/.test(message);
    throw new UsageError(own ? message : `could not load the package: ${message}`);
  }
}

function version() {
  return packageVersion(path.join(__dirname, '..'));
}

function usage(message, command) {
  const where = command ? `tessavo-addon help ${command}` : 'tessavo-addon --help';
  return new UsageError(`${message} (see '${where}')`);
}

function quote(text) {
  return JSON.stringify(text);
}

function usageLine(name) {
  const cmd = COMMANDS[name];
  const options = Object.entries(cmd.options || {})
    .map(([option, { value, required, multiple }]) => {
      const text = value ? `--${option} ${value}` : `--${option}`;
      return required ? text : `[${text}]${multiple ? '...' : ''}`;
    });
  return `tessavo-addon ${[name, ...cmd.args, ...options].join(' ')}`;
}

function commandHelp(name) {
  return `Usage: ${usageLine(name)}\n\n${COMMANDS[name].about}\n`;
}

function generalHelp() {
  const lines = Object.keys(COMMANDS).map((name) => `  ${usageLine(name)}`);
  return 'Usage: tessavo-addon COMMAND [ARGUMENTS]\n\n'
    + 'Commands:\n'
    + `${lines.join('\n')}\n\n`
    + "Run 'tessavo-addon help COMMAND' or 'tessavo-addon COMMAND --help' for one command's help.\n"
    + "Run 'tessavo-addon --version' for the package's version.\n"
    + 'Put "--" before an argument that begins with "-".\n\n'
    + 'Exit status: 0 done; 1 a value verify checked does not match; 2 bad input, or a module that cannot be loaded.\n';
}

function parseJson(text, command) {
  try {
    return parseJsonText(text, `${command}: the value`);
  } catch (err) {
    throw usage(err.message, command);
  }
}

function readStdin() {
  try {
    return fs.readFileSync(0, 'utf8');
  } catch (err) {
    throw new UsageError(`sign: could not read the JSON from standard input: ${err.message}`);
  }
}

function parse(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      options: { help: { type: 'boolean', short: 'h' }, version: { type: 'boolean' },
        ...Object.fromEntries(Object.entries(ALL_OPTIONS).map(([k, { type, multiple = false }]) => [k, { type, multiple }])) },
      allowPositionals: true,
      strict: true,
    });
  } catch (err) {
    // Node's own text of an unknown option leaves a quote open: told here instead.
    const unknown = err.code === 'ERR_PARSE_ARGS_UNKNOWN_OPTION' && /^Unknown option '([^']*)'/.exec(err.message);
    if (!unknown) throw usage(err.message);
    const hint = { '-v': '; the version is --version', '-V': '; the version is --version' }[unknown[1]]
      || '; put "--" before an argument that begins with "-"';
    throw usage(`unknown option ${quote(unknown[1])}${hint}`);
  }
  const [name, ...args] = parsed.positionals;
  const { help, version: wantsVersion, ...options } = parsed.values;
  return { name, args, options, help: Boolean(help), version: Boolean(wantsVersion) };
}

// Returns the text to print, or undefined when nothing is left to print.
function main(argv) {
  const { name, args, options, help, version: wantsVersion } = parse(argv);
  if (wantsVersion) {
    if (name !== undefined || help || Object.keys(options).length) throw usage('--version takes nothing else');
    return `${version()}\n`;
  }
  if (name === undefined) {
    if (help) return generalHelp();
    throw new NoCommand(generalHelp());
  }
  const cmd = Object.prototype.hasOwnProperty.call(COMMANDS, name) ? COMMANDS[name] : undefined;
  if (!cmd) throw usage(`unknown command ${quote(name)}`);
  if (help) return commandHelp(name);

  for (const option of Object.keys(options)) {
    if (!cmd.options || !cmd.options[option]) throw usage(`${name} does not take --${option}`, name);
  }
  const max = cmd.args.length;
  const min = cmd.min === undefined ? max : cmd.min;
  if (args.length < min) {
    throw usage(`${name} needs ${min === max ? '' : 'at least '}${count(min)}, got ${args.length}`, name);
  }
  if (args.length > max) {
    throw usage(`${name} takes ${min === max ? '' : 'at most '}${count(max)}, got ${args.length}`, name);
  }
  for (const [option, { value, required }] of Object.entries(cmd.options || {})) {
    if (required && options[option] === undefined) throw usage(`${name} needs --${option} ${value}`, name);
  }

  if (name === 'help') {
    if (args.length === 0) return generalHelp();
    if (!Object.prototype.hasOwnProperty.call(COMMANDS, args[0])) throw usage(`unknown command ${quote(args[0])}`);
    return commandHelp(args[0]);
  }

  const addon = cmd.ownModule ? undefined : loadPackage();
  const result = cmd.run(addon, args, options);
  return result === undefined ? undefined : `${result}\n`;
}

function count(n) {
  return n === 1 ? '1 argument' : `${n} arguments`;
}

// A reader that goes away early (`tessavo-addon pk | head -c 10`) is not an error.
process.stdout.on('error', (err) => {
  if (err.code !== 'EPIPE') process.stderr.write(`tessavo-addon: could not write the result: ${err.message}\n`);
  process.exitCode = err.code === 'EPIPE' ? process.exitCode : 1;
});

try {
  const out = main(process.argv.slice(2));
  if (out !== undefined) process.stdout.write(out);
} catch (err) {
  if (err instanceof NoCommand) process.stderr.write(err.message);
  else {
    const detail = err instanceof Error && typeof err.detail === 'string' ? `  ${err.detail}\n` : '';
    // The package entry's own messages start with the prefix already.
    const message = messageOf(err).replace(/^tessavo-addon: /, '').replace(/\s*\n\s*/g, ' ');
    process.stderr.write(`tessavo-addon: ${message}\n${detail}`);
  }
  // A command may end its own failure with another status (err.exitCode).
  process.exitCode = err instanceof Error && Number.isInteger(err.exitCode) ? err.exitCode : BAD_INPUT;
}
