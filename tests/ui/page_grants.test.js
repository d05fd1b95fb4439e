// Each window may call the program's commands its pages call and no others.
// The grants of config/quorl.json are checked against the pages as shipped:
// a granted command that no page of its window names is a grant too many
// (one left behind when a page stopped calling it). The other way round, a
// page calling what its window is not granted, fails every page test that
// reaches the call (the harness refuses it as the shell does), and the
// refusal itself is shown here.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./support/harness');

const CONFIG = JSON.parse(fs.readFileSync(path.join(h.ROOT, 'config', 'quorl.json'), 'utf8'));

// The pages each window shows: the dashboard window goes from the welcome
// page to the set-up and the dashboard; the response window is opened by
// the program on its page.
const WINDOW_PAGES = {
  main: ['welcome.html', 'onboarding.html', 'app.html'],
  bubble: ['index.html'],
  'response-popup': ['response.html'],
};

// The files a page loads: its scripts, their imports, and the modules they
// load by name later (the dashboard's sections).
function filesOf(page) {
  const seen = new Set();
  const queue = [];
  const add = (from, ref) => {
    if (!ref.endsWith('.js')) return;
    const file = ref.startsWith('/') ? path.join(h.UI_DIR, ref) : path.resolve(path.dirname(from), ref);
    if (!seen.has(file) && fs.existsSync(file) && file.startsWith(h.UI_DIR + path.sep)) {
      seen.add(file);
      queue.push(file);
    }
  };
  const html = path.join(h.UI_DIR, page);
  for (const m of fs.readFileSync(html, 'utf8').matchAll(/<script[^>]*\ssrc="([^"]+)"/g)) add(html, m[1]);
  while (queue.length > 0) {
    const file = queue.shift();
    for (const m of fs.readFileSync(file, 'utf8').matchAll(/['"]([^'"\n]+\.js)['"]/g)) add(file, m[1]);
  }
  return [...seen];
}

function literalsOf(pages) {
  const words = new Set();
  for (const file of pages.flatMap(filesOf)) {
    for (const m of fs.readFileSync(file, 'utf8').matchAll(/'([a-z_]+)'|"([a-z_]+)"/g)) words.add(m[1] || m[2]);
  }
  return words;
}

test('the grants name the windows the pages are shown in, each with its own pages', () => {
  assert.deepEqual(Object.keys(CONFIG.grants.commands).sort(), [...CONFIG.grants.windows].sort());
  assert.deepEqual(Object.keys(WINDOW_PAGES).sort(), [...CONFIG.grants.windows].sort());
  for (const w of CONFIG.windows) assert.ok(WINDOW_PAGES[w.label].includes(w.page), `${w.label} shows ${w.page}`);
  // The walk does find what the pages call (the sections' modules too).
  assert.ok(filesOf('app.html').some((f) => f.endsWith(path.join('agents', 'creator.js'))));
});

for (const [label, pages] of Object.entries(WINDOW_PAGES)) {
  test(`every command granted to ${label} is called by its pages`, () => {
    const named = literalsOf(pages);
    const unused = CONFIG.grants.commands[label].filter((name) => !named.has(name));
    assert.deepEqual(unused, []);
  });
}

const suite = h.pageSuite();

// The refusal as a page meets it: the call rejects with the shell's text and
// the program never sees it.
test('a bubble page calling a dashboard command is refused before the program sees it', async () => {
  const native = new h.FakeNative().reply('auth_get_token', 'secret').expectRefusals();
  suite.session = await h.newPage(suite.browser, suite.server, { label: 'bubble', native });
  const { page } = suite.session;
  await page.goto(`${suite.server.origin}/index.html`);
  await page.waitForFunction(() => window.appShell !== undefined);
  const answers = await page.evaluate(() =>
    Promise.all(
      ['auth_get_token', 'start_session', 'microphone_settings_available'].map((name) =>
        window.appShell.core.invoke(name).then(
          (value) => ['ok', value],
          (err) => ['err', String(err)]
        )
      )
    )
  );
  assert.deepEqual(answers, [
    ['err', 'Command auth_get_token is not allowed in window bubble'],
    ['err', 'Command start_session not found'],
    ['err', 'Command microphone_settings_available not found'],
  ]);
  assert.deepEqual(native.callsOf('auth_get_token'), []);
  assert.deepEqual(
    native.refused.map((r) => r.name),
    ['auth_get_token', 'start_session']
  );
});
