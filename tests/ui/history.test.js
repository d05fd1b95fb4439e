// The History section (history.js in app.html) against the stand-in shell,
// whose commands keep a history as the native side does (newest first,
// filtered by mode, offset and limit): the cards and their times, the
// filter, "Load More" (exact across deletions, new sessions and failures),
// copy, delete and clear all.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

// Friday 15 March 2024, noon UTC.
const NOW = Date.UTC(2024, 2, 15, 12, 0, 0);
const MIN = 60000;

const entry = (n, mode = 'dictation', extra = {}) => ({
  id: String(100000 + n),
  text: `text ${n}`,
  mode,
  timestamp_ms: NOW - n * MIN,
  ...extra,
});

// n entries, newest (number 0) first.
const many = (n) => Array.from({ length: n }, (_, i) => entry(i));

function historyNative(initial) {
  const native = new h.FakeNative().reply('auth_get_user', {
    uid: 'u-1',
    email: 'ada@example.com',
    display_name: null,
    provider: 'password',
  });
  native.history = initial.map((e) => ({ ...e }));
  native
    .on('history_get_entries', (args) => {
      const offset = args.offset === null || args.offset === undefined ? 0 : args.offset;
      const limit = args.limit === null || args.limit === undefined ? 50 : args.limit;
      return native.history.filter((e) => args.mode === null || e.mode === args.mode).slice(offset, offset + limit);
    })
    .on('history_delete_entry', (args) => {
      native.history = native.history.filter((e) => e.id !== args.id);
      return null;
    })
    .on('history_clear_all', () => {
      native.history = [];
      return null;
    });
  return native;
}

async function openHistory(native, { storage } = {}) {
  await h.openSection(suite, { hash: '#history', keep: ['history/history.js'], native, storage, clockAt: NOW });
  await h.waitFor(() => native.callsOf('history_get_entries').length === 1, { what: 'the first page' });
  return suite.session;
}

const state = (page) =>
  page.evaluate(() => ({
    ids: Array.from(document.querySelectorAll('#history-list .history-card'), (c) => c.dataset.id),
    empty: !document.getElementById('history-empty').hidden,
    more: !document.getElementById('load-more').hidden,
  }));

const idsOf = (entries) => entries.map((e) => e.id);

async function waitCards(page, n) {
  await h.waitFor(async () => (await state(page)).ids.length === n, { what: `${n} cards` });
  return state(page);
}

const loadMore = (page) => page.click('#history-load-more-btn');

// Waits until a call of history_get_entries beyond the first `count` ones
// has been answered and its page applied (the button is enabled again).
async function afterLoads(page, native, count) {
  await h.waitFor(() => native.callsOf('history_get_entries').length > count, { what: 'another read' });
  await h.waitFor(() => page.$eval('#history-load-more-btn', (b) => !b.disabled), { what: 'the load done' });
}

