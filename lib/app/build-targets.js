'use strict';
// Which targets `tessavo-addon build` makes modules for, and how each is made.
//
//   --target T (repeatable, or comma-joined)  those targets ("<platform>-<arch>")
//   --target all                              every target this package ships a
//                                             prebuilt file for
//   neither                                   the targets the app's declaration
//                                             lists ("tessavo-addon": { "builtin":
//                                             FILE, "targets": [...] }), else the
//                                             running platform, or wasm32-wasi
//                                             where no native file fits it and
//                                             no build from source is asked for
//                                             (lib/trust/wasm-module.js)
//
// A target with a prebuilt file is made from it, on any machine and with no
// compiler (lib/settings/sealed-module.js); a target without one, or any target with
// --from-source, is built from source, which only the running platform's own
// machine can do.

const { prebuiltTargets, prebuiltFile, sealedModule, PrebuiltError } = require('../settings/sealed-module');
const { checkSettings } = require('../settings/builtin-settings');

class TargetError extends Error {}

const { hostTarget: here } = require('../package-files');
const TARGET_FORM = /^[a-z0-9]+-[a-z0-9]+$/;

// The "targets" the app's declaration (findDeclaration()) lists, or null
// when it lists none.
function declaredTargets(declaration) {
  const targets = declaration ? declaration.targets : undefined;
  if (targets === undefined) return null;
  if (!Array.isArray(targets) || !targets.length || !targets.every((t) => typeof t === 'string')) {
    throw new TargetError(`the "targets" of the "tessavo-addon" entry of ${declaration.manifest} must be a list of `
      + 'targets, e.g. ["linux-x64", "win32-x64"]');
  }
  return targets;
}

// The running platform's target: wasm32-wasi where the package ships no
// native file that fits this host and a WebAssembly one, unless a build from
// source is asked for.
function hostTarget(root, shipped, fromSource) {
  const { wasmWanted, WASM_TARGET } = require('../trust/wasm-module');
  if (fromSource || !shipped.includes(WASM_TARGET)) return here();
  return wasmWanted({ nativeFile: prebuiltFile(root, here()) }) ? WASM_TARGET : here();
}

// [{ target, how: 'prebuilt' | 'source' }] for the build, or a TargetError
// that says what cannot be made here and why. With `skip`, a target that
// cannot be made here is handed to skip(message) and left out instead.
// With `hostFromSource`, the running platform is built from source and the
// others made as they would be (the install step, where this machine's
// prebuilt file does not load).
// `also`: targets to make as well where they can be made here (those whose
// module is in the app's folder already); one that cannot is handed to
// note(message) and left as it is.
function planTargets({ root, targets = [], fromSource = false, declaration = null, skip = null,
  hostFromSource = false, also = [], note = () => {} }) {
  const shipped = prebuiltTargets(root);
  let chosen = targets.flatMap((t) => String(t).split(',')).map((t) => t.trim()).filter(Boolean);
  if (targets.length && !chosen.length) throw new TargetError('--target needs a target, e.g. --target linux-x64');
  let from = '--target';
  if (!chosen.length) {
    const listed = declaredTargets(declaration);
    chosen = listed || [hostTarget(root, shipped, fromSource)];
    from = listed ? `the "targets" of ${declaration.manifest}` : 'the running platform';
  }
  if (chosen.includes('all')) chosen = [...chosen.filter((t) => t !== 'all'), ...shipped];
  chosen = [...new Set(chosen)];
  const plan = [];
  for (const target of chosen) {
    if (!TARGET_FORM.test(target)) {
      throw new TargetError(`${target} (${from}) is not a target: a target is written <platform>-<arch>, `
        + `as Node names them, e.g. ${here()}`);
    }
    if (!fromSource && shipped.includes(target) && !(hostFromSource && target === here())) {
      plan.push({ target, how: 'prebuilt' });
    } else if (target === here()) {
      plan.push({ target, how: 'source' });
    } else if (skip) {
      skip(`no module for ${target} is made here: this package ships no prebuilt file for it, and a build from source `
        + `makes only this machine's module (${here()}); run npx tessavo-addon build --target ${target} on a ${target} `
        + 'machine');
    } else if (shipped.includes(target)) {
      throw new TargetError(`cannot build the module for ${target} from source here: a build from source makes only `
        + `the module of the machine it runs on (${here()}); without --from-source it is made from the package's `
        + 'prebuilt file');
    } else {
      throw new TargetError(`cannot make the module for ${target} here: this package ships no prebuilt file for it `
        + `(it ships ${shipped.join(', ') || 'none'}), and a build from source makes only the module of the machine `
        + `it runs on (${here()}); run npx tessavo-addon build --target ${target} on a ${target} machine`);
    }
  }
  for (const target of also) {
    if (chosen.includes(target)) continue;
    if (shipped.includes(target) && !(hostFromSource && target === here())) plan.push({ target, how: 'prebuilt' });
    else if (target === here()) plan.push({ target, how: 'source' });
    else {
      note(`the module for ${target} in the app's folder is not made anew here: this package ships no prebuilt file `
        + `for it, and a build from source makes only this machine's module (${here()}); run npx tessavo-addon build `
        + `on a ${target} machine`);
    }
  }
  return plan;
}

// The settings of `file` checked as the build's seal step checks them:
// { settings, warnings } where `warnings` are the lines the seal step would
// print, or { errors } (every line, warnings first) when it would refuse them.
// `bytes`: the settings' bytes as the caller holds them (see checkSettings).
function sealingCheck(file, bytes = null) {
  const { lines, settings } = checkSettings(file, bytes);
  if (!settings) return { errors: lines };
  return { settings, warnings: lines };
}

// The bytes of the module for `target` made from the package's prebuilt file
// with checked `settings`.
function fromPrebuilt(root, target, settings) {
  return { bytes: sealedModule(root, target, settings), from: prebuiltFile(root, target) };
}

module.exports = { planTargets, declaredTargets, sealingCheck, fromPrebuilt, TargetError, PrebuiltError, here };
