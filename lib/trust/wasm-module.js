'use strict';
// The WebAssembly build of the module (wasm32-wasi): the same core and binding
// compiled once for every host, which the package takes where no native file
// fits the host (another platform or processor, a musl system), or on any
// host when TESSAVO_ADDON_WASM=1 asks for it.
//
//   WASM_TARGET                  'wasm32-wasi', the target's name
//   moduleFileName(target)       the module file's name for a target:
//                                tessavo-addon.wasm or tessavo-addon.node
//   wasmWanted({ nativeFile })   { why, passOver } when the WebAssembly module
//                                serves here instead of the native file
//                                `nativeFile`, else null; passOver: no native
//                                file is to be tried at all (asked for, or a
//                                musl system); where the package only lacks
//                                `nativeFile`, a build from source still comes
//                                first
//   loadWasmModule(file)         instantiates the file and returns the
//                                module's exports object: the same ten
//                                functions, errors and answers as the native
//                                module
//   wasmMemoryOf(exports)        the linear memory of the instance behind
//                                exports that loadWasmModule returned (the
//                                memory tests read it)
//   wasmFileOf(fn)               the file a function of such exports came
//                                from (verify names it), or null
//
// The module's Node-API functions come from emnapi: its C half is linked
// into the file, its JavaScript half (@emnapi/core, @emnapi/runtime) is
// loaded here, and only here, when a WebAssembly module is loaded: a native
// install loads none of it. The two system functions the module calls
// (fd_write, for the type report on standard output, and poll_oneoff, which
// it calls only after a write that would block, which never happens here)
// are supplied here too, so no host's own WASI, experimental on some
// versions and printing a warning there, is needed.

const fs = require('node:fs');
const path = require('node:path');

const { WASM_TARGET, WASM_FILE, moduleFileName } = require('../package-files');

// Where the WebAssembly build serves, and how a musl system is told: the
// trust table's decision (lib/trust/trust.js), which the load path takes without
// this file.
const { onMusl, wasmWanted } = require('./trust');

// WASI errors, by their numbers in wasi_snapshot_preview1.
const ERRNO_SUCCESS = 0;
const ERRNO_BADF = 8;
const ERRNO_IO = 29;
const ERRNO_NOSYS = 52;

// A short synchronous wait, for a standard output that is a full
// non-blocking pipe (Node makes it one once a worker thread has started).
let waitCell = null;
function pause(ms) {
  waitCell = waitCell || new Int32Array(new SharedArrayBuffer(4));
  Atomics.wait(waitCell, 0, 0, ms);
}

// Writes all of `bytes` to fd, waiting while the pipe is full, as the
// native module does; false when the descriptor fails.
function writeAll(fd, bytes) {
  let done = 0;
  while (done < bytes.length) {
    try {
      done += fs.writeSync(fd, bytes, done, bytes.length - done);
    } catch (err) {
      if (err && err.code === 'EAGAIN') {
        pause(1);
        continue;
      }
      return false;
    }
  }
  return true;
}

// The module's system functions, over the instance's memory (set once it
// is made). Only standard output and standard error can be written.
function systemImports(memoryOf) {
  return {
    fd_write(fd, iovs, count, writtenAt) {
      if (fd !== 1 && fd !== 2) return ERRNO_BADF;
      const view = new DataView(memoryOf().buffer);
      const pieces = [];
      let total = 0;
      for (let i = 0; i < count; i++) {
        const at = view.getUint32(iovs + i * 8, true);
        const length = view.getUint32(iovs + i * 8 + 4, true);
        pieces.push(Buffer.from(memoryOf().buffer, at, length));
        total += length;
      }
      if (!writeAll(fd, Buffer.concat(pieces, total))) return ERRNO_IO;
      new DataView(memoryOf().buffer).setUint32(writtenAt, total, true);
      return ERRNO_SUCCESS;
    },
    poll_oneoff() {
      return ERRNO_NOSYS;
    },
  };
}

// The string functions and the kind tests as Node has them, in place of
// emnapi's. The string functions: its own
// encoder writes a lone surrogate as half of a pair (Node writes U+FFFD) and
// counts it so, its decoder of short texts takes malformed UTF-8 as it comes
// (Node's gives U+FFFD), and its Latin-1 text of a given length ends at the
// first zero byte (Node keeps every byte). The host's own Buffer decodes and
// TextEncoder encodes here, as the host does for a native module. Statuses
// as in Node-API: 1 invalid argument, 3 string expected, 10 an exception
// pending.
const AUTO_LENGTH = 0xffffffff;
const NAPI_OK = 0;
const INVALID_ARG = 1;
const STRING_EXPECTED = 3;
const NUMBER_EXPECTED = 6;
const ARRAY_EXPECTED = 8;
const PENDING_EXCEPTION = 10;
const CANNOT_RUN_JS = 23;
// emnapi's handle of undefined.
const UNDEFINED_HANDLE = 1;

