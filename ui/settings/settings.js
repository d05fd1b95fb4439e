// The Your Quorl section (route settings, section page-settings): language
// mode and languages, dictation style, the three hotkeys, the preferences,
// and the version with the update controls. Every choice is kept in the
// pages' local storage; the voice choices go to the native side, which
// holds them for the following sessions.
//
// On the first visit all stored values are read before anything is saved,
// so that the defaults the markup shows can never overwrite a stored
// choice; the restored state is then saved (and sent) once.
import { analytics } from '../shared/analytics.js';
import { $, choose, el } from '../shared/dom.js';
import * as hotkeys from '../shared/hotkeys.js';
import { hasShell, invoke, shell as shellApi } from '../shared/shell.js';
import { readStored, writeStored } from '../shared/storage.js';
import { asText, errorText } from '../shared/text.js';
import { relaunch, updates } from '../shared/updates.js';

// The updater's answer in a build without an update source.
const NO_UPDATE_SOURCE = 'This build has no update source';

// The section's content, put into its <section> when it is first shown.
// The mode and style buttons are toggle buttons from the start (pressed or
// not): WebKit gives a button its accessible role when it first makes it, so
// one that only later gains aria-pressed would stay a plain push button to
// a screen reader.
export const markup = `
<header class="settings-header">
  <h1 class="section-title">Your Quorl</h1>
  <p class="section-subtitle">Customize how Quorl works for you</p>
</header>

<div class="settings-card">
  <h2 class="card-heading">Voice &amp; Language</h2>
  <div class="mode-buttons">
    <button id="mode-typing" class="mode-btn" type="button" data-mode="typing" aria-pressed="false">
      <span class="mode-icon" aria-hidden="true">⌨️</span>
      <span class="mode-text">
        <span class="mode-label">Typing Mode</span>
        <span class="mode-desc">Speak and type in the same language</span>
      </span>
      <span class="check-mark" aria-hidden="true">✓</span>
    </button>
    <button id="mode-translation" class="mode-btn" type="button" data-mode="translation" aria-pressed="false">
      <span class="mode-icon" aria-hidden="true">🌐</span>
      <span class="mode-text">
        <span class="mode-label">Translation Mode</span>
        <span class="mode-desc">Speak in one language, type in another</span>
      </span>
      <span class="check-mark" aria-hidden="true">✓</span>
    </button>
  </div>
  <div class="setting-row">
    <label class="setting-label" for="input-language">Speak in</label>
    <div class="select-wrap"><select id="input-language" class="language-select"></select></div>
  </div>
  <div id="translate-to-row" class="setting-row" hidden>
    <label class="setting-label" for="output-language">Type in</label>
    <div class="select-wrap"><select id="output-language" class="language-select"></select></div>
  </div>
  <p id="mode-hint" class="mode-hint"></p>

  <h3 class="subheading">Dictation Style</h3>
  <div class="style-buttons">
    <button id="dictation-email" class="style-btn" type="button" data-style="EMAIL" aria-pressed="false">
      <span class="style-icon" aria-hidden="true">💼</span>
      <span class="style-label">Professional</span>
      <span class="style-desc">Formal tone for emails and documents</span>
      <span class="check-mark" aria-hidden="true">✓</span>
    </button>
    <button id="dictation-notes" class="style-btn" type="button" data-style="NOTES" aria-pressed="false">
      <span class="style-icon" aria-hidden="true">📝</span>
      <span class="style-label">Concise</span>
      <span class="style-desc">Clean and to-the-point output</span>
      <span class="check-mark" aria-hidden="true">✓</span>
    </button>
    <button id="dictation-chat" class="style-btn" type="button" data-style="CHAT" aria-pressed="false">
      <span class="style-icon" aria-hidden="true">💬</span>
      <span class="style-label">Casual</span>
      <span class="style-desc">Relaxed tone for chats and messages</span>
      <span class="check-mark" aria-hidden="true">✓</span>
    </button>
  </div>
</div>

<div class="settings-card">
  <h2 class="card-heading">Hotkeys</h2>
  <p class="card-hint">Click a key to change it</p>
  <div class="hotkey-row">
    <div class="hotkey-text">
      <div class="hotkey-title feature-dictation">Voice Typing</div>
      <div class="hotkey-desc">Hold to speak, release to type. Works in any language.</div>
    </div>
    <button class="hotkey-capture-btn" type="button" data-mode="dictation"><kbd id="current-hotkey"></kbd></button>
  </div>
  <div class="hotkey-row">
    <div class="hotkey-text">
      <div class="hotkey-title feature-wand">Screen Awareness</div>
      <div class="hotkey-desc">Hold to talk to what's on your screen. Sees and acts on any page.</div>
    </div>
    <button class="hotkey-capture-btn" type="button" data-mode="wand"><kbd id="wand-hotkey"></kbd></button>
  </div>
  <div class="hotkey-row">
    <div class="hotkey-text">
      <div class="hotkey-title feature-agent">Voice Agent</div>
      <div class="hotkey-desc">Hold to command your apps by voice. No text box needed.</div>
    </div>
    <button class="hotkey-capture-btn" type="button" data-mode="agent"><kbd id="agent-hotkey"></kbd></button>
  </div>
  <p id="hotkey-error" class="setting-error" role="alert" hidden></p>
</div>

<div class="settings-card">
  <h2 class="card-heading">Preferences</h2>
  <div class="toggle-row">
    <div class="toggle-text">
      <div id="sound-effects-label" class="toggle-label">Sound effects</div>
      <div class="toggle-desc">Play sounds when recording starts/stops</div>
    </div>
    <label class="switch"><input id="sound-effects" type="checkbox" checked aria-labelledby="sound-effects-label"><span class="slider"></span></label>
  </div>
  <div class="toggle-row">
    <div class="toggle-text">
      <div id="start-on-login-label" class="toggle-label">Start on login</div>
      <div class="toggle-desc">Start Quorl when you log in to your desktop</div>
      <div id="start-on-login-error" class="setting-error" role="alert" hidden></div>
    </div>
    <label class="switch"><input id="start-on-login" type="checkbox" aria-labelledby="start-on-login-label"><span class="slider"></span></label>
  </div>
  <div class="toggle-row">
    <div class="toggle-text">
      <div id="wand-screenshot-label" class="toggle-label">Screen Awareness (RightAlt) sees your screen</div>
      <div class="toggle-desc">Send a screenshot so Quorl can see what's on your screen</div>
    </div>
    <label class="switch"><input id="wand-screenshot" type="checkbox" checked aria-labelledby="wand-screenshot-label"><span class="slider"></span></label>
  </div>
</div>

<div class="settings-card">
  <h2 class="card-heading">About</h2>
  <div class="about-row">
    <div>
      <div class="about-name">Quorl Desktop</div>
      <div class="about-version">Version <span id="app-version"></span></div>
      <div id="update-status" class="update-status"></div>
    </div>
    <div class="about-buttons">
      <button id="check-update-btn" class="about-btn" type="button">Check for Updates</button>
      <button id="restart-btn" class="about-btn restart" type="button" hidden>Restart Now</button>
    </div>
  </div>
</div>
`;

