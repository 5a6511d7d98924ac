// The JavaScript lint of scripts/lint.sh: ESLint's recommended rules over the
// package's JavaScript face, the tests, the benchmarks, the scripts and the
// demo. TypeScript files are checked by tsc (tests/types, the package test).
'use strict';
const js = require('@eslint/js');
const globals = require('globals');

const folders = ['lib', 'tests', 'bench', 'scripts', 'demo'];

module.exports = [
  {
    files: [...folders.map((folder) => `${folder}/**/*.{js,cjs,mjs}`), 'eslint.config.js'],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: 'commonjs',
      globals: { ...globals.node },
    },
    rules: {
      ...js.configs.recommended.rules,
      // `const { at, ...rest } = report` leaves out a member on purpose.
      'no-unused-vars': ['error', { ignoreRestSiblings: true }],
    },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { sourceType: 'module' },
  },
  {
    // The smoke suite runs in Bun and Deno too, and asks them their versions.
    files: ['tests/smoke/*.cjs'],
    languageOptions: { globals: { Bun: 'readonly', Deno: 'readonly' } },
  },
];
