// A dictation while the dashboard has the focus (shared/dictation.js
// through the frame, router.js): the text the native side sends as
// "own-field-text" goes into the focused field at its caret, replacing its
// selection, with the input event the section's own handlers take; a
// field that takes no text, a window without the focus, or no field at all
// leave everything as it was, and Home's box catches only a text no field
// took.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

const USER = { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' };

function dashboardNative() {
  return new h.FakeNative()
    .reply('auth_get_user', USER)
    .reply('get_hotkey_config', { dictation_key: 'ShiftRight', wand_key: 'AltLeft', agent_key: 'MetaRight' })
    .reply('update_language_settings', null)
    .reply('set_wand_screenshot_enabled', null)
    .reply('fetch_user_stats', { streak: 1, total_time_saved_ms: 0, total_words: 0 })
    .on('load_dictionary_page', (args) => {
      const words = ['apple', 'banana', 'apricot'].filter((w) => w.includes((args.query || '').toLowerCase()));
      return {
        total: 3,
        found: words.length,
        version: '1',
        entries: words.map((word, i) => ({ id: String(i), word, created_at: 1, updated_at: 1 })),
      };
    });
}

async function openDashboard() {
  const native = dashboardNative();
  // Home first, as the dashboard opens: its box listens from then on.
  const { page } = await h.openSection(suite, { hash: '#home', keep: ['home/home.js', 'lists/dictionary.js'], native });
  await h.waitFor(() => page.evaluate(() => document.getElementById('test-input') !== null), { what: 'Home' });
  await h.navigate(page, 'dictionary');
  await h.waitFor(() => page.evaluate(() => document.querySelectorAll('#dictionary-list .list-row').length === 3), {
    what: 'the dictionary',
  });
  await h.waitFor(() => native.listens.includes('own-field-text'), { what: 'the frame listening' });
  // Every input event a field fires, with what it says was typed.
  await page.evaluate(() => {
    window.__inputs = [];
    document.addEventListener('input', (e) => window.__inputs.push([e.target.id, e.inputType, e.data]), true);
  });
  return { page, native };
}

// What the session sends when the dashboard has the focus: the text for
// its field, then the result.
async function dictate(page, text) {
  await h.emit(page, 'own-field-text', text);
  await h.emit(page, 'result-text', text);
}

const state = (page, selector) =>
  page.evaluate(
    (sel) => ({
      value: document.querySelector(sel).value ?? document.querySelector(sel).textContent,
      inputs: window.__inputs.splice(0),
      home: document.getElementById('test-input').value,
    }),
    selector
  );

test('the focused field takes the text at its caret, and the section answers as to typing', async () => {
  const { page } = await openDashboard();
  const cases = [
    {
      name: 'a search with its text selected: replaced',
      prepare: () => {
        const f = document.getElementById('dictionary-search');
        f.hidden = false;
        f.value = 'xyz';
        f.focus();
        f.select();
      },
      selector: '#dictionary-search',
      text: 'ap',
      value: 'ap',
      inputs: [['dictionary-search', 'insertText', 'ap']],
    },
    {
      name: 'the word field, caret inside its text',
      prepare: () => {
        document.querySelector('.list-add-btn').click();
        const f = document.getElementById('word-input');
        f.value = 'Quorlword';
        f.focus();
        f.setSelectionRange(5, 5);
      },
      selector: '#word-input',
      text: ' ',
      value: 'Quorl word',
      inputs: [['word-input', 'insertText', ' ']],
    },
    {
      name: 'an editable element of a page',
      prepare: () => {
        const box = document.createElement('div');
        box.id = 'editable-box';
        box.contentEditable = 'true';
        box.textContent = 'Dear';
        document.getElementById('page-dictionary').append(box);
        box.focus();
        const range = document.createRange();
        range.selectNodeContents(box);
        range.collapse(false);
        window.getSelection().removeAllRanges();
        window.getSelection().addRange(range);
      },
      selector: '#editable-box',
      text: ', Ada',
      value: 'Dear, Ada',
      inputs: [['editable-box', 'insertText', ', Ada']],
    },
  ];
  for (const c of cases) {
    await page.evaluate(c.prepare);
    await dictate(page, c.text);
    assert.deepEqual(await state(page, c.selector), { value: c.value, inputs: c.inputs, home: '' }, c.name);
  }
  // The search filtered the list, as typed words do.
  await h.waitFor(() => page.evaluate(() => document.querySelectorAll('#dictionary-list .list-row').length === 2), {
    what: 'the search to filter',
  });
});

test('where no field takes it, nothing changes but Home catching the text', async () => {
  const { page } = await openDashboard();
  const cases = [
    {
      name: 'a check box has the focus',
      prepare: () => {
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.id = 'a-box';
        document.getElementById('page-dictionary').append(box);
        box.focus();
      },
      selector: '#a-box',
      text: 'one',
      value: 'on',
      home: 'one',
    },
    {
      name: 'a read-only field has the focus',
      prepare: () => {
        const f = document.createElement('textarea');
        f.id = 'read-only';
        f.readOnly = true;
        f.value = 'fixed';
        document.getElementById('page-dictionary').append(f);
        f.focus();
      },
      selector: '#read-only',
      text: 'two',
      value: 'fixed',
      home: 'one two',
    },
    {
      name: 'a field has the focus, but another application the window focus',
      prepare: () => {
        const f = document.getElementById('word-input');
        document.querySelector('.list-add-btn').click();
        f.value = 'kept';
        f.focus();
        document.hasFocus = () => false;
      },
      selector: '#word-input',
      text: 'three',
      value: 'kept',
      home: 'one two',
    },
  ];
  for (const c of cases) {
    await page.evaluate(c.prepare);
    await dictate(page, c.text);
    assert.deepEqual(await state(page, c.selector), { value: c.value, inputs: [], home: c.home }, c.name);
  }
});
