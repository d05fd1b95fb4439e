// An agent's execution history, and a run started from the dashboard,
// followed until it ends: the running execution is found among the agent's
// executions, then its status is polled.
import { $, el } from '../shared/dom.js';
import { asText, errorText } from '../shared/text.js';
import { agentApi } from './api.js';
import { markdownNode } from './markdown.js';
import { toast } from './notifications.js';
import { enc, stripMarkdown, timeAgo } from './text.js';
import { go, state } from './views.js';

const DISCOVERY_FIRST_MS = 2000;
const DISCOVERY_RETRY_MS = 5000;
const DISCOVERY_ATTEMPTS = 10;
const STATUS_POLL_MS = 10000;
const STATUS_POLLS = 60;
const PREVIEW_CHARS = 300;

let execSeq = 0;
let run = null; // the run being followed: {agentId, execId, timers}

const EXEC_STATES = {
  completed: ['✓', 'Completed'],
  failed: ['✕', 'Failed'],
  running: [null, 'Running...'],
  timeout: ['⏱', 'Timed out'],
};

function execStatus(status) {
  const known = EXEC_STATES[status];
  const icon = known ? known[0] : '?';
  const label = known ? known[1] : asText(status);
  return el(
    'span',
    { class: `agents-exec-status ${known ? status : 'unknown'}` },
    icon === null
      ? el('span', { class: 'spinner agents-spinner small', 'aria-hidden': 'true' })
      : el('span', { class: 'agents-exec-icon', text: icon }),
    label
  );
}

function execEntry(execution) {
  const status = asText(execution.status);
  const source =
    typeof execution.final_text === 'string' && execution.final_text
      ? execution.final_text
      : typeof execution.error === 'string' && execution.error
        ? execution.error
        : status === 'running'
          ? 'Processing...'
          : '';
  const preview = stripMarkdown(Array.from(source).slice(0, PREVIEW_CHARS).join(''));
  const started = execution.started_at ? new Date(execution.started_at) : null;
  const arrow = el('span', { class: 'agents-exec-arrow', text: '▼', 'aria-hidden': 'true' });
  const body = el('div', { class: 'agents-exec-body' });
  body.hidden = true;
  let built = false;
  const head = el(
    'button',
    { type: 'button', class: 'agents-exec-head', 'aria-expanded': 'false' },
    execStatus(status),
    el('span', {
      class: 'agents-exec-time',
      text: timeAgo(execution.started_at),
      title: started && !Number.isNaN(started.getTime()) ? started.toLocaleString() : null,
    }),
    el('span', { class: 'agents-exec-preview', text: preview, title: preview || null }),
    arrow
  );
  const entry = el('div', { class: 'agents-exec' }, head, body);
  head.addEventListener('click', () => {
    if (!built) {
      built = true;
      const output =
        (typeof execution.final_text === 'string' && execution.final_text) ||
        (typeof execution.error === 'string' && execution.error) ||
        'No output';
      if (status === 'failed') {
        body.append(
          el('div', { class: 'agents-exec-label', text: 'Error' }),
          el('div', { class: 'agents-exec-error', text: output })
        );
      } else {
        body.append(
          el('div', { class: 'agents-exec-label', text: 'Result' }),
          markdownNode('div', 'agents-exec-result', output, true)
        );
      }
    }
    body.hidden = !body.hidden;
    head.setAttribute('aria-expanded', String(!body.hidden));
    arrow.textContent = body.hidden ? '▼' : '▲';
    entry.classList.toggle('expanded', !body.hidden);
  });
  return entry;
}

const runningWidget = () => $('agents-exec-list').querySelector('.agents-run-widget');
const shownEntries = () => $('agents-exec-list').querySelectorAll('.agents-exec').length;

function showEmptyLine(text) {
  const line = $('agents-exec-empty');
  line.textContent = text;
  line.hidden = false;
}

const NO_EXECUTIONS = 'No executions yet. Click "Run Now" to test your agent.';

