// Usage analytics of the pages: starts the vendored PostHog browser client
// and defines the global facade Analytics.
//
// Load order in a page: "posthog/array.no-external.js" (the client, built
// without run-time code loading), "config.js" (window.QUORL_ANALYTICS =
// {key, host}, generated from the build settings), then this file.
// With an empty key or host the client is never started and every call of
// the facade does nothing; nothing is sent anywhere.
(function () {
  'use strict';

  const settings = window.QUORL_ANALYTICS || {};
  const key = typeof settings.key === 'string' ? settings.key.trim() : '';
  const host = typeof settings.host === 'string' ? settings.host.trim() : '';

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

  let client = null;
  if (key && host && validHost(host) && window.posthog && typeof window.posthog.init === 'function') {
    try {
      window.posthog.init(key, {
        api_host: host,
        autocapture: false,
        capture_pageview: false,
        capture_pageleave: false,
        persistence: 'localStorage',
        loaded: registerCommon,
      });
      client = window.posthog;
    } catch (err) {
      console.warn('Analytics: the client did not start:', err);
      client = null;
    }
  } else if (key && host && !validHost(host)) {
    console.warn('Analytics: the ingestion address is not an http(s) address; analytics off');
  }

  // The text form of a value, cut to its first 200 characters (code points).
  function cut(value) {
    const text = value === undefined || value === null ? '' : String(value);
    const chars = Array.from(text);
    return chars.length > 200 ? chars.slice(0, 200).join('') : text;
  }

  function capture(event, properties) {
    if (!client) return;
    try {
      client.capture(event, properties);
    } catch (err) {
      console.warn('Analytics: capture failed:', err);
    }
  }

  // Voice-session tracking of this page load.
  let sessionMode = null;
  let sessionStart = null;
  let sessionWords = 0;

  window.Analytics = Object.freeze({
    identify(userId) {
      if (!client || !userId) return;
      try {
        client.identify(String(userId));
      } catch (err) {
        console.warn('Analytics: identify failed:', err);
      }
    },
    reset() {
      if (!client) return;
      try {
        client.reset();
        // The client's reset forgets the registered properties too; they
        // belong on every event, signed in or not.
        registerCommon(client);
      } catch (err) {
        console.warn('Analytics: reset failed:', err);
      }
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
      return client !== null;
    },
  });
})();
