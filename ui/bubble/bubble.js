// The status bubble: follows the voice session's events and keeps the pill
// in step with the session's state word. It starts nothing; its only
// commands are the microphone-settings link's.
import { analytics } from '../shared/analytics.js';
import { el } from '../shared/dom.js';
import { getCachedConfig } from '../shared/hotkeys.js';
import { connect, hasShell, invoke, listen, shell as shellApi } from '../shared/shell.js';
import { asText } from '../shared/text.js';

const bubble = document.getElementById('bubble');
const statusText = document.getElementById('status-text');
const transcript = document.getElementById('transcript');
const spinner = document.getElementById('processing-spinner');

let state = 'idle';
let wandFlag = false;
let agentFlag = false;
// A gateway error already reported the session's end; the "idle" that
// follows must not report it a second time as a clean end.
let endReported = false;
let statusColourTimer = 0;

const MICROPHONE_MESSAGE =
  'Quorl cannot hear a microphone. Connect one, and check that the sound server (PipeWire or PulseAudio) is running.';
const GENERIC_MESSAGE = 'Something went wrong. Please try again.';

// Quorl's own sentences (the session's, the gateway's codes) come as they
// are to be read. A technical text that still arrives (a status, a
// service's exception) is never shown: it is put in words about the
// user's situation, or in the general sentence, and stays in the log.
function readsAsSentence(text) {
  return /^[A-Z]/.test(text) && /[.!?]$/.test(text) && !/[:_{}"=`<>\\]|Exception/.test(text);
}

function friendlyError(value) {
  const text = asText(value);
  const lower = text.toLowerCase();
  if (!text) return 'Something went wrong.';
  if (readsAsSentence(text)) return text;
  if (lower.includes('connection refused') || lower.includes('failed to connect')) {
    return 'Cannot reach Quorl servers. Check your internet connection.';
  }
  if (lower.includes('timed out') || lower.includes('timeout')) {
    return 'Request timed out. Please try again.';
  }
  if (lower.includes('unauthorized') || lower.includes('token')) {
    return 'Session expired. Please sign in again.';
  }
  if (lower.includes('microphone') || lower.includes('audio') || lower.includes('no input device')) {
    return MICROPHONE_MESSAGE;
  }
  return GENERIC_MESSAGE;
}

// Errors are announced at once by assistive software (role="alert"); the
// state words politely, through the status line's own live region.
const alertLine = document.getElementById('bubble-alert');

function announceError(status, message) {
  alertLine.textContent = `${status}: ${message}`;
}

// Tones. An audio context lives only while tones play: made for the first,
// closed once the last has ended. It needs the web view's autoplay
// permission to run without a user gesture. A context kept between tones,
// even suspended, keeps WebKit's media session, which the desktop lists as
// a media player for as long as the program runs.
let audio = null;
let tonesPlaying = 0;

function openAudio() {
  if (audio) return audio;
  try {
    const Context = window.AudioContext || window.webkitAudioContext;
    if (Context) audio = new Context();
  } catch (err) {
    console.warn('bubble: no audio output:', err);
  }
  return audio;
}

function release() {
  if (!audio || tonesPlaying > 0) return;
  const done = audio;
  audio = null;
  if (typeof done.close !== 'function') return;
  Promise.resolve()
    .then(() => done.close())
    .catch((err) => console.warn('bubble: could not close audio:', err));
}

function soundsOn() {
  try {
    return window.localStorage.getItem('quorl_sounds') !== 'false';
  } catch (err) {
    return true;
  }
}

function tone(schedule) {
  if (!soundsOn()) return;
  const context = openAudio();
  if (!context) return;
  tonesPlaying += 1;
  const ended = () => {
    tonesPlaying -= 1;
    release();
  };
  const play = () => {
    try {
      const osc = context.createOscillator();
      const gain = context.createGain();
      osc.connect(gain);
      gain.connect(context.destination);
      osc.onended = ended;
      schedule(osc, gain, context.currentTime);
    } catch (err) {
      console.warn('bubble: tone failed:', err);
      ended();
    }
  };
  if (context.state !== 'running' && typeof context.resume === 'function') {
    context.resume().then(play, (err) => {
      console.warn('bubble: audio refused to resume:', err);
      ended();
    });
  } else {
    play();
  }
}

function playStartTone() {
  tone((osc, gain, t) => {
    gain.gain.setValueAtTime(0.15, t);
    gain.gain.exponentialRampToValueAtTime(0.001, t + 0.16);
    osc.frequency.setValueAtTime(440, t);
    osc.frequency.setValueAtTime(587, t + 0.08);
    osc.start(t);
    osc.stop(t + 0.16);
  });
}

function playStopTone() {
  tone((osc, gain, t) => {
    gain.gain.setValueAtTime(0.15, t);
    gain.gain.exponentialRampToValueAtTime(0.001, t + 0.15);
    osc.frequency.setValueAtTime(587, t);
    osc.frequency.exponentialRampToValueAtTime(330, t + 0.15);
    osc.start(t);
    osc.stop(t + 0.15);
  });
}

function setStatus(text) {
  statusText.textContent = text;
}

// While listening the bars and the ring move on a beat of 0.25 s, set here
// as transforms where the shell does not draw them (below): WebKit draws a
// CSS animation at the screen's rate (60 frames a second, whatever its
// steps), and every frame was a repaint through the web process and the
// window. Each beat still costs a frame of both, so there are four a
// second: the bars step between 4 and 18 px in six beats (1.5 s), each one
// beat after the one before, a wave that reads as listening; the ring
// grows from 0.8 to 1.6 times its size and fades in eight (2 s).
const BEAT_MS = 250;
const BAR_BEATS = 6;
const RING_BEATS = 8;
const bars = Array.from(document.querySelectorAll('.waveform .bar'));
const ring = document.querySelector('.pulse-ring');
let beat = 0;
let beatTimer = 0;

function drawBeat() {
  bars.forEach((bar, i) => {
    const phase = (((beat - i) % BAR_BEATS) + BAR_BEATS) % BAR_BEATS;
    const up = Math.min(phase, BAR_BEATS - phase) / (BAR_BEATS / 2);
    bar.style.transform = `scaleY(${((4 + 14 * up) / 18).toFixed(4)})`;
  });
  const grown = (beat % RING_BEATS) / RING_BEATS;
  ring.style.transform = `scale(${(0.8 + 0.8 * grown).toFixed(3)})`;
  ring.style.opacity = (0.8 * (1 - grown)).toFixed(3);
  beat += 1;
}

// The shell draws the same indicator natively over the page when asked
// (the event "bubble-listening" with the indicator's box, null to stop): a
// beat then costs the web process nothing, where each of the page's own
// costs it a frame. The page beats itself until the shell answers
// ("bubble-listening-drawn"), and wherever no shell does. It asks once the
// pill has come in (its box moves while the pill grows), and again when
// the pill changes its size (a transcript), since it is centred.
const indicator = document.querySelector('.indicator');
let nativeBox = null;
let nativeAsked = false;
let nativeTurn = 0;
let pillWatch = null;

function tellShell(box) {
  const api = shellApi();
  if (!api) return;
  Promise.resolve()
    .then(() => api.event.emitTo(api.window.getCurrentWindow().label, 'bubble-listening', box))
    .catch((err) => console.warn('bubble: could not reach the shell:', err));
}

function sendBox() {
  const r = indicator.getBoundingClientRect();
  const box = { x: Math.round(r.left), y: Math.round(r.top), size: Math.round(r.width) };
  if (nativeBox && box.x === nativeBox.x && box.y === nativeBox.y && box.size === nativeBox.size) return;
  nativeBox = box;
  tellShell(box);
}

function askNativeBeat() {
  if (!hasShell() || nativeAsked) return;
  nativeAsked = true;
  const turn = ++nativeTurn;
  const comingIn = bubble.getAnimations().map((a) => a.finished.catch(() => null));
  Promise.all(comingIn).then(() => {
    if (turn !== nativeTurn) return;
    sendBox();
    pillWatch = new ResizeObserver(() => {
      if (turn === nativeTurn) sendBox();
    });
    pillWatch.observe(bubble);
  });
}

function clearOwnBeat() {
  if (!beatTimer) return;
  clearInterval(beatTimer);
  beatTimer = 0;
  for (const el of [...bars, ring]) {
    el.style.transform = '';
    el.style.opacity = '';
  }
}

function nativeBeatDrawn() {
  if (!nativeAsked || state !== 'listening') return;
  clearOwnBeat();
  bubble.classList.add('drawn-natively');
}

function startBeat() {
  if (beatTimer || nativeAsked) return;
  beat = 0;
  drawBeat();
  beatTimer = setInterval(drawBeat, BEAT_MS);
  askNativeBeat();
}

function stopBeat() {
  clearOwnBeat();
  bubble.classList.remove('drawn-natively');
  if (!nativeAsked) return;
  nativeAsked = false;
  nativeTurn += 1;
  if (pillWatch) pillWatch.disconnect();
  pillWatch = null;
  if (nativeBox) tellShell(null);
  nativeBox = null;
}

function updateState(next) {
  const previous = state;
  state = next;
  if (next !== 'listening') stopBeat();
  bubble.classList.remove('listening', 'processing', 'hidden', 'error');
  transcript.classList.remove('long');
  spinner.hidden = true;

  switch (next) {
    case 'idle':
      if ((previous === 'processing' || previous === 'injecting' || previous === 'listening') && !endReported) {
        analytics.voiceSessionEnded(false);
      }
      endReported = false;
      bubble.classList.add('hidden');
      setStatus('Ready');
      transcript.textContent = '';
      alertLine.textContent = '';
      wandFlag = false;
      agentFlag = false;
      break;
    case 'ready':
      setStatus('Ready');
      break;
    case 'capturing':
      setStatus('Capturing selection...');
      break;
    case 'connecting':
      setStatus('Connecting...');
      break;
    case 'listening':
      bubble.classList.add('listening');
      startBeat();
      playStartTone();
      setStatus(wandFlag ? 'Screen Awareness' : agentFlag ? 'Voice Agent' : 'Listening');
      break;
    case 'processing':
      bubble.classList.add('processing');
      playStopTone();
      setStatus(wandFlag ? 'Transforming' : agentFlag ? 'Running' : 'Processing');
      spinner.hidden = false;
      break;
    case 'injecting':
      setStatus('Done');
      break;
    default:
      break;
  }
}

function keyPressed(mode) {
  wandFlag = mode === 'wand';
  if (mode === 'agent') agentFlag = true;
  transcript.textContent = '';
  endReported = false;
  analytics.voiceSessionStarted(mode, 'hotkey');
}

// An error stays on the pill until the session ends ("idle" after the
// error has been on screen a while, or the next state word): the session
// decides how long it can be read.
function showError(status, message) {
  setStatus(status);
  transcript.textContent = message;
  stopBeat();
  bubble.classList.remove('listening', 'processing');
  bubble.classList.add('error');
  fitTranscript();
  announceError(status, message);
  if (message === MICROPHONE_MESSAGE) offerSoundSettings();
}

function showGatewayError(payload) {
  analytics.voiceSessionError(payload);
  analytics.voiceSessionEnded(true);
  endReported = true;
  const message = friendlyError(payload);
  showError(message === MICROPHONE_MESSAGE ? 'No microphone' : 'Error', message);
}

function showHistoryNotSaved(payload) {
  showError('Not saved', payload === null || payload === undefined ? GENERIC_MESSAGE : String(payload));
}

function showInjectionError(payload) {
  analytics.textInjectionFailed(payload);
  setStatus('Could not type the text: ' + friendlyError(payload));
  statusText.style.color = '#ef4444';
  clearTimeout(statusColourTimer);
  statusColourTimer = setTimeout(() => {
    statusText.style.color = '';
  }, 3000);
}

function injected() {
  const words = transcript.textContent.trim();
  const count = words ? words.split(/\s+/).length : 0;
  const mode = wandFlag ? 'wand' : agentFlag ? 'agent' : 'dictation';
  analytics.textInjected(mode, count);
}

function showMicrophoneProblem() {
  showError('No microphone', MICROPHONE_MESSAGE);
}

// An error's whole message: on two lines, or on three in smaller type
// when it needs them.
function fitTranscript() {
  transcript.classList.remove('long');
  transcript.classList.toggle('long', transcript.scrollHeight > transcript.clientHeight + 1);
}

function soundSettingsLink() {
  return el('a', {
    id: 'mic-settings-link',
    class: 'mic-settings-link',
    href: '#',
    text: 'Open Settings',
    onclick: (event) => {
      event.preventDefault();
      Promise.resolve()
        .then(() => invoke('open_microphone_settings'))
        .catch((err) => console.warn('bubble: open_microphone_settings failed:', err));
    },
  });
}

// "Open Settings" after a microphone error, only where the desktop has
// sound settings to open: the link joins the line once the native side
// has answered, if the line still says the same.
function offerSoundSettings() {
  if (!hasShell()) return;
  const shown = transcript.textContent;
  Promise.resolve()
    .then(() => invoke('microphone_settings_available'))
    .then((available) => {
      if (available !== true || transcript.textContent !== shown) return;
      transcript.append(' ', soundSettingsLink());
      if (bubble.classList.contains('error')) fitTranscript();
    })
    .catch((err) => console.warn('bubble: microphone_settings_available failed:', err));
}

const payloadOf = (event) => (event && 'payload' in event ? event.payload : null);

const LISTENERS = [
  ['hotkey-pressed', () => keyPressed('dictation')],
  ['hotkey-released', () => {}],
  ['wand-hotkey-pressed', () => keyPressed('wand')],
  ['wand-hotkey-released', () => {}],
  ['agent-hotkey-pressed', () => keyPressed('agent')],
  ['agent-hotkey-released', () => {}],
  ['state-changed', (payload) => updateState(payload === null ? '' : String(payload))],
  [
    'final-text',
    (payload) => {
      transcript.textContent = payload === null ? '' : String(payload);
    },
  ],
  ['gateway-error', showGatewayError],
  ['injection-error', showInjectionError],
  ['injection-success', injected],
  ['mic-permission-needed', showMicrophoneProblem],
  ['history-not-saved', showHistoryNotSaved],
  ['bubble-listening-drawn', nativeBeatDrawn],
];

async function start() {
  const shell = await connect();
  if (!shell) {
    console.warn('bubble: no shell API; the bubble stays inert');
    return;
  }
  const keys = getCachedConfig();
  console.log(`bubble: hotkeys dictation=${keys.dictation_key} wand=${keys.wand_key} agent=${keys.agent_key}`);
  for (const [name, handler] of LISTENERS) {
    try {
      await listen(name, (event) => handler(payloadOf(event)));
    } catch (err) {
      console.warn('bubble: could not listen to', name, err);
    }
  }
}

start();
