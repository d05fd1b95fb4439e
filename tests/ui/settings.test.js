// The Your Quorl section (settings.js in app.html) against the stand-in
// shell: the language table, restoring and saving the stored choices, what
// reaches the native side, start on login, the hotkeys and the update
// controls. The other sections' scripts are left out.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

const STORAGE_KEYS = [
  'quorl_mode',
  'quorl_input_lang',
  'quorl_output_lang',
  'quorl_dictation_mode',
  'quorl_sounds',
  'quorl_start_on_login',
  'quorl_wand_screenshot',
];

const LANGUAGES = [
  ['🇸🇦 Arabic', 'ar-SA', 'ar'],
  ['🇧🇩 Bengali', 'bn-IN', 'bn'],
  ['🇬🇧 English (UK)', 'en-GB', 'en'],
  ['🇺🇸 English (US)', 'en-US', 'en-US'],
  ['🇵🇭 Filipino', 'fil-PH', 'fil'],
  ['🇫🇷 French', 'fr-FR', 'fr'],
  ['🇩🇪 German', 'de-DE', 'de'],
  ['🇮🇳 Hindi', 'hi-IN', 'hi'],
  ['🇮🇩 Indonesian', 'id-ID', 'id'],
  ['🇮🇹 Italian', 'it-IT', 'it'],
  ['🇯🇵 Japanese', 'ja-JP', 'ja'],
  ['🇰🇷 Korean', 'ko-KR', 'ko'],
  ['🇨🇳 Mandarin Chinese', 'zh-CN', 'zh'],
  ['🇮🇳 Marathi', 'mr-IN', 'mr'],
  ['🇵🇱 Polish', 'pl-PL', 'pl'],
  ['🇧🇷 Portuguese', 'pt-BR', 'pt'],
  ['🇮🇳 Punjabi', 'pa-IN', 'pa'],
  ['🇷🇺 Russian', 'ru-RU', 'ru'],
  ['🇪🇸 Spanish', 'es-ES', 'es'],
  ['🇰🇪 Swahili', 'sw-KE', 'sw'],
  ['🇮🇳 Tamil', 'ta-IN', 'ta'],
  ['🇮🇳 Telugu', 'te-IN', 'te'],
  ['🇹🇭 Thai', 'th-TH', 'th'],
  ['🇹🇷 Turkish', 'tr-TR', 'tr'],
  ['🇵🇰 Urdu', 'ur-PK', 'ur'],
  ['🇻🇳 Vietnamese', 'vi-VN', 'vi'],
];

