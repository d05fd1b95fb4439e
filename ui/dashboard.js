// The Home section (route home, section page-home): the usage numbers, the
// three features with the user's keys, the "Try It Now" box that follows the
// voice sessions, and the first-time layout. On its first visit it also
// hands the stored language and screen-context choices to the native side.
(function () {
  'use strict';

  const FIRST_DICTATION_KEY = 'quorl_first_dictation_done';
  const TITLE = 'Three Keys. Three Superpowers.';
  const WELCOME_TITLE = 'Welcome to Quorl';

  const PILL_TEXTS = {
    connecting: 'Connecting...',
    listening: 'Listening...',
    processing: 'Processing...',
    injecting: 'Done!',
  };

  // The words that start a session: an error shown stays until one of them
  // comes, or until the user dismisses it.
  const SESSION_STARTS = ['connecting', 'capturing', 'listening'];

  const $ = (id) => document.getElementById(id);
  let errorShown = false;

  function readStored(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (err) {
      console.warn('home: local storage unreadable:', err);
      return null;
    }
  }

  function writeStored(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (err) {
      console.warn('home: local storage not writable:', err);
    }
  }

  const firstDictationDone = () => Boolean(readStored(FIRST_DICTATION_KEY));

  // A command whose answer nobody waits for; a failure goes to the console.
  function sendAndForget(name, args) {
    const failed = (err) => console.warn(`home: ${name} failed:`, err);
    try {
      Promise.resolve(window.sharedInvoke(name, args)).catch(failed);
    } catch (err) {
      failed(err);
    }
  }

  // ---- the numbers -------------------------------------------------------------

  function formatWords(count) {
    if (count >= 1000000) return (count / 1000000).toFixed(1) + 'M';
    if (count >= 1000) return (count / 1000).toFixed(1) + 'k';
    return String(count);
  }

  const formatMinutes = (ms) => String(Math.round(ms / 60000));

  const integer = (value) => (typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : 0);

  function showStats(stats) {
    $('stat-streak').textContent = String(integer(stats.streak));
    $('stat-minutes').textContent = formatMinutes(integer(stats.total_time_saved_ms));
    $('stat-words').textContent = formatWords(integer(stats.total_words));
  }

  function setFirstTime(on) {
    document.body.classList.toggle('first-time-user', on);
    $('hero-title').textContent = on ? WELCOME_TITLE : TITLE;
  }

  async function loadStats() {
    let stats = null;
    try {
      stats = await window.sharedInvoke('fetch_user_stats');
    } catch (err) {
      console.warn('home: fetch_user_stats failed:', err);
    }
    const hasStats = stats !== null && typeof stats === 'object';
    if (hasStats) showStats(stats);
    const words = hasStats ? integer(stats.total_words) : 0;
    if (!(words > 0) && !firstDictationDone()) setFirstTime(true);
  }

  // ---- the "Try It Now" box ------------------------------------------------------

  function showState(state) {
    if (errorShown && !SESSION_STARTS.includes(state)) return;
    clearError();
    const input = $('test-input');
    const pill = $('input-status');
    input.classList.remove('listening');
    pill.classList.remove('listening');
    const text = Object.prototype.hasOwnProperty.call(PILL_TEXTS, state) ? PILL_TEXTS[state] : 'Ready';
    pill.querySelector('.status-text').textContent = text;
    if (state === 'listening') {
      input.classList.add('listening');
      pill.classList.add('listening');
    }
  }

  function showError(payload) {
    $('test-input').classList.remove('listening');
    const pill = $('input-status');
    pill.classList.remove('listening');
    pill.classList.add('error');
    pill.querySelector('.status-text').textContent = 'Error';
    pill.title = typeof payload === 'string' ? payload : '';
    $('input-status-dismiss').hidden = false;
    errorShown = true;
  }

  function clearError() {
    if (!errorShown) return;
    errorShown = false;
    const pill = $('input-status');
    pill.classList.remove('error');
    pill.title = '';
    $('input-status-dismiss').hidden = true;
  }

  function dismissError() {
    clearError();
    $('input-status').querySelector('.status-text').textContent = 'Ready';
  }

  const nonEmptyText = (payload) => typeof payload === 'string' && payload !== '';

  function onFinalText(payload) {
    if (!nonEmptyText(payload) || firstDictationDone()) return;
    writeStored(FIRST_DICTATION_KEY, 'true');
    setFirstTime(false);
    const badge = $('test-badge');
    badge.textContent = 'Working!';
    badge.classList.add('success');
    $('test-success').hidden = false;
    window.HotkeyUtils.refreshAllDisplays();
  }

  // The native side never types into the dashboard itself; a text spoken
  // while it has the focus arrives here.
  function onResultText(payload) {
    if (!nonEmptyText(payload) || !document.hasFocus()) return;
    const input = $('test-input');
    input.value = input.value === '' ? payload : input.value + ' ' + payload;
  }

  // ---- the hook ----------------------------------------------------------------

  window.init_home = async function init_home() {
    const invoke = window.sharedInvoke;
    const listen = window.sharedListen;
    if (typeof invoke !== 'function' || typeof listen !== 'function') return;

    await listen('state-changed', (event) => showState(event.payload));
    $('input-status-dismiss').addEventListener('click', dismissError);
    await listen('gateway-error', (event) => showError(event.payload));
    await listen('final-text', (event) => onFinalText(event.payload));
    await listen('result-text', (event) => onResultText(event.payload));

    const utils = window.HotkeyUtils;
    utils.refreshAllDisplays(await utils.fetchHotkeyConfig(invoke));

    sendAndForget('update_language_settings', {
      mode: readStored('quorl_mode') || 'typing',
      inputLang: readStored('quorl_input_lang') || 'en-US',
      outputLang: readStored('quorl_output_lang') || 'en-US',
      dictationMode: readStored('quorl_dictation_mode') || 'CHAT',
    });
    sendAndForget('set_wand_screenshot_enabled', { enabled: readStored('quorl_wand_screenshot') !== 'false' });
    await loadStats();
  };
})();
