// The onboarding page: after the first sign-in on this machine, the choice
// of the three hotkeys and a first dictation into a box on the page, then
// the dashboard. The permission step of other desktops is passed at once.
import { analytics } from '../shared/analytics.js';
import { $ } from '../shared/dom.js';
import * as hotkeys from '../shared/hotkeys.js';
import { connect, hasShell, invoke, keepWhileHidden, listen } from '../shared/shell.js';
import { readStored, writeStored } from '../shared/storage.js';

const SUCCESS_WAIT_MS = 2000;
const ROLES = ['dictation', 'wand', 'agent'];
const STORAGE_KEY = { dictation: 'quorl_dictation_key', wand: 'quorl_wand_key', agent: 'quorl_agent_key' };
const NATIVE_KEY = { dictation: 'dictation_key', wand: 'wand_key', agent: 'agent_key' };

// The page's key assignment, by role.
const keys = {};
let gotText = false;
let wasProcessing = false;
let stepThreeOpen = false;
let finished = false;
// An error shown stays until the next session starts (or is dismissed).
let errorShown = false;
// A key chosen on the page and not yet saved.
let unsavedChoice = false;
const SESSION_STARTS = ['connecting', 'capturing', 'listening'];

// While its window is hidden the page is let go, to come back at the hotkey
// step with the keys saved, unless a key choice is not saved yet or the
// first dictation runs.
keepWhileHidden(() => unsavedChoice || wasProcessing || $('dictation-status').classList.contains('listening'));

for (const role of ROLES) keys[role] = readStored(STORAGE_KEY[role]) || hotkeys.DEFAULTS[NATIVE_KEY[role]];

// The key names in the texts of panels 1 and 3.
function writeKeyMentions() {
  $('onboarding-keys').textContent = ROLES.map((r) => hotkeys.getKeyDisplayName(keys[r])).join(', ');
  $('next-step-hotkey').textContent = hotkeys.getKeyDisplayName(keys.dictation);
}

function setDot(n, state) {
  const dot = $('step-dot-' + n);
  dot.classList.toggle('active', state === 'active');
  dot.classList.toggle('done', state === 'done');
}

function showPanel(n) {
  for (const i of [1, 2, 3]) $('panel-' + i).hidden = i !== n;
}

function openStepTwo() {
  analytics.onboardingStepViewed('hotkeys');
  setDot(1, 'done');
  $('step-line-1').classList.add('done');
  setDot(2, 'active');
  showPanel(2);
}

function markListening(listening) {
  $('dictation-status').classList.toggle('listening', listening);
  $('dictation-test').classList.toggle('listening', listening);
}

const setStatus = (text) => {
  $('status-text').textContent = text;
};

function takeText(text) {
  if (gotText || typeof text !== 'string' || !text) return;
  gotText = true;
  $('dictation-test').value = text;
  showSuccess();
}

async function lookUpFinalText() {
  if (gotText) return;
  try {
    takeText(await invoke('get_final_text'));
  } catch (err) {
    console.warn('onboarding: get_final_text failed:', err);
  }
}

function clearError() {
  errorShown = false;
  $('dictation-status').classList.remove('error');
  $('status-dismiss').hidden = true;
}

function onState(event) {
  const state = event ? event.payload : null;
  if (errorShown && !SESSION_STARTS.includes(state)) {
    // The session that failed ends; its text is not looked for.
    wasProcessing = false;
    return;
  }
  clearError();
  markListening(false);
  if (state === 'listening') {
    setStatus('Listening...');
    markListening(true);
  } else if (state === 'processing') {
    setStatus('Processing...');
    wasProcessing = true;
  } else if (state === 'injecting') {
    setStatus('Done!');
    if (wasProcessing) lookUpFinalText();
  } else {
    setStatus('Ready');
    if (wasProcessing && !gotText) lookUpFinalText();
    wasProcessing = false;
  }
}

function onGatewayError() {
  setStatus('Error — try again');
  $('dictation-status').classList.remove('listening');
  $('dictation-status').classList.add('error');
  $('status-dismiss').hidden = false;
  errorShown = true;
  wasProcessing = false;
}

function subscribe(name, handler) {
  Promise.resolve()
    .then(() => listen(name, handler))
    .catch((err) => console.error(`onboarding: could not listen to ${name}:`, err));
}

function openStepThree() {
  if (stepThreeOpen) return;
  stepThreeOpen = true;
  analytics.onboardingStepViewed('try_dictation');
  setDot(2, 'done');
  $('step-line-2').classList.add('done');
  setDot(3, 'active');
  showPanel(3);
  // The box the first words go to takes the keyboard: "Continue" is gone.
  $('dictation-test').focus();
  writeKeyMentions();
  subscribe('state-changed', onState);
  subscribe('final-text', (event) => takeText(event ? event.payload : null));
  subscribe('gateway-error', onGatewayError);
}

function showSuccess() {
  $('success-panel').hidden = false;
  setDot(3, 'done');
  setTimeout(finish, SUCCESS_WAIT_MS);
}

function finish() {
  if (finished) return;
  finished = true;
  analytics.onboardingCompleted();
  hotkeys.saveConfig(command(), keys);
  writeStored('quorl_onboarding_complete', 'true');
  window.location.replace('app.html#home');
}

// The command function the key assignment is saved with (none without the
// shell).
const command = () => (hasShell() ? invoke : undefined);

async function start() {
  analytics.onboardingStarted();
  writeKeyMentions();
  const shell = await connect();
  if (!shell) {
    console.error('onboarding: the shell API is missing; the set-up cannot go on');
    return;
  }
  const config = await hotkeys.fetchHotkeyConfig(invoke);
  for (const role of ROLES) {
    const code = config && config[NATIVE_KEY[role]];
    if (typeof code === 'string' && code) keys[role] = code;
  }
  writeKeyMentions();
  $('status-dismiss').addEventListener('click', () => {
    clearError();
    setStatus('Ready');
  });
  $('skip-link').addEventListener('click', (event) => {
    event.preventDefault();
    finish();
  });
  // The instruction names the key the native side stored.
  $('continue-btn').addEventListener('click', () => {
    hotkeys.saveConfig(command(), keys).then(() => {
      unsavedChoice = false;
      writeKeyMentions();
    });
    openStepThree();
  });
  hotkeys.setupCapture(keys, {
    onUpdate: () => {
      unsavedChoice = true;
      writeKeyMentions();
    },
  });
  openStepTwo();
}

start();
