// The Agents section (route agents, section page-agents): the list of the
// user's remote agents, one agent's detail with its statistics and execution
// history, running, pausing, resuming and deleting agents, the template
// picker with the creation and editing forms, and the conversational agent
// creator. The product's API service is the only store: every view reloads
// from it through _agentAPI and the native command agent_api_call.
//
// Every text from the service goes into the page as text; Markdown (run
// results and the creator's messages) is rendered with marked and cleaned
// by DOMPurify against an allow-list before it is inserted, and a link in it
// opens in the desktop browser, never in the dashboard.
(function () {
  'use strict';

  const TOAST_MS = 4000;
  const SHAKE_MS = 600;
  const DISCOVERY_FIRST_MS = 2000;
  const DISCOVERY_RETRY_MS = 5000;
  const DISCOVERY_ATTEMPTS = 10;
  const STATUS_POLL_MS = 10000;
  const STATUS_POLLS = 60;
  const PREVIEW_CHARS = 300;
  const CHAT_INPUT_MAX_PX = 120;

  // ---- the tables of the forms -----------------------------------------------

  const AGENT_TEMPLATES = [
    {
      id: 'exec-assistant',
      icon: '📬',
      name: 'Inbox Triage',
      description: 'Auto-categorize and prioritize your inbox — route emails to the right people',
      tools: ['email', 'outlook'],
      schedule: '0 8 * * 1-5',
      instructions: 'Triage my inbox — categorize, prioritize, and surface what needs my attention.',
      routing: true,
    },
    {
      id: 'daily-briefing',
      icon: '☀️',
      name: 'Morning Briefing',
      description: "Daily overview — unread emails, today's meetings, pending follow-ups, and top news",
      tools: ['email', 'outlook', 'calendar', 'web_search'],
      schedule: '0 7 * * 1-5',
      instructions: "Give me my morning briefing — today's meetings, unread emails, and top industry news.",
    },
    {
      id: 'email-responder',
      icon: '✍️',
      name: 'Smart Reply Drafter',
      description: 'Draft replies to unread emails — review and send instead of writing from scratch',
      tools: ['email', 'outlook', 'web_search'],
      schedule: '0 9 * * 1-5',
      instructions: 'Draft replies for my unread emails that need a response.',
    },
    {
      id: 'follow-up-finder',
      icon: '🔔',
      name: 'Follow-up Reminder',
      description: 'Find emails you sent that got no reply and remind you to follow up',
      tools: ['email', 'outlook'],
      schedule: '0 10 * * 1-5',
      instructions: "Find emails I sent in the last 7 days that haven't received a reply.",
    },
    {
      id: 'meeting-prep',
      icon: '📋',
      name: 'Meeting Prep',
      description: 'Research attendees, pull relevant emails, and prep you before meetings',
      tools: ['email', 'outlook', 'calendar', 'web_search'],
      schedule: 'manual',
      instructions: 'Prepare me for my next meeting — research attendees, pull relevant emails, and create a briefing.',
    },
    {
      id: 'slack-digest',
      icon: '💬',
      name: 'Slack Digest',
      description: 'Summarize overnight Slack activity — highlights, decisions, and action items',
      tools: ['slack'],
      schedule: '0 8 * * 1-5',
      instructions: 'Summarize overnight Slack activity — highlights, decisions, and action items.',
    },
    {
      id: 'github-digest',
      icon: '🐙',
      name: 'GitHub Digest',
      description: 'PR reviews, issues, and repo activity — stay on top of your codebase',
      tools: ['github'],
      schedule: '0 9 * * 1-5',
      instructions: 'Summarize GitHub activity — open PRs, issues, and recent commits.',
    },
    {
      id: 'competitor-watch',
      icon: '🔍',
      name: 'Competitor Monitor',
      description: 'Track competitor news, product launches, and market moves',
      tools: ['web_search'],
      schedule: '0 8 * * 1-5',
      instructions: 'Search for the latest news about my competitors and summarize key developments.',
    },
    {
      id: 'email-research',
      icon: '🔬',
      name: 'Email Lead Research',
      description: 'Research companies and contacts from your inbox for sales intelligence',
      tools: ['email', 'outlook', 'web_search'],
      schedule: 'manual',
      instructions: 'Research the companies and people who emailed me recently — find background info for sales prep.',
    },
    {
      id: 'linkedin-posts',
      icon: '💼',
      name: 'LinkedIn Posts',
      description: 'Draft engaging LinkedIn posts based on your industry and recent work',
      tools: ['web_search', 'linkedin'],
      schedule: 'manual',
      instructions: 'Draft a LinkedIn post about a trending topic in my industry.',
    },
    {
      id: 'weekly-report',
      icon: '📊',
      name: 'Weekly Report',
      description: 'Compile a weekly summary from emails, Slack, and GitHub activity',
      tools: ['email', 'outlook', 'slack', 'github'],
      schedule: '0 17 * * 5',
      instructions: 'Compile a weekly report from my email, Slack, and GitHub activity.',
    },
    {
      id: 'priority-alert',
      icon: '🚨',
      name: 'Priority Alert Monitor',
      description: 'Watch for urgent emails and alert you immediately via WhatsApp or push',
      tools: ['email', 'outlook'],
      schedule: '0 */2 * * *',
      instructions: 'Check for urgent or time-sensitive emails and alert me immediately.',
    },
  ];

  const ROUTING_CATEGORIES = [
    'Urgent',
    'Billing/Payment',
    'Action Required',
    'Meeting Request',
    'Partnership',
    'Support',
    'Newsletter',
    'Social/Notification',
    'Promotional',
    'FYI',
  ];

  // tool id, label, the connection it needs
  const ALL_TOOL_OPTIONS = [
    ['web_search', 'Web Search', 'tavily'],
    ['email', 'Gmail', 'gmail'],
    ['calendar', 'Calendar', 'gmail'],
    ['outlook', 'Outlook', 'outlook'],
    ['github', 'GitHub', 'github'],
    ['notion', 'Notion', 'notion'],
    ['slack', 'Slack', 'slack'],
    ['linkedin', 'LinkedIn', 'linkedin'],
    ['whatsapp', 'WhatsApp', 'whatsapp'],
    ['imessage', 'iMessage', 'imessage'],
  ];
  const TOOL_TO_INTEGRATION = Object.fromEntries(ALL_TOOL_OPTIONS.map(([id, , needs]) => [id, needs]));
  const KNOWN_TOOLS = new Set(ALL_TOOL_OPTIONS.map(([id]) => id));

  // channel, label, placeholder of its target (none: no target field)
  const DELIVERY_CHANNELS = [
    ['email', 'Email', 'you@example.com'],
    ['whatsapp', 'WhatsApp', '+1234567890'],
    ['slack', 'Slack', '#channel-name'],
    ['webhook', 'Webhook', 'https://example.com/hooks/...'],
    ['dashboard', 'Dashboard', null],
  ];
  const KNOWN_CHANNELS = new Set(DELIVERY_CHANNELS.map(([channel]) => channel));

  const MANUAL = 'manual';
  const ON_EMAIL = 'event:new_email';
  // The edit form's choice for a trigger it has no choice for: the agent's
  // own trigger, sent back as it was loaded.
  const KEEP = 'keep';
  // Weekly (Friday) carries the Weekly Report template's hour, so that the
  // template creates the Friday schedule it names.
  const SCHEDULES = [
    ['0 8 * * 1-5', 'Weekdays (Mon-Fri)'],
    ['0 8 * * *', 'Every day'],
    ['0 * * * *', 'Every hour'],
    ['0 */2 * * *', 'Every 2 hours'],
    ['0 8 * * 1', 'Weekly (Monday)'],
    ['0 17 * * 5', 'Weekly (Friday)'],
    [ON_EMAIL, 'When email arrives'],
    [MANUAL, 'Manual only'],
  ];
  const MANUAL_FIRST = [SCHEDULES[SCHEDULES.length - 1], ...SCHEDULES.slice(0, -1)];

  const SERVICE_LABELS = { gmail: 'Gmail', outlook: 'Outlook', slack: 'Slack', github: 'GitHub' };
  const EVENT_LABELS = {
    new_email: 'new email arrives',
    new_message: 'new message',
    new_issue: 'new issue',
  };
  const DAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
  const DAY_SHORT = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

  const WELCOME_QUESTION =
    'What kind of agent would you like to create? Pick a template or describe your own:';
  const WELCOME_OPTIONS = [
    'Morning email summary with priority categorization',
    'Auto-draft replies for meeting requests',
    'Inbox triage — categorize and flag urgent emails',
    'Weekly email digest sent to Slack or WhatsApp',
  ];
  const WELCOME_BACK =
    'Welcome back! You can continue describing your agent or answer the pending question.';
  const CONNECTION_LOST =
    'The connection to the agent creator was lost. Send a message to continue.';

  // ---- page state -------------------------------------------------------------

  let initialised = false;
  let skipNextRefresh = false;
  let listSeq = 0;
  let agentDetailId = null;
  let detailShownId = null; // the agent whose fields the detail shows
  let execSeq = 0;
  let run = null; // the run being followed: {agentId, execId, timers}
  let connectedServices = [];
  let templateShown = null;
  const forms = {};

  const $ = (id) => document.getElementById(id);

  // ---- small helpers ----------------------------------------------------------

  // An element; props set attributes (class, text, on*, and properties for
  // booleans); children are nodes or texts, inserted as text.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on') && typeof value === 'function') {
        node.addEventListener(key.slice(2), value);
      } else if (typeof value === 'boolean') node[key] = value;
      else node.setAttribute(key, String(value));
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  const asText = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value));
  const enc = (id) => encodeURIComponent(asText(id));

  function errorText(err) {
    if (err === undefined || err === null) return '';
    if (typeof err === 'string') return err;
    if (typeof err.message === 'string') return err.message;
    return String(err);
  }

  const call = (name, args) => Promise.resolve().then(() => window.sharedInvoke(name, args));

  function browserZone() {
    try {
      return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
    } catch (err) {
      return 'UTC';
    }
  }

  // ---- the service ------------------------------------------------------------

  async function serviceAccess() {
    let gatewayUrl = null;
    let token = null;
    try {
      const status = await call('get_prereq_status');
      if (status && typeof status.gateway_url === 'string' && status.gateway_url) {
        gatewayUrl = status.gateway_url;
      }
    } catch (err) {
      console.error('get_prereq_status failed:', err);
    }
    try {
      const value = await call('auth_get_token');
      if (typeof value === 'string' && value) token = value;
    } catch (err) {
      console.error('auth_get_token failed:', err);
    }
    return { gatewayUrl, token };
  }

  async function _agentAPI(method, path, body) {
    if (typeof window.sharedInvoke !== 'function') {
      throw new Error('The Quorl shell is not available');
    }
    const { gatewayUrl, token } = await serviceAccess();
    if (!gatewayUrl || !token) throw new Error('Not authenticated');
    let answer;
    try {
      answer = await call('agent_api_call', {
        gatewayUrl,
        token,
        method,
        path,
        body: body === undefined ? null : JSON.stringify(body),
      });
    } catch (err) {
      // What failed, in the command's own words.
      throw new Error(errorText(err) || 'Could not reach gateway. Is it running?');
    }
    const status = answer && typeof answer.status === 'number' ? answer.status : 0;
    const text = answer && typeof answer.body === 'string' ? answer.body : '';
    let parsed;
    let isJson = false;
    try {
      parsed = JSON.parse(text);
      isJson = true;
    } catch (err) {
      parsed = text;
    }
    if (status >= 400) {
      let message = `Request failed (HTTP ${status})`;
      if (isJson && parsed && typeof parsed === 'object') {
        if (typeof parsed.error === 'string' && parsed.error) message = parsed.error;
        else if (typeof parsed.message === 'string' && parsed.message) message = parsed.message;
      }
      throw new Error(message);
    }
    return parsed;
  }

  async function loadConnectedServices() {
    let accounts;
    try {
      accounts = await _agentAPI('GET', '/api/oauth/accounts');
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

  // ---- Markdown ---------------------------------------------------------------

  // Markdown to safe HTML; single line feeds break the line.
  function _agentRenderMarkdown(text) {
    return renderMarkdown(text, true);
  }

  // markdown.js (loaded when the section opens) renders and cleans;
  // without it the text is shown as text.
  function renderMarkdown(text, breaks) {
    const md = window.QuorlMarkdown;
    if (md) return md.render(text, { breaks });
    const p = document.createElement('p');
    p.textContent = asText(text);
    return p.outerHTML;
  }

  function markdownNode(tag, className, text, breaks) {
    const node = el(tag, { class: className + ' agents-md' });
    node.innerHTML = renderMarkdown(text, breaks);
    return node;
  }

  // A link in rendered Markdown opens in the desktop browser when it is
  // https; the dashboard itself never navigates.
  function onMarkdownClick(event) {
    const md = window.QuorlMarkdown;
    const url = md ? md.linkClicked(event, '.agents-md') : null;
    if (!url || typeof window.sharedInvoke !== 'function') return;
    call('open_url', { url }).catch((err) => console.error('open_url failed:', err));
  }

  // ---- text forms -------------------------------------------------------------

  function zoneShortName(zone) {
    if (!zone || typeof zone !== 'string') return '';
    try {
      const parts = new Intl.DateTimeFormat('en-US', { timeZone: zone, timeZoneName: 'short' }).formatToParts(
        new Date()
      );
      const part = parts.find((p) => p.type === 'timeZoneName');
      return part ? part.value : '';
    } catch (err) {
      return '';
    }
  }

  const isNumber = (field) => /^\d+$/.test(field);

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

  function _agentCronToHuman(expression, zone) {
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

  const serviceLabel = (key) => SERVICE_LABELS[key] || asText(key);
  const eventLabel = (key) => EVENT_LABELS[key] || asText(key);

  function _agentFormatTrigger(agent) {
    const a = agent || {};
    const type = a.trigger_type || 'manual';
    if (type === 'cron' && a.cron_expression) return _agentCronToHuman(a.cron_expression, a.timezone);
    if (type === 'webhook') return 'Webhook';
    if (type === 'event' && a.event_trigger && typeof a.event_trigger === 'object') {
      const e = a.event_trigger;
      let text = `When ${serviceLabel(e.service)} ${eventLabel(e.event_type)}`;
      if (e.filter) text += ` (${asText(e.filter)})`;
      return text;
    }
    return 'Manual';
  }

  function _agentRelativeTime(value) {
    if (!value) return '';
    const then = new Date(value);
    if (Number.isNaN(then.getTime())) return '';
    const seconds = (Date.now() - then.getTime()) / 1000;
    if (seconds < 10) return 'just now';
    if (seconds < 60) return `${Math.floor(seconds)}s ago`;
    if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
    if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
    if (seconds < 7 * 86400) return `${Math.floor(seconds / 86400)}d ago`;
    return then.toLocaleDateString();
  }

  // A preview without its Markdown marks, in this order.
  function stripMarkdown(text) {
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

  // ---- notifications ----------------------------------------------------------

  // The dashboard's notification (dialogs.js), one at a time.
  function _agentToast(text, kind) {
    const dialogs = window.QuorlDialogs;
    if (dialogs) dialogs.notify(text, kind === 'error' ? 'error' : 'success', TOAST_MS);
  }

  // ---- views ------------------------------------------------------------------

  const VIEWS = {
    list: 'agents-list-view',
    detail: 'agents-detail-view',
    picker: 'agents-picker-view',
    template: 'agents-template-view',
    custom: 'agents-custom-view',
    edit: 'agents-edit-view',
    creator: 'agents-creator-view',
  };

  function showView(name) {
    for (const [view, id] of Object.entries(VIEWS)) $(id).hidden = view !== name;
    $('agents-header').hidden = name !== 'list';
    const scroller = document.querySelector('.content');
    if (scroller) scroller.scrollTop = 0;
  }

  function backToList() {
    agentDetailId = null;
    stopFollowing();
    showView('list');
    _agentLoadList();
  }

  // ---- the list ---------------------------------------------------------------

  async function _agentLoadList() {
    const seq = ++listSeq;
    let agents = [];
    let failure = null;
    try {
      const answer = await _agentAPI('GET', '/api/agents');
      if (Array.isArray(answer)) agents = answer.filter((a) => a && typeof a === 'object');
    } catch (err) {
      console.error('The agents could not be loaded:', err);
      failure = err;
    }
    // Only the latest load draws; the view shown stays as it is.
    if (seq !== listSeq) return;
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

  const statusOf = (agent) => asText(agent.status) || 'active';
  const STATUS_CLASSES = new Set(['active', 'paused', 'draft', 'deleted']);
  const statusClass = (status) => (STATUS_CLASSES.has(status) ? status : 'unknown');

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
    count.replaceChildren(el('strong', { text: String(agents.length) }), agents.length === 1 ? ' agent' : ' agents');
    const drafts = agents.filter((a) => statusOf(a) === 'draft');
    const others = agents.filter((a) => statusOf(a) !== 'draft');
    listed = drafts.concat(others);
    const cards = document.createDocumentFragment();
    for (const agent of listed.slice(0, cardsDrawn)) cards.append(card(agent));
    list.replaceChildren(cards);
    const left = listed.length - Math.min(cardsDrawn, listed.length);
    more.hidden = left === 0;
    more.textContent = `Show ${Math.min(left, AGENT_CARDS)} more (${left} not shown)`;
  }

  function drawMoreCards() {
    cardsDrawn += AGENT_CARDS;
    drawList(listed, true);
  }

  // A tool by its name ("Web Search"), not its id ("web_search"); an id
  // the forms do not know reads as words.
  function toolName(id) {
    const text = asText(id);
    const known = ALL_TOOL_OPTIONS.find(([tool]) => tool === text);
    if (known) return known[1];
    const words = text.replace(/[_-]+/g, ' ').trim();
    return words ? words.charAt(0).toUpperCase() + words.slice(1) : text;
  }

  function toolTags(tools) {
    const ids = Array.isArray(tools) ? tools : [];
    return el('div', { class: 'agents-tool-tags' }, ids.map((t) => el('span', { class: 'agents-tool-tag', text: toolName(t) })));
  }

  function button(label, className, onclick) {
    return el('button', {
      type: 'button',
      class: className,
      text: label,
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
      const trigger = _agentFormatTrigger(agent);
      badge = el('span', {
        class: 'agents-trigger-badge' + (agent.trigger_type === 'event' ? ' event' : ''),
        text: trigger,
        title: trigger,
      });
    }
    const description = asText(agent.description) || (draft ? 'Agent creation in progress. Tap to continue.' : '');
    const actions = draft
      ? [
          button('Continue', 'agents-card-btn continue', () => openCreatorFromDraft(agent)),
          button('Delete', 'agents-card-btn delete', () => confirmDelete(agent)),
        ]
      : [
          button('Run', 'agents-card-btn run', () => _agentRunManual(agent.id)),
          button('Edit', 'agents-card-btn edit', () => openEditForm(agent)),
          status === 'paused'
            ? button('Resume', 'agents-card-btn resume', () => setPaused(agent, false))
            : button('Pause', 'agents-card-btn pause', () => setPaused(agent, true)),
          button('Delete', 'agents-card-btn delete', () => confirmDelete(agent)),
        ];
    const open = () => (draft ? openCreatorFromDraft(agent) : _agentShowDetail(agent.id));
    const name = asText(agent.name) || 'Untitled Agent';
    // The name opens the card for the keyboard too; a cut name shows whole
    // as its tooltip.
    const node = el(
      'div',
      { class: 'agents-card' + (draft ? ' draft' : '') },
      el(
        'div',
        { class: 'agents-card-top' },
        el('span', { class: `agents-status-dot ${statusClass(status)}`, title: status, role: 'img', 'aria-label': status }),
        button(name, 'agents-card-name agents-card-open', open),
        badge
      ),
      el('div', { class: 'agents-card-desc', text: description, title: description || null }),
      toolTags(agent.tool_categories),
      !draft && agent.last_execution_at
        ? el('div', { class: 'agents-card-last', text: 'Last run ' + _agentRelativeTime(agent.last_execution_at) })
        : null,
      el('div', { class: 'agents-card-actions' }, actions)
    );
    node.querySelector('.agents-card-open').title = name;
    node.dataset.agentId = asText(agent.id);
    node.addEventListener('click', open);
    return node;
  }

  // ---- pause, resume, delete --------------------------------------------------

  async function setPaused(agent, pause) {
    const id = agent.id;
    try {
      await _agentAPI('POST', `/api/agents/${enc(id)}/${pause ? 'pause' : 'resume'}`);
    } catch (err) {
      _agentToast(`${pause ? 'Pause' : 'Resume'} failed: ${errorText(err)}`, 'error');
      return;
    }
    _agentToast(pause ? 'Agent paused' : 'Agent resumed', 'success');
    if (agentDetailId !== null && agentDetailId === id) _agentShowDetail(id);
    else _agentLoadList();
  }

  // Asks with the dashboard's own confirmation (dialogs.js).
  async function confirmDelete(agent) {
    const dialogs = window.QuorlDialogs;
    if (!dialogs) return;
    const name = asText(agent.name) || 'this agent';
    const yes = await dialogs.confirm({
      title: `Delete "${name}"?`,
      text: 'This will permanently remove the agent and all its execution history.',
      confirm: 'Delete',
    });
    if (yes) deleteAgent(agent);
  }

  async function deleteAgent(agent) {
    const id = agent.id;
    try {
      await _agentAPI('DELETE', `/api/agents/${enc(id)}`);
    } catch (err) {
      _agentToast(`Delete failed: ${errorText(err)}`, 'error');
      return;
    }
    _agentToast('Agent deleted', 'success');
    if (agentDetailId !== null && agentDetailId === id) backToList();
    else _agentLoadList();
  }

  // ---- the detail -------------------------------------------------------------

  async function _agentShowDetail(id) {
    agentDetailId = id;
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
      agent = await _agentAPI('GET', `/api/agents/${enc(id)}`);
    } catch (err) {
      if (agentDetailId === id) _agentToast(`Failed to load agent: ${errorText(err)}`, 'error');
      return;
    }
    if (agentDetailId !== id) return;
    if (!agent || typeof agent !== 'object') agent = {};
    detailShownId = id;
    drawDetail(id, agent);
    await loadExecutions(id);
  }

  function field(label, ...value) {
    return el('div', { class: 'agents-field' }, el('div', { class: 'agents-field-label', text: label }), el('div', { class: 'agents-field-value' }, value));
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
        el('div', { class: 'agents-stat' + (warn ? ' warn' : '') }, el('div', { class: 'agents-stat-value', text: value }), el('div', { class: 'agents-stat-label', text: label }));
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
                text: `This agent has failed ${failures} time(s) consecutively. It will pause after 5.`,
              })
            : null
        )
      );
    }
    const fields = [field('Description', asText(agent.description) || '-'), field('Trigger', _agentFormatTrigger(agent))];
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
    const delivery = Array.isArray(agent.output_delivery) ? agent.output_delivery.filter((d) => d && typeof d === 'object') : [];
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
        el('button', { type: 'button', class: 'agents-detail-btn run', text: 'Run Now', onclick: () => _agentRunManual(id) }),
        el('button', { type: 'button', class: 'agents-detail-btn edit', text: 'Edit', onclick: () => editFromDetail(id) }),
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
      agent = await _agentAPI('GET', `/api/agents/${enc(id)}`);
    } catch (err) {
      _agentToast(`Failed to load agent: ${errorText(err)}`, 'error');
      return;
    }
    if (agentDetailId !== id) return;
    openEditForm(Object.assign({}, agent && typeof agent === 'object' ? agent : {}, { id }));
  }

  // ---- the execution history --------------------------------------------------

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
      icon === null ? el('span', { class: 'agents-spinner small', 'aria-hidden': 'true' }) : el('span', { class: 'agents-exec-icon', text: icon }),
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
        text: _agentRelativeTime(execution.started_at),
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
          body.append(el('div', { class: 'agents-exec-label', text: 'Error' }), el('div', { class: 'agents-exec-error', text: output }));
        } else {
          body.append(el('div', { class: 'agents-exec-label', text: 'Result' }), markdownNode('div', 'agents-exec-result', output, true));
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

  async function loadExecutions(agentId) {
    const seq = ++execSeq;
    let executions;
    try {
      executions = await _agentAPI('GET', `/api/agents/${enc(agentId)}/executions`);
    } catch (err) {
      if (seq !== execSeq || agentDetailId !== agentId) return;
      console.error('The execution history could not be loaded:', err);
      if (shownEntries() === 0) showEmptyLine('Failed to load execution history');
      return;
    }
    if (seq !== execSeq || agentDetailId !== agentId) return;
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
      el('span', { class: 'agents-spinner', 'aria-hidden': 'true' }),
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

  function stopFollowing() {
    const following = run;
    run = null;
    if (!following) return;
    clearTimeout(following.discovery);
    clearTimeout(following.poll);
    clearInterval(following.tick);
    if (following.widget) following.widget.remove();
  }

  async function _agentRunManual(agentId) {
    _agentToast('Starting execution...', 'success');
    stopFollowing();
    const following = { agentId, execId: null, failed: false };
    run = following;
    _agentAPI('POST', `/api/agents/${enc(agentId)}/execute`).catch((err) => {
      following.failed = true;
      _agentToast(`Execution failed: ${errorText(err)}`, 'error');
      if (run === following) {
        stopFollowing();
        if (agentDetailId === agentId && shownEntries() === 0) showEmptyLine(NO_EXECUTIONS);
      }
    });
    if (agentDetailId !== agentId) await _agentShowDetail(agentId);
    if (run !== following || following.failed) return;
    showRunningWidget(following);
    following.discovery = setTimeout(() => discover(following, 1), DISCOVERY_FIRST_MS);
  }

  async function discover(following, attempt) {
    if (run !== following) return;
    if (agentDetailId !== following.agentId) {
      stopFollowing();
      return;
    }
    let found = null;
    try {
      const executions = await _agentAPI('GET', `/api/agents/${enc(following.agentId)}/executions`);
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
    if (fired > STATUS_POLLS || agentDetailId !== following.agentId) {
      stopFollowing();
      return;
    }
    let execution = null;
    try {
      execution = await _agentAPI('GET', `/api/agents/${enc(following.agentId)}/executions/${enc(following.execId)}`);
    } catch (err) {
      console.error('The execution status could not be read:', err);
    }
    if (run !== following) return;
    if (execution && typeof execution === 'object' && execution.status === 'running') {
      following.poll = setTimeout(() => poll(following, fired + 1), STATUS_POLL_MS);
      return;
    }
    stopFollowing();
    if (agentDetailId === following.agentId) loadExecutions(following.agentId);
  }

  // ---- the forms: shared pieces -----------------------------------------------

  function fieldLabel(text, hint) {
    return el('label', { class: 'agents-form-label' }, text, hint ? el('span', { class: 'agents-form-hint', text: ' ' + hint }) : null);
  }

  function shake(input) {
    input.classList.add('invalid', 'shake');
    clearTimeout(input._shakeTimer);
    input._shakeTimer = setTimeout(() => input.classList.remove('shake'), SHAKE_MS);
  }

  function scheduleOptions(select, choices) {
    select.replaceChildren(...choices.map(([value, label]) => el('option', { value, text: label })));
  }

  function buildSchedule(form, choices) {
    const select = el('select', { class: 'agents-select agents-schedule', 'aria-label': 'Schedule' });
    scheduleOptions(select, choices);
    const at = el('span', { class: 'agents-at', text: 'at' });
    const time = el('input', { type: 'time', class: 'agents-input agents-time', value: '08:00', 'aria-label': 'Time' });
    const filter = el('input', { type: 'text', class: 'agents-input agents-filter', placeholder: 'from:boss@company.com', 'aria-label': 'Filter' });
    const filterRow = el('div', { class: 'agents-form-row agents-filter-row' }, fieldLabel('FILTER', '— optional, only trigger on matching emails'), filter);
    select.addEventListener('change', () => syncSchedule(form));
    form.schedule = { select, at, time, filter, filterRow, choices };
    return [
      el('div', { class: 'agents-form-row' }, fieldLabel('SCHEDULE'), el('div', { class: 'agents-schedule-row' }, select, at, time)),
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

  function setTimeFrom(form, expression) {
    const [minute, hour] = asText(expression).split(/\s+/);
    let h = parseInt(hour, 10);
    let m = parseInt(minute, 10);
    if (Number.isNaN(h) || !isNumber(hour || '')) h = 8;
    if (Number.isNaN(m) || !isNumber(minute || '')) m = 0;
    form.schedule.time.value = `${two(h)}:${two(m)}`;
  }

  function setSchedule(form, value, filter) {
    const { select } = form.schedule;
    const custom = select.querySelector(`option[value="${KEEP}"]`);
    if (custom && value !== KEEP) custom.remove();
    select.value = value;
    form.schedule.filter.value = filter || '';
    syncSchedule(form);
  }

  // The trigger members the schedule choice gives.
  function triggerOf(form) {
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
        onclick: (event) => {
          event.preventDefault();
          if (typeof window.navigateTo === 'function') window.navigateTo('superpowers');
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

  function drawTools(form, active) {
    form.tools.active = new Set(active.filter((t) => KNOWN_TOOLS.has(t)));
    form.tools.toggles.replaceChildren(
      ...ALL_TOOL_OPTIONS.map(([id, label]) => {
        const pill = el('button', { type: 'button', class: 'agents-tool-toggle' }, el('span', { class: 'agents-tool-dot', 'aria-hidden': 'true' }), label);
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

  const activeTools = (form) => ALL_TOOL_OPTIONS.map(([id]) => id).filter((id) => form.tools.active.has(id));

  function buildDelivery(form) {
    const rows = DELIVERY_CHANNELS.map(([channel, label, placeholder]) => {
      const box = el('input', { type: 'checkbox', class: 'agents-delivery-check' });
      const target = placeholder === null ? null : el('input', { type: 'text', class: 'agents-input agents-delivery-target', placeholder, disabled: true });
      box.addEventListener('change', () => {
        if (!target) return;
        target.disabled = !box.checked;
        if (box.checked) target.focus();
      });
      const row = el('div', { class: 'agents-delivery-row' }, el('label', { class: 'agents-delivery-label' }, box, el('span', { text: label })), target);
      row.dataset.channel = channel;
      return { channel, box, target, row };
    });
    form.delivery = rows;
    return el('div', { class: 'agents-form-row' }, fieldLabel('DELIVER OUTPUT TO', '— send results after each run'), el('div', { class: 'agents-delivery' }, rows.map((r) => r.row)));
  }

  function setDelivery(form, entries) {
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

  function collectDelivery(form) {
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

  function setBusy(btn, label) {
    btn.disabled = true;
    btn.replaceChildren(el('span', { class: 'agents-spinner small', 'aria-hidden': 'true' }), ' ' + label);
  }

  function setIdle(btn, label) {
    btn.disabled = false;
    btn.replaceChildren(label);
  }

  // One form view: back button, title, NAME, INSTRUCTIONS, (routing rules),
  // schedule, tools, delivery and its buttons.
  function buildForm(kind, options) {
    const form = { kind };
    const root = $(VIEWS[kind]);
    form.back = el('button', { type: 'button', class: 'agents-back-btn', text: options.back });
    form.title = el('h1', { class: 'agents-form-title' });
    form.subtitle = el('p', { class: 'agents-form-subtitle' });
    form.name = el('input', { type: 'text', class: 'agents-input agents-name', maxlength: '100', placeholder: options.namePlaceholder });
    form.instructions = el('textarea', { class: 'agents-input agents-instructions', rows: '4', placeholder: options.instructionsPlaceholder });
    for (const input of [form.name, form.instructions]) {
      input.addEventListener('input', () => input.classList.remove('invalid'));
    }
    const rows = [
      el('div', { class: 'agents-form-row' }, fieldLabel('NAME'), form.name),
      el('div', { class: 'agents-form-row' }, fieldLabel('INSTRUCTIONS', options.instructionsHint), form.instructions),
    ];
    if (kind === 'template') rows.push(buildRouting(form));
    rows.push(...buildSchedule(form, options.choices), buildTools(form), buildDelivery(form));
    form.buttons = options.buttons.map(([label, className]) => el('button', { type: 'button', class: className, text: label }));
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
      const category = el('select', { class: 'agents-select agents-routing-category', 'aria-label': 'Category' }, el('option', { value: '', text: 'Select category...' }), ROUTING_CATEGORIES.map((c) => el('option', { value: c, text: c })));
      const address = el('input', { type: 'text', class: 'agents-input agents-routing-address', placeholder: 'team@company.com', 'aria-label': 'Forward to' });
      const row = el('div', { class: 'agents-routing-row' }, category, el('span', { class: 'agents-routing-arrow', text: '→' }), address);
      row.append(el('button', { type: 'button', class: 'agents-routing-remove', 'aria-label': 'Remove rule', text: '×', onclick: () => row.remove() }));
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

  function routingText(form) {
    const rules = [];
    for (const row of form.routing.rows.querySelectorAll('.agents-routing-row')) {
      const category = row.querySelector('.agents-routing-category').value;
      const address = row.querySelector('.agents-routing-address').value.trim();
      if (category && address) rules.push(`- ${category} → forward to ${address}\n`);
    }
    return rules.length ? '\n\nEMAIL ROUTING RULES:\n' + rules.join('') : '';
  }

  function validate(form, needInstructions) {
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

  function resetFields(form) {
    form.name.classList.remove('invalid', 'shake');
    form.instructions.classList.remove('invalid', 'shake');
  }

  // ---- the template picker and the creation forms -----------------------------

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
          el('span', { class: 'agents-template-badge', text: '🕐 ' + (t.schedule === MANUAL ? 'Manual' : _agentCronToHuman(t.schedule)) })
        )
      ),
      el(
        'button',
        { type: 'button', class: 'agents-template-card custom', onclick: openCustomForm },
        el('span', { class: 'agents-template-icon plus', text: '+' }),
        el('span', { class: 'agents-template-name', text: 'Custom Agent' }),
        el('span', { class: 'agents-template-desc', text: 'Build from scratch — describe what it should do in plain English' })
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

  async function create(form, runNow) {
    const template = form.kind === 'template' ? templateShown : null;
    if (!validate(form, form.kind !== 'template')) return;
    const definition = definitionOf(form, template);
    const btn = form.buttons[runNow ? 1 : 0];
    const label = runNow ? 'Create & Run Now' : 'Create Agent';
    setBusy(btn, form.kind === 'template' ? 'Creating agent...' : 'Generating & creating...');
    try {
      const created = await _agentAPI('POST', '/api/agents/generate', definition);
      templateShown = null;
      agentDetailId = null;
      showView('list');
      _agentToast(runNow ? 'Agent created! Running now...' : 'Agent created successfully!', 'success');
      _agentLoadList();
      if (runNow && created && typeof created === 'object' && created.id != null) _agentRunManual(created.id);
    } catch (err) {
      _agentToast(`Creation failed: ${errorText(err)}`, 'error');
    } finally {
      setIdle(btn, label);
    }
  }

  // ---- the edit form ----------------------------------------------------------

  function scheduleOfAgent(form, agent) {
    const type = agent.trigger_type || MANUAL;
    form.keptTrigger = null;
    scheduleOptions(form.schedule.select, form.schedule.choices);
    if (type === 'event' && agent.event_trigger && agent.event_trigger.service === 'gmail' && agent.event_trigger.event_type === 'new_email') {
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
      shown = _agentFormatTrigger(agent);
    } else {
      shown = type === 'webhook' ? 'Webhook' : asText(type);
    }
    form.keptTrigger = kept;
    form.schedule.select.prepend(el('option', { value: KEEP, text: 'Custom: ' + shown }));
    setSchedule(form, KEEP);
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
    const delivery = Array.isArray(loaded.output_delivery) ? loaded.output_delivery.filter((d) => d && typeof d === 'object') : [];
    form.extraDelivery = setDelivery(form, delivery);
    showView('edit');
    form.name.focus();
  }

  const deliveryKey = (entries) =>
    entries
      .map((d) => `${asText(d.channel)}:${asText(d.to)}`)
      .sort()
      .join('\n');

  function leaveEdit() {
    const form = forms.edit;
    form.agent = null;
    form.agentId = null;
    if (agentDetailId !== null) _agentShowDetail(agentDetailId);
    else {
      showView('list');
      _agentLoadList();
    }
  }

  async function saveEdit() {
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
    const loadedDelivery = Array.isArray(loaded.output_delivery) ? loaded.output_delivery.filter((d) => d && typeof d === 'object') : [];
    const regenerate = description !== asText(loaded.description) || deliveryKey(delivery) !== deliveryKey(loadedDelivery);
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
        const prompts = await _agentAPI('POST', '/api/agents/generate', request);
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
      await _agentAPI('PUT', `/api/agents/${enc(form.agentId)}`, update);
      _agentToast('Agent updated successfully!', 'success');
      leaveEdit();
      _agentLoadList();
    } catch (err) {
      _agentToast(`Update failed: ${errorText(err)}`, 'error');
    } finally {
      setIdle(btn, 'Save Changes');
    }
  }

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
    return appendMessage(el('div', { class: 'agents-chat-row user' }, el('div', { class: 'agents-bubble user', text: asText(text) })));
  }

  function addBotBubble(markdown, extra) {
    return appendMessage(el('div', { class: 'agents-chat-row bot' }, avatar(), el('div', { class: 'agents-bubble-column' }, markdownNode('div', 'agents-bubble bot', markdown, false), extra || null)));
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
    return appendMessage(el('div', { class: 'agents-chat-row bot' }, el('div', { class: 'agents-chat-error', role: 'alert', text: asText(text) })));
  }

  function showThinking() {
    if (chat.thinking) return;
    chat.thinking = appendMessage(
      el('div', { class: 'agents-chat-row bot thinking' }, avatar(), el('div', { class: 'agents-bubble bot agents-thinking' }, el('span'), el('span'), el('span')))
    );
  }

  function removeThinking() {
    if (chat.thinking) chat.thinking.remove();
    chat.thinking = null;
  }

  function addPreview(definition) {
    const d = definition && typeof definition === 'object' ? definition : {};
    const tools = Array.isArray(d.tool_categories) ? d.tool_categories : [];
    const row = (label, value) => el('div', { class: 'agents-preview-field' }, el('span', { class: 'agents-preview-label', text: label }), el('span', { class: 'agents-preview-value', text: asText(value) }));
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
          row('Trigger', _agentFormatTrigger(d)),
          row('Max Turns', d.max_turns != null ? d.max_turns : 7),
          row('Model', d.model_provider || 'gemini'),
          row('Instructions', d.instruction_mode || 'full'),
          tools.length ? el('div', { class: 'agents-preview-tools' }, el('div', { class: 'agents-preview-label', text: 'TOOLS' }), toolTags(tools)) : null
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
                if (agentId !== undefined && agentId !== null && agentId !== '') _agentShowDetail(agentId);
              },
            }),
            el('button', { type: 'button', class: 'agents-success-another', text: 'Create Another', onclick: () => openFreshChat() })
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
    if (enabled) input.focus();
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

  async function openCreatorFromDraft(agent) {
    const sessionId = asText(agent.creator_session_id);
    if (sessionId) {
      try {
        const session = await _agentAPI('GET', `/api/creator/sessions/${enc(sessionId)}`);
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
      messages = await _agentAPI('GET', `/api/creator/sessions/${enc(session.id)}/messages`);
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
    showView('list');
    _agentLoadList();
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
        answer = await _agentAPI('POST', '/api/creator/start', body);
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
        await _agentAPI('POST', '/api/creator/resume', { session_id: chat.sessionId, message: text });
      } catch (err) {
        failSend(generation, `Failed to resume: ${errorText(err)}`);
      }
      return;
    }
    try {
      await _agentAPI('POST', '/api/creator/message', { session_id: chat.sessionId, message: text });
    } catch (err) {
      failSend(generation, `Failed to send message: ${errorText(err)}`);
    }
  }

  async function storedEventCount() {
    try {
      const session = await _agentAPI('GET', `/api/creator/sessions/${enc(chat.sessionId)}`);
      if (session && Array.isArray(session.events)) return session.events.length;
    } catch (err) {
      console.error('The creator conversation could not be loaded:', err);
    }
    return chat.seen;
  }

  function listenFunction() {
    if (typeof window.sharedListen === 'function') return window.sharedListen;
    const shell = window.appShell;
    if (shell && shell.event && typeof shell.event.listen === 'function') return shell.event.listen;
    return null;
  }

  // Listens to the creator events of this chat and opens its stream; false
  // when the stream could not be opened (or the chat has moved on).
  async function startStream(generation, skip) {
    if (typeof window.sharedInvoke !== 'function') return false;
    const { gatewayUrl, token } = await serviceAccess();
    if (generation !== chat.generation) return false;
    const listen = listenFunction();
    if (!listen) {
      removeThinking();
      addError("The Quorl shell's event listener is not available");
      setInputEnabled(true);
      return false;
    }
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
      await call('creator_stream', { gatewayUrl, token, sessionId: chat.sessionId });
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

  // ---- start-up ---------------------------------------------------------------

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
    $('agents-retry').addEventListener('click', () => _agentLoadList());
    $('agents-picker-back').addEventListener('click', backToList);
    $('agents-detail-back').addEventListener('click', backToList);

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

    $('page-agents').addEventListener('click', onMarkdownClick);
  }

  // The Markdown renderer, its sanitiser and their allow-list are read when
  // the section first opens, not with the dashboard: most starts never show
  // Agents, and the dashboard's first frame does not wait for them. In
  // order, since markdown.js finds the other two when it runs.
  const MARKDOWN_SCRIPTS = ['marked.umd.js', 'purify.min.js', 'markdown.js'];

  function loadScript(src) {
    return new Promise((resolve) => {
      const script = document.createElement('script');
      script.src = src;
      script.onload = () => resolve();
      script.onerror = () => {
        console.error(`agents: ${src} could not be loaded; Markdown shows as text`);
        resolve();
      };
      document.head.append(script);
    });
  }

  async function loadMarkdown() {
    if (window.QuorlMarkdown) return;
    for (const src of MARKDOWN_SCRIPTS) await loadScript(src);
  }

  async function init_agents() {
    if (initialised) return;
    initialised = true;
    wire();
    const shell = typeof window.sharedInvoke === 'function';
    // The router's refresh comes right after this hook: the first load is
    // this one.
    if (shell) skipNextRefresh = true;
    // Nothing the service sends is drawn before the renderer is there.
    await loadMarkdown();
    if (shell) {
      _agentLoadList();
      loadConnectedServices();
    }
  }

  // Every visit redraws the list behind whatever view is open, so a
  // half-filled form or an open chat stays as it was.
  function refresh_agents() {
    if (!initialised) return;
    if (skipNextRefresh) {
      skipNextRefresh = false;
      return;
    }
    if (agentDetailId !== null) return;
    if (typeof window.sharedInvoke !== 'function') return;
    _agentLoadList();
  }

  window.init_agents = init_agents;
  window.refresh_agents = refresh_agents;
  window._agentAPI = _agentAPI;
  window._agentLoadList = _agentLoadList;
  window._agentShowDetail = _agentShowDetail;
  window._agentRunManual = _agentRunManual;
  window._agentToast = _agentToast;
  window._agentFormatTrigger = _agentFormatTrigger;
  window._agentCronToHuman = _agentCronToHuman;
  window._agentRelativeTime = _agentRelativeTime;
  window._agentRenderMarkdown = _agentRenderMarkdown;
})();