function hostFunctions(context, memoryOf, listNames) {
  const encoder = new TextEncoder();
  // Views of the memory, made again when it grows: the old buffer is then
  // detached, and a view of it has no bytes.
  let heap = null;
  const views = () => {
    if (!heap || heap.u8.byteLength === 0) {
      const { buffer } = memoryOf();
      heap = { u8: new Uint8Array(buffer), bytes: Buffer.from(buffer), data: new DataView(buffer) };
    }
    return heap;
  };
  // A short ASCII text (16 units at most, as most names are) is copied by
  // hand, which costs less than the encoder's call; any other goes through
  // the encoder, whose one call costs less than the loop over a longer text.
  // Returns the bytes written.
  const encode = (text, u8, at, room) => {
    if (text.length <= 16 && text.length <= room) {
      let i = 0;
      for (; i < text.length; i++) {
        const c = text.charCodeAt(i);
        if (c >= 0x80) break;
        u8[at + i] = c;
      }
      if (i === text.length) return i;
    }
    return encoder.encodeInto(text, u8.subarray(at, at + room)).written;
  };
  const envOf = (env) => {
    const envObject = context.envStore.get(env);
    if (typeof envObject.checkGCAccess === 'function') envObject.checkGCAccess();
    return envObject;
  };
  const newString = (encoding) => (env, str, length, result) => {
    if (!env) return INVALID_ARG;
    const envObject = envOf(env);
    const size = length >>> 0;
    const auto = size === AUTO_LENGTH;
    if ((size !== 0 && !str) || !result || !(auto || size <= 0x7fffffff)) return envObject.setLastError(INVALID_ARG);
    const { u8, bytes, data } = views();
    const at = str >>> 0;
    const end = auto ? u8.indexOf(0, at) : at + size;
    if (end < 0) return envObject.setLastError(INVALID_ARG);
    const text = end === at ? '' : bytes.toString(encoding, at, end);
    data.setUint32(result >>> 0, context.addToCurrentScope(text).id, true);
    return envObject.clearLastError();
  };
  // The kind tests as V8's: by what the value is, never through a proxy's
  // traps (a proxy is none of these kinds), where emnapi's ask the script
  // (Array.isArray, instanceof).
  const { types } = require('node:util');
  const kind = (test) => (env, value, result) => {
    if (!env) return INVALID_ARG;
    const envObject = envOf(env);
    if (!value || !result) return envObject.setLastError(INVALID_ARG);
    const v = context.handleStore.get(value).value;
    views().u8[result >>> 0] = !types.isProxy(v) && test(v) ? 1 : 0;
    return envObject.clearLastError();
  };
  // The calls that read a parameter object, leaner than emnapi's (which
  // make a new view of the memory at every call, and list names through
  // every member's descriptor), with the same statuses: 1 invalid argument,
  // 6 number expected, 8 array expected, 10 an exception pending (the
  // script's own exception kept for the binding), 23 no script can run.
  const entered = (envObject) => {
    if (!envObject.tryCatch.isEmpty()) return PENDING_EXCEPTION;
    if (!envObject.canCallIntoJs()) return envObject.moduleApiVersion >= 10 ? CANNOT_RUN_JS : PENDING_EXCEPTION;
    envObject.clearLastError();
    return NAPI_OK;
  };
  // What a read of a member sees as its receiver: the value, or a primitive's
  // object (which Node's own reads use too).
  const receiver = (value) => {
    if (value == null) throw new TypeError('Cannot convert undefined or null to object');
    return typeof value === 'object' || typeof value === 'function' ? value : Object(value);
  };
  // Reads member `key` of `object` into *result: an index (`byIndex`), or
  // the value of a handle.
  const readMember = (env, object, byIndex, key, result) => {
    if (!env) return INVALID_ARG;
    const envObject = envOf(env);
    const status = entered(envObject);
    if (status !== NAPI_OK) return envObject.setLastError(status);
    if (!result || !object || (!byIndex && !key)) return envObject.setLastError(INVALID_ARG);
    try {
      const o = receiver(context.handleStore.get(object).value);
      const got = byIndex ? o[key] : o[context.handleStore.get(key).value];
      views().data.setUint32(result >>> 0, context.ensureHandle(got).id, true);
      return envObject.getReturnStatus();
    } catch (err) {
      envObject.tryCatch.setError(err);
      return envObject.setLastError(PENDING_EXCEPTION);
    }
  };
  // Whether no proxy is on the object's chain; asks no proxy for its
  // prototype.
  const plainChain = (value) => {
    for (let o = value; o !== null; o = Object.getPrototypeOf(o)) {
      if (types.isProxy(o)) return false;
    }
    return true;
  };
  const forInNames = (value) => {
    const names = [];
    for (const name in value) names.push(name);
    return names;
  };
  const namesThroughTraps = (value) => {
    const names = [];
    const listed = new Set();
    const hidden = new Set();
    for (let o = value; o !== null; o = Reflect.getPrototypeOf(o)) {
      for (const key of Reflect.ownKeys(o)) {
        if (typeof key !== 'string') continue;
        const found = Reflect.getOwnPropertyDescriptor(o, key);
        if (found === undefined) continue;
        if (!found.enumerable) {
          hidden.add(key);
        } else if (!hidden.has(key) && !listed.has(key)) {
          listed.add(key);
          names.push(key);
        }
      }
    }
    return names;
  };
  return {
    // The names of the object's enumerable string-keyed members, its own and
    // inherited, each once and none hidden behind a non-enumerable own member
    // of an object nearer on the chain, indices as strings: Node's own
    // listing, which emnapi's is not (it gives a name twice when it is an
    // index both the object and its prototype have, gives one hidden behind
    // a non-enumerable member, and asks a proxy for its keys twice and for
    // the descriptors of its symbols). A chain of plain objects is listed as a
    // for-in loop lists it, which runs no script; one with a proxy on it
    // Node's way, whose traps a script sees: each object's keys, then the
    // descriptor of each string key of a proxy, then its prototype. A value
    // that is no object goes to emnapi's function.
    napi_get_property_names(env, object, result) {
      if (!env) return INVALID_ARG;
      const envObject = envOf(env);
      if (!object || !result) return listNames(env, object, result);
      const value = context.handleStore.get(object).value;
      if (value === null || (typeof value !== 'object' && typeof value !== 'function')) {
        return listNames(env, object, result);
      }
      const status = entered(envObject);
      if (status !== NAPI_OK) return envObject.setLastError(status);
      let names;
      try {
        names = plainChain(value) ? forInNames(value) : namesThroughTraps(value);
      } catch (err) {
        envObject.tryCatch.setError(err);
        return envObject.setLastError(PENDING_EXCEPTION);
      }
      views().data.setUint32(result >>> 0, context.addToCurrentScope(names).id, true);
      return envObject.getReturnStatus();
    },
    napi_get_array_length(env, value, result) {
      if (!env) return INVALID_ARG;
      const envObject = envOf(env);
      const status = entered(envObject);
      if (status !== NAPI_OK) return envObject.setLastError(status);
      if (!value || !result) return envObject.setLastError(INVALID_ARG);
      const array = context.handleStore.get(value).value;
      if (!Array.isArray(array)) return envObject.setLastError(ARRAY_EXPECTED);
      views().data.setUint32(result >>> 0, array.length >>> 0, true);
      return envObject.getReturnStatus();
    },
    // The call's arguments (the missing ones undefined), receiver and data,
    // as emnapi's function gives them, through the one view of the memory.
    napi_get_cb_info(env, cbinfo, argc, argv, thisArg, data) {
      if (!env) return INVALID_ARG;
      const envObject = context.envStore.get(env);
      if (!cbinfo) return envObject.setLastError(INVALID_ARG);
      const info = context.scopeStore.get(cbinfo).callbackInfo;
      const view = views().data;
      const { args } = info;
      const argvAt = argv >>> 0;
      const argcAt = argc >>> 0;
      if (argvAt) {
        if (!argcAt) return envObject.setLastError(INVALID_ARG);
        const wanted = view.getUint32(argcAt, true);
        const given = Math.min(wanted, args.length);
        let i = 0;
        for (; i < given; i++) view.setUint32(argvAt + i * 4, context.ensureHandle(args[i]).id, true);
        for (; i < wanted; i++) view.setUint32(argvAt + i * 4, UNDEFINED_HANDLE, true);
      }
      if (argcAt) view.setUint32(argcAt, args.length, true);
      if (thisArg) view.setUint32(thisArg >>> 0, context.ensureHandle(info.thiz).id, true);
      if (data) view.setUint32(data >>> 0, info.data, true);
      return envObject.clearLastError();
    },
    napi_get_value_double(env, value, result) {
      if (!env) return INVALID_ARG;
      const envObject = envOf(env);
      if (!value || !result) return envObject.setLastError(INVALID_ARG);
      const number = context.handleStore.get(value).value;
      if (typeof number !== 'number') return envObject.setLastError(NUMBER_EXPECTED);
      views().data.setFloat64(result >>> 0, number, true);
      return envObject.clearLastError();
    },
    napi_get_element: (env, object, index, result) => readMember(env, object, true, index >>> 0, result),
    napi_get_property: (env, object, key, result) => readMember(env, object, false, key, result),
    napi_is_array: kind(Array.isArray),
    napi_is_arraybuffer: kind(types.isArrayBuffer),
    // Node's Buffer::HasInstance: any view of an ArrayBuffer.
    napi_is_buffer: kind(ArrayBuffer.isView),
    napi_is_dataview: kind(types.isDataView),
    napi_is_promise: kind(types.isPromise),
    napi_is_typedarray: kind(types.isTypedArray),
    // The script's own string conversion, whose error for a symbol is the
    // host's own (emnapi throws one of its own words).
    napi_coerce_to_string(env, value, result) {
      if (!env) return INVALID_ARG;
      const envObject = envOf(env);
      if (!envObject.tryCatch.isEmpty()) return envObject.setLastError(PENDING_EXCEPTION);
      if (!envObject.canCallIntoJs()) return envObject.setLastError(PENDING_EXCEPTION);
      envObject.clearLastError();
      if (!value || !result) return envObject.setLastError(INVALID_ARG);
      try {
        const text = `${context.handleStore.get(value).value}`;
        views().data.setUint32(result >>> 0, context.addToCurrentScope(text).id, true);
        return envObject.getReturnStatus();
      } catch (err) {
        envObject.tryCatch.setError(err);
        return envObject.setLastError(PENDING_EXCEPTION);
      }
    },
    napi_create_string_utf8: newString('utf8'),
    napi_create_string_latin1: newString('latin1'),
    napi_get_value_string_utf8(env, value, buf, bufSize, result) {
      if (!env) return INVALID_ARG;
      const envObject = envOf(env);
      if (!value) return envObject.setLastError(INVALID_ARG);
      const text = context.handleStore.get(value).value;
      if (typeof text !== 'string') return envObject.setLastError(STRING_EXPECTED);
      const { u8, data } = views();
      if (!buf) {
        if (!result) return envObject.setLastError(INVALID_ARG);
        data.setUint32(result >>> 0, Buffer.byteLength(text, 'utf8'), true);
      } else {
        const room = bufSize >>> 0;
        const at = buf >>> 0;
        let written = 0;
        if (room !== 0) {
          written = encode(text, u8, at, room - 1);
          u8[at + written] = 0;
        }
        if (result) data.setUint32(result >>> 0, written, true);
      }
      return envObject.clearLastError();
    },
  };
}

