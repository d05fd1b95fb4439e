// Hotkey names, the local-storage copy of the key assignment, and the
// "press a key" capture used by the settings and onboarding pages.
//
// A capture takes only the keys the native side's listeners can watch
// (ACCEPTED_KEYS, the modifier keys and Caps Lock); Escape ends it
// unchanged. After a save the labels show what the native side stored.
import { el } from './dom.js';
import { errorText } from './text.js';

export const DEFAULTS = Object.freeze({
  dictation_key: 'ControlRight',
  wand_key: 'AltRight',
  agent_key: 'CapsLock',
});

export const KEY_DISPLAY_NAMES = Object.freeze({
  ControlRight: 'RightCtrl',
  ControlLeft: 'LeftCtrl',
  AltRight: 'RightAlt',
  AltLeft: 'LeftAlt',
  ShiftRight: 'RightShift',
  ShiftLeft: 'LeftShift',
  MetaLeft: 'LeftSuper',
  MetaRight: 'RightSuper',
  Escape: 'Esc',
  PrintScreen: 'PrtSc',
  ContextMenu: 'Menu',
  Backquote: '`',
  Backslash: '\\',
  IntlBackslash: '\\',
});

// Key names as Linux desktops write them.
export const SHORT_DISPLAY_NAMES = Object.freeze({
  ControlLeft: 'Ctrl',
  ControlRight: 'RCtrl',
  AltLeft: 'Alt',
  AltRight: 'RAlt',
  ShiftLeft: 'Shift',
  ShiftRight: 'RShift',
  CapsLock: 'Caps',
  MetaLeft: 'Super',
  MetaRight: 'RSuper',
});

// The keys the native side's key listeners watch (its key table, in
// src/hotkey/config.cpp); any other is refused by update_hotkey_config.
export const ACCEPTED_KEYS = Object.freeze([
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  'ShiftLeft',
  'ShiftRight',
  'CapsLock',
  'MetaLeft',
  'MetaRight',
]);
const ACCEPTED_TEXT = 'Press Ctrl, Alt, Shift or Super (left or right) or Caps Lock. Esc cancels.';

// Keys that type text: a hotkey on one of them would swallow the letter.
export const REJECTED_KEYS = Object.freeze([
  ...Array.from({ length: 26 }, (_, i) => 'Key' + String.fromCharCode(65 + i)),
  ...Array.from({ length: 10 }, (_, i) => 'Digit' + i),
  'Enter',
  'Backspace',
  'Period',
  'Comma',
  'Slash',
  'Semicolon',
  'Quote',
  'BracketLeft',
  'BracketRight',
  'Minus',
  'Equal',
]);

const ROLES = ['dictation', 'wand', 'agent'];
const NATIVE_KEY = { dictation: 'dictation_key', wand: 'wand_key', agent: 'agent_key' };
const STORAGE_KEY = {
  dictation: 'quorl_dictation_key',
  wand: 'quorl_wand_key',
  agent: 'quorl_agent_key',
};

// role, form ('full' or 'short'), then the selector
const LABEL_HOOKS = [
  ['dictation', 'full', '.hotkey-fn'],
  ['wand', 'full', '.hotkey-ctrl'],
  ['agent', 'full', '.hotkey-agent'],
  ['dictation', 'short', '.toggle-key-fn'],
  ['wand', 'short', '.toggle-key-ctrl'],
  ['agent', 'short', '.toggle-key-agent'],
  ['dictation', 'full', '#hotkey-display, #hotkey-test, #next-step-hotkey, #summary-dictation-key, #current-hotkey'],
  ['wand', 'full', '#summary-wand-key, #wand-hotkey-display, #wand-hotkey'],
  ['agent', 'full', '#summary-agent-key, #agent-hotkey-display, #agent-hotkey'],
];

export function getKeyDisplayName(code) {
  return Object.prototype.hasOwnProperty.call(KEY_DISPLAY_NAMES, code) ? KEY_DISPLAY_NAMES[code] : code;
}

// The features by the names the pages give them.
export const FEATURE_NAMES = Object.freeze({
  dictation: 'Voice Typing',
  wand: 'Screen Awareness',
  agent: 'Voice Agent',
});