const LANGUAGES = [
  // label, region of the flag, input code ("Speak in"), output code ("Type in")
  ['Arabic', 'SA', 'ar-SA', 'ar'],
  ['Bengali', 'BD', 'bn-IN', 'bn'],
  ['English (UK)', 'GB', 'en-GB', 'en'],
  ['English (US)', 'US', 'en-US', 'en-US'],
  ['Filipino', 'PH', 'fil-PH', 'fil'],
  ['French', 'FR', 'fr-FR', 'fr'],
  ['German', 'DE', 'de-DE', 'de'],
  ['Hindi', 'IN', 'hi-IN', 'hi'],
  ['Indonesian', 'ID', 'id-ID', 'id'],
  ['Italian', 'IT', 'it-IT', 'it'],
  ['Japanese', 'JP', 'ja-JP', 'ja'],
  ['Korean', 'KR', 'ko-KR', 'ko'],
  ['Mandarin Chinese', 'CN', 'zh-CN', 'zh'],
  ['Marathi', 'IN', 'mr-IN', 'mr'],
  ['Polish', 'PL', 'pl-PL', 'pl'],
  ['Portuguese', 'BR', 'pt-BR', 'pt'],
  ['Punjabi', 'IN', 'pa-IN', 'pa'],
  ['Russian', 'RU', 'ru-RU', 'ru'],
  ['Spanish', 'ES', 'es-ES', 'es'],
  ['Swahili', 'KE', 'sw-KE', 'sw'],
  ['Tamil', 'IN', 'ta-IN', 'ta'],
  ['Telugu', 'IN', 'te-IN', 'te'],
  ['Thai', 'TH', 'th-TH', 'th'],
  ['Turkish', 'TR', 'tr-TR', 'tr'],
  ['Urdu', 'PK', 'ur-PK', 'ur'],
  ['Vietnamese', 'VN', 'vi-VN', 'vi'],
];

const KEYS = {
  mode: 'quorl_mode',
  inputLang: 'quorl_input_lang',
  outputLang: 'quorl_output_lang',
  dictationMode: 'quorl_dictation_mode',
  sounds: 'quorl_sounds',
  startOnLogin: 'quorl_start_on_login',
  wandScreenshot: 'quorl_wand_screenshot',
};