// The native side, with the autostart entry (native.autostart) that
// get_autostart_enabled reports and set_autostart_enabled writes.
function settingsNative() {
  const native = new h.FakeNative();
  native.autostart = false;
  return native
    .reply('auth_get_user', { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' })
    .hotkeys()
    .reply('update_language_settings', null)
    .reply('set_wand_screenshot_enabled', null)
    .on('get_autostart_enabled', () => native.autostart)
    .on('set_autostart_enabled', (args) => {
      native.autostart = args.enabled;
      return args.enabled;
    });
}

function openSettings({ native = settingsNative(), storage, shell = true, clock = false, hash = '#settings' } = {}) {
  return h.openSection(suite, {
    hash,
    keep: ['settings/settings.js'],
    native,
    shell,
    storage,
    clock,
    analyticsSpy: true,
  });
}

// The first visit has restored and saved once the lists are filled and the
// storage holds every value.
async function restored(page) {
  await h.waitFor(
    () =>
      page.evaluate(
        (keys) =>
          document.getElementById('output-language')?.options.length === 26 &&
          keys.every((k) => localStorage.getItem(k) !== null),
        STORAGE_KEYS
      ),
    { what: 'the first visit of Your Quorl' }
  );
}

const stored = (page) => page.evaluate((keys) => keys.map((k) => localStorage.getItem(k)), STORAGE_KEYS);

const shown = (page) =>
  page.evaluate(() => ({
    mode: ['mode-typing', 'mode-translation'].filter((id) => document.getElementById(id).classList.contains('active')),
    typeInRow: !document.getElementById('translate-to-row').hidden,
    hint: document.getElementById('mode-hint').textContent,
    hintBold: document.querySelector('#mode-hint strong').textContent,
    input: document.getElementById('input-language').value,
    output: document.getElementById('output-language').value,
    style: ['dictation-email', 'dictation-notes', 'dictation-chat'].filter((id) =>
      document.getElementById(id).classList.contains('active')
    ),
    switches: ['sound-effects', 'start-on-login', 'wand-screenshot'].map((id) => document.getElementById(id).checked),
  }));

const sent = (native) =>
  native.calls
    .filter((c) =>
      ['update_language_settings', 'set_wand_screenshot_enabled', 'set_autostart_enabled'].includes(c.name)
    )
    .map((c) => [c.name, c.args]);

test('a first visit with empty storage: the defaults shown, stored and sent once; start on login stays off', async () => {
  const { page, native } = await openSettings();
  await restored(page);
  await native.settled();
  assert.deepEqual(await shown(page), {
    mode: ['mode-typing'],
    typeInRow: false,
    hint: 'Typing Mode: Speak in your language, output in the same language.',
    hintBold: 'Typing Mode:',
    input: 'en-US',
    output: 'en-US',
    style: ['dictation-chat'],
    switches: [true, false, true],
  });
  assert.deepEqual(await stored(page), ['typing', 'en-US', 'en-US', 'CHAT', 'true', 'false', 'true']);
  // Opening the section never writes the autostart entry.
  assert.deepEqual(sent(native), [
    ['update_language_settings', { mode: 'typing', inputLang: 'en-US', outputLang: 'en-US', dictationMode: 'CHAT' }],
    ['set_wand_screenshot_enabled', { enabled: true }],
  ]);
  assert.equal(native.callsOf('get_autostart_enabled').length, 1);
  assert.equal(native.autostart, false);
  await h.waitFor(async () => (await page.textContent('#app-version')) === '1.10.0', { what: 'the version' });
  assert.equal(native.callsOf('set_sounds_enabled').length, 0);
});

test('the 26 languages in both lists, each with its flag and codes', async () => {
  const { page } = await openSettings();
  await restored(page);
  const lists = await page.evaluate(() =>
    ['input-language', 'output-language'].map((id) =>
      Array.from(document.getElementById(id).options, (o) => [o.textContent, o.value])
    )
  );
  assert.deepEqual(
    lists[0],
    LANGUAGES.map(([label, input]) => [label, input])
  );
  assert.deepEqual(
    lists[1],
    LANGUAGES.map(([label, , output]) => [label, output])
  );
});

test('stored choices are shown and sent as stored, never replaced by the defaults of the markup', async () => {
  const storage = {
    quorl_mode: 'translation',
    quorl_input_lang: 'de-DE',
    quorl_output_lang: 'fr',
    quorl_dictation_mode: 'EMAIL',
    quorl_sounds: 'false',
    quorl_start_on_login: 'false',
    quorl_wand_screenshot: 'false',
  };
  const { page, native } = await openSettings({ storage });
  await restored(page);
  await native.settled();
  assert.deepEqual(await shown(page), {
    mode: ['mode-translation'],
    typeInRow: true,
    hint: 'Translation Mode: Speak in one language, output in another.',
    hintBold: 'Translation Mode:',
    input: 'de-DE',
    output: 'fr',
    style: ['dictation-email'],
    switches: [false, false, false],
  });
  assert.deepEqual(await stored(page), Object.values(storage));
  assert.deepEqual(sent(native), [
    ['update_language_settings', { mode: 'translation', inputLang: 'de-DE', outputLang: 'fr', dictationMode: 'EMAIL' }],
    ['set_wand_screenshot_enabled', { enabled: false }],
  ]);
});

test('the start-on-login switch shows whether the autostart entry is there, whatever was stored', async () => {
  for (const [entry, storedValue] of [
    [true, 'false'],
    [false, 'true'],
    [true, null],
  ]) {
    const native = settingsNative();
    native.autostart = entry;
    const storage = storedValue === null ? undefined : { quorl_start_on_login: storedValue };
    const { page } = await openSettings({ native, storage });
    await restored(page);
    await native.settled();
    assert.equal((await shown(page)).switches[1], entry, `entry ${entry}, stored ${storedValue}`);
    assert.equal(await page.evaluate(() => localStorage.getItem('quorl_start_on_login')), String(entry));
    assert.equal(native.callsOf('set_autostart_enabled').length, 0);
    await suite.session.context.close();
    suite.session = null;
  }
});

test('stored values outside the lists: Concise saved as NOTES, no selection saved as the fallbacks', async () => {
  const storage = {
    quorl_mode: 'something',
    quorl_input_lang: 'xx-XX',
    quorl_output_lang: 'klingon',
    quorl_dictation_mode: 'POETRY',
    quorl_sounds: 'no',
  };
  const { page, native } = await openSettings({ storage });
  await restored(page);
  const v = await shown(page);
  assert.deepEqual(
    [v.mode, v.input, v.output, v.style, v.switches[0]],
    [['mode-translation'], '', '', ['dictation-notes'], true]
  );
  assert.deepEqual((await stored(page)).slice(0, 5), ['translation', 'en-US', 'en-GB', 'NOTES', 'true']);
  await h.waitFor(() => native.callsOf('update_language_settings').length === 1, { what: 'the save' });
  assert.deepEqual(native.callsOf('update_language_settings')[0].args, {
    mode: 'translation',
    inputLang: 'en-US',
    outputLang: 'en-GB',
    dictationMode: 'NOTES',
  });
});

test('each change is reported, stored and sent once', async () => {
  const { page, native } = await openSettings();
  await restored(page);
  await h.waitFor(() => sent(native).length === 2, { what: 'the first save' });
  await native.settled();
  const before = native.calls.length;
  const since = () => native.calls.slice(before).map((c) => [c.name, c.args]);
  const steps = async (action, expectCalls) => {
    await action();
    await h.waitFor(() => native.calls.length - before >= expectCalls, { what: `${expectCalls} calls` });
  };

  await steps(() => page.click('#mode-translation'), 2);
  assert.equal((await shown(page)).typeInRow, true);
  await steps(() => page.click('#mode-translation'), 4);
  await steps(() => page.click('#dictation-chat'), 6);
  await steps(() => page.selectOption('#output-language', 'ja'), 8);
  await steps(() => page.click('#sound-effects'), 10);
  await steps(() => page.click('#start-on-login'), 13);

  const save = (mode, output, screenshot = true) => [
    ['update_language_settings', { mode, inputLang: 'en-US', outputLang: output, dictationMode: 'CHAT' }],
    ['set_wand_screenshot_enabled', { enabled: screenshot }],
  ];
  assert.deepEqual(since(), [
    ...save('translation', 'en-US'),
    ...save('translation', 'en-US'),
    ...save('translation', 'en-US'),
    ...save('translation', 'ja'),
    ...save('translation', 'ja'),
    ...save('translation', 'ja'),
    ['set_autostart_enabled', { enabled: true }],
  ]);
  assert.deepEqual(await h.analyticsLog(page, 'modeSwitched'), [['modeSwitched', 'typing', 'translation']]);
  assert.deepEqual(await h.analyticsLog(page, 'dictationModeChanged'), [['dictationModeChanged', 'CHAT']]);
  assert.deepEqual(await h.analyticsLog(page, 'languageSelected'), [['languageSelected', 'ja']]);
  assert.deepEqual(await h.analyticsLog(page, 'settingsChanged'), [
    ['settingsChanged', 'sound_effects', false],
    ['settingsChanged', 'start_on_login', true],
  ]);
  assert.deepEqual(await stored(page), ['translation', 'en-US', 'ja', 'CHAT', 'false', 'true', 'true']);
  assert.equal(native.autostart, true);

  await page.click('#mode-typing');
  await h.waitFor(async () => (await stored(page))[0] === 'typing', { what: 'typing stored' });
  assert.deepEqual(await h.analyticsLog(page, 'modeSwitched'), [
    ['modeSwitched', 'typing', 'translation'],
    ['modeSwitched', 'translation', 'typing'],
  ]);
  assert.equal((await shown(page)).typeInRow, false);
});

test('start on login that cannot be changed says so under its switch', async () => {
  const native = settingsNative().fail(
    'set_autostart_enabled',
    'Failed to write /x/autostart/quorl.desktop: Read-only file system'
  );
  const { page } = await openSettings({ native });
  await restored(page);
  await native.settled();
  assert.equal(await page.isVisible('#start-on-login-error'), false);
  await page.click('#start-on-login');
  await h.waitFor(() => page.isVisible('#start-on-login-error'), { what: 'the failure' });
  assert.equal(
    await page.textContent('#start-on-login-error'),
    'Start on login could not be turned on: Failed to write /x/autostart/quorl.desktop: Read-only file system'
  );
  // The switch goes back to what the entry is.
  assert.equal((await shown(page)).switches[1], false);
  assert.equal(await page.evaluate(() => localStorage.getItem('quorl_start_on_login')), 'false');
  native.on('set_autostart_enabled', (args) => args.enabled);
  await page.click('#start-on-login');
  await h.waitFor(async () => !(await page.isVisible('#start-on-login-error')), { what: 'the line hidden' });
  assert.equal(await page.textContent('#start-on-login-error'), '');
});

test('a captured hotkey is saved at once and every label shows what the native side stored', async () => {
  const { page, native } = await openSettings();
  await restored(page);
  assert.equal(await page.textContent('#wand-screenshot-label'), 'Screen Awareness (RightAlt) sees your screen');
  await page.click('.hotkey-capture-btn[data-mode="wand"]');
  // A key the listeners cannot watch is never offered to the native side.
  await page.keyboard.press('F6');
  await page.keyboard.press('MetaRight');
  await h.waitFor(() => native.callsOf('update_hotkey_config').length === 1, { what: 'the save' });
  assert.deepEqual(native.callsOf('update_hotkey_config')[0].args, {
    dictationKey: 'ControlRight',
    wandKey: 'MetaRight',
    agentKey: 'CapsLock',
  });
  await h.waitFor(() => native.callsOf('get_hotkey_config').length === 2, { what: 'the stored keys read back' });
  await native.settled();
  assert.equal(await page.textContent('#wand-hotkey'), 'RightSuper');
  assert.equal(await page.textContent('#wand-screenshot-label'), 'Screen Awareness (RightSuper) sees your screen');
  assert.equal(await page.evaluate(() => localStorage.getItem('quorl_wand_key')), 'MetaRight');
  assert.equal(await page.isVisible('#hotkey-error'), false);

  // A change the native side cannot keep: the labels go back to its keys,
  // and the section says so.
  native.fail('update_hotkey_config', 'Failed to write config: Read-only file system');
  await page.click('.hotkey-capture-btn[data-mode="wand"]');
  await page.keyboard.press('ShiftLeft');
  await h.waitFor(() => page.isVisible('#hotkey-error'), { what: 'the refusal' });
  assert.equal(
    await page.textContent('#hotkey-error'),
    'The keys could not be changed: Failed to write config: Read-only file system. The keys shown are the ones in use.'
  );
  assert.equal(await page.textContent('#wand-hotkey'), 'RightSuper');
  assert.equal(await page.evaluate(() => localStorage.getItem('quorl_wand_key')), 'MetaRight');
});

test('without the shell the choices are stored but nothing is sent; no updater', async () => {
  const { page, native } = await openSettings({
    shell: false,
    clock: true,
    storage: { quorl_dictation_mode: 'EMAIL' },
  });
  await page.clock.runFor(2000);
  await restored(page);
  await page.click('#mode-translation');
  assert.deepEqual((await stored(page)).slice(0, 4), ['translation', 'en-US', 'en-US', 'EMAIL']);
  await page.click('#check-update-btn');
  assert.equal(await page.textContent('#update-status'), 'Updater not available');
  assert.equal(await page.textContent('#app-version'), '');
  assert.deepEqual(native.calls, []);
});

const about = (page) =>
  page.evaluate(() => {
    const status = document.getElementById('update-status');
    const check = document.getElementById('check-update-btn');
    return {
      status: status.textContent,
      kind: ['available', 'failed'].filter((c) => status.classList.contains(c)),
      check: check.hidden ? null : [check.textContent, check.disabled],
      restart: !document.getElementById('restart-btn').hidden,
    };
  });

test('"Check for Updates": up to date, or a failure shown in red with the button back', async () => {
  const native = settingsNative().reply('updater.check', null);
  const { page } = await openSettings({ native });
  await restored(page);
  await page.click('#check-update-btn');
  await h.waitFor(async () => (await about(page)).status === "You're up to date", { what: 'up to date' });
  assert.deepEqual(await about(page), {
    status: "You're up to date",
    kind: [],
    check: ['Check for Updates', false],
    restart: false,
  });

  for (const [error, shown, kind] of [
    ['The updater is not available yet', 'Update failed: The updater is not available yet', ['failed']],
    ['', 'Update failed: Unknown error', ['failed']],
    // A build without an update source is not failing: no red.
    ['This build has no update source', 'This build updates through your system, not by itself', []],
  ]) {
    native.fail('updater.check', error);
    await page.click('#check-update-btn');
    await h.waitFor(async () => (await about(page)).status === shown, { what: shown });
    assert.deepEqual(await about(page), {
      status: shown,
      kind,
      check: ['Check for Updates', false],
      restart: false,
    });
  }

  // A failed download: the next click checks again.
  native
    .reply('updater.check', { version: '1.11.0' })
    .fail('updater.download_and_install', 'Update failed: truncated download');
  await page.click('#check-update-btn');
  await h.waitFor(async () => (await about(page)).kind.includes('failed'), { what: 'the failed download' });
  assert.equal((await about(page)).status, 'Update failed: Update failed: truncated download');
  assert.equal(await page.evaluate(async () => (await import('/shared/updates.js')).updates.available), null);
});

test('a manual installation follows its progress, then offers "Restart Now"', async () => {
  const native = settingsNative();
  const backgroundCheck = native.hold('updater.last');
  const { page } = await openSettings({ native });
  await restored(page);
  // The program's background check has found nothing.
  await h.waitFor(() => backgroundCheck.waiting === 1, { what: 'the background check' });
  backgroundCheck.resolve({ generation: 1, status: 'none', update: null, error: null });

  native.reply('updater.check', { version: '1.11.0' });
  const install = native.hold('updater.download_and_install');
  await page.evaluate(() => {
    // The dot that the frame shows for an available update.
    const dot = document.createElement('span');
    dot.className = 'update-dot';
    document.querySelector('.nav-item[data-route="settings"]').appendChild(dot);
  });
  await page.click('#check-update-btn');
  await h.waitFor(() => install.waiting === 1, { what: 'the installation' });
  await h.waitForListeners(native, ['updater-progress']);
  assert.deepEqual(await about(page), {
    status: 'Downloading v1.11.0...',
    kind: ['available'],
    check: ['Installing...', true],
    restart: false,
  });
  await h.emit(page, 'updater-progress', { version: '1.11.0', event: 'Started', data: { contentLength: 300 } });
  await h.emit(page, 'updater-progress', { version: '1.11.0', event: 'Progress', data: { chunkLength: 300 } });
  await h.emit(page, 'updater-progress', { version: '1.11.0', event: 'Finished' });
  assert.equal((await about(page)).status, 'Update ready — restart to apply');
  // Another version's progress is not this download's.
  await h.emit(page, 'updater-progress', { version: '9.9.9', event: 'Started' });
  assert.equal((await about(page)).status, 'Update ready — restart to apply');

  install.resolve(null);
  await h.waitFor(async () => (await about(page)).restart, { what: 'Restart Now' });
  assert.deepEqual(await about(page), {
    status: 'Update ready — restart to apply',
    kind: ['available'],
    check: null,
    restart: true,
  });
  assert.equal(await page.$$eval('.update-dot', (d) => d.length), 0);
  await page.click('#restart-btn');
  await h.waitFor(() => native.ops.some((o) => o.op === 'process.relaunch'), { what: 'the relaunch' });
});

test("the first visit shows the frame's update state: installed, or found and not installed", async () => {
  // Installed in the background before the section opens.
  const found = (status, version, error = null) => ({ generation: 2, status, update: { version }, error });
  let native = settingsNative().reply('updater.last', found('ready', '1.12.0'));
  let { page } = await openSettings({ native, hash: '#home' });
  await h.waitFor(() => page.isVisible('#update-widget'), { what: 'the widget' });
  await page.click('.nav-item[data-route="settings"]');
  await restored(page);
  assert.deepEqual(await about(page), {
    status: 'Update ready — restart to apply',
    kind: ['available'],
    check: null,
    restart: true,
  });
  await suite.session.context.close();
  suite.session = null;

  // Found, but its installation failed: offered again, without a new check.
  native = settingsNative().reply('updater.last', found('available', '2.0.0', 'disk full'));
  ({ page } = await openSettings({ native, hash: '#home' }));
  await h.waitFor(() => page.evaluate(async () => (await import('/shared/updates.js')).updates.available?.version), {
    what: 'the available update',
  });
  await page.click('.nav-item[data-route="settings"]');
  await restored(page);
  assert.deepEqual(await about(page), {
    status: 'v2.0.0 available',
    kind: ['available'],
    check: ['Download & Install', false],
    restart: false,
  });
  native.reply('updater.download_and_install', null);
  await page.click('#check-update-btn');
  await h.waitFor(async () => (await about(page)).restart, { what: 'Restart Now' });
  assert.equal(native.ops.filter((o) => o.op === 'updater.check').length, 0, 'no check of its own');
});
