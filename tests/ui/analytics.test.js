// Usage analytics through the vendored browser client to a fake ingestion
// server: the bubble's session events, every facade operation, and
// analytics off with an empty key. The browser must not report automation,
// or the client drops every event as a bot's.
'use strict';

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const { startFakeIngestion } = require('./support/fake-ingestion');

const KEY = 'phc_' + 'T3st'.repeat(10) + 'abc';

const suite = h.pageSuite({ asUser: true });
let ingestion;

afterEach(async () => {
  if (ingestion) await ingestion.close();
  ingestion = null;
});

async function open(pathAndQuery, { key = KEY, host, native, label = 'bubble' } = {}) {
  ingestion = await startFakeIngestion();
  suite.server.setAnalytics({ key, host: host === undefined ? ingestion.host : host });
  suite.session = await h.newPage(suite.browser, suite.server, { label, asUser: true, native });
  await suite.session.page.goto(`${suite.server.origin}${pathAndQuery}`);
  return suite.session;
}

// Our properties of an event: the client's own ($...) and its identity fields left out.
function ours(event) {
  const props = {};
  for (const [k, v] of Object.entries(event.properties || {})) {
    if (!k.startsWith('$') && k !== 'token' && k !== 'distinct_id') props[k] = v;
  }
  return [event.event, props];
}

// Waits until the named event arrived and returns all our events up to then.
async function eventsUntil(name) {
  await h.waitFor(() => ingestion.named().some((e) => e.event === name), {
    timeout: 30000,
    what: `analytics event ${name}`,
  });
  return ingestion.named();
}

const BUBBLE_EVENTS = ['hotkey-pressed', 'state-changed', 'gateway-error', 'mic-permission-needed'];

test('a dictation session in the bubble: started, injected, ended, with platform and os', async () => {
  const { page, native } = await open('/index.html');
  await h.waitForListeners(native, BUBBLE_EVENTS);
  // Start-up shows "ready" then "idle": nothing to report.
  await h.emit(page, 'state-changed', 'ready');
  await h.emit(page, 'state-changed', 'idle');
  await h.emit(page, 'hotkey-pressed');
  await h.emit(page, 'state-changed', 'connecting');
  await h.emit(page, 'state-changed', 'listening');
  await h.emit(page, 'final-text', '  three little   words ');
  await h.emit(page, 'state-changed', 'processing');
  await h.emit(page, 'state-changed', 'injecting');
  await h.emit(page, 'injection-success');
  await h.emit(page, 'state-changed', 'idle');

  const events = await eventsUntil('voice_session_ended');
  const common = { platform: 'desktop', os: 'linux' };
  const got = events.map(ours);
  const ended = got[2][1];
  assert.ok(Number.isInteger(ended.duration_ms) && ended.duration_ms >= 0, JSON.stringify(ended));
  ended.duration_ms = 'n';
  assert.deepEqual(got, [
    ['voice_session_started', { ...common, mode: 'dictation', source: 'hotkey' }],
    ['text_injected', { ...common, mode: 'dictation', word_count: 3 }],
    ['voice_session_ended', { ...common, mode: 'dictation', word_count: 3, duration_ms: 'n', had_error: false }],
  ]);
  assert.ok(events.every((e) => e.properties.token === KEY));
  assert.ok(
    ingestion.requests.every((r) => !r.error),
    JSON.stringify(ingestion.requests)
  );
  const stored = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('ph_')));
  assert.ok(stored.length > 0, 'the client keeps its state in local storage');
});

