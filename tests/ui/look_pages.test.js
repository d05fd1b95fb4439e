// The pages beside the dashboard as a user meets them: axe-core finds
// nothing wrong (contrast, names, focusable controls) in the welcome page
// and the onboarding's steps in the desktop's light and dark look, the
// status bubble in its states and the response window with a result and
// with an agent's answer.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const look = require('./support/look');

const suite = h.pageSuite();

async function violationsOf(page, what) {
  await h.animationsDone(page);
  const found = await look.axeViolations(page);
  return found.length ? [`${what}:\n${found.join('\n')}`] : [];
}

// The page's own ground: white, or the dashboard's dark blue-black.
const BACKGROUND = { light: 'rgb(255, 255, 255)', dark: 'rgb(13, 19, 32)' };
const pageBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

for (const colorScheme of ['light', 'dark']) {
  test(`axe finds nothing wrong in the welcome page (${colorScheme})`, async () => {
    const native = new h.FakeNative()
      .reply('auth_check_saved', null)
      .reply('check_mic_access', true)
      .fail('auth_sign_in_email', 'INVALID_LOGIN_CREDENTIALS');
    suite.session = await h.newPage(suite.browser, suite.server, { native, colorScheme });
    const { page } = suite.session;
    await page.goto(`${suite.server.origin}/welcome.html`);
    await h.waitFor(() => page.evaluate(() => !document.getElementById('landing-view').hidden), {
      what: 'the landing view',
    });
    assert.equal(await pageBackground(page), BACKGROUND[colorScheme]);
    const found = await violationsOf(page, `welcome, ${colorScheme}`);
    await page.click('#email-btn-toggle');
    found.push(...(await violationsOf(page, `welcome, the e-mail form, ${colorScheme}`)));
    // A refused sign-in, as the user reads it.
    await page.fill('#email', 'ada@example.com');
    await page.fill('#password', 'wrong password');
    await page.click('#sign-in-btn');
    await h.waitFor(() => page.evaluate(() => !document.getElementById('error-message').hidden), { what: 'the error' });
    await native.settled();
    found.push(...(await violationsOf(page, `welcome, a refused sign-in, ${colorScheme}`)));
    await look.assertReadable(page, '#error-message', `the sign-in error (${colorScheme})`);
    assert.ok(found.length === 0, found.join('\n'));
  });

  test(`axe finds nothing wrong in the onboarding steps (${colorScheme})`, async () => {
    const native = new h.FakeNative().hotkeys().reply('get_final_text', null).reply('auth_get_user', null);
    suite.session = await h.newPage(suite.browser, suite.server, { native, colorScheme });
    const { page } = suite.session;
    await page.goto(`${suite.server.origin}/onboarding.html`);
    await h.waitFor(() => page.evaluate(() => !document.getElementById('panel-2').hidden), { what: 'the hotkey step' });
    assert.equal(await pageBackground(page), colorScheme === 'dark' ? BACKGROUND.dark : 'rgb(248, 250, 252)');
    const found = await violationsOf(page, `onboarding, hotkeys, ${colorScheme}`);
    await page.click('#continue-btn');
    await h.waitForListeners(native, ['state-changed', 'final-text', 'gateway-error']);
    await h.emit(page, 'state-changed', 'listening');
    found.push(...(await violationsOf(page, `onboarding, first dictation listening, ${colorScheme}`)));
    await h.emit(page, 'gateway-error', 'UNAVAILABLE');
    found.push(...(await violationsOf(page, `onboarding, first dictation with an error, ${colorScheme}`)));
    await look.assertReadable(page, '#dictation-status', `the onboarding's error (${colorScheme})`);
    assert.ok(found.length === 0, found.join('\n'));
  });
}

test('axe finds nothing wrong in the bubble in its states', async () => {
  suite.session = await h.newPage(suite.browser, suite.server, {
    label: 'bubble',
    viewport: { width: 360, height: 64 },
  });
  const { page, native } = suite.session;
  await page.goto(`${suite.server.origin}/index.html`);
  await h.waitForListeners(native, ['state-changed', 'gateway-error']);
  const found = [];
  for (const [event, payload] of [
    ['state-changed', 'listening'],
    ['final-text', 'Hello there'],
    ['state-changed', 'processing'],
    ['gateway-error', 'Connection refused'],
  ]) {
    await h.emit(page, event, payload);
    found.push(...(await violationsOf(page, `bubble after ${event} ${payload}`)));
  }
  assert.ok(found.length === 0, found.join('\n'));
});

test('axe finds nothing wrong in the response window', async () => {
  const found = [];
  for (const [query, text] of [
    ['?mode=dictation', 'Dear team, the report is attached.'],
    ['?mode=agent', '**Sunny**, 21 °C\n\n| Day | Max |\n|---|---|\n| Mon | 21 |'],
  ]) {
    const native = new h.FakeNative()
      .reply('get_final_text', text)
      .reply('get_agent_outcome', { kind: 'result', text });
    suite.session = await h.newPage(suite.browser, suite.server, {
      label: 'response-popup',
      native,
      viewport: { width: 420, height: 380 },
    });
    const { page } = suite.session;
    await page.goto(`${suite.server.origin}/response.html${query}`);
    await h.waitFor(() => page.evaluate(() => !document.getElementById('result-state').hidden), { what: 'the result' });
    await native.settled();
    found.push(...(await violationsOf(page, `response ${query}`)));
    await suite.session.context.close();
    suite.session = null;
  }
  assert.ok(found.length === 0, found.join('\n'));
});