export async function loadExecutions(agentId) {
  const seq = ++execSeq;
  let executions;
  try {
    executions = await agentApi('GET', `/api/agents/${enc(agentId)}/executions`);
  } catch (err) {
    if (seq !== execSeq || state.detailId !== agentId) return;
    console.error('The execution history could not be loaded:', err);
    if (shownEntries() === 0) showEmptyLine('Failed to load execution history');
    return;
  }
  if (seq !== execSeq || state.detailId !== agentId) return;
  const list = Array.isArray(executions) ? executions.filter((e) => e && typeof e === 'object') : [];
  const widget = runningWidget();
  $('agents-exec-list').replaceChildren(...(widget ? [widget] : []), ...list.map(execEntry));
  if (list.length === 0 && !widget) showEmptyLine(NO_EXECUTIONS);
  else $('agents-exec-empty').hidden = true;
}

// ---- running a job ----------------------------------------------------------

function elapsedText(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
}

function showRunningWidget(following) {
  const old = runningWidget();
  if (old) old.remove();
  const elapsed = el('span', { class: 'agents-run-elapsed', text: '0s' });
  const widget = el(
    'div',
    { class: 'agents-run-widget' },
    el('span', { class: 'spinner agents-spinner', 'aria-hidden': 'true' }),
    el('span', { class: 'agents-run-label', text: 'Running...' }),
    elapsed
  );
  $('agents-exec-list').prepend(widget);
  $('agents-exec-empty').hidden = true;
  const startedAt = Date.now();
  following.tick = setInterval(() => {
    elapsed.textContent = elapsedText(Date.now() - startedAt);
  }, 1000);
  following.widget = widget;
}

export function stopFollowing() {
  const following = run;
  run = null;
  if (!following) return;
  clearTimeout(following.discovery);
  clearTimeout(following.poll);
  clearInterval(following.tick);
  if (following.widget) following.widget.remove();
}

export async function runManual(agentId) {
  toast('Starting execution...', 'success');
  stopFollowing();
  const following = { agentId, execId: null, failed: false };
  run = following;
  agentApi('POST', `/api/agents/${enc(agentId)}/execute`).catch((err) => {
    following.failed = true;
    toast(`Execution failed: ${errorText(err)}`, 'error');
    if (run === following) {
      stopFollowing();
      if (state.detailId === agentId && shownEntries() === 0) showEmptyLine(NO_EXECUTIONS);
    }
  });
  if (state.detailId !== agentId) await go('detail', { id: agentId });
  if (run !== following || following.failed) return;
  showRunningWidget(following);
  following.discovery = setTimeout(() => discover(following, 1), DISCOVERY_FIRST_MS);
}

async function discover(following, attempt) {
  if (run !== following) return;
  if (state.detailId !== following.agentId) {
    stopFollowing();
    return;
  }
  let found = null;
  try {
    const executions = await agentApi('GET', `/api/agents/${enc(following.agentId)}/executions`);
    if (Array.isArray(executions)) {
      found = executions.find((e) => e && typeof e === 'object' && e.status === 'running' && e.id != null) || null;
    }
  } catch (err) {
    console.error('The running execution could not be found:', err);
  }
  if (run !== following) return;
  if (found) {
    following.execId = found.id;
    following.poll = setTimeout(() => poll(following, 1), STATUS_POLL_MS);
    return;
  }
  if (attempt >= DISCOVERY_ATTEMPTS) {
    stopFollowing();
    loadExecutions(following.agentId);
    return;
  }
  following.discovery = setTimeout(() => discover(following, attempt + 1), DISCOVERY_RETRY_MS);
}

async function poll(following, fired) {
  if (run !== following) return;
  if (fired > STATUS_POLLS || state.detailId !== following.agentId) {
    stopFollowing();
    return;
  }
  let execution = null;
  try {
    execution = await agentApi('GET', `/api/agents/${enc(following.agentId)}/executions/${enc(following.execId)}`);
  } catch (err) {
    console.error('The execution status could not be read:', err);
  }
  if (run !== following) return;
  if (execution && typeof execution === 'object' && execution.status === 'running') {
    following.poll = setTimeout(() => poll(following, fired + 1), STATUS_POLL_MS);
    return;
  }
  stopFollowing();
  if (state.detailId === following.agentId) loadExecutions(following.agentId);
}