test('the cards: badges, the two blocks of wand and agent entries, texts as text, times', async () => {
  const entries = [
    entry(0, 'dictation', { text: 'Just <b>spoken</b>', timestamp_ms: NOW - 59000 }),
    entry(1, 'command', { input: 'make it formal', text: 'Dear Sir', timestamp_ms: NOW - 60000 }),
    entry(2, 'command', { text: 'no input', timestamp_ms: NOW - 59 * MIN }),
    entry(3, 'agent', { input: 'what is on today', text: 'Two meetings', timestamp_ms: NOW - 60 * MIN }),
    entry(4, 'agent', { text: 'Sent.', timestamp_ms: NOW - 23 * 60 * MIN }),
    entry(5, 'agent', { input: '', text: 'empty input', timestamp_ms: NOW - 24 * 60 * MIN }),
    entry(6, 'translate', { input: 'hola', text: 'hello', timestamp_ms: NOW - 6 * 24 * 60 * MIN }),
    entry(7, 'dictation', { timestamp_ms: NOW - 7 * 24 * 60 * MIN }),
    entry(8, 'dictation', { timestamp_ms: NOW + 5 * MIN }),
  ];
  const native = historyNative(entries);
  const { page } = await openHistory(native);
  await waitCards(page, entries.length);
  assert.deepEqual(native.callsOf('history_get_entries')[0].args, { mode: null, limit: 50, offset: 0 });
  const cards = await page.evaluate(() =>
    Array.from(document.querySelectorAll('#history-list .history-card'), (c) => ({
      look: c.className,
      badge: c.querySelector('.history-badge').textContent,
      time: c.querySelector('.history-time').textContent,
      blocks: Array.from(c.querySelectorAll('.history-block'), (b) => [
        b.querySelector('.history-label').textContent,
        b.children[1].textContent,
      ]),
      text: c.querySelector('.history-text').textContent,
      markup: c.querySelectorAll('b').length,
    }))
  );
  assert.deepEqual(cards, [
    {
      look: 'history-card mode-dictation',
      badge: 'Voice Typing',
      time: 'Just now',
      blocks: [],
      text: 'Just <b>spoken</b>',
      markup: 0,
    },
    {
      look: 'history-card mode-command',
      badge: 'Screen Awareness',
      time: '1m ago',
      blocks: [
        ['You said', 'make it formal'],
        ['Output', 'Dear Sir'],
      ],
      text: 'Dear Sir',
      markup: 0,
    },
    {
      look: 'history-card mode-command',
      badge: 'Screen Awareness',
      time: '59m ago',
      blocks: [],
      text: 'no input',
      markup: 0,
    },
    {
      look: 'history-card mode-agent',
      badge: 'Voice Agent',
      time: '1h ago',
      blocks: [
        ['You asked', 'what is on today'],
        ['Result', 'Two meetings'],
      ],
      text: 'Two meetings',
      markup: 0,
    },
    { look: 'history-card mode-agent', badge: 'Voice Agent', time: '23h ago', blocks: [], text: 'Sent.', markup: 0 },
    {
      look: 'history-card mode-agent',
      badge: 'Voice Agent',
      time: '1d ago',
      blocks: [],
      text: 'empty input',
      markup: 0,
    },
    // A mode this page does not know: a neutral badge with its own name.
    { look: 'history-card mode-other', badge: 'translate', time: '6d ago', blocks: [], text: 'hello', markup: 0 },
    {
      look: 'history-card mode-dictation',
      badge: 'Voice Typing',
      time: 'Mar 8, 2024',
      blocks: [],
      text: 'text 7',
      markup: 0,
    },
    {
      look: 'history-card mode-dictation',
      badge: 'Voice Typing',
      time: 'Just now',
      blocks: [],
      text: 'text 8',
      markup: 0,
    },
  ]);
  assert.deepEqual(await state(page), { ids: idsOf(entries), empty: false, more: false });
});

// A card's text shows three lines. A longer one has its own button under it
// (its state told to a screen reader), and a click on the text opens it
// too; a short one has none. The card itself is a plain container, named
// for a screen reader, so that an agent answer's links are links.
const LONG = Array.from({ length: 8 }, (_, i) => `Line ${i + 1} of a long dictation.`).join('\n');
const LINKED = `Three things:\n\n1. one\n2. two\n3. three\n\nSee [the agenda](https://example.com/a?b=1) or [the old one](http://example.com/old).`;

const cardState = (page, id) =>
  page.$eval(`#history-list .history-card[data-id="${id}"]`, (c) => {
    const more = c.querySelector('.history-more-btn');
    return {
      name: c.getAttribute('aria-label'),
      expanded: c.querySelector('.history-text').classList.contains('expanded'),
      button: more.hidden
        ? null
        : [more.textContent, more.getAttribute('aria-label'), more.getAttribute('aria-expanded')],
    };
  });

