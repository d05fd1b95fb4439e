// The pieces of the Agents section's three forms (from a template, custom,
// edit), built from one set of fields: name, instructions, the routing
// rules of a template that has them, the schedule, the tools with a warning
// for those not connected, and where the output goes.
import { $, el } from '../shared/dom.js';
import { asText } from '../shared/text.js';
import { agentApi } from './api.js';
import {
  ALL_TOOL_OPTIONS,
  DELIVERY_CHANNELS,
  KEEP,
  KNOWN_TOOLS,
  MANUAL,
  ON_EMAIL,
  ROUTING_CATEGORIES,
  TOOL_TO_INTEGRATION,
} from './tables.js';
import { isNumber } from './text.js';
import { VIEWS } from './views.js';

const SHAKE_MS = 600;

// The forms built, by kind: template, custom, edit.
export const forms = {};
// The services the user has connected (gmail for a Google account).
export let connectedServices = [];

export async function loadConnectedServices() {
  let accounts;
  try {
    accounts = await agentApi('GET', '/api/oauth/accounts');
  } catch (err) {
    console.error('Connected services could not be loaded:', err);
    return;
  }
  if (!Array.isArray(accounts)) return;
  const services = new Set();
  for (const account of accounts) {
    if (!account || account.connected !== true || typeof account.service !== 'string') continue;
    services.add(account.service === 'google' ? 'gmail' : account.service);
  }
  connectedServices = Array.from(services);
  for (const form of Object.values(forms)) refreshToolWarning(form);
}

// ---- the forms: shared pieces -----------------------------------------------

let labelled = 0;

// A field's label; with the field, tied to it, so that the field is named
// by its label rather than by its placeholder's example.
function fieldLabel(text, hint, control = null) {
  const label = el(
    'label',
    { class: 'agents-form-label' },
    text,
    hint ? el('span', { class: 'agents-form-hint', text: ' ' + hint }) : null
  );
  if (control) {
    if (!control.id) control.id = `agents-field-${++labelled}`;
    label.htmlFor = control.id;
    control.removeAttribute('aria-label');
  }
  return label;
}

function shake(input) {
  input.classList.add('invalid', 'shake');
  clearTimeout(input._shakeTimer);
  input._shakeTimer = setTimeout(() => input.classList.remove('shake'), SHAKE_MS);
}

export function scheduleOptions(select, choices) {
  select.replaceChildren(...choices.map(([value, label]) => el('option', { value, text: label })));
}

function buildSchedule(form, choices) {
  const select = el('select', { class: 'agents-select agents-schedule', 'aria-label': 'Schedule' });
  scheduleOptions(select, choices);
  const at = el('span', { class: 'agents-at', text: 'at' });
  const time = el('input', { type: 'time', class: 'agents-input agents-time', value: '08:00', 'aria-label': 'Time' });
  const filter = el('input', {
    type: 'text',
    class: 'agents-input agents-filter',
    placeholder: 'from:boss@company.com',
    'aria-label': 'Filter',
  });
  const filterRow = el(
    'div',
    { class: 'agents-form-row agents-filter-row' },
    fieldLabel('FILTER', '— optional, only trigger on matching emails', filter),
    filter
  );
  select.addEventListener('change', () => syncSchedule(form));
  form.schedule = { select, at, time, filter, filterRow, choices };
  return [
    el(
      'div',
      { class: 'agents-form-row' },
      fieldLabel('SCHEDULE', null, select),
      el('div', { class: 'agents-schedule-row' }, select, at, time)
    ),
    filterRow,
  ];
}

function syncSchedule(form) {
  const { select, at, time, filterRow } = form.schedule;
  const untimed = select.value === MANUAL || select.value === ON_EMAIL || select.value === KEEP;
  at.hidden = untimed;
  time.hidden = untimed;
  filterRow.hidden = select.value !== ON_EMAIL;
}

const two = (n) => String(n).padStart(2, '0');

export function setTimeFrom(form, expression) {
  const [minute, hour] = asText(expression).split(/\s+/);
  let h = parseInt(hour, 10);
  let m = parseInt(minute, 10);
  if (Number.isNaN(h) || !isNumber(hour || '')) h = 8;
  if (Number.isNaN(m) || !isNumber(minute || '')) m = 0;
  form.schedule.time.value = `${two(h)}:${two(m)}`;
}

export function setSchedule(form, value, filter) {
  const { select } = form.schedule;
  const custom = select.querySelector(`option[value="${KEEP}"]`);
  if (custom && value !== KEEP) custom.remove();
  select.value = value;
  form.schedule.filter.value = filter || '';
  syncSchedule(form);
}

