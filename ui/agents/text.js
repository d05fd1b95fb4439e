// The Agents section's texts: an agent's trigger, schedule and times in
// words, previews without their Markdown marks, the tools by name.
import { el } from '../shared/dom.js';
import { asText, relativeTime } from '../shared/text.js';
import { ALL_TOOL_OPTIONS } from './tables.js';

export const enc = (id) => encodeURIComponent(asText(id));

export function browserZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch (err) {
    return 'UTC';
  }
}

// ---- text forms -------------------------------------------------------------

const SERVICE_LABELS = { gmail: 'Gmail', outlook: 'Outlook', slack: 'Slack', github: 'GitHub' };
const EVENT_LABELS = {
  new_email: 'new email arrives',
  new_message: 'new message',
  new_issue: 'new issue',
};
const DAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const DAY_SHORT = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

function zoneShortName(zone) {
  if (!zone || typeof zone !== 'string') return '';
  try {
    const parts = new Intl.DateTimeFormat('en-US', { timeZone: zone, timeZoneName: 'short' }).formatToParts(new Date());
    const part = parts.find((p) => p.type === 'timeZoneName');
    return part ? part.value : '';
  } catch (err) {
    return '';
  }
}

export const isNumber = (field) => /^\d+$/.test(field);

function daySuffix(day) {
  if (day === 1 || day === 21 || day === 31) return 'st';
  if (day === 2 || day === 22) return 'nd';
  if (day === 3 || day === 23) return 'rd';
  return 'th';
}

function expandDays(field) {
  const days = [];
  for (const part of field.split(',')) {
    const range = /^(\d+)-(\d+)$/.exec(part);
    if (range) {
      for (let d = Number(range[1]); d <= Number(range[2]); d++) days.push(String(d));
    } else {
      days.push(part);
    }
  }
  return days;
}

const sameSet = (list, wanted) => {
  const unique = Array.from(new Set(list)).sort();
  return unique.length === wanted.length && wanted.every((d) => unique.includes(d));
};

export function cronToHuman(expression, zone) {
  const text = asText(expression);
  const fields = text.trim().split(/\s+/);
  if (fields.length !== 5) return text;
  const [minute, hour, dom, month, dow] = fields;
  const time = () => {
    const h = parseInt(hour, 10);
    let m = parseInt(minute, 10);
    if (Number.isNaN(m)) m = 0;
    const shown = `${h % 12 === 0 ? 12 : h % 12}:${String(m).padStart(2, '0')} ${h < 12 ? 'AM' : 'PM'}`;
    const short = zoneShortName(zone);
    return short ? `${shown} ${short}` : shown;
  };
  if (hour === '*' && dom === '*' && month === '*') {
    if (minute === '0') return 'Every hour';
    return 'Every hour at :' + (minute.length === 1 ? '0' + minute : minute);
  }
  const every = /^\*\/(\d+)$/.exec(hour);
  if (every && dom === '*' && month === '*') {
    return Number(every[1]) === 1 ? 'Every hour' : `Every ${every[1]} hours`;
  }
  if (isNumber(hour) && isNumber(minute)) {
    if (dom !== '*' && month === '*' && dow === '*' && isNumber(dom)) {
      const day = Number(dom);
      return `${day}${daySuffix(day)} of month at ${time()}`;
    }
    if (dom === '*' && month === '*' && dow === '*') return 'Daily at ' + time();
    if (dom === '*' && month === '*') {
      const days = expandDays(dow);
      if (sameSet(days, ['1', '2', '3', '4', '5'])) return 'Weekdays at ' + time();
      if (sameSet(days, ['0', '6'])) return 'Weekends at ' + time();
      const name = (d, names) => (isNumber(d) && names[Number(d)] ? names[Number(d)] : d);
      if (days.length === 1) return `${name(days[0], DAY_NAMES)} at ${time()}`;
      return `${days.map((d) => name(d, DAY_SHORT)).join(', ')} at ${time()}`;
    }
  }
  return text;
}

export const serviceLabel = (key) => SERVICE_LABELS[key] || asText(key);
const eventLabel = (key) => EVENT_LABELS[key] || asText(key);

export function formatTrigger(agent) {
  const a = agent || {};
  const type = a.trigger_type || 'manual';
  if (type === 'cron' && a.cron_expression) return cronToHuman(a.cron_expression, a.timezone);
  if (type === 'webhook') return 'Webhook';
  if (type === 'event' && a.event_trigger && typeof a.event_trigger === 'object') {
    const e = a.event_trigger;
    let text = `When ${serviceLabel(e.service)} ${eventLabel(e.event_type)}`;
    if (e.filter) text += ` (${asText(e.filter)})`;
    return text;
  }
  return 'Manual';
}

// A time the service gives (an ISO text) as how long ago it was, counted
// from ten seconds ("42s ago"); nothing for no time or one it cannot read.
export function timeAgo(value) {
  if (!value) return '';
  const then = new Date(value).getTime();
  if (Number.isNaN(then)) return '';
  return relativeTime(then, Date.now(), { nearSeconds: 10 });
}

// A preview without its Markdown marks, in this order.
export function stripMarkdown(text) {
  return asText(text)
    .replace(/^#{1,4}[ \t]*/gm, '')
    .replace(/\*\*([^*]+)\*\*/g, '$1')
    .replace(/\*([^*\n]+)\*/g, '$1')
    .replace(/(^|[^\w])_([^_\n]+)_(?![\w])/g, '$1$2')
    .replace(/`([^`\n]+)`/g, '$1')
    .replace(/^>[ ]?/gm, '')
    .replace(/^[ \t]*\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/gm, '')
    .replace(/\|/g, ' · ')
    .replace(/\s+/g, ' ')
    .trim();
}

// An agent's status, and the class of its dot and badge.
export const statusOf = (agent) => asText(agent.status) || 'active';
const STATUS_CLASSES = new Set(['active', 'paused', 'draft', 'deleted']);
export const statusClass = (status) => (STATUS_CLASSES.has(status) ? status : 'unknown');

// A tool by its name ("Web Search"), not its id ("web_search"); an id
// the forms do not know reads as words.
export function toolName(id) {
  const text = asText(id);
  const known = ALL_TOOL_OPTIONS.find(([tool]) => tool === text);
  if (known) return known[1];
  const words = text.replace(/[_-]+/g, ' ').trim();
  return words ? words.charAt(0).toUpperCase() + words.slice(1) : text;
}

export function toolTags(tools) {
  const ids = Array.isArray(tools) ? tools : [];
  return el(
    'div',
    { class: 'agents-tool-tags' },
    ids.map((t) => el('span', { class: 'agents-tool-tag', text: toolName(t) }))
  );
}
