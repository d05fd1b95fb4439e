// The Agents section (route agents, section page-agents): the list of the
// user's remote agents (list.js), one agent's detail (detail.js) with its
// execution history and runs (runs.js), the template picker with the
// creation forms (templates.js) and the edit form (edit.js), built from one
// set of fields (forms.js), and the conversational agent creator
// (creator.js). Each of those views registers itself with views.js, and
// one view opens another through it alone. The product's API service is
// the only store: every view reloads from it (api.js).
//
// Every text from the service goes into the page as text; Markdown (run
// results and the creator's messages) is rendered with marked and cleaned
// by DOMPurify against an allow-list before it is inserted, and a link in it
// opens in the desktop browser, never in the dashboard (markdown.js).
import { $ } from '../shared/dom.js';
import { hasShell } from '../shared/shell.js';
import { wireChat } from './creator.js';
// The detail is opened through views.js only; importing it registers it.
import './detail.js';
import { leaveEdit, saveEdit } from './edit.js';
import { buildForm, forms, loadConnectedServices } from './forms.js';
import { drawMoreCards, loadList } from './list.js';
import { loadMarkdown, onMarkdownClick } from './markdown.js';
import { MANUAL_FIRST, SCHEDULES } from './tables.js';
import { create } from './templates.js';
import { go, state } from './views.js';

const openPicker = () => go('picker');
const backToList = () => go('list');

let initialised = false;
let skipNextRefresh = false;

export const markup = `
<header id="agents-header" class="agents-header">
  <div>
    <h1 class="section-title">Agents</h1>
    <p class="section-subtitle">Create autonomous AI agents that work for you 24/7</p>
  </div>
  <button id="agents-create-btn" class="agents-primary-btn" type="button">Create Agent</button>
</header>

<div id="agents-list-view" class="agents-view">
  <div id="agents-count" class="agents-count" hidden></div>
  <p id="agents-loading" class="agents-loading" role="status" hidden>
    <span class="spinner agents-spinner" aria-hidden="true"></span> Loading your agents...
  </p>
  <div id="agents-list" class="agents-list"></div>
  <button type="button" id="agents-more-btn" class="plain-btn more-btn" hidden></button>
  <div id="agents-unreachable" class="agents-unreachable" role="alert" hidden>
    <h2>Quorl's service cannot be reached</h2>
    <p id="agents-unreachable-text"></p>
    <button id="agents-retry" class="agents-secondary-btn" type="button">Try Again</button>
  </div>
  <div id="agents-empty" class="agents-empty" hidden>
    <div class="agents-empty-icon" aria-hidden="true">🤖</div>
    <h2>No agents yet</h2>
    <p>Create your first autonomous agent. Describe what it should do in plain English — like "check my email every morning and send a summary to WhatsApp" — and Quorl builds it for you.</p>
  </div>
</div>

<div id="agents-detail-view" class="agents-view" hidden>
  <button id="agents-detail-back" class="agents-back-btn" type="button">← Back to Agents</button>
  <div id="agents-detail-body"></div>
  <h3 class="agents-subheading">Execution History</h3>
  <div id="agents-exec-list" class="agents-exec-list"></div>
  <p id="agents-exec-empty" class="agents-exec-empty" hidden></p>
</div>

<div id="agents-picker-view" class="agents-view" hidden>
  <button id="agents-picker-back" class="agents-back-btn" type="button">← Back to Agents</button>
  <h1 class="agents-form-title">Create Agent</h1>
  <p class="agents-form-subtitle">Start from a template or create a custom agent from scratch.</p>
  <div id="agents-template-grid" class="agents-template-grid"></div>
</div>

<!-- The three forms are built by agents.js from one set of fields. -->
<div id="agents-template-view" class="agents-view" hidden></div>
<div id="agents-custom-view" class="agents-view" hidden></div>
<div id="agents-edit-view" class="agents-view" hidden></div>

<div id="agents-creator-view" class="agents-view" hidden>
  <button id="agents-creator-back" class="agents-back-btn" type="button">← Back to Agents</button>
  <h1 class="visually-hidden">Agent creator</h1>
  <div class="agents-chat">
    <div id="agents-chat-messages" class="agents-chat-messages"></div>
    <div class="agents-chat-bar">
      <textarea id="agents-chat-input" class="agents-chat-input" rows="1" maxlength="2000"
        placeholder="Describe your agent or answer the question..."></textarea>
      <button id="agents-chat-send" class="agents-chat-send" type="button" aria-label="Send" disabled>
        <svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 12 20 4l-6 16-3-7z"/></svg>
      </button>
    </div>
  </div>
</div>
`;

