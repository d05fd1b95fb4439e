// The edit form of an agent: its fields as loaded, a trigger the choices
// cannot express kept as it is, and the instructions regenerated when the
// description or the delivery changed.
import { el } from '../shared/dom.js';
import { asText, errorText } from '../shared/text.js';
import { agentApi } from './api.js';
import {
  activeTools,
  collectDelivery,
  drawTools,
  forms,
  resetFields,
  scheduleOptions,
  setBusy,
  setDelivery,
  setIdle,
  setSchedule,
  setTimeFrom,
  triggerOf,
  validate,
} from './forms.js';
import { toast } from './notifications.js';
import { KEEP, KNOWN_TOOLS, MANUAL, ON_EMAIL, SCHEDULES } from './tables.js';
import { browserZone, enc, formatTrigger } from './text.js';
import { go, register, reload, showView, state } from './views.js';

function scheduleOfAgent(form, agent) {
  const type = agent.trigger_type || MANUAL;
  form.keptTrigger = null;
  scheduleOptions(form.schedule.select, form.schedule.choices);
  if (
    type === 'event' &&
    agent.event_trigger &&
    agent.event_trigger.service === 'gmail' &&
    agent.event_trigger.event_type === 'new_email'
  ) {
    setSchedule(form, ON_EMAIL, asText(agent.event_trigger.filter));
    return;
  }
  if (type === MANUAL || (type === 'cron' && !agent.cron_expression)) {
    setSchedule(form, MANUAL);
    return;
  }
  if (type === 'cron' && SCHEDULES.some(([value]) => value === agent.cron_expression)) {
    setSchedule(form, agent.cron_expression);
    setTimeFrom(form, agent.cron_expression);
    return;
  }
  // A trigger the choices cannot express stays as it is until the user
  // picks another choice.
  const kept = { trigger_type: type };
  let shown;
  if (type === 'cron') {
    kept.cron_expression = agent.cron_expression;
    shown = asText(agent.cron_expression);
    // Another choice picked later starts from the schedule's own time.
    setTimeFrom(form, agent.cron_expression);
  } else if (type === 'event') {
    kept.event_trigger = agent.event_trigger;
    shown = formatTrigger(agent);
  } else {
    shown = type === 'webhook' ? 'Webhook' : asText(type);
  }
  form.keptTrigger = kept;
  form.schedule.select.prepend(el('option', { value: KEEP, text: 'Custom: ' + shown }));
  setSchedule(form, KEEP);
}

register('edit', { show: ({ agent }) => openEditForm(agent), leave: forgetAgent });

// The form no longer stands for the agent it was opened with.
function forgetAgent() {
  forms.edit.agent = null;
  forms.edit.agentId = null;
}

function openEditForm(agent) {
  const form = forms.edit;
  const loaded = agent && typeof agent === 'object' ? agent : {};
  form.agent = loaded;
  form.agentId = loaded.id;
  resetFields(form);
  form.title.textContent = 'Edit Agent';
  form.subtitle.textContent =
    "Update your agent's configuration. Changes to the description will regenerate the agent's instructions.";
  form.name.value = asText(loaded.name);
  form.instructions.value = asText(loaded.description);
  form.schedule.time.value = '08:00';
  scheduleOfAgent(form, loaded);
  const tools = Array.isArray(loaded.tool_categories) ? loaded.tool_categories.map(asText) : [];
  drawTools(form, tools);
  form.extraTools = tools.filter((t) => !KNOWN_TOOLS.has(t));
  const delivery = Array.isArray(loaded.output_delivery)
    ? loaded.output_delivery.filter((d) => d && typeof d === 'object')
    : [];
  form.extraDelivery = setDelivery(form, delivery);
  showView('edit');
  form.name.focus();
}

const deliveryKey = (entries) =>
  entries
    .map((d) => `${asText(d.channel)}:${asText(d.to)}`)
    .sort()
    .join('\n');

// Back to the agent's detail where the form was opened from it, else to
// the list.
export function leaveEdit() {
  if (state.detailId !== null) go('detail', { id: state.detailId });
  else go('list');
}

export async function saveEdit() {
  const form = forms.edit;
  const loaded = form.agent;
  if (!loaded) return;
  if (!validate(form, true)) return;
  const btn = form.buttons[0];
  setBusy(btn, 'Saving...');
  const name = form.name.value.trim();
  const description = form.instructions.value.trim();
  const trigger = triggerOf(form);
  const tools = [...activeTools(form), ...form.extraTools];
  const delivery = [...collectDelivery(form), ...form.extraDelivery];
  const loadedDelivery = Array.isArray(loaded.output_delivery)
    ? loaded.output_delivery.filter((d) => d && typeof d === 'object')
    : [];
  const regenerate =
    description !== asText(loaded.description) || deliveryKey(delivery) !== deliveryKey(loadedDelivery);
  const optionalTrigger = (body) => {
    if (trigger.cron_expression !== undefined) body.cron_expression = trigger.cron_expression;
    if (trigger.event_trigger !== undefined) body.event_trigger = trigger.event_trigger;
    return body;
  };
  try {
    let update;
    if (regenerate) {
      setBusy(btn, 'Regenerating instructions...');
      const request = optionalTrigger({
        name,
        description,
        trigger_type: trigger.trigger_type,
        timezone: browserZone(),
        generate_only: true,
      });
      if (tools.length) request.tool_categories = tools;
      if (delivery.length) request.output_delivery = delivery;
      const prompts = await agentApi('POST', '/api/agents/generate', request);
      const p = prompts && typeof prompts === 'object' ? prompts : {};
      update = optionalTrigger({
        name,
        description,
        system_prompt: p.system_prompt,
        user_prompt_template: p.user_prompt_template,
        tool_categories: tools.length ? tools : p.tool_categories,
        trigger_type: trigger.trigger_type,
        output_delivery: delivery,
      });
    } else {
      update = optionalTrigger({
        name,
        description,
        trigger_type: trigger.trigger_type,
        tool_categories: tools,
        output_delivery: delivery,
      });
    }
    await agentApi('PUT', `/api/agents/${enc(form.agentId)}`, update);
    toast('Agent updated successfully!', 'success');
    leaveEdit();
    reload('list');
  } catch (err) {
    toast(`Update failed: ${errorText(err)}`, 'error');
  } finally {
    setIdle(btn, 'Save Changes');
  }
}
