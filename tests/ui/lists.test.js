// The Dictionary and Snippets sections (lists/dictionary.js and
// lists/snippets.js on lists/editor.js) against the stand-in shell, whose commands
// keep a list as the native side does and answer a page of it at a time:
// reading, paging, searching, adding, editing, deleting, the checks before
// a save, the keys of the form, one save at a time and a change made
// outside the section.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

// What differs between the two sections.
const SECTIONS = {
  dictionary: {
    route: 'dictionary',
    add: 'Add Word',
    form: '#dictionary-form',
    fields: { word: '#word-input' },
    count: '#word-count',
    list: '#dictionary-list',
    empty: '#dictionary-empty',
    titles: ['Add a new word', 'Edit word'],
    page: 'load_dictionary_page',
    save: 'save_dictionary_entry',
    remove: 'delete_dictionary_entry',
    entry: (id, n) => ({ id, word: `word ${n}`, created_at: 1, updated_at: 1 }),
    counts: [
      [1, '1 word in your dictionary'],
      [2, '2 words in your dictionary'],
    ],
  },
  snippets: {
    route: 'snippets',
    add: 'Add Snippet',
    form: '#snippet-form',
    fields: { title: '#title-input', content: '#content-input' },
    count: '#snippet-count',
    list: '#snippet-list',
    empty: '#snippets-empty',
    titles: ['Add a new snippet', 'Edit snippet'],
    page: 'load_snippets_page',
    save: 'save_snippet_entry',
    remove: 'delete_snippet_entry',
    entry: (id, n) => ({ id, title: `phrase ${n}`, content: `expansion ${n}`, created_at: 1, updated_at: 1 }),
    counts: [
      [1, '1 snippet'],
      [2, '2 snippets'],
    ],
  },
};

// The native side's list: saves with an id that exists replace in place,
// any other save goes in front under a new id; deletes remove every match.
// A page holds the entries whose texts contain the query in any letter
// case, from the offset on; its version changes with every change of the
// list, native.change() being one made outside the section.
function listNative(section, initial) {
  const native = new h.FakeNative().reply('auth_get_user', {
    uid: 'u-1',
    email: 'ada@example.com',
    display_name: null,
    provider: 'password',
  });
  native.list = initial.map((e) => ({ ...e }));
  let next = 1000;
  let version = 1;
  native.change = (fn) => {
    fn(native.list);
    version++;
  };
  const texts = (e) => (section.route === 'dictionary' ? [e.word] : [e.title, e.content]);
  native
    .on(section.page, (args) => {
      const query = (args.query || '').toLowerCase();
      const found = native.list.filter((e) => texts(e).some((t) => t.toLowerCase().includes(query)));
      const offset = args.offset || 0;
      return {
        total: native.list.length,
        found: found.length,
        version: String(version),
        entries: found.slice(offset, offset + (args.limit === undefined ? 100 : args.limit)).map((e) => ({ ...e })),
      };
    })
    .on(section.save, (args) => {
      version++;
      const fields = { ...args };
      delete fields.id;
      const at = args.id === undefined ? -1 : native.list.findIndex((e) => e.id === args.id);
      if (at >= 0) {
        native.list[at] = { ...native.list[at], ...fields, updated_at: 2 };
        return native.list[at];
      }
      const entry = { id: String(next++), ...fields, created_at: 2, updated_at: 2 };
      native.list.unshift(entry);
      return entry;
    })
    .on(section.remove, (args) => {
      version++;
      native.list = native.list.filter((e) => e.id !== args.id);
      return null;
    });
  return native;
}

async function openList(section, { native, clock = false, look = {} } = {}) {
  await h.openSection(suite, {
    hash: '#' + section.route,
    keep: ['lists/dictionary.js', 'lists/snippets.js'],
    native,
    clock,
    ...look,
  });
  await h.waitFor(() => native.callsOf(section.page).length === 1, { what: section.page });
  return suite.session;
}

const view = (page, section) =>
  page.evaluate(
    (s) => {
      const $ = (sel) => document.querySelector(sel);
      return {
        count: $(s.count).textContent,
        bold: $(s.count + ' strong') ? $(s.count + ' strong').textContent : null,
        rows: Array.from(document.querySelectorAll(s.list + ' .list-row'), (r) =>
          Array.from(r.querySelectorAll('.list-row-text > div'), (d) => d.textContent)
        ),
        empty: !$(s.empty).hidden,
        form: !$(s.form).hidden,
      };
    },
    { count: section.count, list: section.list, empty: section.empty, form: section.form }
  );