test('a failed session ends once, with the error cut to 200 characters', async () => {
  const { page, native } = await open('/index.html');
  await h.waitForListeners(native, BUBBLE_EVENTS);
  const long = 'E'.repeat(150) + '\u{1F600}'.repeat(100);
  await h.emit(page, 'wand-hotkey-pressed');
  await h.emit(page, 'state-changed', 'listening');
  await h.emit(page, 'gateway-error', long);
  await h.emit(page, 'state-changed', 'idle');
  await h.emit(page, 'agent-hotkey-pressed');
  await h.emit(page, 'state-changed', 'listening');
  await h.emit(page, 'state-changed', 'processing');
  await h.emit(page, 'injection-error', 'I'.repeat(300));

  const got = (await eventsUntil('text_injection_failed')).map(ours);
  const cut = 'E'.repeat(150) + '\u{1F600}'.repeat(50);
  assert.deepEqual(
    got.map(([name, p]) => [name, p.mode, p.had_error, p.error_type || p.error, p.word_count]),
    [
      ['voice_session_started', 'wand', undefined, undefined, undefined],
      ['voice_session_error', undefined, undefined, cut, undefined],
      ['voice_session_ended', 'wand', true, undefined, 0],
      ['voice_session_started', 'agent', undefined, undefined, undefined],
      ['text_injection_failed', undefined, undefined, 'I'.repeat(200), undefined],
    ]
  );
});

test('every facade operation sends its event with its properties', async () => {
  const { page } = await open('/response.html?mode=dictation', {
    label: 'response-popup',
    native: new h.FakeNative().reply('get_final_text', 'x'),
  });
  await page.waitForFunction(async () => (await import('/shared/analytics.js')).analytics.enabled);
  await page.evaluate(async () => {
    const A = (await import('/shared/analytics.js')).analytics;
    A.identify('');
    A.appOpened();
    A.voiceSessionEnded(false); // nothing started: dictation, 0 words, 0 ms
    A.signinCompleted('google');
    A.signinFailed('email', 'x'.repeat(500));
    A.signupCompleted('email');
    A.signupFailed('email', null);
    A.identify('uid-42');
    A.onboardingStarted();
    A.onboardingStepViewed('hotkeys');
    A.permissionGranted('microphone');
    A.permissionDenied('microphone');
    A.onboardingCompleted();
    A.voiceSessionStarted('agent');
    A.textInjected('agent');
    A.voiceSessionError(new Error('boom'));
    A.textInjectionFailed('no display');
    A.settingsChanged('sound_effects', false);
    A.languageSelected('de-DE');
    A.modeSwitched('typing', 'translation');
    A.dictationModeChanged('EMAIL');
    A.integrationConnected('gmail');
    A.integrationDisconnected('slack');
    A.pageViewed('history');
    A.signedOut();
    A.reset();
    A.pageViewed('home');
  });
  const events = await h.waitFor(
    () => {
      const named = ingestion.named();
      return named.filter((e) => e.event === 'page_viewed').length === 2 ? named : null;
    },
    { timeout: 30000, what: 'all facade events' }
  );
  const got = events.map(ours).map(([name, p]) => {
    const { platform, os, ...rest } = p;
    assert.deepEqual([platform, os], ['desktop', 'linux'], name);
    return [name, rest];
  });
  assert.deepEqual(got, [
    ['app_opened', {}],
    ['voice_session_ended', { mode: 'dictation', word_count: 0, duration_ms: 0, had_error: false }],
    ['signin_completed', { method: 'google' }],
    ['signin_failed', { method: 'email', error: 'x'.repeat(200) }],
    ['signup_completed', { method: 'email' }],
    ['signup_failed', { method: 'email', error: '' }],
    ['onboarding_started', {}],
    ['onboarding_step_viewed', { step: 'hotkeys' }],
    ['permission_granted', { permission: 'microphone' }],
    ['permission_denied', { permission: 'microphone' }],
    ['onboarding_completed', {}],
    ['voice_session_started', { mode: 'agent', source: 'hotkey' }],
    ['text_injected', { mode: 'agent', word_count: 0 }],
    ['voice_session_error', { error_type: 'Error: boom' }],
    ['text_injection_failed', { error: 'no display' }],
    ['settings_changed', { setting: 'sound_effects', value: false }],
    ['language_selected', { language_code: 'de-DE' }],
    ['mode_switched', { from_mode: 'typing', to_mode: 'translation' }],
    ['dictation_mode_changed', { mode: 'EMAIL' }],
    ['integration_connected', { service: 'gmail' }],
    ['integration_disconnected', { service: 'slack' }],
    ['page_viewed', { page: 'history' }],
    ['signed_out', {}],
    ['page_viewed', { page: 'home' }],
  ]);

  // identify('') did nothing; identify('uid-42') tied the events after it; reset untied them.
  const ids = events.map((e) => e.properties.distinct_id);
  const anonymous = ids[0];
  assert.notEqual(anonymous, 'uid-42');
  assert.ok(ids.slice(0, 6).every((id) => id === anonymous));
  assert.ok(ids.slice(6, 23).every((id) => id === 'uid-42'));
  assert.ok(![anonymous, 'uid-42'].includes(ids[23]));
  const identifies = ingestion.events.filter((e) => e.event === '$identify');
  assert.equal(identifies.length, 1);
  assert.equal(identifies[0].properties.distinct_id, 'uid-42');
});