// The trigger members the schedule choice gives.
export function triggerOf(form) {
  const { select, time, filter } = form.schedule;
  const value = select.value;
  if (value === KEEP && form.keptTrigger) return Object.assign({}, form.keptTrigger);
  if (value === ON_EMAIL) {
    const eventTrigger = { service: 'gmail', event_type: 'new_email' };
    const text = filter.value.trim();
    if (text) eventTrigger.filter = text;
    return { trigger_type: 'event', event_trigger: eventTrigger };
  }
  if (value === MANUAL) return { trigger_type: 'manual' };
  const [hh, mm] = (time.value || '08:00').split(':');
  let h = parseInt(hh, 10);
  let m = parseInt(mm, 10);
  if (Number.isNaN(h)) h = 8;
  if (Number.isNaN(m)) m = 0;
  const fields = value.split(' ');
  fields[0] = String(m);
  if (isNumber(fields[1])) fields[1] = String(h);
  return { trigger_type: 'cron', cron_expression: fields.join(' ') };
}

function buildTools(form) {
  const warning = el(
    'div',
    { class: 'agents-tool-warning' },
    'Some selected tools are not connected. ',
    el('a', {
      href: '#superpowers',
      class: 'agents-connect-link',
      text: 'Connect them',
      // The router follows the address as it does the sidebar's.
      onclick: (event) => {
        event.preventDefault();
        window.location.hash = '#superpowers';
      },
    }),
    ' to ensure your agent works.'
  );
  warning.hidden = true;
  const toggles = el('div', { class: 'agents-tool-toggles' });
  form.tools = { warning, toggles, active: new Set() };
  return el('div', { class: 'agents-form-row' }, fieldLabel('TOOLS', '— click to toggle'), warning, toggles);
}

const isConnected = (tool) => !TOOL_TO_INTEGRATION[tool] || connectedServices.includes(TOOL_TO_INTEGRATION[tool]);

function refreshToolWarning(form) {
  if (!form.tools) return;
  for (const pill of form.tools.toggles.children) {
    const id = pill.dataset.tool;
    pill.classList.toggle('active', form.tools.active.has(id));
    pill.setAttribute('aria-pressed', String(form.tools.active.has(id)));
    pill.classList.toggle('not-connected', !isConnected(id));
  }
  form.tools.warning.hidden = !Array.from(form.tools.active).some((t) => KNOWN_TOOLS.has(t) && !isConnected(t));
}

export function drawTools(form, active) {
  form.tools.active = new Set(active.filter((t) => KNOWN_TOOLS.has(t)));
  form.tools.toggles.replaceChildren(
    ...ALL_TOOL_OPTIONS.map(([id, label]) => {
      const pill = el(
        'button',
        { type: 'button', class: 'agents-tool-toggle' },
        el('span', { class: 'agents-tool-dot', 'aria-hidden': 'true' }),
        label
      );
      pill.dataset.tool = id;
      pill.addEventListener('click', () => {
        if (form.tools.active.has(id)) form.tools.active.delete(id);
        else form.tools.active.add(id);
        refreshToolWarning(form);
      });
      return pill;
    })
  );
  refreshToolWarning(form);
}

export const activeTools = (form) => ALL_TOOL_OPTIONS.map(([id]) => id).filter((id) => form.tools.active.has(id));

function buildDelivery(form) {
  const rows = DELIVERY_CHANNELS.map(([channel, label, placeholder]) => {
    const box = el('input', { type: 'checkbox', class: 'agents-delivery-check' });
    const target =
      placeholder === null
        ? null
        : el('input', {
            type: 'text',
            class: 'agents-input agents-delivery-target',
            placeholder,
            disabled: true,
            'aria-label': `${label} ${{ whatsapp: 'number', slack: 'channel' }[channel] || 'address'}`,
          });
    box.addEventListener('change', () => {
      if (!target) return;
      target.disabled = !box.checked;
      if (box.checked) target.focus();
    });
    const row = el(
      'div',
      { class: 'agents-delivery-row' },
      el('label', { class: 'agents-delivery-label' }, box, el('span', { text: label })),
      target
    );
    row.dataset.channel = channel;
    return { channel, box, target, row };
  });
  form.delivery = rows;
  return el(
    'div',
    { class: 'agents-form-row' },
    fieldLabel('DELIVER OUTPUT TO', '— send results after each run'),
    el(
      'div',
      { class: 'agents-delivery' },
      rows.map((r) => r.row)
    )
  );
}

export function setDelivery(form, entries) {
  const extras = [];
  const used = new Set();
  for (const row of form.delivery) {
    row.box.checked = false;
    if (row.target) {
      row.target.value = '';
      row.target.disabled = true;
    }
  }
  for (const entry of entries) {
    const row = form.delivery.find((r) => r.channel === entry.channel);
    if (!row || used.has(row.channel)) {
      extras.push(entry);
      continue;
    }
    used.add(row.channel);
    row.box.checked = true;
    if (row.target) {
      row.target.disabled = false;
      row.target.value = asText(entry.to);
    }
  }
  return extras;
}