const rowsOf = (section, entries) =>
  entries.map((e) => (section.route === 'dictionary' ? [e.word] : [e.title, e.content]));

// Deletes the nth row as the user does: its "Delete", then the dialog's.
async function removeRow(page, section, nth) {
  await page.click(`${section.list} .list-row:nth-child(${nth}) .list-delete-btn`, { force: true });
  await page.click('.confirm-dialog[open] .confirm-action');
}

const waitRows = (page, section, n) =>
  h.waitFor(async () => (await view(page, section)).rows.length === n, { what: `${n} rows` });

const formState = (page, section) =>
  page.evaluate(
    (s) => {
      const form = document.querySelector(s.form);
      return {
        title: form.querySelector('.list-form-title').textContent,
        save: form.querySelector('.list-save-btn').textContent,
        values: s.fields.map((f) => document.querySelector(f).value),
        focused: document.activeElement ? '#' + document.activeElement.id : null,
      };
    },
    { form: section.form, fields: Object.values(section.fields) }
  );

async function fill(page, section, values) {
  for (const [key, selector] of Object.entries(section.fields)) await page.fill(selector, values[key]);
}

for (const section of Object.values(SECTIONS)) {
  const name = section.route;
  const keys = Object.keys(section.fields);
  const lastField = section.fields[keys[keys.length - 1]];

  test(`${name}: the list as read, its count line, and an empty list`, async () => {
    const two = [section.entry('2', 2), section.entry('1', 1)];
    two[0][keys[0]] = '<b>bold</b> & <i>co</i>';
    let native = listNative(section, two);
    let { page } = await openList(section, { native });
    await waitRows(page, section, 2);
    assert.deepEqual(await view(page, section), {
      count: section.counts[1][1],
      bold: '2',
      rows: rowsOf(section, two),
      empty: false,
      form: false,
    });
    assert.equal(await page.$$eval(`${section.list} b, ${section.list} i`, (e) => e.length), 0);
    await suite.session.context.close();

    native = listNative(section, [section.entry('1', 1)]);
    ({ page } = await openList(section, { native }));
    await waitRows(page, section, 1);
    assert.equal((await view(page, section)).count, section.counts[0][1]);
    await suite.session.context.close();

    native = listNative(section, []);
    ({ page } = await openList(section, { native }));
    await h.waitFor(async () => (await view(page, section)).empty, { what: 'the empty state' });
    assert.deepEqual(await view(page, section), { count: '', bold: null, rows: [], empty: true, form: false });
  });

  test(`${name}: adding puts the trimmed entry first; editing keeps its place`, async () => {
    const native = listNative(section, [section.entry('2', 2), section.entry('1', 1)]);
    const { page } = await openList(section, { native });
    await waitRows(page, section, 2);

    await page.click(`text=${section.add}`);
    assert.deepEqual(await formState(page, section), {
      title: section.titles[0],
      save: 'Save',
      values: keys.map(() => ''),
      focused: section.fields[keys[0]],
    });
    const added = Object.fromEntries(
      keys.map((k) => [k, k === 'content' ? '  line one\nline two \n' : `  new ${k}\t`])
    );
    await fill(page, section, added);
    await page.click(`${section.form} .list-save-btn`);
    await waitRows(page, section, 3);
    const trimmed = Object.fromEntries(keys.map((k) => [k, k === 'content' ? 'line one\nline two' : `new ${k}`]));
    assert.deepEqual(native.callsOf(section.save)[0].args, trimmed, 'no id while adding');
    const shown = await view(page, section);
    assert.deepEqual(shown.rows[0], rowsOf(section, [trimmed])[0]);
    assert.equal(shown.form, false);
    assert.equal(shown.count, `3 ${section.counts[1][1].replace(/^2 /, '')}`);

    // Edit the last row: the form holds its texts, and the row stays last.
    await page.click(`${section.list} .list-row:nth-child(3) .list-edit-btn`, { force: true });
    const editing = await formState(page, section);
    assert.deepEqual(editing, {
      title: section.titles[1],
      save: 'Update',
      values: keys.map((k) => section.entry('1', 1)[k]),
      focused: section.fields[keys[0]],
    });
    await page.fill(section.fields[keys[0]], 'changed');
    await page.click(`${section.form} .list-save-btn`);
    await h.waitFor(async () => !(await view(page, section)).form, { what: 'the form closed' });
    assert.equal(native.callsOf(section.save)[1].args.id, '1');
    assert.equal((await view(page, section)).rows[2][0], 'changed');
    assert.deepEqual(
      native.list.map((e) => e.id),
      ['1000', '2', '1']
    );

    // An entry gone from the native side is stored anew and shown in its place.
    await page.click(`${section.list} .list-row:nth-child(2) .list-edit-btn`, { force: true });
    native.list = native.list.filter((e) => e.id !== '2');
    await page.fill(section.fields[keys[0]], 'stored anew');
    await page.click(`${section.form} .list-save-btn`);
    await h.waitFor(async () => (await view(page, section)).rows[1][0] === 'stored anew', { what: 'the new entry' });
    assert.equal((await view(page, section)).rows.length, 3);
    // Opening the form again refills it; Cancel empties and closes it.
    await page.click(`text=${section.add}`);
    await page.fill(section.fields[keys[0]], 'draft');
    await page.click(`${section.list} .list-row:nth-child(1) .list-edit-btn`, { force: true });
    assert.equal((await formState(page, section)).values[0], 'new ' + keys[0]);
    await page.click(`${section.form} .list-cancel-btn`);
    assert.equal((await view(page, section)).form, false);
    await page.click(`text=${section.add}`);
    assert.deepEqual(
      (await formState(page, section)).values,
      keys.map(() => '')
    );
  });

  test(`${name}: a blank field sends nothing and is marked red for 1.5 s, first field first`, async () => {
    const native = listNative(section, []);
    const { page } = await openList(section, { native, clock: true });
    await h.waitFor(async () => (await view(page, section)).empty, { what: 'the empty state' });
    await page.click(`text=${section.add}`);
    const invalid = () =>
      page.evaluate(
        (fields) => fields.filter((f) => document.querySelector(f).classList.contains('invalid')),
        Object.values(section.fields)
      );
    await fill(page, section, Object.fromEntries(keys.map((k) => [k, ' \n\t '])));
    await page.click(`${section.form} .list-save-btn`);
    assert.deepEqual(await invalid(), [section.fields[keys[0]]]);
    assert.equal((await formState(page, section)).focused, section.fields[keys[0]]);
    await page.clock.runFor(1499);
    assert.deepEqual(await invalid(), [section.fields[keys[0]]]);
    await page.clock.runFor(1);
    assert.deepEqual(await invalid(), []);
    if (keys.length > 1) {
      await page.fill(section.fields.title, 'phrase');
      await page.click(`${section.form} .list-save-btn`);
      assert.deepEqual(await invalid(), [section.fields.content]);
      assert.equal((await formState(page, section)).focused, section.fields.content);
    }
    assert.equal(native.callsOf(section.save).length, 0);
  });

  test(`${name}: one save at a time; a failed save keeps the form and its texts`, async () => {
    const native = listNative(section, []);
    const { page, logs } = await openList(section, { native });
    await h.waitFor(async () => (await view(page, section)).empty, { what: 'the empty state' });
    const save = native.hold(section.save);
    await page.click(`text=${section.add}`);
    await fill(page, section, Object.fromEntries(keys.map((k) => [k, `twice ${k}`])));
    await page.click(`${section.form} .list-save-btn`);
    await h.waitFor(() => save.waiting === 1, { what: 'the save' });
    assert.equal(await page.$eval(`${section.form} .list-save-btn`, (b) => b.disabled), true);
    // A second click (forced past the disabled state) and Enter send nothing more.
    await page.$eval(`${section.form} .list-save-btn`, (b) => b.click());
    if (keys.length === 1) await page.press(lastField, 'Enter');
    // Calls reach the native side in order: once this one is there, any
    // second save would be too (the barrier is a command the dashboard may
    // call, which this section never does).
    await page.evaluate(() => appShell.core.invoke('get_location_status').catch(() => null));
    assert.equal(native.callsOf('get_location_status').length, 1);
    assert.equal(native.callsOf(section.save).length, 1);
    save.reject('Write: No space left on device');
    await h.waitFor(() => logs.some((l) => l.includes('No space left on device')), { what: 'the logged failure' });
    assert.equal((await view(page, section)).form, true);
    assert.deepEqual(
      (await formState(page, section)).values,
      keys.map((k) => `twice ${k}`)
    );
    assert.equal(await page.$eval(`${section.form} .list-save-btn`, (b) => b.disabled), false);
    assert.deepEqual((await view(page, section)).rows, []);

    // Tried again: stored once.
    await page.click(`${section.form} .list-save-btn`);
    await h.waitFor(() => save.waiting === 1, { what: 'the second save' });
    save.resolve({ id: '77', ...Object.fromEntries(keys.map((k) => [k, `twice ${k}`])), created_at: 3, updated_at: 3 });
    await waitRows(page, section, 1);
    assert.equal(native.callsOf(section.save).length, 2);
    assert.equal((await view(page, section)).form, false);
  });

  // With a keyboard (or a screen reader) the user never loses their place:
  // Save, Escape and Delete leave the focus on the next sensible control,
  // each row's buttons name their row, a deletion is asked first and counts
  // read with separators. In both looks, in the smallest window.
  for (const look of [
    { colorScheme: 'light', viewport: { width: 800, height: 500 } },
    { colorScheme: 'dark', viewport: { width: 800, height: 500 } },
  ]) {
    test(`${name}: the keyboard path keeps its place and row buttons name their row (${look.colorScheme})`, async () => {
      const many = Array.from({ length: 12480 }, (_, i) => section.entry(String(12480 - i), 12480 - i));
      const native = listNative(section, many);
      const { page } = await openList(section, {
        native,
        look: { colorScheme: look.colorScheme, viewport: look.viewport },
      });
      await waitRows(page, section, 100);
      const focused = () =>
        page.evaluate(() => {
          const a = document.activeElement;
          return a ? a.getAttribute('aria-label') || a.textContent : null;
        });
      const first = Object.keys(section.fields)[0];
      const nameOf = (n) => section.entry(String(n), n)[first];
      assert.equal((await view(page, section)).bold, '12,480');
      assert.equal(await page.textContent(`#page-${name} .list-more-btn`), 'Show 100 more (12,380 not shown)');
      // The buttons as a screen reader names them.
      const second = page.locator(`${section.list} .list-row[data-id="12479"]`);
      assert.deepEqual(
        await second.locator('button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label'))),
        [`Edit ${nameOf(12479)}`, `Delete ${nameOf(12479)}`]
      );

      // Add, Save: the focus is on the new row's "Edit".
      await page.click(`text=${section.add}`);
      for (const [i, field] of Object.values(section.fields).entries()) await page.fill(field, `added ${i}`);
      await page.click(`${section.form} .list-save-btn`);
      await h.waitFor(async () => (await focused()) === 'Edit added 0', { what: 'the focus on the saved row' });
      // Edit, Escape: back on the same "Edit".
      await page.keyboard.press('Enter');
      assert.equal((await view(page, section)).form, true);
      await page.keyboard.press('Escape');
      assert.equal((await view(page, section)).form, false);
      assert.equal(await focused(), 'Edit added 0');
      // Add, Escape: back on the add button.
      await page.click(`text=${section.add}`);
      await page.keyboard.press('Escape');
      assert.equal((await focused()).replace(/^\+\s*/, ''), section.add);

      // Delete asks first; "Cancel" keeps the row and the focus where it was.
      await second.locator('.list-delete-btn').focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector('.confirm-dialog[open]');
      assert.equal(await page.textContent('.confirm-dialog .confirm-title'), `Delete “${nameOf(12479)}”?`);
      assert.equal(await focused(), 'Cancel');
      await page.keyboard.press('Escape');
      await h.waitFor(async () => (await page.$('.confirm-dialog')) === null, { what: 'the dialog closed' });
      assert.equal(native.callsOf(section.remove).length, 0);
      assert.equal(await focused(), `Delete ${nameOf(12479)}`);
      // Confirmed: the row goes and the focus is on the next row's "Delete".
      await page.keyboard.press('Enter');
      await page.waitForSelector('.confirm-dialog[open]');
      await page.click('.confirm-dialog[open] .confirm-action');
      await h.waitFor(async () => (await focused()) === `Delete ${nameOf(12478)}`, { what: 'the next row focused' });
      assert.deepEqual(
        native.callsOf(section.remove).map((c) => c.args),
        [{ id: '12479' }]
      );
      assert.equal((await view(page, section)).bold, '12,480');
    });
  }

  test(`${name}: deleting removes the row; the last one leaves the empty state; a failure keeps it`, async () => {
    const native = listNative(section, [section.entry('2', 2), section.entry('1', 1)]);
    const { page, logs } = await openList(section, { native });
    await waitRows(page, section, 2);
    const remove = native.handlers.get(section.remove);
    native.fail(section.remove, 'Write: read-only');
    await removeRow(page, section, 1);
    await h.waitFor(() => logs.some((l) => l.includes('Write: read-only')), { what: 'the failure' });
    assert.equal((await view(page, section)).rows.length, 2);

    native.on(section.remove, remove);
    await removeRow(page, section, 1);
    await waitRows(page, section, 1);
    assert.deepEqual(
      native.callsOf(section.remove).map((c) => c.args),
      [{ id: '2' }, { id: '2' }]
    );
    assert.equal((await view(page, section)).count, section.counts[0][1]);
    await removeRow(page, section, 1);
    await h.waitFor(async () => (await view(page, section)).empty, { what: 'the empty state' });
    assert.deepEqual(await view(page, section), { count: '', bold: null, rows: [], empty: true, form: false });
  });
  test(`${name}: a long list comes a page at a time; rows past the first page are edited and deleted`, async () => {
    // Newest first, as the native side keeps them: entry 250 down to 1.
    const many = Array.from({ length: 250 }, (_, i) => section.entry(String(250 - i), 250 - i));
    const native = listNative(section, many);
    const { page } = await openList(section, { native });
    await waitRows(page, section, 100);
    const more = `#page-${name} .list-more-btn`;
    const first = keys[0];
    assert.deepEqual(
      native.callsOf(section.page).map((c) => c.args),
      [{ query: '', offset: 0, limit: 100 }]
    );
    let shown = await view(page, section);
    assert.equal(shown.bold, '250');
    assert.deepEqual(shown.rows, rowsOf(section, many.slice(0, 100)));
    assert.equal(await page.textContent(more), 'Show 100 more (150 not shown)');
    await page.click(more);
    await waitRows(page, section, 200);
    assert.deepEqual(native.callsOf(section.page)[1].args, { query: '', offset: 100, limit: 100 });
    assert.deepEqual((await view(page, section)).rows, rowsOf(section, many.slice(0, 200)));
    assert.equal(await page.textContent(more), 'Show 50 more (50 not shown)');

    // Row 150 (entry 101) is edited in its place, row 160 (entry 91) deleted.
    await page.click(`${section.list} .list-row:nth-child(150) .list-edit-btn`, { force: true });
    assert.deepEqual(
      (await formState(page, section)).values,
      keys.map((k) => section.entry('101', 101)[k])
    );
    await page.fill(section.fields[first], 'changed');
    await page.click(`${section.form} .list-save-btn`);
    await h.waitFor(async () => (await view(page, section)).rows[149][0] === 'changed', { what: 'the edited row' });
    assert.equal(native.callsOf(section.save)[0].args.id, '101');
    await removeRow(page, section, 160);
    await waitRows(page, section, 199);
    assert.deepEqual(
      native.callsOf(section.remove).map((c) => c.args),
      [{ id: '91' }]
    );
    shown = await view(page, section);
    assert.equal(shown.bold, '249');
    assert.equal(shown.rows[159][0], section.entry('90', 90)[first]);
    assert.equal(await page.textContent(more), 'Show 50 more (50 not shown)');
    // The list changed since its rows were read: "Show more" reads them all
    // again with the next page, and the rows are the native side's.
    await page.click(more);
    await waitRows(page, section, 249);
    assert.deepEqual(
      native
        .callsOf(section.page)
        .slice(2)
        .map((c) => c.args),
      [
        { query: '', offset: 199, limit: 100 },
        { query: '', offset: 0, limit: 299 },
      ]
    );
    assert.deepEqual((await view(page, section)).rows, rowsOf(section, native.list));
    assert.equal(await page.isVisible(more), false);
  });

  test(`${name}: the search looks through the whole list, not only the rows drawn`, async () => {
    const many = Array.from({ length: 250 }, (_, i) => section.entry(String(250 - i), 250 - i));
    const native = listNative(section, many);
    const { page } = await openList(section, { native });
    await waitRows(page, section, 100);
    const more = `#page-${name} .list-more-btn`;
    const status = `#page-${name} .list-status`;
    const search = `#page-${name} .list-search`;
    const first = keys[0];
    // Entry 17 and 170-179, none of them drawn yet, in any letter case.
    await page.fill(search, `  ${section.entry('17', 17)[first].toUpperCase()} `);
    await waitRows(page, section, 11);
    assert.deepEqual(native.callsOf(section.page).at(-1).args, {
      query: section.entry('17', 17)[first].toUpperCase(),
      offset: 0,
      limit: 100,
    });
    assert.equal(
      await page.textContent(status),
      section.route === 'dictionary' ? '11 words match' : '11 snippets match'
    );
    assert.deepEqual((await view(page, section)).rows.map((r) => r[0]).slice(0, 2), [
      section.entry('179', 179)[first],
      section.entry('178', 178)[first],
    ]);
    assert.equal(await page.isVisible(more), false);
    assert.equal((await view(page, section)).bold, '250', 'the count is the whole list');
    await page.fill(search, section.entry('42', 42)[keys[keys.length - 1]]);
    await waitRows(page, section, 1);
    await page.fill(search, 'nothing like it');
    await waitRows(page, section, 0);
    assert.match(await page.textContent(status), /^No (word|snippet) matches$/);
    assert.equal((await view(page, section)).empty, false, 'the empty state is for an empty list');
    // "entry 1" matches 111 entries: a page of them, then the next.
    await page.fill(search, section.entry('1', 1)[first]);
    await waitRows(page, section, 100);
    assert.equal(await page.textContent(more), 'Show 11 more (11 not shown)');
    await page.click(more);
    await waitRows(page, section, 111);

    // Tab goes from the search to the row's buttons; editing and deleting
    // a found entry still work, and the rows follow the search.
    await page.fill(search, section.entry('17', 17)[first]);
    await waitRows(page, section, 11);
    await page.focus(search);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Edit');
    await page.keyboard.press('Enter');
    assert.deepEqual(
      (await formState(page, section)).values,
      keys.map((k) => section.entry('179', 179)[k])
    );
    await page.fill(section.fields[first], 'renamed');
    await page.click(`${section.form} .list-save-btn`);
    await waitRows(page, section, 10);
    assert.equal(native.callsOf(section.save)[0].args.id, '179');
    await page.focus(search);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete');
    await page.keyboard.press('Enter');
    // The question comes with "Cancel" focused; the next key is its "Delete".
    await page.waitForSelector('.confirm-dialog[open]');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await waitRows(page, section, 9);
    assert.deepEqual(
      native.callsOf(section.remove).map((c) => c.args),
      [{ id: '178' }]
    );
    const shown = await view(page, section);
    assert.equal(shown.bold, '249');
    assert.equal(shown.rows[0][0], section.entry('177', 177)[first]);
    await page.fill(search, '');
    await waitRows(page, section, 100);
    assert.equal(await page.textContent(status), '');
    assert.equal(await page.textContent(more), 'Show 100 more (149 not shown)');
    assert.equal((await view(page, section)).rows[71][0], 'renamed');
  });

  test(`${name}: a later visit shows a change made outside the section, and draws nothing anew without one`, async () => {
    const native = listNative(
      section,
      Array.from({ length: 150 }, (_, i) => section.entry(String(150 - i), 150 - i))
    );
    const { page } = await openList(section, { native });
    await waitRows(page, section, 100);
    const mark = () => page.$eval(`${section.list} .list-row`, (r) => (r.dataset.seen = 'yes'));
    const marked = () => page.$eval(`${section.list} .list-row`, (r) => r.dataset.seen === 'yes');
    const visit = async () => {
      const calls = native.callsOf(section.page).length;
      await h.navigate(page, 'home');
      await h.navigate(page, section.route);
      await h.waitFor(() => native.callsOf(section.page).length === calls + 1, { what: 'the list read again' });
      await native.settled();
    };
    await mark();
    await visit();
    assert.deepEqual(native.callsOf(section.page).at(-1).args, { query: '', offset: 0, limit: 100 });
    assert.equal(await marked(), true, 'the same rows');

    // Another program (or another window) adds an entry and removes one.
    native.change((list) => {
      list.unshift(section.entry('500', 500));
      list.splice(
        list.findIndex((e) => e.id === '140'),
        1
      );
    });
    await visit();
    await h.waitFor(async () => (await view(page, section)).rows[0][0] === section.entry('500', 500)[keys[0]], {
      what: 'the outside change',
    });
    const shown = await view(page, section);
    assert.equal(shown.bold, '150');
    assert.deepEqual(shown.rows, rowsOf(section, native.list.slice(0, 100)));
    assert.equal(await page.textContent(`#page-${name} .list-more-btn`), 'Show 50 more (50 not shown)');
  });
}

