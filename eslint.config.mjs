// The linter of the pages (ui/), the shell's page API (src/shell/js/), the
// pages' tests (tests/ui/) and the page benches (bench/*.js): eslint's recommended rules, scripts/test runs it.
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
    // The shell's page API: plain scripts that the shell injects into its
    // pages before their own scripts run, with the page's globals (bridge.js
    // in the shell's own script world of the same page).
    files: ['src/shell/js/**/*.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
  },
  {
    // The test pages' own modules.
    files: ['tests/ui/fixtures/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    // Node scripts that drive the pages: what they hand the browser runs
    // there, with the page's globals.
    files: ['tests/ui/**/*.js', 'bench/**/*.js'],
    ignores: ['tests/ui/fixtures/**'],
    languageOptions: {
      sourceType: 'commonjs',
      // The shell's API in the page, and the hotkeys module that the
      // hotkeys test page hands its tests.
      globals: { ...globals.node, ...globals.browser, appShell: 'readonly', HotkeyUtils: 'readonly' },
    },
  },
  { files: ['eslint.config.mjs'], languageOptions: { sourceType: 'module', globals: globals.node } },
];
