// The conversational agent creator: a chat with the product's creator
// service over the one creator stream (the native command creator_stream
// and its events), a draft continued where it was left, and a stream that
// ended opened again on the resume path, skipping the events the service
// replays.
import { $, el } from '../shared/dom.js';
import { credentials } from '../shared/service.js';
import { hasShell, invoke, listen } from '../shared/shell.js';
import { asText, errorText } from '../shared/text.js';
import { agentApi } from './api.js';
import { connectedServices } from './forms.js';
import { markdownNode } from './markdown.js';
import { enc, formatTrigger, toolTags } from './text.js';
import { go, register, showView } from './views.js';

const CHAT_INPUT_MAX_PX = 120;

const WELCOME_QUESTION = 'What kind of agent would you like to create? Pick a template or describe your own:';
const WELCOME_OPTIONS = [
  'Morning email summary with priority categorization',
  'Auto-draft replies for meeting requests',
  'Inbox triage — categorize and flag urgent emails',
  'Weekly email digest sent to Slack or WhatsApp',
];
const WELCOME_BACK = 'Welcome back! You can continue describing your agent or answer the pending question.';
const CONNECTION_LOST = 'The connection to the agent creator was lost. Send a message to continue.';

// ---- the agent creator chat -------------------------------------------------

const chat = {
  generation: 0, // a new or closed chat makes every older callback stale
  stream: 0, // the stream of interest within the chat
  sessionId: null,
  done: false,
  resuming: false,
  streamEnded: false,
  skip: 0,
  seen: 0, // events of this conversation drawn or skipped so far
  unlisteners: [],
  thinking: null,
  draftId: null,
};

const chatInput = () => $('agents-chat-input');

function removeListeners() {
  const all = chat.unlisteners;
  chat.unlisteners = [];
  for (const unlisten of all) {
    try {
      unlisten();
    } catch (err) {
      console.error('A listener could not be removed:', err);
    }
  }
}

function resetChat() {
  removeListeners();
  chat.generation++;
  chat.stream++;
  chat.sessionId = null;
  chat.done = false;
  chat.resuming = false;
  chat.streamEnded = false;
  chat.skip = 0;
  chat.seen = 0;
  chat.thinking = null;
  chat.draftId = null;
}

function scrollChat() {
  const messages = $('agents-chat-messages');
  requestAnimationFrame(() => {
    messages.scrollTop = messages.scrollHeight;
  });
}

function appendMessage(node) {
  $('agents-chat-messages').append(node);
  scrollChat();
  return node;
}

const avatar = () => el('img', { class: 'agents-chat-avatar', src: 'quorl-avatar.png', alt: '' });

function addUserBubble(text) {
  return appendMessage(
    el('div', { class: 'agents-chat-row user' }, el('div', { class: 'agents-bubble user', text: asText(text) }))
  );
}

function addBotBubble(markdown, extra) {
  return appendMessage(
    el(
      'div',
      { class: 'agents-chat-row bot' },
      avatar(),
      el(
        'div',
        { class: 'agents-bubble-column' },
        markdownNode('div', 'agents-bubble bot', markdown, false),
        extra || null
      )
    )
  );
}

function addQuestion(markdown, options) {
  const chips = el('div', { class: 'agents-chips' });
  const list = Array.isArray(options) ? options : [];
  for (const option of list) {
    const text = typeof option === 'string' ? option : JSON.stringify(option);
    const chip = el('button', { type: 'button', class: 'agents-chip', text });
    chip.addEventListener('click', () => {
      if (chip.disabled) return;
      for (const c of chips.querySelectorAll('.agents-chip')) {
        c.disabled = true;
        c.classList.add('used');
      }
      send(text);
    });
    chips.append(chip);
  }
  addBotBubble(markdown, list.length ? chips : null);
  chatInput().focus();
}

function addError(text) {
  return appendMessage(
    el(
      'div',
      { class: 'agents-chat-row bot' },
      el('div', { class: 'agents-chat-error', role: 'alert', text: asText(text) })
    )
  );
}