test('the keys: Enter saves a word; in a snippet it moves on, then breaks the line; Escape closes', async () => {
  let section = SECTIONS.dictionary;
  let native = listNative(section, []);
  let { page } = await openList(section, { native });
  await page.click('text=Add Word');
  await page.fill('#word-input', 'gRPC');
  await page.press('#word-input', 'Enter');
  await waitRows(page, section, 1);
  await page.click('text=Add Word');
  await page.fill('#word-input', 'left');
  await page.press('#word-input', 'Escape');
  assert.equal((await view(page, section)).form, false);
  assert.equal(native.callsOf(section.save).length, 1);
  await suite.session.context.close();

  section = SECTIONS.snippets;
  native = listNative(section, []);
  ({ page } = await openList(section, { native }));
  await page.click('text=Add Snippet');
  await page.fill('#title-input', 'sig');
  await page.press('#title-input', 'Enter');
  assert.equal((await formState(page, section)).focused, '#content-input');
  await page.keyboard.type('Best,');
  await page.keyboard.press('Enter');
  await page.keyboard.type('Ada');
  assert.equal(await page.inputValue('#content-input'), 'Best,\nAda');
  assert.equal(native.callsOf(section.save).length, 0);
  await page.press('#content-input', 'Escape');
  assert.equal((await view(page, section)).form, false);
  await page.click('text=Add Snippet');
  await page.press('#title-input', 'Escape');
  assert.equal((await view(page, section)).form, false);
  assert.equal(native.callsOf(section.save).length, 0);
});