const memories = new WeakMap();
const files = new WeakMap();

// The module's exports object. The file's bytes are compiled and checked by
// the engine before anything in them runs: a file that is not a WebAssembly
// module, or one cut short, fails here with the engine's CompileError.
function loadWasmModule(file, bytes = fs.readFileSync(file)) {
  const module = new WebAssembly.Module(bytes);
  const { instantiateNapiModuleSync } = require('@emnapi/core');
  const context = require('@emnapi/runtime').getDefaultContext();
  let memory = null;
  const wasi = {
    wasiImport: systemImports(() => memory),
    // The module's constructors (the check of its values room among them).
    initialize(instance) {
      memory = instance.exports.memory;
      if (typeof instance.exports._initialize === 'function') instance.exports._initialize();
    },
  };
  const { napiModule } = instantiateNapiModuleSync(module, {
    context, wasi, overwriteImports(imports) {
      Object.assign(imports.napi, hostFunctions(context, () => memory, imports.napi.napi_get_property_names));
      return imports;
    },
  });
  const { exports } = napiModule;
  memories.set(exports, memory);
  if (typeof exports.getPK === 'function') files.set(exports.getPK, path.resolve(file));
  return exports;
}

const wasmMemoryOf = (exports) => memories.get(exports) || null;
const wasmFileOf = (fn) => files.get(fn) || null;

module.exports = { WASM_TARGET, moduleFileName, wasmWanted, onMusl, loadWasmModule, wasmMemoryOf, wasmFileOf };