// switch id, its key, and its name in the analytics event
const SWITCHES = [
  ['sound-effects', 'sounds', 'sound_effects'],
  ['start-on-login', 'startOnLogin', 'start_on_login'],
  ['wand-screenshot', 'wandScreenshot', 'wand_screenshot'],
];

const STYLE_BUTTONS = { EMAIL: 'dictation-email', NOTES: 'dictation-notes', CHAT: 'dictation-chat' };
const UPDATE_READY = 'Update ready \u2014 restart to apply';

// A command sent without waiting; a rejection is only logged.
function send(name, args) {
  if (!hasShell()) return null;
  return invoke(name, args).catch((err) => {
    console.warn(`settings: ${name} failed:`, err);
    throw err;
  });
}

function flagOf(region) {
  return Array.from(region, (c) => String.fromCodePoint(0x1f1e6 + c.charCodeAt(0) - 65)).join('');
}

function fillLists() {
  const lists = [
    [$('input-language'), 2],
    [$('output-language'), 3],
  ];
  for (const [list, column] of lists) {
    list.textContent = '';
    for (const entry of LANGUAGES) {
      list.append(
        el('option', {
          value: entry[column],
          text: `${flagOf(entry[1])} ${entry[0]}`,
          selected: entry[0] === 'English (US)',
        })
      );
    }
  }
}

function showMode(mode) {
  const typing = mode === 'typing';
  choose($('mode-typing'), typing);
  choose($('mode-translation'), !typing);
  $('translate-to-row').hidden = typing;
  const hint = $('mode-hint');
  hint.replaceChildren(
    el('strong', { text: typing ? 'Typing Mode:' : 'Translation Mode:' }),
    typing ? ' Speak in your language, output in the same language.' : ' Speak in one language, output in another.'
  );
}

function showStyle(style) {
  const shown = style === 'EMAIL' || style === 'CHAT' ? style : 'NOTES';
  for (const [name, id] of Object.entries(STYLE_BUTTONS)) {
    choose($(id), name === shown);
  }
}

function collect() {
  const style = $('dictation-email').classList.contains('active')
    ? 'EMAIL'
    : $('dictation-chat').classList.contains('active')
      ? 'CHAT'
      : 'NOTES';
  return {
    mode: $('mode-typing').classList.contains('active') ? 'typing' : 'translation',
    inputLang: $('input-language').value || 'en-US',
    outputLang: $('output-language').value || 'en-GB',
    dictationMode: style,
    sounds: $('sound-effects').checked,
    startOnLogin: $('start-on-login').checked,
    wandScreenshot: $('wand-screenshot').checked,
  };
}

function save() {
  const values = collect();
  for (const [name, key] of Object.entries(KEYS)) {
    const value = values[name];
    writeStored(key, typeof value === 'boolean' ? String(value) : value);
  }
  if (hasShell()) {
    send('update_language_settings', {
      mode: values.mode,
      inputLang: values.inputLang,
      outputLang: values.outputLang,
      dictationMode: values.dictationMode,
    }).catch(() => {});
    send('set_wand_screenshot_enabled', { enabled: values.wandScreenshot }).catch(() => {});
  }
  console.log('settings: saved', JSON.stringify(values));
}

// Start on login is an autostart entry that the native side writes or
// removes, only when the user flips the switch; a failure is shown under
// the switch. The switch shows whether the entry is there (off until the
// user turns it on).
function showStartOnLogin() {
  const sent = send('get_autostart_enabled');
  if (!sent) return;
  sent.then(
    (enabled) => {
      if (typeof enabled !== 'boolean') return;
      $('start-on-login').checked = enabled;
      writeStored(KEYS.startOnLogin, String(enabled));
    },
    () => {}
  );
}

function applyStartOnLogin(enabled) {
  const line = $('start-on-login-error');
  const sent = send('set_autostart_enabled', { enabled });
  if (!sent) return;
  sent.then(
    () => {
      line.hidden = true;
      line.textContent = '';
    },
    (err) => {
      line.textContent = `Start on login could not be ${enabled ? 'turned on' : 'turned off'}: ${errorText(err)}`;
      line.hidden = false;
      // The switch goes back to what the entry still is.
      $('start-on-login').checked = !enabled;
      writeStored(KEYS.startOnLogin, String(!enabled));
    }
  );
}

