// The Home section (route home, section page-home): the usage numbers, the
// three features with the user's keys, the "Try It Now" box that follows the
// voice sessions, and the first-time layout. On its first visit it also
// hands the stored language and screen-context choices to the native side.
import { tookDictation } from '../shared/dictation.js';
import { $ } from '../shared/dom.js';
import * as hotkeys from '../shared/hotkeys.js';
import { hasShell, invoke, listen, sendAndForget } from '../shared/shell.js';
import { readStored, writeStored } from '../shared/storage.js';
import { textOf } from '../shared/text.js';

// The section's content, put into its <section> when it is first shown.
export const markup = `
<header class="home-header">
  <div class="home-heading">
    <h1 id="hero-title" class="section-title">Three Keys. Three Superpowers.</h1>
    <p class="section-subtitle">Speak Your Language. Control Your Screen. Command Your Apps.</p>
  </div>
  <div id="stats-bar" class="stats-bar first-time-hide" aria-busy="true" tabindex="-1">
    <div class="stat-tile" role="group" aria-labelledby="stat-streak stat-streak-label">
      <span class="stat-icon" aria-hidden="true">🔥</span>
      <span id="stat-streak" class="stat-value">…</span>
      <span id="stat-streak-label" class="stat-label">Day Streak</span>
    </div>
    <div class="stat-tile" role="group" aria-labelledby="stat-minutes stat-minutes-label">
      <span class="stat-icon" aria-hidden="true">⏱️</span>
      <span id="stat-minutes" class="stat-value">…</span>
      <span id="stat-minutes-label" class="stat-label">Mins Saved</span>
    </div>
    <div class="stat-tile" role="group" aria-labelledby="stat-words stat-words-label">
      <span class="stat-icon" aria-hidden="true">📝</span>
      <span id="stat-words" class="stat-value">…</span>
      <span id="stat-words-label" class="stat-label">Words</span>
    </div>
  </div>
  <p id="stats-error" class="stats-error" role="alert" hidden>
    Your figures could not be loaded.
    <button id="stats-retry" class="plain-btn stats-retry" type="button">Try Again</button>
  </p>
</header>

<div class="capability-badges first-time-hide">
  <div class="capability"><strong>5x</strong><span>Faster than typing</span></div>
  <div class="capability"><strong>&lt;1s</strong><span>Response time</span></div>
  <div class="capability"><strong>100+</strong><span>Languages</span></div>
  <div class="capability"><strong>99%</strong><span>Accurate</span></div>
  <span class="capability-divider" aria-hidden="true"></span>
  <div class="works-in">
    <span class="works-in-label">Works in</span>
    <span class="app-tag">Gmail</span>
    <span class="app-tag">WhatsApp</span>
    <span class="app-tag">Slack</span>
    <span class="app-tag">Docs</span>
    <span class="app-tag">Every app</span>
  </div>
</div>

<div class="feature-block first-time-hide">
  <div class="feature-cards">
    <article class="feature-card card-dictation">
      <kbd id="hotkey-display" class="feature-key">RightCtrl</kbd>
      <h2 class="feature-title">Voice Typing</h2>
      <p class="feature-text">Speak naturally in any language. Quorl transcribes, removes fillers, and polishes your words in real time.</p>
      <div class="feature-sample translation-sample">
        <div class="sample-lang"><span aria-hidden="true">🇮🇳</span> Hindi</div>
        <p class="sample-text sample-hindi" lang="hi">"हाँ तो... quarterly targets के बारे में बात की..."</p>
        <div class="sample-arrow" aria-hidden="true">↓</div>
        <div class="sample-lang"><span aria-hidden="true">🇬🇧</span> English</div>
        <p class="sample-text" lang="en">"We discussed the quarterly targets and agreed to increase the marketing budget by 15%."</p>
      </div>
      <p class="feature-foot">100+ languages. Works in every app.</p>
    </article>
    <article class="feature-card card-wand">
      <kbd id="wand-hotkey-display" class="feature-key">RightAlt</kbd>
      <h2 class="feature-title">Screen Awareness</h2>
      <p class="feature-text">Quorl sees your screen and understands what's in front of you. Reply, summarize, or ask questions by voice.</p>
      <ul class="feature-sample scenarios">
        <li><span class="scenario-app">Gmail</span><span class="scenario-say">"Reply saying I'll be there at 3."</span></li>
        <li><span class="scenario-app">WhatsApp</span><span class="scenario-say">"Reply that I'm running late."</span></li>
        <li><span class="scenario-app">Any page</span><span class="scenario-say">"Summarize this for me."</span></li>
      </ul>
      <p class="feature-foot">No copy-pasting. No switching apps.</p>
    </article>
    <article class="feature-card card-agent">
      <kbd id="agent-hotkey-display" class="feature-key">CapsLock</kbd>
      <h2 class="feature-title">Voice Agent</h2>
      <p class="feature-text">Command your apps by voice from anywhere. Send emails, create events, post messages without switching windows.</p>
      <div class="feature-sample agent-steps">
        <div class="agent-step"><span class="step-label">You're in</span><span class="step-value">WhatsApp</span></div>
        <span class="step-arrow" aria-hidden="true">→</span>
        <div class="agent-step"><span class="step-label">You say</span><span class="step-value">"Send Sarah a calendar invite for Friday at 2pm"</span></div>
        <span class="step-arrow" aria-hidden="true">→</span>
        <div class="agent-step"><span class="step-label">Quorl does</span><span class="step-value">Google Calendar</span><span class="step-note">Invite sent. You never left the chat.</span></div>
      </div>
      <p class="feature-foot">Works across Gmail, Slack, Calendar, and more.</p>
    </article>
  </div>
  <p class="feature-summary">
    <kbd id="summary-dictation-key" class="summary-key feature-dictation">RightCtrl</kbd> to type by voice.
    <kbd id="summary-wand-key" class="summary-key feature-wand">RightAlt</kbd> to act on your screen.
    <kbd id="summary-agent-key" class="summary-key feature-agent">CapsLock</kbd> to command your apps.
  </p>
</div>

<div class="try-card">
  <div class="try-head">
    <div>
      <h2 class="try-title">Try It Now</h2>
      <p class="try-instruction">Click below, hold <kbd id="hotkey-test" class="inline-key">RightCtrl</kbd>, and speak. Watch your words appear instantly.</p>
    </div>
    <span id="test-badge" class="test-badge">Not tested yet</span>
  </div>
  <div class="test-input-wrap">
    <textarea id="test-input" class="test-input" rows="1" aria-label="Try It Now" placeholder="Click here, hold the hotkey, and start speaking..."></textarea>
    <span id="input-status" class="input-status" role="status"><span class="status-dot" aria-hidden="true"></span><span class="status-text">Ready</span><button id="input-status-dismiss" class="status-dismiss" type="button" aria-label="Dismiss the error" hidden>×</button></span>
  </div>
  <div id="test-success" class="test-success" hidden>
    <div class="success-icon" aria-hidden="true">🎉</div>
    <h3 class="success-title">It works!</h3>
    <ol class="success-steps">
      <li><span class="step-num">1</span><span>Minimize this window <span class="step-aside">(Quorl keeps running in the tray)</span></span></li>
      <li><span class="step-num">2</span><span>Open any app — Gmail, Slack, Notes, a search bar...</span></li>
      <li><span class="step-num">3</span><span>Click into a text field, hold <kbd id="next-step-hotkey" class="inline-key">RightCtrl</kbd>, and speak</span></li>
    </ol>
    <p class="success-footer">Your words will appear right where your cursor is.</p>
  </div>
</div>

<div class="tip-card first-time-hide">
  <span class="tip-icon" aria-hidden="true">💡</span>
  <p class="tip-text">
    <strong>Pro tip:</strong> Minimize Quorl and it keeps running in the tray.
    Hold <kbd class="inline-key hotkey-fn">RightCtrl</kbd> anywhere to dictate — emails, docs, chat, code comments!
    Click the Quorl icon in the tray and choose <span class="tray-item">Show Dashboard</span> to reopen this dashboard anytime.
  </p>
</div>
`;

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