function showThinking() {
  if (chat.thinking) return;
  chat.thinking = appendMessage(
    el(
      'div',
      { class: 'agents-chat-row bot thinking' },
      avatar(),
      el('div', { class: 'agents-bubble bot agents-thinking' }, el('span'), el('span'), el('span'))
    )
  );
}

function removeThinking() {
  if (chat.thinking) chat.thinking.remove();
  chat.thinking = null;
}

function addPreview(definition) {
  const d = definition && typeof definition === 'object' ? definition : {};
  const tools = Array.isArray(d.tool_categories) ? d.tool_categories : [];
  const row = (label, value) =>
    el(
      'div',
      { class: 'agents-preview-field' },
      el('span', { class: 'agents-preview-label', text: label }),
      el('span', { class: 'agents-preview-value', text: asText(value) })
    );
  appendMessage(
    el(
      'div',
      { class: 'agents-chat-row bot' },
      avatar(),
      el(
        'div',
        { class: 'agents-preview-card' },
        el('div', { class: 'agents-preview-name', text: asText(d.name) || 'Untitled Agent' }),
        el('div', { class: 'agents-preview-desc', text: asText(d.description) }),
        // Only what the agent has: a default shown for a field it lacks
        // would read as a choice it made.
        d.trigger_type ? row('Trigger', formatTrigger(d)) : null,
        d.max_turns != null ? row('Max Turns', d.max_turns) : null,
        d.model_provider ? row('Model', d.model_provider) : null,
        d.instruction_mode ? row('Instructions', d.instruction_mode) : null,
        tools.length
          ? el(
              'div',
              { class: 'agents-preview-tools' },
              el('div', { class: 'agents-preview-label', text: 'TOOLS' }),
              toolTags(tools)
            )
          : null
      )
    )
  );
}

function addSuccess(agentId, agentName) {
  appendMessage(
    el(
      'div',
      { class: 'agents-chat-row bot' },
      el(
        'div',
        { class: 'agents-success-card' },
        el('div', { class: 'agents-success-icon', text: '\u2705' }),
        el('div', { class: 'agents-success-title', text: 'Agent Created!' }),
        el('div', { class: 'agents-success-text', text: `${asText(agentName) || 'Your agent'} is now ready.` }),
        el(
          'div',
          { class: 'agents-success-actions' },
          el('button', {
            type: 'button',
            class: 'agents-success-view',
            text: 'View Agent',
            onclick: () => {
              closeChat();
              if (agentId !== undefined && agentId !== null && agentId !== '') go('detail', { id: agentId });
            },
          }),
          el('button', {
            type: 'button',
            class: 'agents-success-another',
            text: 'Create Another',
            onclick: () => openFreshChat(),
          })
        )
      )
    )
  );
}

function updateSend() {
  const input = chatInput();
  $('agents-chat-send').disabled = input.disabled || !input.value.trim();
}

function setInputEnabled(enabled) {
  const input = chatInput();
  input.disabled = !enabled;
  // The browser moves focus off a disabled field only at its next rendering
  // update; blurring now keeps keyboard focus from resting on it meanwhile.
  if (enabled) input.focus();
  else if (document.activeElement === input) input.blur();
  updateSend();
}

function growInput() {
  const input = chatInput();
  input.style.height = 'auto';
  input.style.height = Math.min(input.scrollHeight, CHAT_INPUT_MAX_PX) + 'px';
}

function prepareInput(text) {
  const input = chatInput();
  input.value = text || '';
  input.disabled = false;
  growInput();
  updateSend();
  input.focus();
}

function openFreshChat(draft) {
  resetChat();
  showView('creator');
  $('agents-chat-messages').replaceChildren();
  prepareInput('');
  addQuestion(WELCOME_QUESTION, WELCOME_OPTIONS);
  if (draft) {
    chat.draftId = draft.id;
    prepareInput(asText(draft.description) || 'Continue creating this agent');
  }
}

register('creator', { show: ({ draft }) => openCreatorFromDraft(draft) });