export function collectDelivery(form) {
  const out = [];
  for (const row of form.delivery) {
    if (!row.box.checked) continue;
    if (row.channel === 'dashboard') out.push({ channel: 'dashboard', to: 'dashboard' });
    else {
      const to = row.target ? row.target.value.trim() : '';
      if (to) out.push({ channel: row.channel, to });
    }
  }
  return out;
}

export function setBusy(btn, label) {
  btn.disabled = true;
  btn.replaceChildren(el('span', { class: 'spinner agents-spinner small', 'aria-hidden': 'true' }), ' ' + label);
}

export function setIdle(btn, label) {
  btn.disabled = false;
  btn.replaceChildren(label);
}

// One form view: back button, title, NAME, INSTRUCTIONS, (routing rules),
// schedule, tools, delivery and its buttons.
export function buildForm(kind, options) {
  const form = { kind };
  const root = $(VIEWS[kind]);
  form.back = el('button', { type: 'button', class: 'agents-back-btn', text: options.back });
  form.title = el('h1', { class: 'agents-form-title' });
  form.subtitle = el('p', { class: 'agents-form-subtitle' });
  form.name = el('input', {
    type: 'text',
    class: 'agents-input agents-name',
    maxlength: '100',
    placeholder: options.namePlaceholder,
  });
  form.instructions = el('textarea', {
    class: 'agents-input agents-instructions',
    rows: '4',
    placeholder: options.instructionsPlaceholder,
  });
  for (const input of [form.name, form.instructions]) {
    input.addEventListener('input', () => input.classList.remove('invalid'));
  }
  const rows = [
    el('div', { class: 'agents-form-row' }, fieldLabel('NAME', null, form.name), form.name),
    el(
      'div',
      { class: 'agents-form-row' },
      fieldLabel('INSTRUCTIONS', options.instructionsHint, form.instructions),
      form.instructions
    ),
  ];
  if (kind === 'template') rows.push(buildRouting(form));
  rows.push(...buildSchedule(form, options.choices), buildTools(form), buildDelivery(form));
  form.buttons = options.buttons.map(([label, className]) =>
    el('button', { type: 'button', class: className, text: label })
  );
  root.replaceChildren(
    form.back,
    form.title,
    form.subtitle,
    el('div', { class: 'agents-form-card' }, rows, el('div', { class: 'agents-form-actions' }, form.buttons))
  );
  forms[kind] = form;
  return form;
}

function buildRouting(form) {
  const rows = el('div', { class: 'agents-routing-rows' });
  const addRow = () => {
    const category = el(
      'select',
      { class: 'agents-select agents-routing-category', 'aria-label': 'Category' },
      el('option', { value: '', text: 'Select category...' }),
      ROUTING_CATEGORIES.map((c) => el('option', { value: c, text: c }))
    );
    const address = el('input', {
      type: 'text',
      class: 'agents-input agents-routing-address',
      placeholder: 'team@company.com',
      'aria-label': 'Forward to',
    });
    const row = el(
      'div',
      { class: 'agents-routing-row' },
      category,
      el('span', { class: 'agents-routing-arrow', text: '→' }),
      address
    );
    row.append(
      el('button', {
        type: 'button',
        class: 'agents-routing-remove',
        'aria-label': 'Remove rule',
        text: '×',
        onclick: () => row.remove(),
      })
    );
    rows.append(row);
  };
  const section = el(
    'div',
    { class: 'agents-form-row agents-routing' },
    fieldLabel('EMAIL ROUTING RULES', '— auto-forward by category'),
    rows,
    el('button', { type: 'button', class: 'agents-routing-add', text: '+ Add routing rule', onclick: addRow })
  );
  form.routing = { section, rows, addRow };
  return section;
}

export function routingText(form) {
  const rules = [];
  for (const row of form.routing.rows.querySelectorAll('.agents-routing-row')) {
    const category = row.querySelector('.agents-routing-category').value;
    const address = row.querySelector('.agents-routing-address').value.trim();
    if (category && address) rules.push(`- ${category} → forward to ${address}\n`);
  }
  return rules.length ? '\n\nEMAIL ROUTING RULES:\n' + rules.join('') : '';
}

export function validate(form, needInstructions) {
  let ok = true;
  if (!form.name.value.trim()) {
    shake(form.name);
    ok = false;
  }
  if (needInstructions && !form.instructions.value.trim()) {
    shake(form.instructions);
    ok = false;
  }
  return ok;
}

export function resetFields(form) {
  form.name.classList.remove('invalid', 'shake');
  form.instructions.classList.remove('invalid', 'shake');
}
