// The response window: shows a session's result that was not typed, and
// offers Copy, Insert and close. Agent sessions open the window before the
// answer exists; the page then waits for it by events.
//
// The analytics client starts here as in every page; the window reports
// nothing of its own.
import '../shared/analytics.js';
import { linkClicked, render } from '../shared/markdown.js';
import { connect, invoke as call, listen as listenTo } from '../shared/shell.js';
import { asText } from '../shared/text.js';

const MODES = {
  agent: { icon: '\u{1F916}', title: 'Voice Agent', cls: 'mode-agent' },
  command: { icon: '\u2728', title: 'Screen Awareness', cls: 'mode-command' },
  dictation: { icon: '\u{1F399}', title: 'Voice Typing', cls: 'mode-dictation' },
};

const header = document.getElementById('response-header');
const headerIcon = document.getElementById('header-icon');
const title = document.getElementById('response-title');
const closeButton = document.getElementById('close-btn');
const processingView = document.getElementById('processing-state');
const resultView = document.getElementById('result-state');
const responseText = document.getElementById('response-text');
const untypedReason = document.getElementById('untyped-reason');
const copyButton = document.getElementById('copy-btn');
const injectButton = document.getElementById('inject-btn');

let shell = null;
let resultText = '';
let copiedTimer = 0;
// An agent's answer is Markdown: it is drawn rendered (Copy and Insert
// keep its text); other results are the user's own words, shown as text.
let markdown = false;

const payloadOf = (event) => (event && 'payload' in event ? event.payload : null);

function showResultView() {
  processingView.hidden = true;
  resultView.hidden = false;
}

function showResult(text) {
  showResultView();
  if (markdown) {
    responseText.classList.add('markdown');
    responseText.innerHTML = render(text, { breaks: true }).trim();
  } else {
    responseText.textContent = text;
  }
}

// A link in a rendered answer opens in the desktop browser when it is
// https; the window itself never navigates.
function onLinkClick(event) {
  const url = linkClicked(event, '#response-text');
  if (url) call('open_url', { url }).catch((err) => console.warn('response: open_url failed:', err));
}

function takeResult(text) {
  if (resultText || !text) return;
  resultText = text;
  showResult(text);
}

function disableButtons() {
  copyButton.disabled = true;
  injectButton.disabled = true;
}

function showError(payload) {
  showResultView();
  responseText.classList.remove('markdown');
  responseText.textContent = asText(payload) || 'No response received';
  responseText.classList.add('error');
  disableButtons();
}

function copy() {
  if (!resultText) return;
  const clipboard = navigator.clipboard;
  if (!clipboard || typeof clipboard.writeText !== 'function') {
    console.warn('response: no clipboard access');
    return;
  }
  clipboard.writeText(resultText).then(
    () => {
      copyButton.textContent = 'Copied!';
      copyButton.classList.add('copied');
      clearTimeout(copiedTimer);
      copiedTimer = setTimeout(() => {
        copyButton.textContent = 'Copy';
        copyButton.classList.remove('copied');
      }, 2000);
    },
    (err) => console.warn('response: copy failed:', err)
  );
}

// The native side closes the window, waits for the focus to return and
// types: a second click meanwhile (a double click) would type it twice.
let injecting = false;
function inject() {
  if (!resultText || injecting) return;
  injecting = true;
  call('response_popup_inject', { text: resultText })
    .catch((err) => console.warn('response: response_popup_inject failed:', err))
    .then(() => {
      injecting = false;
    });
}

function close() {
  call('stop_speaking')
    .catch((err) => console.warn('response: stop_speaking failed:', err))
    .then(() => call('close_response_popup'))
    .catch((err) => console.warn('response: close_response_popup failed:', err));
}

// A press on the icon or the title moves the window once the mouse moves;
// the header's own area is the shell's drag handle (data-drag-region).
function setUpDragging() {
  let armed = false;
  header.addEventListener('mousedown', (event) => {
    armed = event.button === 0 && event.buttons === 1 && event.target !== header && !closeButton.contains(event.target);
  });
  document.addEventListener('mouseup', () => {
    armed = false;
  });
  document.addEventListener('mousemove', (event) => {
    if (!armed) return;
    armed = false;
    if (event.buttons !== 1) return;
    try {
      Promise.resolve(shell.window.getCurrentWindow().startDragging()).catch((err) =>
        console.warn('response: dragging refused:', err)
      );
    } catch (err) {
      console.warn('response: dragging failed:', err);
    }
  });
}

async function waitForAgent() {
  processingView.hidden = false;
  resultView.hidden = true;
  const listen = (name, handler) => listenTo(name, (event) => handler(payloadOf(event)));
  try {
    await listen('final-text', (payload) => takeResult(asText(payload)));
    await listen('agent-result', (payload) => takeResult(asText(payload)));
    await listen('agent-error', showError);
  } catch (err) {
    console.warn('response: could not listen for the answer:', err);
  }
  // The answer may have been sent while this page was still loading, before
  // anyone listened: ask for the session's outcome now that listeners exist.
  try {
    const outcome = await call('get_agent_outcome');
    if (outcome && outcome.kind === 'result') takeResult(asText(outcome.text));
    else if (outcome && outcome.kind === 'error') showError(outcome.text);
  } catch (err) {
    console.warn('response: get_agent_outcome failed:', err);
  }
}

// A text that could not be typed says why above it: what failed and what
// to install or grant, so that the next one arrives where the user types.
async function showUntypedReason() {
  let reason = '';
  try {
    reason = asText(await call('get_untyped_reason'));
  } catch (err) {
    console.warn('response: get_untyped_reason failed:', err);
  }
  untypedReason.textContent = reason ? `Quorl could not type this into your window. ${reason}` : '';
  untypedReason.hidden = !reason;
}

async function fetchText() {
  processingView.hidden = true;
  resultView.hidden = false;
  try {
    const text = asText(await call('get_final_text'));
    if (text) {
      resultText = text;
      responseText.textContent = text;
    } else {
      responseText.textContent = '(No response available)';
      disableButtons();
    }
  } catch (err) {
    console.warn('response: get_final_text failed:', err);
    responseText.textContent = '(Error loading response)';
  }
  if (resultText) await showUntypedReason();
}

async function start() {
  shell = await connect();
  if (!shell) {
    console.warn('response: no shell API; the page stays inert');
    return;
  }
  const modeName = new URLSearchParams(window.location.search).get('mode') || 'dictation';
  const mode = Object.prototype.hasOwnProperty.call(MODES, modeName) ? MODES[modeName] : MODES.dictation;
  headerIcon.textContent = mode.icon;
  headerIcon.classList.add(mode.cls);
  title.textContent = mode.title;

  closeButton.addEventListener('click', close);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
    }
  });
  copyButton.addEventListener('click', copy);
  injectButton.addEventListener('click', inject);
  responseText.addEventListener('click', onLinkClick);
  markdown = modeName === 'agent';
  setUpDragging();

  if (modeName === 'agent') await waitForAgent();
  else await fetchText();
}

start();