// What a key button says to a screen reader: the feature, then the key it
// shows ("Voice Typing key, RightCtrl"), where the key alone said nothing
// of what it is for.
function nameKeyButton(button, role) {
  const kbd = button.querySelector('kbd');
  button.setAttribute('aria-label', `${FEATURE_NAMES[role]} key, ${kbd ? kbd.textContent : ''}`);
}

export function getShortKeyDisplayName(code) {
  return Object.prototype.hasOwnProperty.call(SHORT_DISPLAY_NAMES, code)
    ? SHORT_DISPLAY_NAMES[code]
    : getKeyDisplayName(code);
}

function readStored(role) {
  let value = null;
  try {
    value = window.localStorage.getItem(STORAGE_KEY[role]);
  } catch (err) {
    console.warn('HotkeyUtils: local storage unreadable:', err);
  }
  return value ? value : DEFAULTS[NATIVE_KEY[role]];
}

function writeStored(role, code) {
  try {
    window.localStorage.setItem(STORAGE_KEY[role], code);
  } catch (err) {
    console.warn('HotkeyUtils: local storage not writable:', err);
  }
}

export function getCachedConfig() {
  const config = {};
  for (const role of ROLES) config[NATIVE_KEY[role]] = readStored(role);
  return config;
}

export async function fetchHotkeyConfig(invoke) {
  if (typeof invoke === 'function') {
    try {
      const answer = await invoke('get_hotkey_config');
      if (answer && typeof answer === 'object') {
        for (const role of ROLES) {
          const code = answer[NATIVE_KEY[role]];
          if (typeof code === 'string' && code) writeStored(role, code);
        }
        return answer;
      }
      console.warn('HotkeyUtils: get_hotkey_config gave no configuration:', answer);
    } catch (err) {
      console.warn('HotkeyUtils: get_hotkey_config failed:', err);
    }
  }
  return getCachedConfig();
}

export function refreshAllDisplays(config) {
  const keys = config || getCachedConfig();
  const codeOf = (role) => keys[NATIVE_KEY[role]] || DEFAULTS[NATIVE_KEY[role]];
  for (const [role, form, selector] of LABEL_HOOKS) {
    const code = codeOf(role);
    const text = form === 'short' ? getShortKeyDisplayName(code) : getKeyDisplayName(code);
    for (const el of document.querySelectorAll(selector)) el.textContent = text;
  }
  const screenshotLabel = document.getElementById('wand-screenshot-label');
  if (screenshotLabel) {
    screenshotLabel.textContent = `Screen Awareness (${getKeyDisplayName(codeOf('wand'))}) sees your screen`;
  }
}

// Stores and sends the assignment; the labels show it at once. With a
// command function the promise settles once the native side answered:
// the labels (and `config`, in place) then show what it stored, with
// {error} when it refused the change.
export async function saveConfig(invoke, config) {
  for (const role of ROLES) writeStored(role, config[role]);
  refreshAllDisplays();
  if (typeof invoke !== 'function') return {};
  let error = null;
  try {
    await invoke('update_hotkey_config', {
      dictationKey: config.dictation,
      wandKey: config.wand,
      agentKey: config.agent,
    });
  } catch (err) {
    console.warn('HotkeyUtils: update_hotkey_config failed:', err);
    error = errorText(err, 'Unknown error');
  }
  let stored = null;
  try {
    stored = await invoke('get_hotkey_config');
  } catch (err) {
    console.warn('HotkeyUtils: get_hotkey_config failed:', err);
  }
  if (stored && typeof stored === 'object') {
    for (const role of ROLES) {
      const code = stored[NATIVE_KEY[role]];
      if (typeof code === 'string' && code) {
        config[role] = code;
        writeStored(role, code);
      }
    }
    refreshAllDisplays(stored);
    for (const button of document.querySelectorAll('.hotkey-capture-btn')) {
      const kbd = button.querySelector('kbd');
      const role = button.dataset.mode;
      if (kbd && ROLES.includes(role) && !kbd.classList.contains('capturing')) {
        kbd.textContent = getKeyDisplayName(config[role]);
        nameKeyButton(button, role);
      }
    }
  }
  return error ? { error } : {};
}

