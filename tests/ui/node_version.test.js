// The Node.js that runs the page tests is one that every pinned npm package
// accepts, and so is Debian 12's own (18.20), which scripts/setup installs
// on a machine without Node.js: a package pinned later that asks for a newer
// Node would fail there first, so it fails here.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const semver = require('semver');

const ROOT = path.join(__dirname, '..', '..');
const lock = require(path.join(ROOT, 'package-lock.json'));
const manifest = require(path.join(ROOT, 'package.json'));
const DEBIAN_12_NODE = '18.20.4';

const refusing = (version) =>
  Object.entries(lock.packages)
    .filter(([name, entry]) => name && entry.engines && entry.engines.node)
    .filter(([, entry]) => !semver.satisfies(version, entry.engines.node))
    .map(([name, entry]) => `${name} asks for node ${entry.engines.node}`);

test('the Node.js in use is one the project and every pinned package accept', () => {
  assert.ok(semver.satisfies(process.version, manifest.engines.node), `${process.version} vs ${manifest.engines.node}`);
  assert.deepEqual(refusing(process.version), []);
});

test("Debian 12's Node.js is accepted by the project and by every pinned package", () => {
  assert.ok(semver.satisfies(DEBIAN_12_NODE, manifest.engines.node));
  assert.deepEqual(refusing(DEBIAN_12_NODE), []);
});
