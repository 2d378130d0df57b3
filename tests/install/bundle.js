'use strict';
// Bundles an app the way its own build would, with one of three bundlers
// from npm (in the hosts' cache, scripts/host-binaries.js):
//   node bundle.js esbuild|webpack|rollup ENTRY cjs|esm OUT [external]
// With "external", the package is marked external as the README says.
// Rollup takes the package from node_modules with its node-resolve and
// commonjs plugins, as an app that bundles its dependencies sets it up.
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { installHostBinary } = require('../../scripts/host-binaries');

const BUNDLERS = {
  esbuild: ['esbuild@0', 'bin/esbuild'],
  webpack: ['webpack@5', 'package.json'],
  rollup: ['rollup@4', 'dist/rollup.js'],
  resolve: ['@rollup/plugin-node-resolve@16', 'package.json'],
  commonjs: ['@rollup/plugin-commonjs@28', 'package.json'],
};

// The package folder (or executable) of each, installed where missing.
function install(name, log = () => {}) {
  const [wanted, file] = BUNDLERS[name];
  const exe = installHostBinary(wanted, file, { log });
  return file === 'package.json' ? path.dirname(exe) : exe;
}

async function bundle(bundler, entry, format, out, external) {
  if (bundler === 'esbuild') {
    execFileSync(install('esbuild'), [entry, '--bundle', '--platform=node', `--format=${format}`, `--outfile=${out}`,
      '--log-level=error', ...(external ? ['--external:tessavo-addon'] : [])], { stdio: 'inherit' });
    return;
  }
  if (bundler === 'webpack') {
    const webpack = require(install('webpack'));
    const esm = format === 'esm';
    await new Promise((resolve, reject) => webpack({
      mode: 'production', target: 'node', context: process.cwd(), entry: path.resolve(entry),
      output: { path: path.resolve(path.dirname(out)), filename: path.basename(out),
        ...(esm ? { module: true, chunkFormat: 'module' } : {}) },
      experiments: esm ? { outputModule: true } : {},
      externals: external ? { 'tessavo-addon': 'commonjs tessavo-addon' } : {},
      optimization: { minimize: false },
    }, (err, stats) => (err || stats.hasErrors() ? reject(err || new Error(stats.toString('errors-only'))) : resolve())));
    return;
  }
  const { rollup } = require(install('rollup'));
  const { nodeResolve } = require(install('resolve'));
  const commonjs = require(install('commonjs'));
  const built = await rollup({ input: entry, external: external ? ['tessavo-addon'] : [], onwarn: () => {},
    plugins: [nodeResolve({ exportConditions: ['node'], preferBuiltins: true }), commonjs({ ignoreDynamicRequires: true })] });
  await built.write({ file: out, format: format === 'esm' ? 'es' : 'cjs', inlineDynamicImports: true });
}

if (require.main === module) {
  const [bundler, entry, format, out, external] = process.argv.slice(2);
  bundle(bundler, entry, format, out, external === 'external').catch((err) => {
    process.stderr.write(`${err.message}\n`);
    process.exitCode = 1;
  });
}

module.exports = { install, BUNDLERS };
