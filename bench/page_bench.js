// What the page benches share: their command-line options, and the checkout
// whose pages they measure (--tree, this one by default).
'use strict';

const path = require('node:path');

// The value after `name` on the command line, or the fallback.
function arg(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const tree = path.resolve(arg('--tree', path.join(__dirname, '..')));

// A module of the measured checkout's page tests (its harness, its fixtures).
const fromTree = (file) => require(path.join(tree, 'tests/ui/support', file));

module.exports = { arg, tree, fromTree };