let errorShown = false;

const firstDictationDone = () => Boolean(readStored(FIRST_DICTATION_KEY));

// ---- the numbers -------------------------------------------------------------

function formatWords(count) {
  if (count >= 1000000) return (count / 1000000).toFixed(1) + 'M';
  if (count >= 1000) return (count / 1000).toFixed(1) + 'k';
  return String(count);
}

const formatMinutes = (ms) => Math.round(ms / 60000).toLocaleString('en-US');

const integer = (value) => (typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : 0);

function showStats(stats) {
  $('stat-streak').textContent = integer(stats.streak).toLocaleString('en-US');
  $('stat-minutes').textContent = formatMinutes(integer(stats.total_time_saved_ms));
  $('stat-words').textContent = formatWords(integer(stats.total_words));
}

// Until the figures come the tiles show that they are on their way, and
// when they cannot come the tiles say nothing and the line below says so:
// never figures that were only a guess.
function showFigures(state) {
  const bar = $('stats-bar');
  const shown = { loading: '…', failed: '–' }[state];
  if (shown) for (const id of ['stat-streak', 'stat-minutes', 'stat-words']) $(id).textContent = shown;
  if (state === 'loading') bar.setAttribute('aria-busy', 'true');
  else bar.removeAttribute('aria-busy');
  $('stats-error').hidden = state !== 'failed';
}