export function setupCapture(config, options) {
  const onUpdate = options && typeof options.onUpdate === 'function' ? options.onUpdate : null;
  const buttons = () => Array.from(document.querySelectorAll('.hotkey-capture-btn'));
  const kbdOf = (button) => button.querySelector('kbd');

  let active = null; // { role, button, keyListener, clickListener, clickTimer }

  // What the capture takes, said beside the buttons while it runs.
  function noteFor(button) {
    const home = button.closest('.hotkey-list, .settings-card') || button.parentElement;
    let note = home.querySelector('.hotkey-note');
    if (!note) {
      note = el('p', { class: 'hotkey-note', role: 'status' });
      home.append(note);
    }
    return note;
  }

  function say(button, text) {
    const note = noteFor(button);
    note.textContent = text;
    note.hidden = !text;
  }

  function rewriteButtons() {
    for (const button of buttons()) {
      const role = button.dataset.mode;
      const kbd = kbdOf(button);
      if (kbd && ROLES.includes(role)) kbd.textContent = getKeyDisplayName(config[role]);
      if (ROLES.includes(role)) nameKeyButton(button, role);
    }
  }

  function flash(button, cls, ms) {
    button.classList.add(cls);
    const kbd = kbdOf(button);
    if (kbd) kbd.classList.add(cls);
    setTimeout(() => {
      button.classList.remove(cls);
      if (kbd) kbd.classList.remove(cls);
    }, ms);
  }

  function stopListening(capture) {
    document.removeEventListener('keydown', capture.keyListener, true);
    clearTimeout(capture.clickTimer);
    document.removeEventListener('click', capture.clickListener, true);
    capture.button.classList.remove('capturing');
    const kbd = kbdOf(capture.button);
    if (kbd) kbd.classList.remove('capturing');
    say(capture.button, '');
  }

  function cancel() {
    if (!active) return;
    const capture = active;
    active = null;
    stopListening(capture);
    rewriteButtons();
  }

  function listenForKey(capture) {
    document.addEventListener('keydown', capture.keyListener, { capture: true, once: true });
  }

  function onKey(capture, event) {
    if (active !== capture) return;
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
    const code = event.code;
    if (code === 'Escape') {
      cancel();
      return;
    }
    if (!ACCEPTED_KEYS.includes(code)) {
      flash(capture.button, 'capture-rejected', 400);
      const name = code ? getKeyDisplayName(code) : 'That key';
      say(capture.button, `${name} can't be a hotkey. ${ACCEPTED_TEXT}`);
      listenForKey(capture);
      return;
    }
    const previous = config[capture.role];
    for (const role of ROLES) {
      if (role !== capture.role && config[role] === code) config[role] = previous;
    }
    config[capture.role] = code;
    active = null;
    stopListening(capture);
    flash(capture.button, 'capture-success', 600);
    rewriteButtons();
    if (onUpdate) onUpdate(config);
  }

  function start(button, role) {
    cancel();
    const capture = { role, button, keyListener: null, clickListener: null, clickTimer: 0 };
    capture.keyListener = (event) => onKey(capture, event);
    capture.clickListener = (event) => {
      if (active !== capture) return;
      if (event.target instanceof Element && event.target.closest('.hotkey-capture-btn')) return;
      cancel();
    };
    active = capture;
    button.classList.add('capturing');
    const kbd = kbdOf(button);
    if (kbd) {
      kbd.classList.add('capturing');
      kbd.textContent = 'Press a key...';
    }
    nameKeyButton(button, role);
    say(button, ACCEPTED_TEXT);
    listenForKey(capture);
    // The click that started the capture is still on its way up: listen from the next turn.
    capture.clickTimer = setTimeout(() => {
      if (active === capture) document.addEventListener('click', capture.clickListener, true);
    }, 0);
  }

  for (const button of buttons()) {
    button.addEventListener('click', (event) => {
      event.preventDefault();
      const role = button.dataset.mode;
      if (!ROLES.includes(role)) return;
      if (active && active.role === role) cancel();
      else start(button, role);
    });
  }
  rewriteButtons();
  return { cancel };
}