test('a long text opens and closes by its button, by the keyboard and by a click; a short one offers nothing', async () => {
  const native = historyNative([
    entry(0, 'dictation', { text: LONG, timestamp_ms: NOW - 3 * MIN }),
    entry(1, 'dictation', { text: 'short', timestamp_ms: NOW - 4 * MIN }),
  ]);
  const { page } = await openHistory(native);
  await waitCards(page, 2);
  const long = '100000';
  const closed = {
    name: 'Voice Typing entry from 3 minutes ago',
    expanded: false,
    button: ['Show more', 'Show more of entry from 3 minutes ago', 'false'],
  };
  const open = {
    ...closed,
    expanded: true,
    button: ['Show less', 'Show less of entry from 3 minutes ago', 'true'],
  };
  await h.waitFor(async () => (await cardState(page, long)).button !== null, { what: "the long text's button" });
  assert.deepEqual(await cardState(page, long), closed);
  assert.deepEqual(await cardState(page, '100001'), {
    name: 'Voice Typing entry from 4 minutes ago',
    expanded: false,
    button: null,
  });

  const button = page.getByRole('button', { name: 'Show more of entry from 3 minutes ago', exact: true });
  for (const [how, act, after] of [
    ['Enter on the button', () => button.press('Enter'), open],
    ['Space on the button', () => page.keyboard.press(' '), closed],
    [
      'a click on the button',
      () => page.click('#history-list .history-card[data-id="100000"] .history-more-btn'),
      open,
    ],
    ['a click on the text', () => page.click('#history-list .history-card[data-id="100000"] .history-text'), closed],
  ]) {
    await act();
    assert.deepEqual(await cardState(page, long), after, how);
  }
  // The opened text is whole: as tall as its content.
  await button.press('Enter');
  assert.equal(
    await page.$eval(
      '#history-list .history-card[data-id="100000"] .history-text',
      (t) => t.scrollHeight <= t.clientHeight + 1
    ),
    true
  );
  // A click on the short text changes nothing.
  await page.click('#history-list .history-card[data-id="100001"] .history-text');
  assert.equal((await cardState(page, '100001')).expanded, false);
});

test("an agent answer's links are links: Tab reaches them, opening the text, and the https one opens in the browser", async () => {
  const native = historyNative([
    entry(0, 'agent', { input: 'what is on', text: LINKED, timestamp_ms: NOW - MIN }),
  ]).reply('open_url', null);
  const { page } = await openHistory(native);
  await waitCards(page, 1);
  await h.waitFor(async () => (await cardState(page, '100000')).button !== null, { what: 'the button' });
  const links = await page.$$eval('#history-list .history-text a', (all) =>
    all.map((a) => [a.textContent, a.getAttribute('href'), a.tabIndex, a.closest('[role=button], button') === null])
  );
  assert.deepEqual(links, [
    ['the agenda', 'https://example.com/a?b=1', 0, true],
    ['the old one', 'http://example.com/old', 0, true],
  ]);

  // From the filter bar, Tab goes to the first link, which is out of sight
  // in the closed text: the text opens.
  await page.focus('.history-filter[data-filter="agent"]');
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  for (let i = 0; i < 10 && (await focused()) !== 'the agenda'; i++) await page.keyboard.press('Tab');
  assert.equal(await focused(), 'the agenda');
  assert.equal((await cardState(page, '100000')).expanded, true);
  const seen = await page.$eval('#history-list .history-text a', (a) => {
    const r = a.getBoundingClientRect();
    const text = a.closest('.history-text').getBoundingClientRect();
    return r.height > 0 && r.top >= text.top && r.bottom <= text.bottom + 1;
  });
  assert.equal(seen, true, 'the focused link is inside the text that shows');

  // Enter opens it in the desktop browser; the page stays and the text stays open.
  const before = await page.evaluate(() => location.href);
  await page.keyboard.press('Enter');
  await h.waitFor(() => native.callsOf('open_url').length === 1, { what: 'open_url' });
  assert.deepEqual(native.callsOf('open_url')[0].args, { url: 'https://example.com/a?b=1' });
  assert.equal(await page.evaluate(() => location.href), before);
  assert.equal((await cardState(page, '100000')).expanded, true);
  // A plain http link is not handed to the browser, and the page does not go.
  await page.click('#history-list .history-text a[href^="http:"]');
  assert.equal(native.callsOf('open_url').length, 1);
  assert.equal(await page.evaluate(() => location.href), before);
  assert.equal((await cardState(page, '100000')).expanded, true);
});

