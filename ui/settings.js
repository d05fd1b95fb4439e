// The Your Quorl section (route settings, section page-settings): language
// mode and languages, dictation style, the three hotkeys, the preferences,
// and the version with the update controls. Every choice is kept in the
// pages' local storage; the voice choices go to the native side, which
// holds them for the following sessions.
//
// On the first visit all stored values are read before anything is saved,
// so that the defaults the markup shows can never overwrite a stored
// choice; the restored state is then saved (and sent) once.

(function () {
  'use strict';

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

  const $ = (id) => document.getElementById(id);

  function analytics(method, ...args) {
    const facade = window.Analytics;
    if (!facade || typeof facade[method] !== 'function') return;
    try {
      facade[method](...args);
    } catch (err) {
      console.warn('settings: analytics', method, 'failed:', err);
    }
  }

  function readStored(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (err) {
      console.warn('settings: local storage unreadable:', err);
      return null;
    }
  }

  function writeStored(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (err) {
      console.warn('settings: local storage not writable:', err);
    }
  }

  // A command sent without waiting; a rejection is only logged.
  function send(name, args) {
    if (typeof window.sharedInvoke !== 'function') return null;
    return Promise.resolve()
      .then(() => window.sharedInvoke(name, args))
      .catch((err) => {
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
        const option = document.createElement('option');
        option.value = entry[column];
        option.textContent = `${flagOf(entry[1])} ${entry[0]}`;
        option.selected = entry[0] === 'English (US)';
        list.appendChild(option);
      }
    }
  }

  function showMode(mode) {
    const typing = mode === 'typing';
    $('mode-typing').classList.toggle('active', typing);
    $('mode-translation').classList.toggle('active', !typing);
    $('translate-to-row').hidden = typing;
    const hint = $('mode-hint');
    hint.textContent = '';
    const bold = document.createElement('strong');
    bold.textContent = typing ? 'Typing Mode:' : 'Translation Mode:';
    hint.appendChild(bold);
    hint.appendChild(
      document.createTextNode(
        typing
          ? ' Speak in your language, output in the same language.'
          : ' Speak in one language, output in another.'
      )
    );
  }

  function showStyle(style) {
    const shown = style === 'EMAIL' || style === 'CHAT' ? style : 'NOTES';
    for (const [name, id] of Object.entries(STYLE_BUTTONS)) {
      $(id).classList.toggle('active', name === shown);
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
    if (typeof window.sharedInvoke === 'function') {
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
        const text = err && typeof err.message === 'string' ? err.message : String(err);
        line.textContent = `Start on login could not be ${enabled ? 'turned on' : 'turned off'}: ${text}`;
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
        analytics('languageSelected', list.value);
        save();
      });
      if (stored[key]) list.value = stored[key];
    }

    for (const [id, key, name] of SWITCHES) {
      const toggle = $(id);
      toggle.addEventListener('change', () => {
        analytics('settingsChanged', name, toggle.checked);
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
        if (from !== to) analytics('modeSwitched', from, to);
        showMode(to);
        save();
      });
    }
    showMode(stored.mode || 'typing');

    for (const [style, id] of Object.entries(STYLE_BUTTONS)) {
      $(id).addEventListener('click', () => {
        analytics('dictationModeChanged', style);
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

  function relaunch() {
    const shell = window.appShell;
    if (!shell || !shell.process || typeof shell.process.relaunch !== 'function') return;
    Promise.resolve()
      .then(() => shell.process.relaunch())
      .catch((err) => console.error('settings: relaunch failed:', err));
  }

  function showRestart() {
    $('check-update-btn').hidden = true;
    $('restart-btn').hidden = false;
    updateStatus(UPDATE_READY, 'available');
  }

  function errorMessage(err) {
    if (err && typeof err.message === 'string' && err.message) return err.message;
    const text = err === undefined || err === null ? '' : String(err);
    return text || 'Unknown error';
  }

  async function checkForUpdate() {
    const button = $('check-update-btn');
    const shell = window.appShell;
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
      const update = window._availableUpdate || (await updater.check());
      if (!update) {
        updateStatus("You're up to date");
        ready();
        return;
      }
      window._availableUpdate = null;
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
      updateStatus(`Update failed: ${errorMessage(err)}`, 'failed');
      ready();
    }
  }

  function connectUpdates() {
    const shell = window.appShell;
    if (shell && shell.app && typeof shell.app.getVersion === 'function') {
      Promise.resolve()
        .then(() => shell.app.getVersion())
        .then((version) => {
          $('app-version').textContent = version === undefined || version === null ? '' : String(version);
        })
        .catch((err) => console.warn('settings: no version:', err));
    }
    if (window._updateReady) {
      showRestart();
    } else if (window._availableUpdate) {
      updateStatus(`v${window._availableUpdate.version} available`, 'available');
      $('check-update-btn').textContent = 'Download & Install';
    }
    $('check-update-btn').addEventListener('click', checkForUpdate);
    $('restart-btn').addEventListener('click', relaunch);
  }

  // ---- the hook ---------------------------------------------------------------

  window.init_settings = async function init_settings() {
    const utils = window.HotkeyUtils;
    const invoke = typeof window.sharedInvoke === 'function' ? window.sharedInvoke : undefined;
    const native = await utils.fetchHotkeyConfig(invoke);
    utils.refreshAllDisplays(native);
    const keys = {
      dictation: native.dictation_key || utils.DEFAULTS.dictation_key,
      wand: native.wand_key || utils.DEFAULTS.wand_key,
      agent: native.agent_key || utils.DEFAULTS.agent_key,
    };
    // A change the native side refused says so; the labels then show the
    // keys it kept.
    const refused = $('hotkey-error');
    utils.setupCapture(keys, {
      onUpdate: async () => {
        refused.hidden = true;
        const result = await utils.saveConfig(invoke, keys);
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
  };
})();