async function openCreatorFromDraft(agent) {
  const sessionId = asText(agent.creator_session_id);
  if (sessionId) {
    try {
      const session = await agentApi('GET', `/api/creator/sessions/${enc(sessionId)}`);
      if (session && typeof session === 'object' && session.id) {
        await resumeChat(session);
        return;
      }
    } catch (err) {
      console.error('The creator conversation could not be loaded:', err);
    }
  }
  openFreshChat(agent);
}

async function resumeChat(session) {
  resetChat();
  const generation = chat.generation;
  showView('creator');
  $('agents-chat-messages').replaceChildren();
  chat.resuming = true;
  chat.sessionId = asText(session.id);
  const events = Array.isArray(session.events) ? session.events : [];
  chat.skip = events.length;
  chat.seen = events.length;
  let messages = null;
  try {
    messages = await agentApi('GET', `/api/creator/sessions/${enc(session.id)}/messages`);
  } catch (err) {
    console.error('The creator messages could not be loaded:', err);
  }
  if (generation !== chat.generation) return;
  let drawn = 0;
  if (Array.isArray(messages) && messages.length) {
    for (const m of messages) {
      if (!m || typeof m !== 'object') continue;
      if (m.role === 'user') {
        if (m.content) addUserBubble(m.content);
      } else if (m.role === 'assistant') {
        const ask = Array.isArray(m.tool_calls)
          ? m.tool_calls.find((c) => c && c.name === 'ask_user' && c.args && c.args.question)
          : null;
        if (ask) addQuestion(ask.args.question, ask.args.options);
        else if (m.content) addBotBubble(m.content);
        else continue;
      } else continue;
      drawn++;
    }
  }
  if (drawn === 0) {
    const last = events
      .slice()
      .reverse()
      .find((e) => e && e.action === 'ask_user' && e.text);
    if (last) addQuestion(last.text, last.tool_args && last.tool_args.options);
    else addBotBubble(WELCOME_BACK);
  }
  prepareInput('');
  scrollChat();
}

function closeChat() {
  resetChat();
  go('list');
}

function sendFromInput() {
  const input = chatInput();
  const text = input.value.trim();
  if (!text || input.disabled) return;
  input.value = '';
  growInput();
  $('agents-chat-send').disabled = true;
  send(text);
}

function failSend(generation, text) {
  if (generation !== chat.generation) return;
  removeThinking();
  addError(text);
  setInputEnabled(true);
}

async function send(text) {
  const generation = chat.generation;
  addUserBubble(text);
  setInputEnabled(false);
  showThinking();
  if (!chat.sessionId) {
    const body = { initial_message: text, connected_services: connectedServices.slice() };
    if (chat.draftId !== null && chat.draftId !== undefined) body.agent_id = chat.draftId;
    chat.draftId = null;
    let answer;
    try {
      answer = await agentApi('POST', '/api/creator/start', body);
    } catch (err) {
      failSend(generation, `Failed to start creator: ${errorText(err)}`);
      return;
    }
    if (generation !== chat.generation) return;
    const sessionId = answer && typeof answer === 'object' ? answer.session_id : null;
    if (sessionId === null || sessionId === undefined || sessionId === '') {
      failSend(generation, 'Failed to start creator: the service issued no session');
      return;
    }
    chat.sessionId = asText(sessionId);
    await startStream(generation, 0);
    return;
  }
  if (chat.resuming || chat.streamEnded) {
    // The stream first, so that it is connected before the service
    // answers; it replays the conversation's stored events, which were
    // drawn already.
    let skip = chat.skip;
    if (!chat.resuming) skip = await storedEventCount();
    if (generation !== chat.generation) return;
    chat.resuming = false;
    // Without its stream the answer could not be shown; the next message
    // tries again.
    if (!(await startStream(generation, skip))) return;
    if (generation !== chat.generation) return;
    try {
      await agentApi('POST', '/api/creator/resume', { session_id: chat.sessionId, message: text });
    } catch (err) {
      failSend(generation, `Failed to resume: ${errorText(err)}`);
    }
    return;
  }
  try {
    await agentApi('POST', '/api/creator/message', { session_id: chat.sessionId, message: text });
  } catch (err) {
    failSend(generation, `Failed to send message: ${errorText(err)}`);
  }
}