function connectChoices(stored) {
  const storedMode = () => readStored(KEYS.mode) || 'typing';
  for (const [id, key] of [
    ['input-language', 'inputLang'],
    ['output-language', 'outputLang'],
  ]) {
    const list = $(id);
    list.addEventListener('change', () => {
      analytics.languageSelected(list.value);
      save();
    });
    if (stored[key]) list.value = stored[key];
  }

  for (const [id, key, name] of SWITCHES) {
    const toggle = $(id);
    toggle.addEventListener('change', () => {
      analytics.settingsChanged(name, toggle.checked);
      save();
      if (key === 'startOnLogin') applyStartOnLogin(toggle.checked);
    });
    // Start on login is off unless it was turned on; the others are on
    // unless they were turned off.
    toggle.checked = key === 'startOnLogin' ? stored[key] === 'true' : stored[key] !== 'false';
  }

  for (const id of ['mode-typing', 'mode-translation']) {
    const button = $(id);
    button.addEventListener('click', () => {
      const from = storedMode();
      const to = button.dataset.mode;
      if (from !== to) analytics.modeSwitched(from, to);
      showMode(to);
      save();
    });
  }
  showMode(stored.mode || 'typing');

  for (const [style, id] of Object.entries(STYLE_BUTTONS)) {
    $(id).addEventListener('click', () => {
      analytics.dictationModeChanged(style);
      showStyle(style);
      save();
    });
  }
  showStyle(stored.dictationMode || 'CHAT');
}

// ---- updates ----------------------------------------------------------------

function updateStatus(text, kind) {
  const status = $('update-status');
  status.textContent = text;
  status.classList.toggle('available', kind === 'available');
  status.classList.toggle('failed', kind === 'failed');
}

function showRestart() {
  $('check-update-btn').hidden = true;
  $('restart-btn').hidden = false;
  updateStatus(UPDATE_READY, 'available');
}

async function checkForUpdate() {
  const button = $('check-update-btn');
  const shell = shellApi();
  const updater = shell && shell.updater;
  if (!updater || typeof updater.check !== 'function') {
    updateStatus('Updater not available');
    return;
  }
  const ready = () => {
    button.disabled = false;
    button.textContent = 'Check for Updates';
  };
  button.disabled = true;
  button.textContent = 'Checking...';
  updateStatus('');
  try {
    const update = updates.available || (await updater.check());
    if (!update) {
      updateStatus("You're up to date");
      ready();
      return;
    }
    updates.available = null;
    const downloading = `Downloading v${update.version}...`;
    updateStatus(downloading, 'available');
    button.textContent = 'Installing...';
    await update.downloadAndInstall((progress) => {
      if (progress && progress.event === 'Started') updateStatus(downloading, 'available');
      if (progress && progress.event === 'Finished') updateStatus(UPDATE_READY, 'available');
    });
    showRestart();
    const dot = document.querySelector('.nav-item[data-route="settings"] .update-dot');
    if (dot) dot.remove();
  } catch (err) {
    console.error('settings: update failed:', err);
    // A build made without an update source has nothing to check: that is
    // how it was built, not a failure to show in red.
    const why = errorText(err, 'Unknown error');
    if (why === NO_UPDATE_SOURCE) updateStatus('This build updates through your system, not by itself');
    else updateStatus(`Update failed: ${why}`, 'failed');
    ready();
  }
}

function connectUpdates() {
  const shell = shellApi();
  if (shell && shell.app && typeof shell.app.getVersion === 'function') {
    Promise.resolve()
      .then(() => shell.app.getVersion())
      .then((version) => {
        $('app-version').textContent = asText(version);
      })
      .catch((err) => console.warn('settings: no version:', err));
  }
  if (updates.ready) {
    showRestart();
  } else if (updates.available) {
    updateStatus(`v${updates.available.version} available`, 'available');
    $('check-update-btn').textContent = 'Download & Install';
  }
  $('check-update-btn').addEventListener('click', checkForUpdate);
  $('restart-btn').addEventListener('click', relaunch);
}

// ---- the hook ---------------------------------------------------------------

export async function init() {
  const command = hasShell() ? invoke : undefined;
  const native = await hotkeys.fetchHotkeyConfig(command);
  hotkeys.refreshAllDisplays(native);
  const keys = {
    dictation: native.dictation_key || hotkeys.DEFAULTS.dictation_key,
    wand: native.wand_key || hotkeys.DEFAULTS.wand_key,
    agent: native.agent_key || hotkeys.DEFAULTS.agent_key,
  };
  // A change the native side refused says so; the labels then show the
  // keys it kept.
  const refused = $('hotkey-error');
  hotkeys.setupCapture(keys, {
    onUpdate: async () => {
      refused.hidden = true;
      const result = await hotkeys.saveConfig(command, keys);
      if (result && result.error) {
        refused.textContent = `The keys could not be changed: ${result.error}. The keys shown are the ones in use.`;
        refused.hidden = false;
      }
    },
  });

  const stored = {};
  for (const [name, key] of Object.entries(KEYS)) stored[name] = readStored(key);
  fillLists();
  connectChoices(stored);
  save();
  showStartOnLogin();
  connectUpdates();
}
