// The words a Linux user reads in the pages: each feature has one name
// everywhere, and no words of another system or of the code's insides are
// left in a page's markup or texts (ui/, the vendored libraries aside).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const UI = path.join(__dirname, '..', '..', 'ui');

function pageFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) return pageFiles(file);
    return /\.(js|html)$/.test(entry.name) ? [file] : [];
  });
}

// A phrase that must not come back, and what the pages say instead.
const RETIRED = [
  ['Screen Wand', 'Screen Awareness'],
  ['Screen context for', 'Screen Awareness (key) sees your screen'],
  ["'Wand'", 'Screen Awareness'],
  ['Quorl Agent', 'Voice Agent'],
  ['Mic permission denied', 'Quorl cannot hear a microphone'],
  ['Calling gateway', 'Processing'],
  ['time(s)', '"once", "2 times"'],
  ['>Inject<', 'Insert'],
  ['macOS', 'words of this desktop'],
  ['Cmd+', 'Ctrl, Alt, Super'],
  ['Launch Quorl when you start your computer', 'Start Quorl when you log in to your desktop'],
];

test("no page says a retired name or another system's words", () => {
  const files = pageFiles(UI);
  assert.ok(files.length > 20, `${files.length} page files read`);
  const found = [];
  for (const file of files) {
    const text = fs.readFileSync(file, 'utf8');
    for (const [phrase, instead] of RETIRED) {
      if (text.includes(phrase)) found.push(`${path.relative(UI, file)}: "${phrase}" (say ${instead})`);
    }
  }
  assert.deepEqual(found, []);
});
