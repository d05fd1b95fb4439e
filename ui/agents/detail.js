// One agent's detail: its fields and statistics, its buttons, and its
// execution history below (runs.js).
import { $, el } from '../shared/dom.js';
import { asText, errorText } from '../shared/text.js';
import { confirmDelete, setPaused } from './actions.js';
import { agentApi } from './api.js';
import { toast } from './notifications.js';
import { loadExecutions, runManual } from './runs.js';
import { enc, formatTrigger, serviceLabel, statusClass, statusOf, toolTags } from './text.js';
import { go, register, showView, state } from './views.js';

let detailShownId = null; // the agent whose fields the detail shows

register('detail', { show: ({ id }) => showDetail(id) });

export async function showDetail(id) {
  state.detailId = id;
  if (detailShownId !== id) {
    // Another agent's fields and history never stand under this one.
    $('agents-detail-body').replaceChildren();
    $('agents-exec-list').replaceChildren();
    $('agents-exec-empty').hidden = true;
    detailShownId = null;
  }
  showView('detail');
  let agent;
  try {
    agent = await agentApi('GET', `/api/agents/${enc(id)}`);
  } catch (err) {
    if (state.detailId === id) toast(`Failed to load agent: ${errorText(err)}`, 'error');
    return;
  }
  if (state.detailId !== id) return;
  if (!agent || typeof agent !== 'object') agent = {};
  detailShownId = id;
  drawDetail(id, agent);
  await loadExecutions(id);
}

function field(label, ...value) {
  return el(
    'div',
    { class: 'agents-field' },
    el('div', { class: 'agents-field-label', text: label }),
    el('div', { class: 'agents-field-value' }, value)
  );
}

const number = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function drawDetail(id, agent) {
  const status = statusOf(agent);
  const parts = [];
  parts.push(
    el(
      'div',
      { class: 'agents-detail-head' },
      el('h1', { class: 'agents-detail-title', text: asText(agent.name) || 'Untitled' }),
      el('span', { class: `agents-status-badge ${statusClass(status)}`, text: status })
    )
  );
  const stats = agent.stats;
  if (stats && typeof stats === 'object') {
    const failures = number(stats.consecutive_failures);
    const duration = number(stats.last_run_duration_ms);
    const figure = (label, value, warn) =>
      el(
        'div',
        { class: 'agents-stat' + (warn ? ' warn' : '') },
        el('div', { class: 'agents-stat-value', text: value }),
        el('div', { class: 'agents-stat-label', text: label })
      );
    parts.push(
      el(
        'div',
        { class: 'agents-stats' },
        el('h2', { class: 'agents-stats-title', text: 'Statistics' }),
        el(
          'div',
          { class: 'agents-stats-grid' },
          figure('Runs', String(number(stats.run_count))),
          figure('Tool Calls', String(number(stats.total_tool_calls))),
          figure('Last Duration', duration === 0 ? '--' : `${(duration / 1000).toFixed(1)}s`),
          figure('Failures', String(failures), failures > 0)
        ),
        failures > 0
          ? el('p', {
              class: 'agents-stats-warning',
              text: `This agent has failed ${failures === 1 ? 'once' : `${failures} times`} in a row. It will pause after 5.`,
            })
          : null
      )
    );
  }
  const fields = [field('Description', asText(agent.description) || '-'), field('Trigger', formatTrigger(agent))];
  if (agent.trigger_type === 'event' && agent.event_trigger && typeof agent.event_trigger === 'object') {
    const e = agent.event_trigger;
    const details = [];
    if (e.service) details.push('Service: ' + serviceLabel(e.service));
    if (e.event_type) details.push('Event: ' + asText(e.event_type));
    if (e.filter) details.push('Filter: ' + asText(e.filter));
    if (details.length) fields.push(field('Event Details', details.join(' · ')));
  }
  if (Array.isArray(agent.tool_categories) && agent.tool_categories.length) {
    fields.push(field('Tools', toolTags(agent.tool_categories)));
  }
  const limits = agent.limits && typeof agent.limits === 'object' ? agent.limits : {};
  const limitTexts = [];
  if (number(limits.max_tool_calls)) limitTexts.push(`Max ${limits.max_tool_calls} tool calls`);
  if (number(limits.timeout_seconds)) limitTexts.push(`${limits.timeout_seconds}s timeout`);
  if (limitTexts.length) fields.push(field('Limits', limitTexts.join(' · ')));
  const delivery = Array.isArray(agent.output_delivery)
    ? agent.output_delivery.filter((d) => d && typeof d === 'object')
    : [];
  if (delivery.length) {
    fields.push(
      field(
        'Delivery',
        el(
          'div',
          { class: 'agents-delivery-badges' },
          delivery.map((d) => {
            const to = asText(d.to);
            const text = to === 'dashboard' ? asText(d.channel) : `${asText(d.channel)}: ${to}`;
            return el('span', { class: 'agents-delivery-badge', text });
          })
        )
      )
    );
  }
  parts.push(el('div', { class: 'agents-fields' }, fields));
  const pauseButton = el('button', {
    type: 'button',
    class: 'agents-detail-btn ' + (status === 'paused' ? 'resume' : 'pause'),
    text: status === 'paused' ? 'Resume' : 'Pause',
  });
  const withId = Object.assign({}, agent, { id });
  // The label on the button decides the call.
  pauseButton.addEventListener('click', () => setPaused(withId, pauseButton.textContent === 'Pause'));
  parts.push(
    el(
      'div',
      { class: 'agents-detail-actions' },
      el('button', { type: 'button', class: 'agents-detail-btn run', text: 'Run Now', onclick: () => runManual(id) }),
      el('button', {
        type: 'button',
        class: 'agents-detail-btn edit',
        text: 'Edit',
        onclick: () => editFromDetail(id),
      }),
      pauseButton,
      el('button', {
        type: 'button',
        class: 'agents-detail-btn delete',
        text: 'Delete',
        onclick: () => confirmDelete(withId),
      })
    )
  );
  $('agents-detail-body').replaceChildren(...parts);
}

async function editFromDetail(id) {
  let agent;
  try {
    agent = await agentApi('GET', `/api/agents/${enc(id)}`);
  } catch (err) {
    toast(`Failed to load agent: ${errorText(err)}`, 'error');
    return;
  }
  if (state.detailId !== id) return;
  go('edit', { agent: Object.assign({}, agent && typeof agent === 'object' ? agent : {}, { id }) });
}
