// The linter of the pages (ui/), their tests (tests/ui/) and the page
// benches (bench/*.js): eslint's recommended rules, scripts/test runs it.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['build*/**', 'node_modules/**'] },
  js.configs.recommended,
  {
    rules: {
      // A caught error or an argument a handler does not read is kept for
      // what it says.
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
      'no-var': 'error',
      'prefer-const': 'error',
      // A value set before a try and again in its catch reads plainly.
      'no-useless-assignment': 'off',
      eqeqeq: ['error', 'always', { null: 'ignore' }],
    },
  },
  {
    files: ['ui/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    // The build writes config.js; the vendored libraries are loaded as they
    // are published.
    files: ['ui/config.js'],
    languageOptions: { sourceType: 'script' },
  },
  {
    // Node scripts that drive the pages: what they hand the browser runs
    // there, with the page's globals.
    files: ['tests/ui/**/*.js', 'bench/**/*.js', 'eslint.config.mjs'],
    languageOptions: { sourceType: 'commonjs', globals: { ...globals.node, ...globals.browser } },
  },
  { files: ['eslint.config.mjs'], languageOptions: { sourceType: 'module' } },
];
