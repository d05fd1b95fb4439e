// The tables of the Agents section's forms: the templates of the picker,
// the routing categories, the tools with the connection each needs, the
// delivery channels and the schedules.

export const AGENT_TEMPLATES = [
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

export const ROUTING_CATEGORIES = [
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
export const ALL_TOOL_OPTIONS = [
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
export const TOOL_TO_INTEGRATION = Object.fromEntries(ALL_TOOL_OPTIONS.map(([id, , needs]) => [id, needs]));
export const KNOWN_TOOLS = new Set(ALL_TOOL_OPTIONS.map(([id]) => id));

// channel, label, placeholder of its target (none: no target field)
export const DELIVERY_CHANNELS = [
  ['email', 'Email', 'you@example.com'],
  ['whatsapp', 'WhatsApp', '+1234567890'],
  ['slack', 'Slack', '#channel-name'],
  ['webhook', 'Webhook', 'https://example.com/hooks/...'],
  ['dashboard', 'Dashboard', null],
];

export const MANUAL = 'manual';
export const ON_EMAIL = 'event:new_email';
// The edit form's choice for a trigger it has no choice for: the agent's
// own trigger, sent back as it was loaded.
export const KEEP = 'keep';
// Weekly (Friday) carries the Weekly Report template's hour, so that the
// template creates the Friday schedule it names.
export const SCHEDULES = [
  ['0 8 * * 1-5', 'Weekdays (Mon-Fri)'],
  ['0 8 * * *', 'Every day'],
  ['0 * * * *', 'Every hour'],
  ['0 */2 * * *', 'Every 2 hours'],
  ['0 8 * * 1', 'Weekly (Monday)'],
  ['0 17 * * 5', 'Weekly (Friday)'],
  [ON_EMAIL, 'When email arrives'],
  [MANUAL, 'Manual only'],
];
export const MANUAL_FIRST = [SCHEDULES[SCHEDULES.length - 1], ...SCHEDULES.slice(0, -1)];