test("the sections' texts as the user sees them, and nothing sent without the shell", async () => {
  const native = listNative(SECTIONS.snippets, []).reply('load_dictionary_page', {
    total: 0,
    found: 0,
    version: '1',
    entries: [],
  });
  const { page } = await openList(SECTIONS.snippets, { native });
  await h.waitFor(async () => (await view(page, SECTIONS.snippets)).empty, { what: 'the empty state' });
  const texts = (id) => page.evaluate((i) => document.getElementById(i).innerText.replace(/\s+/g, ' ').trim(), id);
  assert.equal(
    await texts('snippets-empty'),
    '📋 No snippets yet Create trigger phrases that automatically expand when you speak them. Say "my email address" and Quorl types your actual email.'
  );
  assert.equal(await page.getAttribute('#title-input', 'placeholder'), 'e.g. "my email address", "company name"');
  assert.equal(await page.evaluate(() => document.getElementById('content-input').tagName), 'TEXTAREA');
  await h.navigate(page, 'dictionary');
  await h.waitFor(() => native.callsOf('load_dictionary_page').length === 1, { what: 'the dictionary' });
  await h.waitFor(async () => (await texts('page-dictionary')).includes('No custom words yet'), {
    what: 'its empty state',
  });
  assert.equal(
    await texts('page-dictionary'),
    'Dictionary Add custom words so Quorl recognizes them correctly + Add Word 📖 No custom words yet Add names, technical terms, or brand names so Quorl spells them correctly when you speak.'
  );
  assert.equal(await page.getAttribute('#word-input', 'placeholder'), 'e.g. Kubernetes, Quorl, gRPC');
  await suite.session.context.close();

  suite.session = await h.newPage(suite.browser, suite.server, { shell: false });
  const bare = suite.session.page;
  await bare.clock.install();
  await h.freezeClock(bare);
  await bare.goto(`${suite.server.origin}/app.html#dictionary`);
  await bare.clock.runFor(2500);
  await h.waitFor(() => bare.isVisible('text=Add Word'), { what: 'the section' });
  await bare.click('text=Add Word');
  await bare.fill('#word-input', 'offline');
  await bare.press('#word-input', 'Enter');
  assert.equal(await bare.isVisible('#dictionary-form'), true);
  assert.deepEqual(suite.session.native.calls, []);
});