function wire() {
  buildForm('template', {
    back: '← Back to Templates',
    namePlaceholder: 'Agent name',
    instructionsHint: '— customize what this agent does each run',
    instructionsPlaceholder: 'Describe what the agent should do...',
    choices: SCHEDULES,
    buttons: [
      ['Create Agent', 'agents-primary-btn'],
      ['Create & Run Now', 'agents-secondary-btn'],
    ],
  });
  buildForm('custom', {
    back: '← Back to Templates',
    namePlaceholder: 'e.g. Morning Email Summarizer',
    instructionsPlaceholder:
      'e.g. Every morning at 8am, check my Gmail inbox for unread emails, categorize them by priority (urgent, important, low), and send a summary to my WhatsApp with action items highlighted...',
    choices: MANUAL_FIRST,
    buttons: [
      ['Create Agent', 'agents-primary-btn'],
      ['Create & Run Now', 'agents-secondary-btn'],
    ],
  });
  buildForm('edit', {
    back: '← Back to Agent',
    namePlaceholder: 'e.g. Morning Email Summarizer',
    instructionsPlaceholder: 'Describe what this agent should do...',
    choices: MANUAL_FIRST,
    buttons: [['Save Changes', 'agents-primary-btn']],
  });
  forms.custom.title.textContent = 'Custom Agent';
  forms.custom.subtitle.textContent =
    'Build from scratch — describe what your agent should do and configure triggers and delivery.';
  forms.custom.name.required = true;
  forms.custom.instructions.required = true;
  forms.edit.name.required = true;
  forms.edit.instructions.required = true;

  for (const kind of ['template', 'custom']) {
    const form = forms[kind];
    form.buttons[0].addEventListener('click', () => create(form, false));
    form.buttons[1].addEventListener('click', () => create(form, true));
    form.back.addEventListener('click', openPicker);
  }
  forms.edit.buttons[0].addEventListener('click', saveEdit);
  forms.edit.back.addEventListener('click', leaveEdit);

  $('agents-create-btn').addEventListener('click', openPicker);
  $('agents-more-btn').addEventListener('click', drawMoreCards);
  $('agents-retry').addEventListener('click', () => loadList());
  $('agents-picker-back').addEventListener('click', backToList);
  $('agents-detail-back').addEventListener('click', backToList);
  wireChat();
  $('page-agents').addEventListener('click', onMarkdownClick);
  document.addEventListener('keydown', leaveOnEscape);
}

// The sidebar's "Agents" while an agent's detail, a form or the creator is
// open: back to the list.
export function reselect() {
  if (!initialised || !$('agents-list-view').hidden) return;
  backToList();
}

// Escape leaves the view shown as its back button does (the detail and the
// picker for the list, a form for the view it came from), unless a dialog
// or a field's own Escape took it.
function leaveOnEscape(event) {
  if (event.key !== 'Escape' || event.defaultPrevented || $('page-agents').hidden) return;
  if (document.querySelector('dialog[open]')) return;
  const back = Array.from(document.querySelectorAll('#page-agents .agents-back-btn')).find((b) => b.offsetParent);
  if (!back) return;
  event.preventDefault();
  back.click();
}

export async function init() {
  if (initialised) return;
  initialised = true;
  wire();
  const shell = hasShell();
  // The router's refresh comes right after this hook: the first load is
  // this one.
  if (shell) skipNextRefresh = true;
  // Nothing the service sends is drawn before the renderer is there.
  await loadMarkdown();
  if (shell) {
    loadList();
    loadConnectedServices();
  }
}

// Every visit redraws the list behind whatever view is open, so a
// half-filled form or an open chat stays as it was.
export function refresh() {
  if (!initialised) return;
  if (skipNextRefresh) {
    skipNextRefresh = false;
    return;
  }
  if (state.detailId !== null) return;
  if (!hasShell()) return;
  loadList();
}
