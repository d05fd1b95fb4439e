// The linter of the pages (ui/), the shell's page API (src/shell/js/), the
// pages' tests (tests/ui/) and the page benches (bench/*.js): eslint's
// recommended rules and the layers of their modules
// (tests/ui/lint_layers.test.js); scripts/test runs it.
import js from '@eslint/js';
import importPlugin from 'eslint-plugin-import';
import globals from 'globals';
import { readdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import noRequireCycle from './scripts/eslint/no-require-cycle.mjs';

const root = dirname(fileURLToPath(import.meta.url));
const sections = readdirSync(`${root}/ui`, { withFileTypes: true })
  .filter((entry) => entry.isDirectory() && entry.name !== 'shared')
  .map((entry) => entry.name);
// The Agents section's views: each registers with ui/agents/views.js and
// opens another only through it. A new view joins this list.
const agentViews = ['list', 'detail', 'edit', 'templates', 'creator'].map((name) => `./ui/agents/${name}.js`);
// What the views share; none of it may reach back into a view or the
// section's entry, agents.js.
const agentHelpers = readdirSync(`${root}/ui/agents`)
  .filter((name) => name.endsWith('.js') && name !== 'agents.js')
  .map((name) => `./ui/agents/${name}`)
  .filter((path) => !agentViews.includes(path));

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
  {
    files: ['eslint.config.mjs', 'scripts/eslint/*.mjs'],
    languageOptions: { sourceType: 'module', globals: globals.node },
  },
  {
    // How the pages' modules may depend on one another: no circle anywhere
    // (a module in a circle can run before the one it reads is set up), the
    // router above the sections (it loads them; they leave the hash to
    // it), a section never reaching into another, ui/shared/ below them all,
    // and in Agents the views apart, meeting in views.js.
    files: ['ui/**/*.js', 'tests/ui/**/*.js', 'bench/**/*.js'],
    plugins: { import: importPlugin, quorl: { rules: { 'no-require-cycle': noRequireCycle } } },
    rules: {
      // The rule's shortcut through the graph's components reads the files
      // on disk; without it the text linted (an editor's, a test's) counts.
      'import/no-cycle': ['error', { disableScc: true }],
      'quorl/no-require-cycle': 'error',
      'import/no-restricted-paths': [
        'error',
        {
          basePath: root,
          zones: [
            {
              target: './ui/shared',
              from: './ui',
              except: ['./shared', './config.js'],
              message: 'ui/shared/ is below the pages and sections.',
            },
            ...sections.map((section) => ({
              target: `./ui/${section}`,
              from: './ui',
              except: [`./${section}`, './shared', './config.js'],
              message: 'A section or page uses only its own modules, ui/shared/ and ui/config.js; the router loads it.',
            })),
            {
              target: agentViews,
              from: agentViews,
              message: "An Agents view opens another with views.js's go(), never by importing it.",
            },
            {
              target: agentHelpers,
              from: [...agentViews, './ui/agents/agents.js'],
              message: 'What the Agents views share does not depend on a view.',
            },
          ],
        },
      ],
    },
  },
];