function setFirstTime(on) {
  document.body.classList.toggle('first-time-user', on);
  $('hero-title').textContent = on ? WELCOME_TITLE : TITLE;
}

// The first-time layout is for an account whose figures say it has not
// dictated yet; figures that could not be read say nothing about that.
async function loadStats() {
  showFigures('loading');
  let stats = null;
  try {
    stats = await invoke('fetch_user_stats');
  } catch (err) {
    console.warn('home: fetch_user_stats failed:', err);
  }
  if (stats === null || typeof stats !== 'object') {
    showFigures('failed');
    return;
  }
  showStats(stats);
  showFigures('shown');
  if (!(integer(stats.total_words) > 0) && !firstDictationDone()) setFirstTime(true);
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
  pill.title = textOf(payload);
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
  hotkeys.refreshAllDisplays();
}

// The native side never types into the dashboard itself; a text spoken
// while it has the focus goes to its focused field (shared/dictation.js),
// and here when none took it.
function onResultText(payload) {
  if (!nonEmptyText(payload) || !document.hasFocus() || tookDictation(payload)) return;
  const input = $('test-input');
  input.value = input.value === '' ? payload : input.value + ' ' + payload;
}

// ---- the hook ----------------------------------------------------------------

export async function init() {
  if (!hasShell()) return;

  await listen('state-changed', (event) => showState(event.payload));
  $('input-status-dismiss').addEventListener('click', dismissError);
  $('stats-retry').addEventListener('click', () => {
    loadStats();
    $('stats-bar').focus();
  });
  await listen('gateway-error', (event) => showError(event.payload));
  await listen('final-text', (event) => onFinalText(event.payload));
  await listen('result-text', (event) => onResultText(event.payload));

  hotkeys.refreshAllDisplays(await hotkeys.fetchHotkeyConfig(invoke));

  sendAndForget(
    'update_language_settings',
    {
      mode: readStored('quorl_mode') || 'typing',
      inputLang: readStored('quorl_input_lang') || 'en-US',
      outputLang: readStored('quorl_output_lang') || 'en-US',
      dictationMode: readStored('quorl_dictation_mode') || 'CHAT',
    },
    'home'
  );
  sendAndForget('set_wand_screenshot_enabled', { enabled: readStored('quorl_wand_screenshot') !== 'false' }, 'home');
  await loadStats();
}