test('the filter bar with the short key names; the empty state with the full ones', async () => {
  const storage = { quorl_dictation_key: 'ShiftRight', quorl_wand_key: 'AltLeft', quorl_agent_key: 'CapsLock' };
  const native = historyNative([]);
  const { page } = await openHistory(native, { storage });
  await h.waitFor(async () => (await state(page)).empty, { what: 'the empty state' });
  const texts = await page.evaluate(() => ({
    filters: Array.from(document.querySelectorAll('.history-filter'), (b) => b.textContent.trim()),
    active: Array.from(document.querySelectorAll('.history-filter.active'), (b) => b.dataset.filter),
    empty: document.getElementById('history-empty').textContent.replace(/\s+/g, ' ').trim(),
  }));
  assert.deepEqual(texts, {
    filters: ['All', 'RShift Voice Typing', 'Alt Screen Awareness', 'Caps Voice Agent'],
    active: ['all'],
    empty:
      '🎙️ No history yet Hold RightShift to type by voice, LeftAlt to act on your screen, or CapsLock to command your apps.',
  });
  assert.equal((await state(page)).more, false);
});

test('pages of 50: 120 entries give 50, 50 and 20; exactly 50 offer one empty "Load More"', async () => {
  let native = historyNative(many(120));
  let { page } = await openHistory(native);
  assert.deepEqual(await waitCards(page, 50), { ids: idsOf(many(50)), empty: false, more: true });
  await loadMore(page);
  assert.deepEqual(await waitCards(page, 100), { ids: idsOf(many(100)), empty: false, more: true });
  await loadMore(page);
  assert.deepEqual(await waitCards(page, 120), { ids: idsOf(many(120)), empty: false, more: false });
  await suite.session.context.close();
  suite.session = null;

  native = historyNative(many(50));
  ({ page } = await openHistory(native));
  assert.equal((await waitCards(page, 50)).more, true);
  await loadMore(page);
  await h.waitFor(async () => !(await state(page)).more, { what: '"Load More" hidden' });
  assert.deepEqual(await state(page), { ids: idsOf(many(50)), empty: false, more: false });
});

test('"Load More" after deletions here and sessions finished meanwhile: nothing skipped, nothing twice', async () => {
  const native = historyNative(many(160));
  const { page } = await openHistory(native);
  await waitCards(page, 50);
  // Three cards deleted here.
  for (const n of [3, 10, 49]) {
    await page.click(`.history-card[data-id="${100000 + n}"] .history-delete-btn`, { force: true });
    await h.waitFor(async () => !(await state(page)).ids.includes(String(100000 + n)), { what: `card ${n} gone` });
  }
  const afterDelete = idsOf(many(50)).filter((id) => !['100003', '100010', '100049'].includes(id));
  // Seven sessions finished meanwhile.
  native.history.unshift(...Array.from({ length: 7 }, (_, i) => entry(-1 - i)));
  const reads = native.callsOf('history_get_entries').length;
  await loadMore(page);
  await afterLoads(page, native, reads);
  const second = idsOf(many(100).slice(50));
  assert.deepEqual(await state(page), { ids: [...afterDelete, ...second], empty: false, more: true });

  // Sixty more sessions than a window holds: the read grows until it reaches the cards shown.
  native.history.unshift(...Array.from({ length: 60 }, (_, i) => entry(-100 - i)));
  await loadMore(page);
  await afterLoads(page, native, reads + 1);
  assert.deepEqual((await state(page)).ids.slice(-50), idsOf(many(150).slice(100)));
  assert.equal((await state(page)).ids.length, 147);
  await loadMore(page);
  await waitCards(page, 157);
  assert.deepEqual((await state(page)).ids.slice(-10), idsOf(many(160).slice(150)));
  assert.equal((await state(page)).more, false);
});

