// The Home section (home/home.js) against the stand-in shell:
// what its first visit sends, the usage numbers, the first-time layout and
// the first dictation, the status pill and the "Try It Now" box. The other
// sections' scripts are left out.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

const EVENTS = ['state-changed', 'gateway-error', 'final-text', 'result-text'];

function homeNative(stats = { streak: 4, total_time_saved_ms: 600000, total_words: 1200 }) {
  return new h.FakeNative()
    .reply('auth_get_user', { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' })
    .reply('get_hotkey_config', { dictation_key: 'ShiftRight', wand_key: 'AltLeft', agent_key: 'MetaRight' })
    .reply('update_language_settings', null)
    .reply('set_wand_screenshot_enabled', null)
    .reply('fetch_user_stats', stats);
}

function openHome({ native = homeNative(), storage, shell = true, clock = false, ...look } = {}) {
  return h.openSection(suite, { hash: '#home', keep: ['home/home.js'], native, shell, storage, clock, ...look });
}

// The section as a user sees it; null before its markup is there.
const home = (page) =>
  page.evaluate(() => {
    if (!document.getElementById('hero-title')) return null;
    const visible = (el) => el.getClientRects().length > 0;
    return {
      firstTime: document.body.classList.contains('first-time-user'),
      title: document.getElementById('hero-title').textContent,
      tiles: ['stat-streak', 'stat-minutes', 'stat-words'].map((id) => document.getElementById(id).textContent),
      statsShown: visible(document.querySelector('.stats-bar')),
      cardsShown: visible(document.querySelector('.feature-cards')),
      tipShown: visible(document.querySelector('.tip-card')),
      badge: [document.getElementById('test-badge').textContent, document.getElementById('test-badge').className],
      success: !document.getElementById('test-success').hidden,
    };
  });

// The section as the markup has it.
const AT_LOAD = {
  firstTime: false,
  title: 'Three Keys. Three Superpowers.',
  // No figure before the statistics: a "1 Day Streak" there would be a guess.
  tiles: ['…', '…', '…'],
  statsShown: true,
  cardsShown: true,
  tipShown: true,
  badge: ['Not tested yet', 'test-badge'],
  success: false,
};

// Waits until the tiles or the layout show what the statistics gave.
async function settled(page, check) {
  await h.waitFor(
    async () => {
      const shown = await home(page);
      return shown !== null && check(shown);
    },
    { what: 'the statistics shown' }
  );
  return home(page);
}

test('a first visit: listeners, keys, the stored choices with their defaults, then the statistics', async () => {
  const native = homeNative();
  const { page } = await openHome({ native });
  const view = await settled(page, (v) => v.tiles[0] === '4');
  // The frame takes the dictations into the dashboard's fields and follows
  // the desktop report for its notes and the program's update check
  // (router.js), in either order; the rest is the section's own, in its order.
  const FRAME = ['own-field-text', 'prereq-status', 'updater-state'];
  assert.deepEqual(native.listens.filter((n) => FRAME.includes(n)).sort(), FRAME);
  assert.deepEqual(
    native.listens.filter((n) => !FRAME.includes(n)),
    EVENTS
  );
  assert.deepEqual(
    native.calls
      .filter((c) => c.name !== 'get_prereq_status')
      .map((c) => [c.name, c.args])
      .slice(1),
    [
      ['get_hotkey_config', {}],
      ['update_language_settings', { mode: 'typing', inputLang: 'en-US', outputLang: 'en-US', dictationMode: 'CHAT' }],
      ['set_wand_screenshot_enabled', { enabled: true }],
      ['fetch_user_stats', {}],
    ]
  );
  assert.deepEqual(view, { ...AT_LOAD, tiles: ['4', '10', '1.2k'] });
  const labels = await page.evaluate(() =>
    [
      'hotkey-display',
      'hotkey-test',
      'summary-dictation-key',
      'next-step-hotkey',
      'wand-hotkey-display',
      'summary-wand-key',
      'agent-hotkey-display',
      'summary-agent-key',
    ].map((id) => document.getElementById(id).textContent)
  );
  assert.deepEqual(labels, [
    'RightShift',
    'RightShift',
    'RightShift',
    'RightShift',
    'LeftAlt',
    'LeftAlt',
    'RightSuper',
    'RightSuper',
  ]);
  // Linux words: the tray and Quorl's own key, no menu bar, no Cmd.
  const words = await page.evaluate(() => document.getElementById('page-home').textContent.replace(/\s+/g, ' '));
  assert.match(words, /Quorl keeps running in the tray/);
  assert.match(words, /Hold RightShift anywhere to dictate/);
  assert.match(words, /Click the Quorl icon in the tray and choose Show Dashboard to reopen this dashboard anytime\./);
  assert.doesNotMatch(words, /menu bar|Cmd|Option|Fn\)/);
});

test('stored choices are sent as stored; "false" turns the screen context off', async () => {
  const storage = {
    quorl_mode: 'translation',
    quorl_input_lang: 'hi-IN',
    quorl_output_lang: 'en',
    quorl_dictation_mode: 'EMAIL',
    quorl_wand_screenshot: 'false',
  };
  const native = homeNative();
  const { page } = await openHome({ native, storage });
  await settled(page, (v) => v.tiles[0] === '4');
  assert.deepEqual(native.callsOf('update_language_settings')[0].args, {
    mode: 'translation',
    inputLang: 'hi-IN',
    outputLang: 'en',
    dictationMode: 'EMAIL',
  });
  assert.deepEqual(native.callsOf('set_wand_screenshot_enabled')[0].args, { enabled: false });

  // Any other stored value leaves it on.
  await page.evaluate(() => localStorage.setItem('quorl_wand_screenshot', 'no'));
  await page.reload();
  await h.waitFor(() => native.callsOf('set_wand_screenshot_enabled').length === 2, { what: 'the second visit' });
  assert.deepEqual(native.callsOf('set_wand_screenshot_enabled')[1].args, { enabled: true });
});

test('the tiles: words in k and M with one decimal, minutes rounded halves up', async () => {
  const cases = [
    [{ streak: 0, total_time_saved_ms: 89999, total_words: 999 }, ['0', '1', '999']],
    [{ streak: 12, total_time_saved_ms: 30000, total_words: 1000 }, ['12', '1', '1.0k']],
    [{ streak: 1, total_time_saved_ms: 29999, total_words: 15400 }, ['1', '0', '15.4k']],
    [{ streak: 2, total_time_saved_ms: 0, total_words: 999999 }, ['2', '0', '1000.0k']],
    [{ streak: 3, total_time_saved_ms: 5400000, total_words: 2500000 }, ['3', '90', '2.5M']],
  ];
  let answer = 0;
  const native = homeNative().on('fetch_user_stats', () => cases[answer][0]);
  const { page } = await openHome({ native });
  for (; answer < cases.length; answer++) {
    if (answer > 0) await page.reload();
    const expected = cases[answer][1];
    const view = await settled(page, (v) => v.tiles.join() === expected.join());
    assert.deepEqual(view.tiles, expected);
  }
});

test('the first-time layout: no words and no local mark; statistics that failed say so instead', async () => {
  const noWords = { streak: 7, total_time_saved_ms: 0, total_words: 0 };
  const marked = { quorl_first_dictation_done: 'true' };
  for (const [stats, storage, firstTime] of [
    [noWords, undefined, true],
    [null, undefined, false],
    [null, marked, false],
    [noWords, marked, false],
  ]) {
    const native = stats ? homeNative(stats) : homeNative().fail('fetch_user_stats', 'Not signed in');
    const { page, logs } = await openHome({ native, storage });
    // The answer has been applied once its streak, or the logged failure, shows.
    if (stats) await settled(page, (v) => v.tiles[0] === '7');
    else await h.waitFor(() => logs.some((l) => l.includes('fetch_user_stats failed')), { what: 'the failure' });
    const view = await home(page);
    assert.deepEqual(view.tiles, stats ? ['7', '0', '0'] : ['–', '–', '–']);
    assert.equal(await page.isVisible('#stats-error'), !stats);
    assert.equal(view.firstTime, firstTime);
    assert.equal(view.title, firstTime ? 'Welcome to Quorl' : 'Three Keys. Three Superpowers.');
    assert.deepEqual([view.statsShown, view.cardsShown, view.tipShown], [!firstTime, !firstTime, !firstTime]);
    await suite.session.context.close();
    suite.session = null;
  }
});

test('the first final text ends the first-time layout once; an empty one does nothing', async () => {
  const native = homeNative({ streak: 1, total_time_saved_ms: 0, total_words: 0 });
  const { page } = await openHome({ native });
  await settled(page, (v) => v.firstTime);
  await h.emit(page, 'final-text', '');
  assert.equal((await home(page)).firstTime, true);
  assert.equal(await page.evaluate(() => localStorage.getItem('quorl_first_dictation_done')), null);

  await h.emit(page, 'final-text', 'Hello there');
  assert.deepEqual(await home(page), {
    ...AT_LOAD,
    tiles: ['1', '0', '0'],
    badge: ['Working!', 'test-badge success'],
    success: true,
  });
  assert.equal(await page.evaluate(() => localStorage.getItem('quorl_first_dictation_done')), 'true');
  assert.equal(await page.textContent('#next-step-hotkey'), 'RightShift');

  // The mark stays: a reload keeps the normal layout, and a final text no
  // longer shows the success block.
  await page.reload();
  await h.waitFor(() => native.callsOf('fetch_user_stats').length === 2, { what: 'the second visit' });
  await h.waitForListeners(native, EVENTS);
  await h.emit(page, 'final-text', 'Again');
  const view = await home(page);
  assert.deepEqual([view.firstTime, view.badge[0], view.success], [false, 'Not tested yet', false]);
});

test('an account with words and a fresh storage: normal layout; the first final text still shows success', async () => {
  const { page } = await openHome();
  await settled(page, (v) => v.tiles[0] === '4');
  assert.equal((await home(page)).firstTime, false);
  await h.emit(page, 'final-text', 'First words');
  const view = await home(page);
  assert.deepEqual([view.firstTime, view.badge[0], view.success], [false, 'Working!', true]);
});

const pill = (page) =>
  page.evaluate(() => {
    const status = document.getElementById('input-status');
    return [
      status.querySelector('.status-text').textContent,
      status.classList.contains('listening'),
      document.getElementById('test-input').classList.contains('listening'),
    ];
  });

test('the status pill follows the state words; an error holds until the next session or a dismissal', async () => {
  const native = homeNative();
  const { page } = await openHome({ native });
  await settled(page, (v) => v.tiles[0] === '4');
  assert.deepEqual(await pill(page), ['Ready', false, false]);
  for (const [word, expected] of [
    ['connecting', ['Connecting...', false, false]],
    ['listening', ['Listening...', true, true]],
    ['processing', ['Processing...', false, false]],
    ['listening', ['Listening...', true, true]],
    ['injecting', ['Done!', false, false]],
    ['idle', ['Ready', false, false]],
    ['capturing', ['Ready', false, false]],
    ['ready', ['Ready', false, false]],
    ['something-new', ['Ready', false, false]],
    ['listening', ['Listening...', true, true]],
  ]) {
    await h.emit(page, 'state-changed', word);
    assert.deepEqual(await pill(page), expected, word);
  }
  await h.emit(page, 'gateway-error', 'UNAUTHENTICATED: <b>token</b> expired');
  assert.deepEqual(await pill(page), ['Error', false, false]);
  // The failed session's end does not take the error away.
  for (const word of ['processing', 'idle', 'ready']) {
    await h.emit(page, 'state-changed', word);
    assert.deepEqual(await pill(page), ['Error', false, false], word);
  }
  // The next session does.
  await h.emit(page, 'state-changed', 'connecting');
  assert.deepEqual(await pill(page), ['Connecting...', false, false]);
  assert.equal(await page.isVisible('#input-status-dismiss'), false);
  // So does "Dismiss".
  await h.emit(page, 'gateway-error', 'UNAVAILABLE');
  await h.emit(page, 'state-changed', 'idle');
  assert.deepEqual(await pill(page), ['Error', false, false]);
  await page.click('#input-status-dismiss');
  assert.deepEqual(await pill(page), ['Ready', false, false]);
  await h.emit(page, 'state-changed', 'listening');
  assert.deepEqual(await pill(page), ['Listening...', true, true]);
});

test('a result text goes into the box while the dashboard has the focus, also from another section', async () => {
  const native = homeNative();
  const { page } = await openHome({ native });
  await settled(page, (v) => v.tiles[0] === '4');
  await h.emit(page, 'result-text', 'Hello <b>world</b>');
  await h.emit(page, 'result-text', '');
  await h.navigate(page, 'history');
  await h.emit(page, 'result-text', 'second one');
  assert.equal(await page.inputValue('#test-input'), 'Hello <b>world</b> second one');

  // Another application has the focus.
  await page.evaluate(() => {
    document.hasFocus = () => false;
  });
  await h.emit(page, 'result-text', 'not for us');
  assert.equal(await page.inputValue('#test-input'), 'Hello <b>world</b> second one');
});

test('without the shell the section stays as the markup has it and nothing is sent', async () => {
  const { page, native } = await openHome({ shell: false, clock: true });
  await page.clock.runFor(2500);
  await h.waitFor(() => page.evaluate(() => location.hash === '#home'), { what: 'the router' });
  await page.clock.runFor(100);
  assert.deepEqual(await home(page), AT_LOAD);
  assert.deepEqual(native.calls, []);
  // The labels show the stored or default keys, never another platform's.
  assert.equal(await page.textContent('#hotkey-display'), 'RightCtrl');
});

// A slow service, then one that is down: the tiles wait for the figures
// (busy to a screen reader), a failure says so with a retry that the
// keyboard reaches, and the retry shows the figures once they come. In both
// looks, in the smallest window.
test('the figures: waited for, a failure said with a retry, the retry reads them', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const native = homeNative();
    const stats = native.hold('fetch_user_stats');
    const { page } = await openHome({ native, colorScheme, viewport: { width: 800, height: 500 } });
    await h.waitFor(() => stats.waiting === 1, { what: 'the statistics asked' });
    let view = await home(page);
    assert.deepEqual([view.tiles, view.firstTime], [['…', '…', '…'], false]);
    assert.equal(await page.getAttribute('#stats-bar', 'aria-busy'), 'true');
    stats.reject('error sending request: Couldn’t connect to server');
    await h.waitFor(() => page.isVisible('#stats-error'), { what: 'the failure said' });
    view = await home(page);
    assert.deepEqual(
      [view.tiles, view.firstTime, view.title],
      [['–', '–', '–'], false, 'Three Keys. Three Superpowers.']
    );
    assert.equal(await page.getByRole('alert').filter({ hasText: 'could not be loaded' }).count(), 1);
    await page.focus('#stats-retry');
    await page.keyboard.press('Enter');
    await h.waitFor(() => stats.waiting === 1, { what: 'the statistics asked again' });
    assert.equal(await page.isVisible('#stats-error'), false);
    stats.resolve({ streak: 1234, total_time_saved_ms: 1500 * 60000, total_words: 4200 });
    view = await settled(page, (v) => v.tiles[0] === '1,234');
    assert.deepEqual(view.tiles, ['1,234', '1,500', '4.2k']);
    assert.equal(await page.getAttribute('#stats-bar', 'aria-busy'), null);
    assert.equal(await page.isVisible('#stats-error'), false);
    await suite.session.context.close();
    suite.session = null;
  }
});
