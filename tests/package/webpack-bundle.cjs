'use strict';
// Bundles <entry> with webpack 5 (the repository's) for Node.js into
// <folder>/app.js: with the vesksdk package folded in, or, with --external,
// kept out as the README's `externals` entry says. Fails on any warning or
// error of webpack: a warning here ("Critical dependency") is a bundle that
// breaks at run time.
//
//   node webpack-bundle.cjs <entry> <folder> [--external]
const path = require('node:path');
const webpack = require('webpack');

const [entry, folder, flag] = process.argv.slice(2);
const config = {
  mode: 'production',
  target: 'node',
  entry: path.resolve(entry),
  output: { path: path.resolve(folder), filename: 'app.js' },
  optimization: { minimize: false },
  ...(flag === '--external' && { externals: { vesksdk: 'commonjs vesksdk' } }),
};

webpack(config, (err, stats) => {
  if (err) {
    console.error(err);
    process.exit(1);
  }
  const info = stats.toJson({ all: false, errors: true, warnings: true });
  for (const problem of [...info.errors, ...info.warnings]) console.error(problem.message);
  if (stats.hasErrors() || stats.hasWarnings()) process.exit(1);
});