test('a failed "Load More" changes nothing and the next one loads the page it missed', async () => {
  const native = historyNative(many(75));
  const { page, logs } = await openHistory(native);
  await waitCards(page, 50);
  const read = native.handlers.get('history_get_entries');
  native.fail('history_get_entries', 'disk on fire');
  await loadMore(page);
  await h.waitFor(() => logs.some((l) => l.includes('disk on fire')), { what: 'the logged failure' });
  await h.waitFor(() => page.$eval('#history-load-more-btn', (b) => !b.disabled), { what: 'the button back' });
  assert.deepEqual(await state(page), { ids: idsOf(many(50)), empty: false, more: true });
  native.on('history_get_entries', read);
  await loadMore(page);
  assert.deepEqual(await waitCards(page, 75), { ids: idsOf(many(75)), empty: false, more: false });
});

test('the filter starts again at the first page of its kind; a late page of the old filter is dropped', async () => {
  const mixed = Array.from({ length: 130 }, (_, i) => entry(i, ['dictation', 'command', 'agent'][i % 3]));
  const native = historyNative(mixed);
  const { page } = await openHistory(native);
  await waitCards(page, 50);
  const read = native.handlers.get('history_get_entries');
  const held = native.hold('history_get_entries');
  await loadMore(page);
  await h.waitFor(() => held.waiting === 1, { what: 'the held page' });
  native.on('history_get_entries', read);
  await page.click('.history-filter[data-filter="command"]');
  const commands = mixed.filter((e) => e.mode === 'command');
  await h.waitFor(async () => (await state(page)).ids[0] === commands[0].id, { what: 'the wand entries' });
  held.resolve(mixed.slice(0, 100));
  // The button comes back once the late page has been dealt with.
  await h.waitFor(() => page.$eval('#history-load-more-btn', (b) => !b.disabled), { what: 'the late page' });
  assert.deepEqual(await state(page), { ids: idsOf(commands).slice(0, 43), empty: false, more: false });
  assert.deepEqual(native.callsOf('history_get_entries').at(-1).args, { mode: 'command', limit: 50, offset: 0 });
  assert.deepEqual(await page.$$eval('.history-filter.active', (b) => b.map((x) => x.dataset.filter)), ['command']);
  await page.click('.history-filter[data-filter="agent"]');
  await h.waitFor(async () => (await state(page)).ids[0] === mixed[2].id, { what: 'the agent entries' });
  assert.equal((await state(page)).ids.length, 43);
  await page.click('.history-filter[data-filter="all"]');
  await h.waitFor(async () => (await state(page)).ids[1] === mixed[1].id, { what: 'all entries' });
  assert.deepEqual(native.callsOf('history_get_entries').at(-1).args, { mode: null, limit: 50, offset: 0 });
});

