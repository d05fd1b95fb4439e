// HotkeyUtils: the keys it takes and starts from, against the native side's
// key table and assignment; display names, the local-storage copy of the
// key assignment, the label hooks, and key capture, on a page that has
// every hook.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./support/harness');

const suite = h.pageSuite();

// The native side's keys, read from its source: the names of its key
// table (the keys its listeners watch and update_hotkey_config takes) and
// the assignment it starts from. The page must offer the same.
const NATIVE = (() => {
  const source = (file) => fs.readFileSync(path.join(h.ROOT, 'src', 'hotkey', file), 'utf8');
  const table = /kKeyTable\{\{([\s\S]*?)\}\};/.exec(source('config.cpp'));
  assert.ok(table, 'the key table in src/hotkey/config.cpp');
  const keys = Array.from(table[1].matchAll(/\{"(\w+)",/g), (m) => m[1]);
  const defaults = Object.fromEntries(
    Array.from(source('config.hpp').matchAll(/std::string (\w+_key) = "(\w+)";/g), (m) => [m[1], m[2]])
  );
  return { keys, defaults };
})();

async function openHooks(options = {}) {
  suite.session = await h.newPage(suite.browser, suite.server, options);
  if (options.storage) await h.seedStorage(suite.session.page, suite.server, options.storage);
  await suite.session.page.goto(`${suite.server.origin}/__fixtures__/hotkeys.html`);
  return suite.session;
}

const labels = (page) =>
  page.evaluate(() => {
    const text = (sel) => Array.from(document.querySelectorAll(sel), (e) => e.textContent);
    return {
      fn: text('.hotkey-fn'),
      ctrl: text('.hotkey-ctrl'),
      agent: text('.hotkey-agent'),
      shortFn: text('.toggle-key-fn'),
      shortCtrl: text('.toggle-key-ctrl'),
      shortAgent: text('.toggle-key-agent'),
      dictationIds: text('#hotkey-display, #hotkey-test, #next-step-hotkey, #summary-dictation-key, #current-hotkey'),
      wandIds: text('#summary-wand-key, #wand-hotkey-display, #wand-hotkey'),
      agentIds: text('#summary-agent-key, #agent-hotkey-display, #agent-hotkey'),
      screenshot: document.getElementById('wand-screenshot-label').textContent,
    };
  });

const kbds = (page) =>
  page.$$eval('.hotkey-capture-btn', (buttons) =>
    Object.fromEntries(buttons.map((b) => [b.dataset.mode, b.querySelector('kbd').textContent]))
  );

test('the page takes exactly the keys the native side watches, and starts from its assignment', async () => {
  const { page } = await openHooks({ shell: false });
  assert.equal(NATIVE.keys.length, 9, NATIVE.keys.join(' '));
  const shown = await page.evaluate(() => ({ accepted: HotkeyUtils.ACCEPTED_KEYS, defaults: HotkeyUtils.DEFAULTS }));
  assert.deepEqual([...shown.accepted].sort(), [...NATIVE.keys].sort());
  assert.deepEqual(shown.defaults, NATIVE.defaults);
  assert.deepEqual(Object.keys(NATIVE.defaults).sort(), ['agent_key', 'dictation_key', 'wand_key']);
});

test('display names: each watched key has a full and a short name of its own; a code without one shows as itself', async () => {
  const { page } = await openHooks({ shell: false });
  const names = (codes) =>
    page.evaluate(
      (all) => all.map((c) => [HotkeyUtils.getKeyDisplayName(c), HotkeyUtils.getShortKeyDisplayName(c)]),
      codes
    );
  const watched = await names(NATIVE.keys);
  // Left and right told apart, in both forms; the short form no longer.
  assert.equal(new Set(watched.map(([full]) => full)).size, NATIVE.keys.length);
  assert.equal(new Set(watched.map(([, short]) => short)).size, NATIVE.keys.length);
  for (const [i, [full, short]] of watched.entries()) {
    assert.ok(full && short && short.length <= full.length, `${NATIVE.keys[i]}: ${full} ${short}`);
  }
  assert.deepEqual(await names(['F5', 'NumpadEnter', 'KeyQ']), [
    ['F5', 'F5'],
    ['NumpadEnter', 'NumpadEnter'],
    ['KeyQ', 'KeyQ'],
  ]);
  // The keys that type text are refused, and none of the watched ones.
  const rejected = await page.evaluate(() => HotkeyUtils.REJECTED_KEYS);
  const typing = [
    ...Array.from({ length: 26 }, (_, i) => 'Key' + String.fromCharCode(65 + i)),
    ...Array.from({ length: 10 }, (_, i) => 'Digit' + i),
    'Enter',
    'Backspace',
    'Equal',
  ];
  assert.deepEqual(
    typing.filter((code) => !rejected.includes(code)),
    []
  );
  assert.deepEqual(
    NATIVE.keys.filter((code) => rejected.includes(code)),
    []
  );
});

test('an empty local storage shows the default keys in every label hook', async () => {
  const { page } = await openHooks({ shell: false });
  await page.evaluate(() => HotkeyUtils.refreshAllDisplays());
  assert.deepEqual(await labels(page), {
    fn: ['RightCtrl', 'RightCtrl'],
    ctrl: ['RightAlt'],
    agent: ['CapsLock'],
    shortFn: ['RCtrl'],
    shortCtrl: ['RAlt'],
    shortAgent: ['Caps'],
    dictationIds: Array(5).fill('RightCtrl'),
    wandIds: Array(3).fill('RightAlt'),
    agentIds: Array(3).fill('CapsLock'),
    screenshot: 'Screen Awareness (RightAlt) sees your screen',
  });
});

test('stored keys feed the cached configuration; empty values read as defaults', async () => {
  const { page } = await openHooks({
    shell: false,
    storage: { quorl_dictation_key: 'ShiftLeft', quorl_wand_key: '', quorl_agent_key: 'MetaRight' },
  });
  assert.deepEqual(await page.evaluate(() => HotkeyUtils.getCachedConfig()), {
    dictation_key: 'ShiftLeft',
    wand_key: 'AltRight',
    agent_key: 'MetaRight',
  });
  await page.evaluate(() =>
    HotkeyUtils.refreshAllDisplays({ dictation_key: 'F9', wand_key: 'AltLeft', agent_key: 'Escape' })
  );
  const l = await labels(page);
  assert.deepEqual(
    [l.fn[0], l.shortCtrl[0], l.agentIds[0], l.screenshot],
    ['F9', 'Alt', 'Esc', 'Screen Awareness (LeftAlt) sees your screen']
  );
});

test('fetchHotkeyConfig: the native answer is stored; a refusal or no shell falls back', async () => {
  const native = new h.FakeNative().reply('get_hotkey_config', {
    dictation_key: 'ShiftRight',
    wand_key: 'ControlLeft',
    agent_key: 'MetaLeft',
  });
  const { page } = await openHooks({ native });
  const answer = await page.evaluate(() =>
    HotkeyUtils.fetchHotkeyConfig(appShell.core.invoke).then((c) => ({
      c,
      stored: [
        localStorage.getItem('quorl_dictation_key'),
        localStorage.getItem('quorl_wand_key'),
        localStorage.getItem('quorl_agent_key'),
      ],
    }))
  );
  assert.deepEqual(answer.c, { dictation_key: 'ShiftRight', wand_key: 'ControlLeft', agent_key: 'MetaLeft' });
  assert.deepEqual(answer.stored, ['ShiftRight', 'ControlLeft', 'MetaLeft']);

  native.fail('get_hotkey_config', 'boom');
  await page.evaluate(() => localStorage.setItem('quorl_wand_key', 'AltLeft'));
  assert.deepEqual(await page.evaluate(() => HotkeyUtils.fetchHotkeyConfig(appShell.core.invoke)), {
    dictation_key: 'ShiftRight',
    wand_key: 'AltLeft',
    agent_key: 'MetaLeft',
  });
  await page.evaluate(() => localStorage.clear());
  assert.deepEqual(await page.evaluate(() => HotkeyUtils.fetchHotkeyConfig()), {
    dictation_key: 'ControlRight',
    wand_key: 'AltRight',
    agent_key: 'CapsLock',
  });
  assert.equal(native.callsOf('get_hotkey_config').length, 2);
});

test('saveConfig stores and relabels at once, then shows what the native side stored', async () => {
  // The native side keeps its assignment as update_hotkey_config leaves it.
  const native = new h.FakeNative();
  native.stored = { dictation_key: 'ControlRight', wand_key: 'AltRight', agent_key: 'CapsLock' };
  const update = native.hold('update_hotkey_config');
  native.on('get_hotkey_config', () => ({ ...native.stored }));
  const { page } = await openHooks({ native });
  await page.evaluate(() => {
    window.__config = { dictation: 'ShiftLeft', wand: 'AltLeft', agent: 'CapsLock' };
    window.__saved = HotkeyUtils.saveConfig(appShell.core.invoke, window.__config);
  });
  // Labels follow at once, before the command has answered.
  let l = await labels(page);
  assert.deepEqual([l.fn[0], l.ctrl[0], l.agent[0]], ['LeftShift', 'LeftAlt', 'CapsLock']);
  await h.waitFor(() => update.waiting === 1, { what: 'the update call' });
  assert.deepEqual(native.callsOf('update_hotkey_config')[0].args, {
    dictationKey: 'ShiftLeft',
    wandKey: 'AltLeft',
    agentKey: 'CapsLock',
  });
  native.stored = { dictation_key: 'ShiftLeft', wand_key: 'AltLeft', agent_key: 'CapsLock' };
  update.resolve(null);
  assert.deepEqual(await page.evaluate(() => window.__saved), {});

  // A refusal: the labels, the stored copy and the page's own assignment
  // go back to what the native side kept, and the answer says why.
  native.fail('update_hotkey_config', 'Failed to write config: No space left on device');
  const result = await page.evaluate(() =>
    HotkeyUtils.saveConfig(
      appShell.core.invoke,
      (window.__config = { dictation: 'MetaLeft', wand: 'AltLeft', agent: 'CapsLock' })
    )
  );
  assert.deepEqual(result, { error: 'Failed to write config: No space left on device' });
  l = await labels(page);
  assert.deepEqual([l.fn[0], l.shortFn[0], l.ctrl[0]], ['LeftShift', 'Shift', 'LeftAlt']);
  assert.equal(await page.evaluate(() => localStorage.getItem('quorl_dictation_key')), 'ShiftLeft');
  assert.equal(await page.evaluate(() => window.__config.dictation), 'ShiftLeft');
  // A refusal that says nothing is still a refusal.
  native.fail('update_hotkey_config', '');
  assert.deepEqual(
    await page.evaluate(() =>
      HotkeyUtils.saveConfig(appShell.core.invoke, { dictation: 'MetaLeft', wand: 'AltLeft', agent: 'CapsLock' })
    ),
    { error: 'Unknown error' }
  );

  // Without a command function it only stores and relabels.
  await page.evaluate(() =>
    HotkeyUtils.saveConfig(undefined, { dictation: 'MetaLeft', wand: 'AltRight', agent: 'ShiftRight' })
  );
  assert.deepEqual((await labels(page)).shortFn, ['Super']);
  assert.equal(native.callsOf('update_hotkey_config').length, 3);
});

// Starts setupCapture on the page with the default keys; every onUpdate
// call is recorded in window.__updates.
async function startCapture(page) {
  await page.evaluate(() => {
    window.__config = { dictation: 'ControlRight', wand: 'AltRight', agent: 'CapsLock' };
    window.__updates = [];
    window.__capture = HotkeyUtils.setupCapture(window.__config, {
      onUpdate: (c) => window.__updates.push(Object.assign({}, c)),
    });
  });
}

const captureState = (page) =>
  page.evaluate(() => ({
    config: Object.assign({}, window.__config),
    updates: window.__updates.length,
    capturing: Array.from(document.querySelectorAll('.capturing'), (e) =>
      e.tagName === 'KBD' ? 'kbd:' + e.parentElement.dataset.mode : e.dataset.mode
    ),
  }));

// The classes the element has gained since this call: a flash lasts less
// than a busy machine may take between a key press and the next look.
const recordFlashes = (page, selector) =>
  page.$eval(selector, (el) => {
    if (window.__flashObserver) window.__flashObserver.disconnect();
    window.__flashes = [];
    const seen = new Set(el.classList);
    window.__flashObserver = new MutationObserver(() => {
      for (const cls of el.classList) if (!seen.has(cls)) window.__flashes.push(cls);
      seen.clear();
      for (const cls of el.classList) seen.add(cls);
    });
    window.__flashObserver.observe(el, { attributes: true, attributeFilter: ['class'] });
  });
const flashes = (page) => page.evaluate(() => window.__flashes.slice());

test('capture: a key the native side cannot watch flashes red, says why and waits; Escape ends it', async () => {
  const { page } = await openHooks({ shell: false });
  await startCapture(page);
  assert.deepEqual(await kbds(page), { dictation: 'RightCtrl', wand: 'RightAlt', agent: 'CapsLock' });
  const note = () =>
    page.evaluate(() => {
      const n = document.querySelector('.hotkey-note');
      return n && !n.hidden ? n.textContent : null;
    });

  await page.click('[data-mode="dictation"]');
  assert.equal((await kbds(page)).dictation, 'Press a key...');
  assert.deepEqual((await captureState(page)).capturing, ['dictation', 'kbd:dictation']);
  assert.equal(await note(), 'Press Ctrl, Alt, Shift or Super (left or right) or Caps Lock. Esc cancels.');

  // Letters, function keys, Tab and the arrows are all refused.
  for (const key of ['KeyA', 'F5', 'Tab', 'ArrowUp']) {
    await h.waitFor(() => page.$eval('[data-mode="dictation"]', (b) => !b.classList.contains('capture-rejected')), {
      what: 'the last red mark to clear',
    });
    await recordFlashes(page, '[data-mode="dictation"]');
    await page.keyboard.press(key);
    assert.deepEqual(await flashes(page), ['capture-rejected'], key);
    const s = await captureState(page);
    assert.equal(s.config.dictation, 'ControlRight', key);
    assert.deepEqual(s.capturing, ['dictation', 'kbd:dictation'], key);
    assert.match(await note(), new RegExp(`^${key === 'KeyA' ? 'KeyA' : key} can't be a hotkey\\. Press Ctrl`), key);
  }

  // Escape ends the capture unchanged.
  await page.keyboard.press('Escape');
  let s = await captureState(page);
  assert.deepEqual(s.capturing, []);
  assert.equal(s.updates, 0);
  assert.equal(await note(), null);
  assert.equal((await kbds(page)).dictation, 'RightCtrl');

  // A watched key is taken.
  await page.click('[data-mode="dictation"]');
  await recordFlashes(page, '[data-mode="dictation"]');
  await page.keyboard.press('ShiftLeft');
  s = await captureState(page);
  assert.deepEqual(s.config, { dictation: 'ShiftLeft', wand: 'AltRight', agent: 'CapsLock' });
  assert.equal(s.updates, 1);
  assert.deepEqual(s.capturing, []);
  assert.deepEqual(await flashes(page), ['capture-success']);
  assert.deepEqual(await kbds(page), { dictation: 'LeftShift', wand: 'RightAlt', agent: 'CapsLock' });

  // And so is each of the keys the native side watches.
  for (const key of NATIVE.keys) {
    await page.click('[data-mode="agent"]');
    await page.keyboard.press(key);
    s = await captureState(page);
    assert.deepEqual([s.config.agent, s.capturing], [key, []], key);
  }
  assert.equal(s.updates, 1 + NATIVE.keys.length);
});

test("capture: taking another role's key swaps the two keys", async () => {
  const { page } = await openHooks({ shell: false });
  await startCapture(page);
  await page.click('[data-mode="dictation"]');
  await page.keyboard.press('AltRight');
  const s = await captureState(page);
  assert.deepEqual(s.config, { dictation: 'AltRight', wand: 'ControlRight', agent: 'CapsLock' });
  assert.equal(new Set(Object.values(s.config)).size, 3);
  assert.deepEqual(await kbds(page), { dictation: 'RightAlt', wand: 'RightCtrl', agent: 'CapsLock' });

  await page.click('[data-mode="agent"]');
  await page.keyboard.press('AltRight');
  assert.deepEqual((await captureState(page)).config, {
    dictation: 'CapsLock',
    wand: 'ControlRight',
    agent: 'AltRight',
  });
});

test('capture: same button, outside click and cancel() end it unchanged; another button moves it', async () => {
  const { page } = await openHooks({ shell: false });
  await startCapture(page);

  await page.click('[data-mode="wand"]');
  await page.click('[data-mode="wand"]');
  let s = await captureState(page);
  assert.deepEqual(s.capturing, []);
  assert.equal((await kbds(page)).wand, 'RightAlt');

  await page.click('[data-mode="wand"]');
  await page.click('[data-mode="agent"]');
  s = await captureState(page);
  assert.deepEqual(s.capturing, ['agent', 'kbd:agent']);
  assert.deepEqual(await kbds(page), { dictation: 'RightCtrl', wand: 'RightAlt', agent: 'Press a key...' });

  await page.click('#outside');
  s = await captureState(page);
  assert.deepEqual(s.capturing, []);
  assert.equal((await kbds(page)).agent, 'CapsLock');

  await page.click('[data-mode="dictation"]');
  await page.evaluate(() => window.__capture.cancel());
  await page.keyboard.press('ShiftRight');
  s = await captureState(page);
  assert.deepEqual(s.config, { dictation: 'ControlRight', wand: 'AltRight', agent: 'CapsLock' });
  assert.equal(s.updates, 0);
  assert.deepEqual(s.capturing, []);
});

test('capture: the captured key press does not reach the page', async () => {
  const { page } = await openHooks({ shell: false });
  await startCapture(page);
  await page.evaluate(() => {
    window.__seen = [];
    document.getElementById('field').addEventListener('keydown', (e) => window.__seen.push(e.code));
    window.addEventListener('keydown', (e) => window.__seen.push('window:' + e.code));
  });
  await page.focus('#field');
  await page.click('[data-mode="agent"]');
  await page.focus('#field');
  await page.keyboard.press('KeyQ');
  await page.keyboard.press('MetaRight');
  assert.deepEqual(await page.evaluate(() => window.__seen), []);
  assert.equal(await page.inputValue('#field'), '');
  assert.equal((await captureState(page)).config.agent, 'MetaRight');
  await page.keyboard.press('KeyW');
  assert.deepEqual(await page.evaluate(() => window.__seen), ['KeyW', 'window:KeyW']);
});
