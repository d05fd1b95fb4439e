// The dashboard as a screen reader meets it, read from the browser's
// accessibility tree (roles, names, pressed states) rather than from the
// markup: which choice of a set is the chosen one, what each row's buttons
// act on, what each key button is for, the agent form's fields by their
// labels, and the sign-in error spoken as it appears.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/agents-fixture');

const suite = h.pageSuite();

const NOW = Date.parse('2026-12-15T12:00:00Z');
const MIN = 60000;

const USER = { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' };

// The names of the buttons of a part of the page that are shown pressed.
const pressed = (page, within) =>
  page
    .locator(within)
    .getByRole('button', { pressed: true })
    .evaluateAll((bs) => bs.map((b) => b.dataset.mode || b.dataset.style || b.dataset.filter));

test('the chosen mode, style and history filter are pressed, the others not', async () => {
  const native = new h.FakeNative()
    .hotkeys()
    .reply('auth_get_user', USER)
    .reply('update_language_settings', null)
    .reply('set_wand_screenshot_enabled', null)
    .reply('get_autostart_enabled', false)
    .reply('history_get_entries', []);
  const { page } = await h.openSection(suite, {
    hash: '#settings',
    keep: ['settings/settings.js', 'history/history.js'],
    native,
  });
  await h.waitFor(() => native.callsOf('update_language_settings').length > 0, { what: 'the restored settings' });
  assert.deepEqual(await pressed(page, '.mode-buttons'), ['typing']);
  assert.deepEqual(await pressed(page, '.style-buttons'), ['CHAT']);
  assert.equal(await page.getByRole('button', { pressed: false }).filter({ hasText: 'Translation Mode' }).count(), 1);
  await page.click('#mode-translation');
  await page.click('#dictation-email');
  assert.deepEqual(await pressed(page, '.mode-buttons'), ['translation']);
  assert.deepEqual(await pressed(page, '.style-buttons'), ['EMAIL']);

  await h.navigate(page, 'history');
  await h.waitFor(() => native.callsOf('history_get_entries').length === 1, { what: 'the history' });
  assert.deepEqual(await pressed(page, '.history-filters'), ['all']);
  await page.getByRole('button', { name: 'Voice Agent' }).click();
  assert.deepEqual(await pressed(page, '.history-filters'), ['agent']);
});

test("each key button says which feature's key it is and which key", async () => {
  const native = new h.FakeNative().hotkeys({
    dictation_key: 'ControlRight',
    wand_key: 'AltRight',
    agent_key: 'CapsLock',
  });
  native.reply('auth_get_user', USER).reply('get_autostart_enabled', false);
  const { page } = await h.openSection(suite, { hash: '#settings', keep: ['settings/settings.js'], native });
  const names = () =>
    page.locator('#page-settings .hotkey-capture-btn').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
  await h.waitFor(async () => (await names())[0] === 'Voice Typing key, RightCtrl', { what: 'the key names' });
  assert.deepEqual(await names(), [
    'Voice Typing key, RightCtrl',
    'Screen Awareness key, RightAlt',
    'Voice Agent key, CapsLock',
  ]);
  // The name is what the browser gives the button, and it follows a capture.
  const wand = page.getByRole('button', { name: 'Screen Awareness key, RightAlt' });
  await wand.click();
  assert.equal(await page.getByRole('button', { name: 'Screen Awareness key, Press a key...' }).count(), 1);
  await page.keyboard.press('ShiftLeft');
  await h.waitFor(async () => (await names())[1] === 'Screen Awareness key, LeftShift', { what: 'the new name' });
});

test('history and agent cards name the row each of their buttons acts on', async () => {
  const entries = [
    { id: 'h1', text: 'hello', mode: 'dictation', timestamp_ms: NOW - 3 * MIN },
    { id: 'h2', text: 'there', mode: 'dictation', timestamp_ms: NOW - 2 * 60 * MIN },
  ];
  const native = new h.FakeNative().reply('auth_get_user', USER).reply('history_get_entries', entries);
  const { page } = await h.openSection(suite, {
    hash: '#history',
    keep: ['history/history.js'],
    native,
    clockAt: NOW,
  });
  await h.waitFor(
    () =>
      page
        .locator('#history-list .history-card')
        .count()
        .then((n) => n === 2),
    {
      what: 'the cards',
    }
  );
  for (const name of [
    'Copy entry from 3 minutes ago',
    'Delete entry from 3 minutes ago',
    'Copy entry from 2 hours ago',
    'Delete entry from 2 hours ago',
  ]) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
  }

  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [
    { id: 'a1', name: 'Morning mail', status: 'active', trigger_type: 'manual' },
    { id: 'p1', name: 'Boss watch', status: 'paused', trigger_type: 'manual' },
  ]);
  const { page: agents } = await f.openAgents(suite, { api });
  await f.waitForCards(agents, 2);
  for (const name of ['Run Morning mail', 'Edit Morning mail', 'Pause Morning mail', 'Delete Morning mail']) {
    assert.equal(await agents.getByRole('button', { name, exact: true }).count(), 1, name);
  }
  assert.equal(await agents.getByRole('button', { name: 'Resume Boss watch', exact: true }).count(), 1);
});

test("the agent form's fields are named by their labels, not by their examples", async () => {
  const api = new f.FakeAgentsApi();
  const { page } = await f.openAgents(suite, { api });
  await page.click('#agents-create-btn');
  await page.click('.agents-template-card.custom');
  const form = page.locator('#agents-custom-view');
  for (const [role, name] of [
    ['textbox', 'NAME'],
    ['textbox', /^INSTRUCTIONS/],
    ['combobox', 'SCHEDULE'],
  ]) {
    assert.equal(await form.getByRole(role, { name, exact: typeof name === 'string' }).count(), 1, String(name));
  }
  await page.selectOption('#agents-custom-view .agents-schedule', { label: 'When email arrives' });
  assert.equal(await form.getByRole('textbox', { name: /^FILTER/ }).count(), 1);
  for (const name of ['Email address', 'WhatsApp number', 'Slack channel', 'Webhook address']) {
    assert.equal(await form.getByRole('textbox', { name, exact: true }).count(), 1, name);
  }
});

test('the sign-in error is spoken as it appears', async () => {
  const native = new h.FakeNative()
    .reply('auth_check_saved', null)
    .fail('auth_sign_in_email', 'The e-mail address or the password is wrong.');
  suite.session = await h.newPage(suite.browser, suite.server, { native });
  const { page } = suite.session;
  await page.goto(`${suite.server.origin}/welcome.html`);
  await page.click('#email-btn-toggle');
  await page.fill('#email', 'ada@example.com');
  await page.fill('#password', 'wrong password');
  await page.click('#sign-in-btn');
  const alert = page.getByRole('alert').filter({ hasText: 'wrong' });
  await h.waitFor(() => alert.count().then((n) => n === 1), { what: 'the error as an alert' });
});
