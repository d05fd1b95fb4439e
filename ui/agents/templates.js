// The template picker and the two creation forms it opens: from a template
// and a custom agent.
import { $, el } from '../shared/dom.js';
import { errorText } from '../shared/text.js';
import { agentApi } from './api.js';
import {
  activeTools,
  collectDelivery,
  drawTools,
  forms,
  resetFields,
  routingText,
  setBusy,
  setDelivery,
  setIdle,
  setSchedule,
  setTimeFrom,
  triggerOf,
  validate,
} from './forms.js';
import { toast } from './notifications.js';
import { runManual } from './runs.js';
import { AGENT_TEMPLATES, MANUAL, SCHEDULES } from './tables.js';
import { browserZone, cronToHuman } from './text.js';
import { go, register, showView } from './views.js';

let templateShown = null;

register('picker', { show: openPicker });

function openPicker() {
  templateShown = null;
  const grid = $('agents-template-grid');
  grid.replaceChildren(
    ...AGENT_TEMPLATES.map((t) =>
      el(
        'button',
        { type: 'button', class: 'agents-template-card', onclick: () => openTemplateForm(t) },
        el('span', { class: 'agents-template-icon', text: t.icon }),
        el('span', { class: 'agents-template-name', text: t.name }),
        el('span', { class: 'agents-template-desc', text: t.description }),
        el('span', {
          class: 'agents-template-badge',
          text: '🕐 ' + (t.schedule === MANUAL ? 'Manual' : cronToHuman(t.schedule)),
        })
      )
    ),
    el(
      'button',
      { type: 'button', class: 'agents-template-card custom', onclick: openCustomForm },
      el('span', { class: 'agents-template-icon plus', text: '+' }),
      el('span', { class: 'agents-template-name', text: 'Custom Agent' }),
      el('span', {
        class: 'agents-template-desc',
        text: 'Build from scratch — describe what it should do in plain English',
      })
    )
  );
  showView('picker');
}

function openTemplateForm(template) {
  const form = forms.template;
  templateShown = template;
  resetFields(form);
  form.title.textContent = `${template.icon} ${template.name}`;
  form.subtitle.textContent = template.description;
  form.name.value = template.name;
  form.instructions.value = template.instructions;
  form.routing.section.hidden = !template.routing;
  form.routing.rows.replaceChildren();
  if (template.routing) form.routing.addRow();
  if (template.schedule === MANUAL) setSchedule(form, MANUAL);
  else {
    const match = SCHEDULES.find(([value]) => value === template.schedule);
    setSchedule(form, match ? match[0] : SCHEDULES[0][0]);
    setTimeFrom(form, template.schedule);
  }
  drawTools(form, template.tools);
  setDelivery(form, []);
  showView('template');
}

function openCustomForm() {
  const form = forms.custom;
  templateShown = null;
  resetFields(form);
  form.name.value = '';
  form.instructions.value = '';
  form.schedule.time.value = '08:00';
  setSchedule(form, MANUAL, '');
  drawTools(form, []);
  setDelivery(form, []);
  showView('custom');
  form.name.focus();
}

function definitionOf(form, template) {
  let description = form.instructions.value.trim();
  if (template && template.routing) description += routingText(form);
  const trigger = triggerOf(form);
  const tools = activeTools(form);
  const definition = {
    name: form.name.value.trim(),
    description,
    trigger_type: trigger.trigger_type,
    timezone: browserZone(),
  };
  if (template || tools.length) definition.tool_categories = tools;
  if (trigger.cron_expression !== undefined) definition.cron_expression = trigger.cron_expression;
  if (trigger.event_trigger !== undefined) definition.event_trigger = trigger.event_trigger;
  const delivery = collectDelivery(form);
  if (delivery.length) definition.output_delivery = delivery;
  if (template) definition.template_id = template.id;
  return definition;
}

export async function create(form, runNow) {
  const template = form.kind === 'template' ? templateShown : null;
  if (!validate(form, form.kind !== 'template')) return;
  const definition = definitionOf(form, template);
  const btn = form.buttons[runNow ? 1 : 0];
  const label = runNow ? 'Create & Run Now' : 'Create Agent';
  setBusy(btn, form.kind === 'template' ? 'Creating agent...' : 'Generating & creating...');
  try {
    const created = await agentApi('POST', '/api/agents/generate', definition);
    templateShown = null;
    go('list');
    toast(runNow ? 'Agent created! Running now...' : 'Agent created successfully!', 'success');
    if (runNow && created && typeof created === 'object' && created.id != null) runManual(created.id);
  } catch (err) {
    toast(`Creation failed: ${errorText(err)}`, 'error');
  } finally {
    setIdle(btn, label);
  }
}
