// Usage analytics of the pages: the facade `analytics`, through which the
// pages report named product events, tie them to the signed-in user and
// forget the user at sign-out. None of its calls throws or returns anything.
//
// The vendored PostHog browser client ("posthog/array.no-external.js",
// built without run-time code loading) is read only when the build settings
// (config.js) name a project key and an ingestion address; the calls made
// while it loads are sent once it has started. With an empty key or host it
// is never read and every call does nothing; nothing is sent anywhere.
import { analytics as settings } from '../config.js';
import { addScript } from './dom.js';
import { asText } from './text.js';

const CLIENT = 'posthog/array.no-external.js';

let client = null;
// 'off' (nothing is sent), 'loading' (calls wait in `pending`) or 'on'.
let state = 'off';
let pending = [];

function validHost(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'https:' || url.protocol === 'http:';
  } catch (err) {
    return false;
  }
}

// Properties carried by every event of this page.
function registerCommon(instance) {
  try {
    instance.register({ platform: 'desktop', os: 'linux' });
  } catch (err) {
    console.warn('Analytics: register failed:', err);
  }
}

function run(fn, what) {
  try {
    fn();
  } catch (err) {
    console.warn(`Analytics: ${what} failed:`, err);
  }
}

// Runs fn with the client started: now, once it has loaded, or never.
function whenStarted(fn, what) {
  if (state === 'on') run(fn, what);
  else if (state === 'loading') pending.push([fn, what]);
}

const loadClient = () => addScript(CLIENT);

function stop(why, err) {
  console.warn(`Analytics: ${why}; analytics off`, err === undefined ? '' : err);
  state = 'off';
  client = null;
  pending = [];
}

// Starts the client for this page with {key, host}; the page does so with
// the build settings as it loads.
export async function start({ key: rawKey, host: rawHost } = {}) {
  const key = typeof rawKey === 'string' ? rawKey.trim() : '';
  const host = typeof rawHost === 'string' ? rawHost.trim() : '';
  if (!key || !host || state !== 'off') return;
  if (!validHost(host)) {
    console.warn('Analytics: the ingestion address is not an http(s) address; analytics off');
    return;
  }
  state = 'loading';
  try {
    if (!window.posthog) await loadClient();
    if (!window.posthog || typeof window.posthog.init !== 'function') throw new Error('no client');
    window.posthog.init(key, {
      api_host: host,
      autocapture: false,
      capture_pageview: false,
      capture_pageleave: false,
      persistence: 'localStorage',
      loaded: registerCommon,
    });
  } catch (err) {
    stop('the client did not start', err);
    return;
  }
  client = window.posthog;
  state = 'on';
  const waiting = pending;
  pending = [];
  for (const [fn, what] of waiting) run(fn, what);
}

// The text form of a value, cut to its first 200 characters (code points).
function cut(value) {
  const text = asText(value);
  const chars = Array.from(text);
  return chars.length > 200 ? chars.slice(0, 200).join('') : text;
}

function capture(event, properties) {
  whenStarted(() => client.capture(event, properties), 'capture');
}

// Voice-session tracking of this page load.
let sessionMode = null;
let sessionStart = null;
let sessionWords = 0;

export const analytics = Object.freeze({
  identify(userId) {
    if (!userId) return;
    whenStarted(() => client.identify(String(userId)), 'identify');
  },
  reset() {
    whenStarted(() => {
      client.reset();
      // The client's reset forgets the registered properties too; they
      // belong on every event, signed in or not.
      registerCommon(client);
    }, 'reset');
  },
  appOpened: () => capture('app_opened'),
  signedOut: () => capture('signed_out'),
  onboardingStarted: () => capture('onboarding_started'),
  onboardingCompleted: () => capture('onboarding_completed'),
  signinCompleted: (method) => capture('signin_completed', { method }),
  signupCompleted: (method) => capture('signup_completed', { method }),
  signinFailed: (method, error) => capture('signin_failed', { method, error: cut(error) }),
  signupFailed: (method, error) => capture('signup_failed', { method, error: cut(error) }),
  onboardingStepViewed: (step) => capture('onboarding_step_viewed', { step }),
  permissionGranted: (permission) => capture('permission_granted', { permission }),
  permissionDenied: (permission) => capture('permission_denied', { permission }),
  voiceSessionStarted(mode, source) {
    sessionMode = mode;
    sessionStart = Date.now();
    sessionWords = 0;
    capture('voice_session_started', { mode, source: source || 'hotkey' });
  },
  voiceSessionEnded(hadError) {
    const duration = sessionStart === null ? 0 : Math.max(0, Date.now() - sessionStart);
    capture('voice_session_ended', {
      mode: sessionMode || 'dictation',
      word_count: sessionWords,
      duration_ms: duration,
      had_error: Boolean(hadError),
    });
    sessionMode = null;
    sessionStart = null;
    sessionWords = 0;
  },
  voiceSessionError: (error) => capture('voice_session_error', { error_type: cut(error) }),
  textInjected(mode, wordCount) {
    sessionWords = Number.isFinite(wordCount) ? wordCount : 0;
    capture('text_injected', { mode, word_count: sessionWords });
  },
  textInjectionFailed: (error) => capture('text_injection_failed', { error: cut(error) }),
  settingsChanged: (setting, value) => capture('settings_changed', { setting, value }),
  languageSelected: (code) => capture('language_selected', { language_code: code }),
  modeSwitched: (from, to) => capture('mode_switched', { from_mode: from, to_mode: to }),
  dictationModeChanged: (mode) => capture('dictation_mode_changed', { mode }),
  integrationConnected: (service) => capture('integration_connected', { service }),
  integrationDisconnected: (service) => capture('integration_disconnected', { service }),
  pageViewed: (page) => capture('page_viewed', { page }),
  // Whether events go anywhere; for the pages' own diagnostics.
  get enabled() {
    return state !== 'off';
  },
});

start(settings);