test('the response window sends no event of its own', async () => {
  const native = new h.FakeNative()
    .reply('get_agent_outcome', null)
    .reply('stop_speaking', null)
    .reply('close_response_popup', null);
  const { page } = await open('/response.html?mode=agent', { label: 'response-popup', native });
  await h.waitFor(() => native.callsOf('get_agent_outcome').length > 0, { what: 'outcome asked' });
  await h.emit(page, 'agent-result', 'Answer');
  await page.keyboard.press('Escape');
  await h.waitFor(() => native.callsOf('close_response_popup').length > 0, { what: 'closed' });
  await page.evaluate(async () => (await import('/shared/analytics.js')).analytics.pageViewed('sentinel'));
  const got = (await eventsUntil('page_viewed')).map(ours);
  assert.deepEqual(
    got.map((e) => e[0]),
    ['page_viewed']
  );
});

// A short session in the bubble: started, failed, ended.
async function failedSession({ page, native }) {
  await h.waitForListeners(native, BUBBLE_EVENTS);
  await h.emit(page, 'hotkey-pressed');
  await h.emit(page, 'state-changed', 'listening');
  await h.emit(page, 'gateway-error', 'boom');
  await h.emit(page, 'state-changed', 'idle');
}

test('an empty key or a host that is not http(s) keeps analytics off: nothing is sent', async () => {
  const off = [];
  try {
    for (const [key, host] of [
      ['', undefined],
      [KEY, ''],
      [KEY, 'javascript:alert(1)'],
    ]) {
      const sink = await startFakeIngestion();
      suite.server.setAnalytics({ key, host: host === undefined ? sink.host : host });
      const session = await h.newPage(suite.browser, suite.server, { label: 'bubble', asUser: true });
      off.push({ key, host, sink, session });
      await session.page.goto(`${suite.server.origin}/index.html`);
      await failedSession(session);
      const state = await session.page.evaluate(async () => ({
        enabled: (await import('/shared/analytics.js')).analytics.enabled,
        loaded: Boolean(window.posthog && window.posthog.__loaded),
        // The client is not even read.
        read: performance.getEntriesByType('resource').some((e) => e.name.includes('posthog')),
        stored: Object.keys(localStorage).filter((k) => k.startsWith('ph_')).length,
      }));
      assert.deepEqual(state, { enabled: false, loaded: false, read: false, stored: 0 }, `${key} ${host}`);
    }
    // The same session in a bubble with analytics on, after them: once its
    // events have arrived, theirs would have too.
    await failedSession(await open('/index.html'));
    await eventsUntil('voice_session_ended');
    for (const { key, host, sink } of off) assert.deepEqual(sink.requests, [], `${key} ${host}`);
  } finally {
    for (const { sink, session } of off) {
      await session.context.close();
      await sink.close();
    }
  }
});