async function storedEventCount() {
  try {
    const session = await agentApi('GET', `/api/creator/sessions/${enc(chat.sessionId)}`);
    if (session && Array.isArray(session.events)) return session.events.length;
  } catch (err) {
    console.error('The creator conversation could not be loaded:', err);
  }
  return chat.seen;
}

// Listens to the creator events of this chat and opens its stream; false
// when the stream could not be opened (or the chat has moved on).
async function startStream(generation, skip) {
  if (!hasShell()) return false;
  const { gatewayUrl, token } = await credentials();
  if (generation !== chat.generation) return false;
  removeListeners();
  const stream = ++chat.stream;
  chat.skip = skip;
  chat.streamEnded = false;
  const current = () => generation === chat.generation && stream === chat.stream;
  const handlers = {
    'creator-event': (event) => {
      if (current()) onCreatorEvent(event && event.payload);
    },
    'creator-done': () => {
      if (!current() || chat.done) return;
      chat.streamEnded = true;
      removeThinking();
      // The stream ended with the service still owing an answer.
      if (chatInput().disabled) {
        addError(CONNECTION_LOST);
        setInputEnabled(true);
      }
    },
    'creator-error': (event) => {
      if (!current()) return;
      removeThinking();
      if (chat.done) return;
      chat.streamEnded = true;
      const payload = event ? event.payload : null;
      addError(typeof payload === 'string' && payload ? payload : 'Stream connection lost');
      setInputEnabled(true);
    },
  };
  for (const [name, handler] of Object.entries(handlers)) {
    let unlisten;
    try {
      unlisten = await listen(name, handler);
    } catch (err) {
      console.error(`Listening to ${name} failed:`, err);
      continue;
    }
    if (!current()) {
      if (typeof unlisten === 'function') unlisten();
      return false;
    }
    if (typeof unlisten === 'function') chat.unlisteners.push(unlisten);
  }
  try {
    await invoke('creator_stream', { gatewayUrl, token, sessionId: chat.sessionId });
  } catch (err) {
    if (!current()) return false;
    chat.streamEnded = true;
    removeThinking();
    addError(`Stream failed: ${errorText(err)}`);
    setInputEnabled(true);
    return false;
  }
  return current();
}

function onCreatorEvent(payload) {
  let event = payload;
  if (typeof payload === 'string') {
    try {
      event = JSON.parse(payload);
    } catch (err) {
      return;
    }
  }
  if (!event || typeof event !== 'object') return;
  chat.seen++;
  if (chat.skip > 0) {
    chat.skip--;
    return;
  }
  const args = event.tool_args && typeof event.tool_args === 'object' ? event.tool_args : {};
  switch (event.action) {
    case 'thinking':
    case 'tool_call':
      showThinking();
      break;
    case 'ask_user':
      removeThinking();
      addQuestion(event.text, args.options);
      setInputEnabled(true);
      break;
    case 'preview':
      removeThinking();
      addPreview(args);
      break;
    case 'agent_created':
      removeThinking();
      addSuccess(args.agent_id, args.agent_name);
      break;
    case 'complete':
      removeThinking();
      if (event.text) addBotBubble(event.text);
      chat.done = true;
      setInputEnabled(false);
      break;
    case 'error':
      removeThinking();
      addError(asText(event.text) || 'An error occurred');
      setInputEnabled(true);
      break;
    default:
      return;
  }
  scrollChat();
}

// The chat's input and buttons.
export function wireChat() {
  const input = chatInput();
  input.addEventListener('input', () => {
    growInput();
    updateSend();
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      sendFromInput();
    }
  });
  $('agents-chat-send').addEventListener('click', sendFromInput);
  $('agents-creator-back').addEventListener('click', closeChat);
  $('agents-creator-view').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeChat();
  });
}