test('copy writes the result to the clipboard and says "Copied!" for 1.5 s', async () => {
  const native = historyNative([entry(0, 'command', { input: 'shorten', text: 'Short <i>text</i>' })]);
  const { page } = await openHistory(native);
  await waitCards(page, 1);
  const button = '.history-card .history-copy-btn';
  await page.click(button, { force: true });
  await h.waitFor(async () => (await page.textContent(button)) === 'Copied!', { what: 'Copied!' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Short <i>text</i>');
  await page.clock.runFor(1499);
  assert.equal(await page.textContent(button), 'Copied!');
  await page.clock.runFor(1);
  assert.equal(await page.textContent(button), 'Copy');
});

test('delete: the card goes; the last one leaves the empty state; a failure keeps the card', async () => {
  const native = historyNative(many(2));
  const { page, logs } = await openHistory(native);
  await waitCards(page, 2);
  const remove = native.handlers.get('history_delete_entry');
  native.fail('history_delete_entry', 'Write: read-only');
  await page.click('.history-card .history-delete-btn', { force: true });
  await h.waitFor(() => logs.some((l) => l.includes('Write: read-only')), { what: 'the logged failure' });
  assert.equal((await state(page)).ids.length, 2);
  native.on('history_delete_entry', remove);
  await page.click('.history-card .history-delete-btn', { force: true });
  await waitCards(page, 1);
  assert.deepEqual(
    native.callsOf('history_delete_entry').map((c) => c.args),
    [{ id: '100000' }, { id: '100000' }]
  );
  await page.click('.history-card .history-delete-btn', { force: true });
  await h.waitFor(async () => (await state(page)).empty, { what: 'the empty state' });
  assert.deepEqual(await state(page), { ids: [], empty: true, more: false });
});

test('"Clear All" asks first with the page\'s own dialog; confirmed, it clears and shows the empty state', async () => {
  const native = historyNative(many(60));
  const { page } = await openHistory(native);
  await waitCards(page, 50);
  // The web view's own dialog never comes up.
  const webViewDialogs = [];
  page.on('dialog', (dialog) => {
    webViewDialogs.push(dialog.message());
    return dialog.dismiss();
  });
  const question = () =>
    page.evaluate(() => {
      const d = document.querySelector('dialog.confirm-dialog[open]');
      return d
        ? [d.querySelector('h2').textContent, Array.from(d.querySelectorAll('button'), (b) => b.textContent)]
        : null;
    });
  await page.click('#history-clear-all');
  assert.deepEqual(await question(), ['Clear all history?', ['Cancel', 'Clear All']]);
  // The keyboard starts on "Cancel"; Escape answers no, as "Cancel" does.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.keyboard.press('Escape');
  assert.equal(await question(), null);
  await page.click('#history-clear-all');
  await page.click('dialog.confirm-dialog[open] button[data-answer="no"]');
  assert.equal(await question(), null);
  assert.equal(native.callsOf('history_clear_all').length, 0);
  assert.equal((await state(page)).ids.length, 50);
  // The focus is back on the button that asked.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'history-clear-all');

  await page.click('#history-clear-all');
  await page.click('dialog.confirm-dialog[open] button[data-answer="yes"]');
  await h.waitFor(async () => (await state(page)).empty, { what: 'the empty state' });
  assert.deepEqual(await state(page), { ids: [], empty: true, more: false });
  assert.equal(native.callsOf('history_clear_all').length, 1);
  assert.deepEqual(webViewDialogs, []);
});

// An agent's answer is Markdown: drawn formatted as the response window
// draws it, cleaned of anything but formatting and links; other entries
// stay plain text.
test("an agent answer's Markdown is drawn formatted and cleaned; other texts stay text", async () => {
  const answer =
    '**Two** meetings:\n\n- standup\n- `review`\n\n[the agenda](https://example.com/a) <img src=x onerror="window.__pwned=1">';
  const native = historyNative([
    entry(0, 'agent', { text: answer, timestamp_ms: NOW - MIN }),
    entry(1, 'dictation', { text: '**not** Markdown', timestamp_ms: NOW - 2 * MIN }),
  ]);
  const { page } = await openHistory(native);
  await waitCards(page, 2);
  const drawn = await page.evaluate(() =>
    Array.from(document.querySelectorAll('#history-list .history-text'), (t) => ({
      tags: Array.from(t.querySelectorAll('*'), (e) => e.tagName.toLowerCase()),
      text: t.textContent,
    }))
  );
  assert.deepEqual(drawn[0].tags, ['p', 'strong', 'ul', 'li', 'li', 'code', 'p', 'a']);
  assert.match(drawn[0].text, /^Two meetings:/);
  assert.match(drawn[0].text, /the agenda/);
  assert.deepEqual(drawn[1], { tags: [], text: '**not** Markdown' });
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});
