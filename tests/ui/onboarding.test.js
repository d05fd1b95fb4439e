// The onboarding page (onboarding.html) against the stand-in shell: the
// steps and their indicators, the hotkey step, the first dictation by
// events or by the final-text lookup, the 2 s way to the dashboard, "Skip
// for now", and the page without the shell.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

const NATIVE_KEYS = { dictation_key: 'ShiftRight', wand_key: 'AltRight', agent_key: 'CapsLock' };
const STEP_EVENTS = ['state-changed', 'final-text', 'gateway-error'];

function onboardingNative() {
  return (
    new h.FakeNative()
      .hotkeys(NATIVE_KEYS)
      .reply('get_final_text', null)
      // The dashboard that the page opens at the end.
      .reply('auth_get_user', null)
  );
}

async function openOnboarding({ native = onboardingNative(), shell = true, storage } = {}) {
  suite.session = await h.newPage(suite.browser, suite.server, { native, shell, analyticsSpy: true });
  const { page } = suite.session;
  // The dashboard the page opens at the end comes without its sections,
  // whose first visit would read the keys anew.
  for (const file of h.SECTION_SCRIPTS) {
    await page.route(`**/${file}*`, (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
  }
  if (storage) await h.seedStorage(page, suite.server, storage);
  await page.clock.install();
  await h.freezeClock(page);
  await page.goto(`${suite.server.origin}/onboarding.html`);
  return suite.session;
}

const view = (page) =>
  page.evaluate(() => ({
    panel: [1, 2, 3].filter((n) => !document.getElementById('panel-' + n).hidden),
    dots: [1, 2, 3].map((n) =>
      document
        .getElementById('step-dot-' + n)
        .className.replace('step-dot', '')
        .trim()
    ),
    lines: [1, 2].map((n) => document.getElementById('step-line-' + n).classList.contains('done')),
    kbds: Array.from(document.querySelectorAll('.hotkey-capture-btn kbd'), (k) => k.textContent),
    keys: document.getElementById('onboarding-keys').textContent,
    instruction: document.getElementById('next-step-hotkey').textContent,
    status: document.getElementById('status-text').textContent,
    listening: ['dictation-status', 'dictation-test'].map((id) =>
      document.getElementById(id).classList.contains('listening')
    ),
    box: document.getElementById('dictation-test').value,
    success: !document.getElementById('success-panel').hidden,
  }));

async function atHotkeys(page) {
  await h.waitFor(async () => (await view(page)).panel.join() === '2', { what: 'the hotkey step' });
}

async function atFirstDictation(page, native) {
  await atHotkeys(page);
  await page.click('#continue-btn');
  await h.waitForListeners(native, STEP_EVENTS);
  // The keyboard goes on in the box of the first words.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dictation-test');
}

const stored = (page) =>
  page.evaluate(() =>
    ['quorl_dictation_key', 'quorl_wand_key', 'quorl_agent_key', 'quorl_onboarding_complete'].map((k) =>
      localStorage.getItem(k)
    )
  );

test('the start passes the permission step and shows the native keys on the hotkey step', async () => {
  const { page, native } = await openOnboarding({ storage: { quorl_dictation_key: 'F9' } });
  await atHotkeys(page);
  const v = await view(page);
  assert.deepEqual(
    { panel: v.panel, dots: v.dots, lines: v.lines, kbds: v.kbds, keys: v.keys },
    {
      panel: [2],
      dots: ['done', 'active', ''],
      lines: [true, false],
      kbds: ['RightShift', 'RightAlt', 'CapsLock'],
      keys: 'RightShift, RightAlt, CapsLock',
    }
  );
  assert.deepEqual(await h.analyticsLog(page), [['onboardingStarted'], ['onboardingStepViewed', 'hotkeys']]);
  assert.deepEqual(
    native.calls.map((c) => c.name),
    ['get_hotkey_config']
  );
  assert.deepEqual(native.listens, [], 'no event is followed before the dictation step');
  assert.equal(await page.title(), 'Quorl - Setup');
});

test('without the shell the page stops on the first panel after about 2 s', async () => {
  const { page, logs } = await openOnboarding({ shell: false, storage: { quorl_wand_key: 'F8' } });
  const gaveUp = () => logs.some((l) => l.startsWith('error:') && l.includes('shell API is missing'));
  await page.clock.runFor(1800);
  assert.equal(gaveUp(), false);
  await page.clock.runFor(200);
  await h.waitFor(gaveUp, { what: 'the console error' });
  const v = await view(page);
  assert.deepEqual([v.panel, v.dots, v.keys], [[1], ['active', '', ''], 'RightCtrl, F8, CapsLock']);
  // Nothing is connected: a capture button does not start a capture.
  await page.evaluate(() => document.querySelector('.hotkey-capture-btn').click());
  assert.deepEqual((await view(page)).kbds, ['', '', '']);
  assert.deepEqual(await h.analyticsLog(page), [['onboardingStarted']]);
});

test('a first dictation by "final-text": the box, success, and the dashboard 2 s later', async () => {
  const native = onboardingNative().fail('update_hotkey_config', 'Failed to write config: Read-only file system');
  const { page } = await openOnboarding({ native });
  await atHotkeys(page);
  await page.click('.hotkey-capture-btn[data-mode="dictation"]');
  await page.keyboard.press('MetaLeft');
  assert.equal((await view(page)).keys, 'LeftSuper, RightAlt, CapsLock');
  assert.equal(native.callsOf('update_hotkey_config').length, 0, 'a capture does not save');

  await page.click('#continue-btn');
  await h.waitForListeners(native, STEP_EVENTS);
  assert.deepEqual(native.listens, STEP_EVENTS);
  assert.deepEqual(
    native.callsOf('update_hotkey_config').map((c) => c.args),
    [{ dictationKey: 'MetaLeft', wandKey: 'AltRight', agentKey: 'CapsLock' }]
  );
  // A key the native side could not keep: the next step names the one it
  // kept.
  await native.settled();
  let v = await view(page);
  assert.deepEqual(
    [v.panel, v.dots, v.lines, v.instruction, v.status],
    [[3], ['done', 'done', 'active'], [true, true], 'RightShift', 'Ready']
  );

  await h.emit(page, 'state-changed', 'connecting');
  await h.emit(page, 'state-changed', 'listening');
  v = await view(page);
  assert.deepEqual([v.status, v.listening], ['Listening...', [true, true]]);
  await h.emit(page, 'final-text', '');
  await h.emit(page, 'final-text', 'Hello <b>there</b>');
  await h.emit(page, 'final-text', 'a second text');
  await h.emit(page, 'state-changed', 'processing');
  v = await view(page);
  assert.deepEqual(
    [v.status, v.listening, v.box, v.success, v.dots[2]],
    ['Processing...', [false, false], 'Hello <b>there</b>', true, 'done']
  );

  await page.clock.runFor(1900);
  assert.ok(page.url().endsWith('/onboarding.html'), 'still here before 2 s');
  await page.clock.runFor(200);
  await page.waitForURL((url) => url.pathname.endsWith('/app.html'));
  assert.equal(new URL(page.url()).hash, '#home');
  assert.deepEqual(await stored(page), ['ShiftRight', 'AltRight', 'CapsLock', 'true']);
  assert.equal(native.callsOf('update_hotkey_config').length, 2, 'saved again at the end');
  assert.equal(native.callsOf('get_final_text').length, 0);
  const log = await h.analyticsLog(page);
  assert.deepEqual(log.slice(0, 4), [
    ['onboardingStarted'],
    ['onboardingStepViewed', 'hotkeys'],
    ['onboardingStepViewed', 'try_dictation'],
    ['onboardingCompleted'],
  ]);
});

test('a missed "final-text" is looked up once when the session ends', async () => {
  const native = onboardingNative();
  const { page } = await openOnboarding({ native });
  await atFirstDictation(page, native);

  // An error clears the pending lookup and stays through the failed
  // session's end, until the next session starts; the listeners stay.
  await h.emit(page, 'state-changed', 'processing');
  await h.emit(page, 'gateway-error', 'UNAVAILABLE: no gateway');
  assert.equal((await view(page)).status, 'Error — try again');
  await h.emit(page, 'state-changed', 'idle');
  assert.equal((await view(page)).status, 'Error — try again');
  assert.equal(native.callsOf('get_final_text').length, 0);
  await h.emit(page, 'state-changed', 'connecting');
  assert.equal((await view(page)).status, 'Ready');
  // Dismissed, it goes at once.
  await h.emit(page, 'gateway-error', 'UNAVAILABLE: no gateway');
  await page.click('#status-dismiss');
  assert.equal((await view(page)).status, 'Ready');
  await h.emit(page, 'state-changed', 'idle');

  // An empty answer leaves the step waiting for the next session.
  await h.emit(page, 'state-changed', 'processing');
  await h.emit(page, 'state-changed', 'idle');
  await h.waitFor(() => native.callsOf('get_final_text').length === 1, { what: 'the first lookup' });
  assert.equal((await view(page)).success, false);

  native.reply('get_final_text', 'Found it');
  await h.emit(page, 'state-changed', 'listening');
  await h.emit(page, 'state-changed', 'processing');
  await h.emit(page, 'state-changed', 'injecting');
  await h.waitFor(async () => (await view(page)).success, { what: 'success' });
  assert.equal((await view(page)).status, 'Done!');
  await h.emit(page, 'state-changed', 'idle');
  await h.emit(page, 'final-text', 'too late');
  const v = await view(page);
  assert.deepEqual([v.box, v.success], ['Found it', true]);
  assert.equal(native.callsOf('get_final_text').length, 2, 'no lookup once a text is in');
});

test('"Skip for now" stores the keys shown and the mark, and opens the dashboard at once', async () => {
  const native = onboardingNative();
  const { page } = await openOnboarding({ native });
  await atHotkeys(page);
  // Capturing the wand's key for dictation swaps the two.
  await page.click('.hotkey-capture-btn[data-mode="dictation"]');
  await page.keyboard.press('AltRight');
  assert.deepEqual((await view(page)).kbds, ['RightAlt', 'RightShift', 'CapsLock']);
  await page.click('#continue-btn');
  await h.waitForListeners(native, STEP_EVENTS);
  await page.click('#skip-link');
  await page.waitForURL((url) => url.pathname.endsWith('/app.html'));
  assert.deepEqual(await stored(page), ['AltRight', 'ShiftRight', 'CapsLock', 'true']);
  assert.deepEqual(native.callsOf('update_hotkey_config').pop().args, {
    dictationKey: 'AltRight',
    wandKey: 'ShiftRight',
    agentKey: 'CapsLock',
  });
  assert.equal((await h.analyticsLog(page, 'onboardingCompleted')).length, 1);
});
