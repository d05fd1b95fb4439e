// The Agents section's list: a card per agent, drafts first, a page of
// cards at a time, with pausing, resuming and deleting (actions.js).
import { $, el } from '../shared/dom.js';
import { asText, errorText } from '../shared/text.js';
import { confirmDelete, setPaused } from './actions.js';
import { agentApi } from './api.js';
import { runManual, stopFollowing } from './runs.js';
import { formatTrigger, statusClass, statusOf, timeAgo, toolTags } from './text.js';
import { go, register, showView, state } from './views.js';

// Back to the list closes the agent that was open and stops following its
// run.
function backToList() {
  state.detailId = null;
  stopFollowing();
  showView('list');
  loadList();
}

register('list', { show: backToList, reload: loadList });

let listSeq = 0;

export async function loadList() {
  const seq = ++listSeq;
  let agents = [];
  let failure = null;
  // A first load says it is on its way; a list already drawn stays while
  // it is read again.
  const loading = $('agents-loading');
  const drawn = $('agents-list').childElementCount > 0 || !$('agents-empty').hidden;
  loading.hidden = drawn;
  $('agents-list').setAttribute('aria-busy', 'true');
  try {
    const answer = await agentApi('GET', '/api/agents');
    if (Array.isArray(answer)) agents = answer.filter((a) => a && typeof a === 'object');
  } catch (err) {
    console.error('The agents could not be loaded:', err);
    failure = err;
  }
  // Only the latest load draws; the view shown stays as it is.
  if (seq !== listSeq) return;
  loading.hidden = true;
  $('agents-list').removeAttribute('aria-busy');
  // A list the service could not give is not an empty one.
  $('agents-unreachable').hidden = failure === null;
  if (failure !== null) {
    $('agents-unreachable-text').textContent = `The agents could not be loaded: ${errorText(failure)}.`;
    $('agents-count').hidden = true;
    $('agents-empty').hidden = true;
    $('agents-list').replaceChildren();
    return;
  }
  drawList(agents);
}

// A page of cards at a time: an account with thousands of agents shows
// the first at once, and "Show more" draws the next.
const AGENT_CARDS = 60;
let cardsDrawn = AGENT_CARDS;
let listed = [];

function drawList(agents, keepDrawn = false) {
  const count = $('agents-count');
  const empty = $('agents-empty');
  const list = $('agents-list');
  const more = $('agents-more-btn');
  if (!keepDrawn) cardsDrawn = AGENT_CARDS;
  more.hidden = true;
  if (agents.length === 0) {
    listed = [];
    count.hidden = true;
    empty.hidden = false;
    list.replaceChildren();
    return;
  }
  empty.hidden = true;
  count.hidden = false;
  count.replaceChildren(
    el('strong', { text: agents.length.toLocaleString('en-US') }),
    agents.length === 1 ? ' agent' : ' agents'
  );
  const drafts = agents.filter((a) => statusOf(a) === 'draft');
  const others = agents.filter((a) => statusOf(a) !== 'draft');
  listed = drafts.concat(others);
  const cards = document.createDocumentFragment();
  for (const agent of listed.slice(0, cardsDrawn)) cards.append(card(agent));
  list.replaceChildren(cards);
  const left = listed.length - Math.min(cardsDrawn, listed.length);
  more.hidden = left === 0;
  more.textContent = `Show ${Math.min(left, AGENT_CARDS)} more (${left.toLocaleString('en-US')} not shown)`;
}

export function drawMoreCards() {
  cardsDrawn += AGENT_CARDS;
  drawList(listed, true);
}

// A card's button, named for a screen reader with the card's agent ("Run
// Daily digest"): the same five words repeat on every card.
function button(label, className, onclick, agentName) {
  return el('button', {
    type: 'button',
    class: className,
    text: label,
    'aria-label': agentName === undefined ? undefined : `${label} ${agentName}`,
    onclick: (event) => {
      event.stopPropagation();
      onclick(event);
    },
  });
}

function card(agent) {
  const status = statusOf(agent);
  const draft = status === 'draft';
  let badge;
  if (draft) badge = el('span', { class: 'agents-trigger-badge draft', text: 'Draft' });
  else {
    const trigger = formatTrigger(agent);
    badge = el('span', {
      class: 'agents-trigger-badge' + (agent.trigger_type === 'event' ? ' event' : ''),
      text: trigger,
      title: trigger,
    });
  }
  const description = asText(agent.description) || (draft ? 'Agent creation in progress. Tap to continue.' : '');
  const name = asText(agent.name) || 'Untitled Agent';
  const actions = draft
    ? [
        button('Continue', 'agents-card-btn continue', () => go('creator', { draft: agent }), name),
        button('Delete', 'agents-card-btn delete', () => confirmDelete(agent), name),
      ]
    : [
        button('Run', 'agents-card-btn run', () => runManual(agent.id), name),
        button('Edit', 'agents-card-btn edit', () => go('edit', { agent }), name),
        status === 'paused'
          ? button('Resume', 'agents-card-btn resume', () => setPaused(agent, false), name)
          : button('Pause', 'agents-card-btn pause', () => setPaused(agent, true), name),
        button('Delete', 'agents-card-btn delete', () => confirmDelete(agent), name),
      ];
  const open = () => (draft ? go('creator', { draft: agent }) : go('detail', { id: agent.id }));
  // The name opens the card for the keyboard too; a cut name shows whole
  // as its tooltip.
  const node = el(
    'div',
    { class: 'agents-card' + (draft ? ' draft' : '') },
    el(
      'div',
      { class: 'agents-card-top' },
      el('span', {
        class: `agents-status-dot ${statusClass(status)}`,
        title: status,
        role: 'img',
        'aria-label': status,
      }),
      button(name, 'agents-card-name agents-card-open', open),
      badge
    ),
    el('div', { class: 'agents-card-desc', text: description, title: description || null }),
    toolTags(agent.tool_categories),
    !draft && agent.last_execution_at
      ? el('div', { class: 'agents-card-last', text: 'Last run ' + timeAgo(agent.last_execution_at) })
      : null,
    el('div', { class: 'agents-card-actions' }, actions)
  );
  node.querySelector('.agents-card-open').title = name;
  node.dataset.agentId = asText(agent.id);
  node.addEventListener('click', open);
  return node;
}
