// The Connections section (route superpowers, section page-superpowers):
// one card per outside service the agent can use, with its state, and the
// connecting and disconnecting of them: a sign-in in the desktop browser for
// the product's own connections and for the connected apps, a pairing code
// for WhatsApp. Every icon is built in; nothing is fetched to draw a card.
import { analytics } from '../shared/analytics.js';
import { $, el } from '../shared/dom.js';
import * as hotkeys from '../shared/hotkeys.js';
import { credentials as serviceCredentials } from '../shared/service.js';
import { hasShell, invoke } from '../shared/shell.js';
import { errorText, textOf } from '../shared/text.js';

// The section's content, put into its <section> when it is first shown.
export const markup = `
<header class="connections-header">
  <h1 class="section-title">Connections</h1>
  <p class="section-subtitle">Connect your apps so Quorl can work with them. Hold <kbd class="hotkey-agent connections-key">CapsLock</kbd> and speak.</p>
</header>
<div id="connections-unreachable" class="connections-unreachable" role="alert" hidden>
  <span id="connections-unreachable-text"></span>
  <button id="connections-retry" class="plain-btn connections-retry" type="button">Try Again</button>
</div>
<!-- The cards come from this module, one per service. -->
<div id="integrations-grid" class="integrations-grid"></div>
`;

// The WhatsApp pairing dialog, put among the dialogs of the page.
export const dialogs = `
<div id="whatsapp-qr-modal" class="modal-overlay" hidden>
  <div class="modal-card" role="dialog" aria-modal="true" aria-labelledby="whatsapp-qr-title">
    <h2 id="whatsapp-qr-title" class="modal-title">Connect WhatsApp</h2>
    <p id="whatsapp-qr-desc" class="modal-desc">Enter your phone number to link your WhatsApp account.</p>
    <div id="whatsapp-phone-input" class="phone-block">
      <input id="whatsapp-pair-number" class="phone-field" type="tel" placeholder="+1 234 567 8900" autocomplete="tel">
      <p class="phone-hint">Include country code (e.g. +91 for India, +1 for US)</p>
      <button id="whatsapp-pair-btn" class="pair-btn" type="button">Get Pairing Code</button>
    </div>
    <p id="whatsapp-qr-loading" class="modal-loading" hidden>Generating pairing code...</p>
    <div id="whatsapp-pair-code" class="pair-code-block" hidden>
      <p class="pair-steps">Open WhatsApp &gt; Settings &gt; Linked Devices &gt; Link a Device &gt; Link with phone number instead</p>
      <div id="whatsapp-pair-code-value" class="pair-code"></div>
      <p class="pair-expiry">Enter this code in WhatsApp. Expires in ~2 minutes.</p>
    </div>
    <button id="whatsapp-close-btn" class="plain-btn modal-close-btn" type="button">Close</button>
  </div>
</div>
`;

const GOOGLE_SERVICES = ['gmail', 'calendar', 'docs', 'drive', 'contacts', 'youtube', 'sheets'];
const SIGN_IN_POLL = { every: 5000, times: 60 };
const WHATSAPP_POLL = { every: 2000, times: 90 };
const ERROR_SHOWN_MS = 5000;
const PAIRING_STEPS = 'Open WhatsApp > Settings > Linked Devices > Link a Device > Link with phone number';

// Our own drawings, in each service's colours, on a 24 x 24 grid.
const svg = (body) => `<svg viewBox="0 0 24 24" width="32" height="32" aria-hidden="true">${body}</svg>`;
const ICONS = {
  tavily: svg(
    '<circle cx="10.5" cy="10.5" r="6.5" fill="none" stroke="#0f766e" stroke-width="2.5"/><path d="M15.5 15.5 21 21" stroke="#0f766e" stroke-width="2.5" stroke-linecap="round"/>'
  ),
  macos: svg(
    '<rect x="2" y="4" width="20" height="13" rx="2" fill="#334155"/><rect x="4" y="6" width="16" height="9" rx="1" fill="#e2e8f0"/><path d="M9 20h6M12 17v3" stroke="#334155" stroke-width="2" stroke-linecap="round"/>'
  ),
  gmail: svg(
    '<rect x="2" y="5" width="20" height="14" rx="2" fill="#ffffff" stroke="#d1d5db"/><path d="M3.5 6.5 12 13l8.5-6.5" fill="none" stroke="#EA4335" stroke-width="2.5" stroke-linejoin="round"/><path d="M3 7v11M21 7v11" stroke="#4285F4" stroke-width="2"/>'
  ),
  slack: svg(
    '<rect x="9" y="2" width="3.2" height="9" rx="1.6" fill="#36C5F0"/><rect x="13" y="11.8" width="9" height="3.2" rx="1.6" fill="#2EB67D"/><rect x="11.8" y="13" width="3.2" height="9" rx="1.6" fill="#ECB22E"/><rect x="2" y="9" width="9" height="3.2" rx="1.6" fill="#E01E5A"/>'
  ),
  github: svg(
    '<circle cx="12" cy="12" r="10" fill="#181717"/><circle cx="9" cy="8" r="1.6" fill="#fff"/><circle cx="9" cy="16" r="1.6" fill="#fff"/><circle cx="15" cy="10" r="1.6" fill="#fff"/><path d="M9 9.6v4.8M15 11.6c0 2-6 1.4-6 3" fill="none" stroke="#fff" stroke-width="1.4"/>'
  ),
  notion: svg(
    '<rect x="3" y="3" width="18" height="18" rx="3" fill="#fff" stroke="#111" stroke-width="1.8"/><path d="M8 17V7l8 10V7" fill="none" stroke="#111" stroke-width="2" stroke-linejoin="round"/>'
  ),
  imessage: svg(
    '<path d="M12 3c5 0 9 3.4 9 7.6s-4 7.6-9 7.6c-1 0-2-.1-2.9-.4L4.5 20l1.2-3.6C4 15 3 12.9 3 10.6 3 6.4 7 3 12 3z" fill="#34C759"/>'
  ),
  telegram: svg(
    '<circle cx="12" cy="12" r="10" fill="#2AABEE"/><path d="M6 11.6 17.2 7l-2 10-3.6-2.8-1.8 1.8.2-3 5.2-4.6-6.4 4z" fill="#fff"/>'
  ),
  linkedin: svg(
    '<rect x="2" y="2" width="20" height="20" rx="3" fill="#0A66C2"/><rect x="6" y="10" width="2.6" height="8" fill="#fff"/><circle cx="7.3" cy="6.8" r="1.5" fill="#fff"/><path d="M11 18v-8h2.5v1.2c.6-.9 1.6-1.4 2.8-1.4 2 0 3 1.3 3 3.6V18h-2.6v-4.2c0-1.2-.5-1.8-1.4-1.8-1 0-1.7.7-1.7 2V18z" fill="#fff"/>'
  ),
  calendar: svg(
    '<rect x="3" y="4" width="18" height="17" rx="2" fill="#fff" stroke="#4285F4" stroke-width="1.6"/><path d="M3 9h18" stroke="#4285F4" stroke-width="3"/><path d="M8 2.5v3M16 2.5v3" stroke="#1a73e8" stroke-width="1.8" stroke-linecap="round"/><text x="12" y="18.3" text-anchor="middle" font-size="7.5" font-weight="700" fill="#1a73e8" font-family="sans-serif">31</text>'
  ),
  docs: svg(
    '<path d="M5 2h10l5 5v15H5z" fill="#4285F4"/><path d="M15 2v5h5" fill="#A1C2FA"/><path d="M8 12h9M8 15h9M8 18h6" stroke="#fff" stroke-width="1.5"/>'
  ),
  drive: svg(
    '<path d="M8.5 3h7l6.5 11.3h-7z" fill="#F4B400"/><path d="M8.5 3 2 14.3 5.5 20.5 12 9.2z" fill="#0F9D58"/><path d="M5.5 20.5h13l3.5-6.2H9z" fill="#4285F4"/>'
  ),
  contacts: svg(
    '<circle cx="12" cy="12" r="10" fill="#1a73e8"/><circle cx="12" cy="9.5" r="3.2" fill="#fff"/><path d="M6.5 17.5c1-2.6 3-3.8 5.5-3.8s4.5 1.2 5.5 3.8" fill="#fff"/>'
  ),
  youtube: svg(
    '<rect x="2" y="5" width="20" height="14" rx="4" fill="#FF0000"/><path d="M10 8.8v6.4l5.5-3.2z" fill="#fff"/>'
  ),
  sheets: svg(
    '<path d="M5 2h10l5 5v15H5z" fill="#0F9D58"/><path d="M15 2v5h5" fill="#87CEAC"/><rect x="8" y="11" width="9" height="7" fill="none" stroke="#fff" stroke-width="1.4"/><path d="M8 14.5h9M12.5 11v7" stroke="#fff" stroke-width="1.4"/>'
  ),
  reminders: svg(
    '<rect x="3" y="3" width="18" height="18" rx="3" fill="#fff" stroke="#f97316" stroke-width="1.6"/><circle cx="7.5" cy="8.5" r="1.6" fill="#f97316"/><circle cx="7.5" cy="15.5" r="1.6" fill="#3b82f6"/><path d="M11 8.5h6M11 15.5h6" stroke="#94a3b8" stroke-width="1.6" stroke-linecap="round"/>'
  ),
  notes: svg(
    '<rect x="4" y="3" width="16" height="18" rx="2" fill="#FBBC04"/><rect x="4" y="3" width="16" height="4" rx="2" fill="#F29900"/><path d="M7.5 11h9M7.5 14h9M7.5 17h6" stroke="#7c5800" stroke-width="1.3"/>'
  ),
  location: svg(
    '<path d="M12 2a7 7 0 0 1 7 7c0 5-7 13-7 13S5 14 5 9a7 7 0 0 1 7-7z" fill="#EA4335"/><circle cx="12" cy="9" r="2.6" fill="#fff"/>'
  ),
  maps: svg(
    '<path d="M3 5.5 9 3l6 2.5L21 3v15.5L15 21l-6-2.5L3 21z" fill="#34A853"/><path d="M9 3v15.5M15 5.5V21" stroke="#fff" stroke-width="1.2"/>'
  ),
  weather: svg(
    '<circle cx="9" cy="9" r="4" fill="#FBBC04"/><path d="M9 2v1.5M2 9h1.5M4 4l1 1M14 4l-1 1" stroke="#FBBC04" stroke-width="1.6" stroke-linecap="round"/><path d="M8 20h10a3.5 3.5 0 0 0 0-7 5 5 0 0 0-9.6 1.4A2.8 2.8 0 0 0 8 20z" fill="#94a3b8"/>'
  ),
  whatsapp: svg(
    '<path d="M12 2.5a9.5 9.5 0 0 0-8.2 14.3L2.5 21.5l4.8-1.3A9.5 9.5 0 1 0 12 2.5z" fill="#25D366"/><path d="M8.6 7.5c.3-.6.6-.6.9-.6h.6c.2 0 .5.1.6.5l.8 2c.1.2 0 .5-.1.6l-.6.8c-.1.2-.1.4 0 .6.6 1 1.5 1.9 2.6 2.5.2.1.4.1.6-.1l.8-.9c.2-.2.4-.2.6-.1l2 .9c.3.1.4.4.4.6 0 .6-.3 1.5-1.2 1.9-.8.4-1.9.4-3.6-.4a10 10 0 0 1-4.4-4.3c-.8-1.5-.6-2.8 0-3.9z" fill="#fff"/>'
  ),
  'composio-discord': svg(
    '<rect x="2" y="4" width="20" height="16" rx="5" fill="#5865F2"/><circle cx="9" cy="12.5" r="1.8" fill="#fff"/><circle cx="15" cy="12.5" r="1.8" fill="#fff"/><path d="M7.5 16.5c3 1.4 6 1.4 9 0" fill="none" stroke="#fff" stroke-width="1.4" stroke-linecap="round"/>'
  ),
  'composio-linear': svg(
    '<circle cx="12" cy="12" r="10" fill="#5E6AD2"/><path d="M5.5 11.5 12.5 18.5M5 8.5 15.5 19M7 5.5 18.5 17M10 4l10 10" stroke="#fff" stroke-width="1.5" stroke-linecap="round"/>'
  ),
  'composio-trello': svg(
    '<rect x="2" y="2" width="20" height="20" rx="3.5" fill="#0079BF"/><rect x="5" y="5" width="5.5" height="12" rx="1.2" fill="#fff"/><rect x="13.5" y="5" width="5.5" height="7.5" rx="1.2" fill="#fff"/>'
  ),
};

// key, title, description, examples, kind. Kinds: search, builtin,
// service (a browser sign-in), location, whatsapp, app (a connected app,
// with its name), elsewhere (what needs Apple's programs: shown as not
// available here, with nothing to press). Controlling a Mac has no card.
const CARDS = [
  [
    'tavily',
    'Web Search',
    'Search the web for real-time news, facts, and current events by voice.',
    ['Search the web for latest AI news', "What's the current price of Bitcoin?", 'Who won the game last night?'],
    'search',
  ],
  [
    'gmail',
    'Gmail',
    'Read, reply, and send emails by voice.',
    ['Send an email to John about the meeting', 'Read my latest emails', "Reply to Sarah's email"],
    'service',
  ],
  [
    'outlook',
    'Outlook',
    'Read, reply, and send Outlook emails by voice.',
    ['Check my Outlook inbox', 'Send an email from Outlook to John', 'Reply to the latest Outlook email'],
    'service',
  ],
  [
    'slack',
    'Slack',
    'Post messages, send DMs, and manage channels by voice.',
    ['Post an update to #general', 'Send a DM to Sarah', 'Read messages in #team'],
    'service',
  ],
  [
    'github',
    'GitHub',
    'Manage issues, PRs, and notifications by voice.',
    ['Create an issue for the login bug', 'What PRs need my review?'],
    'service',
  ],
  [
    'notion',
    'Notion',
    'Search pages, read docs, and query databases by voice.',
    ['Search Notion for meeting notes', 'Read my Notion page about the project', 'Create a Notion page called Ideas'],
    'service',
  ],
  [
    'imessage',
    'iMessage',
    "Send and read iMessages hands-free. iMessage runs only on Apple's own computers.",
    ["Text Mom I'll be home by 7", 'Read my latest iMessages'],
    'elsewhere',
  ],
  [
    'telegram',
    'Telegram',
    'Send messages and manage chats by voice.',
    ['Send a Telegram to the group', 'Read my unread Telegram messages'],
    'service',
  ],
  [
    'linkedin',
    'LinkedIn',
    'Create posts, share articles, and access your profile by voice.',
    [
      'Post on LinkedIn about our new product launch',
      'Share this article on LinkedIn',
      "What's my LinkedIn profile info?",
    ],
    'service',
  ],
  [
    'calendar',
    'Google Calendar',
    'Check your schedule and create events by voice.',
    ["What's on my calendar today?", 'Create a meeting with Sarah on Friday at 2pm', 'Reschedule my 3pm to 4pm'],
    'service',
  ],
  [
    'docs',
    'Google Docs',
    'Read and create documents by voice.',
    ['Read my project proposal doc', 'Create a new document'],
    'service',
  ],
  [
    'drive',
    'Google Drive',
    'Search and find files by voice.',
    ['Find the budget spreadsheet', 'Share the proposal with Sarah'],
    'service',
  ],
  [
    'contacts',
    'Google Contacts',
    'Look up emails and phone numbers by name.',
    ["What's Sarah's email address?", "Find John's phone number"],
    'service',
  ],
  [
    'youtube',
    'YouTube',
    'Search videos and browse playlists by voice.',
    ['Search YouTube for Go tutorials', 'Show my YouTube playlists'],
    'service',
  ],
  [
    'sheets',
    'Google Sheets',
    'Read, create, and update spreadsheets by voice.',
    ['Show my spreadsheets', 'Create a spreadsheet called Expenses', 'Read the budget spreadsheet'],
    'service',
  ],
  [
    'reminders',
    'Reminders',
    "Create reminders and manage your to-do list by voice, in Apple's Reminders app.",
    ['Remind me to buy groceries at 6pm', 'Add pick up laundry to my tasks'],
    'elsewhere',
  ],
  [
    'notes',
    'Notes',
    "Quickly capture and search notes by voice, in Apple's Notes app.",
    ['Save a note about the meeting recap', 'Search my notes for meeting recap'],
    'elsewhere',
  ],
  [
    'location',
    'Location',
    'Share your location so Quorl can give local weather, directions, and nearby results.',
    [null, 'Find coffee shops near me'],
    'location',
  ],
  [
    'maps',
    'Maps',
    'Get directions and find places by voice.',
    ['Navigate to the airport', 'Find the nearest coffee shop'],
    'builtin',
  ],
  [
    'weather',
    'Weather',
    'Check the forecast and weather conditions by voice.',
    ["What's the weather in Delhi?", "How's the weather in San Francisco?"],
    'builtin',
  ],
  [
    'whatsapp',
    'WhatsApp',
    'Connect your WhatsApp by scanning a QR code.',
    ["Send a WhatsApp to Mom saying I'll be late", 'Message John on WhatsApp'],
    'whatsapp',
  ],
  [
    'composio-discord',
    'Discord',
    'Send messages and manage channels by voice.',
    ['Send a message in #general', 'Check my Discord notifications'],
    'app',
  ],
  [
    'composio-linear',
    'Linear',
    'Manage tasks and track projects by voice.',
    ['Move PROJ-123 to done', 'Create a task for the API refactor'],
    'app',
  ],
  [
    'composio-trello',
    'Trello',
    'Manage boards, create cards, and track projects by voice.',
    ['Create a card in my To Do list', 'Move the design task to Done'],
    'app',
  ],
];

// The services of the connected-accounts list that have cards of their own.
const ACCOUNT_SERVICES = ['slack', 'github', 'notion', 'linkedin', 'outlook', 'whatsapp', 'telegram', 'tavily'];

const integrations = Object.fromEntries(
  [...GOOGLE_SERVICES, 'slack', 'github', 'telegram', 'notion', 'tavily', 'linkedin', 'outlook', 'whatsapp'].map(
    (k) => [k, false]
  )
);
const composioApps = {};
const signInPolls = new Map();
let whatsappPoll = null;

// What a failed call says to the user: the service's own message from
// the body of its answer ("Connect failed (404 Not Found): {"error": ..."}"
// reads "Connect failed: ..."), never the body itself.
function failureText(err) {
  const text = errorText(err);
  const answer = /^([^(]+?) \((\d{3}[^)]*)\): ([\s\S]*)$/.exec(text);
  if (!answer) return text;
  const [, what, status, body] = answer;
  let message = '';
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed === 'object') {
      message = [parsed.error, parsed.message, parsed.detail].find((m) => typeof m === 'string' && m.trim()) || '';
      if (!message && parsed.error && typeof parsed.error.message === 'string') message = parsed.error.message;
    } else if (typeof parsed === 'string') {
      message = parsed;
    }
  } catch (e) {
    // A plain text body is the message when it is short and no markup.
    if (body.length <= 120 && !/[<{]/.test(body)) message = body.trim();
  }
  return message ? `${what}: ${message.trim()}` : `${what} (${status})`;
}
const log = (what, err) => console.error(`integrations: ${what} failed:`, errorText(err));

const serviceOf = (key) => (GOOGLE_SERVICES.includes(key) ? 'gmail' : key);
const familyOf = (key) => (GOOGLE_SERVICES.includes(key) ? GOOGLE_SERVICES : [key]);
const appKey = (name) => 'composio-' + name.toLowerCase();

// ---- cards -----------------------------------------------------------------

function buildCard([key, title, description, examples, kind]) {
  const builtin = kind === 'builtin';
  const elsewhere = kind === 'elsewhere';
  // Web search is there for every account until its check says otherwise.
  const always = builtin || kind === 'search';
  // The cards whose badge and button the service's answer changes.
  const changing = !builtin && !elsewhere;

  const tile = el('div', { class: 'icon-tile' });
  if (key === 'outlook') tile.append(el('img', { src: 'icons8-outlook-96.png', alt: '', width: 32, height: 32 }));
  else tile.innerHTML = ICONS[key];
  const badge = el('span', {
    class: 'status-badge' + (always ? ' builtin' : ''),
    id: changing ? 'status-' + key : null,
    text: always ? 'Built-in' : elsewhere ? 'Not on Linux' : kind === 'location' ? 'Not Enabled' : 'Not Connected',
  });

  const button = el('button', {
    type: 'button',
    class: 'connect-btn' + (always ? ' builtin' : ''),
    disabled: always || elsewhere,
    id: changing ? 'btn-' + key : null,
    text: always ? 'Always Active' : elsewhere ? 'Not available on Linux' : kind === 'location' ? 'Enable' : 'Connect',
    onclick:
      always || elsewhere
        ? null
        : () => {
            if (kind === 'whatsapp') toggleWhatsApp();
            else if (kind === 'location') toggleLocation();
            else if (kind === 'app') toggleComposio(key.slice('composio-'.length).toUpperCase());
            else toggleIntegration(key);
          },
  });

  return el(
    'article',
    { class: 'integration-card', id: 'card-' + key },
    el('div', { class: 'card-top' }, tile, badge),
    el('h2', { class: 'card-title', text: title }),
    el('p', { class: 'card-desc', text: description }),
    el(
      'div',
      { class: 'examples' },
      examples.map((example) =>
        el('span', {
          class: 'example',
          text: example === null ? '"What\'s the weather?" uses your location' : `"${example}"`,
        })
      )
    ),
    button
  );
}

function buildCards() {
  const grid = $('integrations-grid');
  grid.textContent = '';
  for (const card of CARDS) grid.append(buildCard(card));
}

// The cards whose state comes from the service's answer: until it comes
// they say that it is being checked, never a state as if it were known.
const CHECKED = [...GOOGLE_SERVICES, 'slack', 'github', 'notion', 'linkedin', 'outlook', 'whatsapp', 'tavily'];

function showChecking() {
  for (const key of CHECKED) {
    const look = key === 'tavily' ? ['builtin'] : [];
    showCard(key, { badge: 'Checking...', badgeLook: look, button: 'Checking...', buttonLook: look, disabled: true });
    const card = $('card-' + key);
    if (card) card.setAttribute('aria-busy', 'true');
  }
}

// badge and button of a card: texts, looks and whether the button works
function showCard(key, { badge, badgeLook = [], button, buttonLook = [], disabled = false }) {
  const badgeEl = $('status-' + key);
  const buttonEl = $('btn-' + key);
  const card = $('card-' + key);
  if (card && badge !== 'Checking...') card.removeAttribute('aria-busy');
  if (badgeEl && badge !== undefined) {
    badgeEl.textContent = badge;
    badgeEl.classList.toggle('connected', badgeLook.includes('connected'));
    badgeEl.classList.toggle('builtin', badgeLook.includes('builtin'));
  }
  if (buttonEl && button !== undefined) {
    buttonEl.textContent = button;
    buttonEl.classList.toggle('connected', buttonLook.includes('connected'));
    buttonEl.classList.toggle('builtin', buttonLook.includes('builtin'));
    buttonEl.disabled = disabled;
  }
}

function showConnected(key, connected) {
  showCard(key, {
    badge: connected ? 'Connected' : 'Not Connected',
    badgeLook: connected ? ['connected'] : [],
    button: connected ? 'Disconnect' : 'Connect',
    buttonLook: connected ? ['connected'] : [],
  });
}

const updateUI = (key) => showConnected(key, integrations[key] === true);
const updateFamily = (key) => familyOf(key).forEach(updateUI);
const updateApp = (name) => showConnected(appKey(name), composioApps[name] === true);

function setFamily(key, connected) {
  for (const k of familyOf(key)) integrations[k] = connected;
  updateFamily(key);
}

// The button says what went wrong, and gives its card back 5 s later.
function showFailure(key, err, after) {
  showCard(key, { button: 'Error: ' + failureText(err) });
  setTimeout(after, ERROR_SHOWN_MS);
}

function showProgress(key, text) {
  const button = $('btn-' + key);
  if (!button) return;
  button.textContent = text;
  button.disabled = true;
}

// ---- the service's address and the token, fetched anew before each call ----

// Why the last credentials() found nothing to call with.
let missing = '';

async function credentials() {
  const found = await serviceCredentials();
  missing = found.missing;
  return found.gatewayUrl && found.token ? { gatewayUrl: found.gatewayUrl, token: found.token } : null;
}

// A state the service could not tell: the cards say so instead of "Not
// Connected", and the section says what went wrong, with "Try Again".
function cannotRead(keys, reason) {
  for (const key of keys) {
    showCard(key, { badge: 'Unknown', button: 'Unavailable', disabled: true });
  }
  $('connections-unreachable-text').textContent =
    `Quorl's service cannot be reached, so these connections cannot be shown: ${reason}.`;
  $('connections-unreachable').hidden = false;
}

async function isConnected(service, creds) {
  const reply = await invoke('integration_check_status', { service, ...creds });
  return Boolean(reply) && reply.connected === true;
}

// A sign-in address goes to the browser only when it is an https address.
async function openSignIn(reply) {
  const url = textOf(reply && reply.url);
  if (!url) throw new Error('No sign-in address came back');
  let secure = false;
  try {
    secure = new URL(url).protocol === 'https:';
  } catch (err) {
    secure = false;
  }
  if (!secure) throw new Error('The sign-in address is not an https address');
  await invoke('open_url', { url });
}

// Runs check every `every` ms, at most `times` times, until it answers
// true (done) or the attempts are used up (expired). A failed check counts
// as an attempt and is otherwise ignored.
function poll({ every, times }, check, done, expired) {
  let attempts = 0;
  let over = false;
  const timer = setInterval(async () => {
    attempts += 1;
    const last = attempts >= times;
    if (last) clearInterval(timer);
    let ok = false;
    try {
      ok = await check();
    } catch (err) {
      ok = false;
    }
    if (over) return;
    if (ok) {
      over = true;
      clearInterval(timer);
      done();
    } else if (last) {
      over = true;
      expired();
    }
  }, every);
  return {
    stop() {
      over = true;
      clearInterval(timer);
    },
  };
}

// The card's sign-in in the browser: its own poll, one per card.
function waitForSignIn(key, check, done, expired) {
  showProgress(key, 'Waiting for authorization...');
  if (signInPolls.has(key)) signInPolls.get(key).stop();
  const end = (then) => () => {
    signInPolls.delete(key);
    then();
  };
  signInPolls.set(key, poll(SIGN_IN_POLL, check, end(done), end(expired)));
}

// ---- the product's own connections ------------------------------------------

async function checkService(key) {
  const creds = await credentials();
  if (!creds) {
    cannotRead(familyOf(key), missing);
    return;
  }
  let connected = false;
  try {
    connected = await isConnected(serviceOf(key), creds);
  } catch (err) {
    log('integration_check_status', err);
    cannotRead(familyOf(key), failureText(err));
    return;
  }
  setFamily(key, connected);
}

async function checkWebSearch() {
  const creds = await credentials();
  if (!creds) {
    cannotRead(['tavily'], missing);
    return;
  }
  let connected;
  try {
    connected = await isConnected('tavily', creds);
  } catch (err) {
    log('integration_check_status', err);
    cannotRead(['tavily'], failureText(err));
    return;
  }
  showCard(
    'tavily',
    connected
      ? {
          badge: 'Connected',
          badgeLook: ['connected'],
          button: 'Connected',
          buttonLook: ['connected', 'builtin'],
          disabled: true,
        }
      : { badge: 'Not Configured', button: 'Not Configured', disabled: true }
  );
}

async function signIn(key) {
  const creds = await credentials();
  if (!creds) return;
  const service = serviceOf(key);
  showProgress(key, 'Connecting...');
  try {
    const reply = await invoke('integration_start_auth', { service, ...creds });
    showProgress(key, 'Opening the sign-in page...');
    await openSignIn(reply);
  } catch (err) {
    log('integration_start_auth', err);
    showCard(key, { button: 'Error: ' + failureText(err) });
    setTimeout(() => updateFamily(key), ERROR_SHOWN_MS);
    return;
  }
  waitForSignIn(
    key,
    () => isConnected(service, creds),
    () => {
      analytics.integrationConnected(key);
      setFamily(key, true);
    },
    () => updateFamily(key)
  );
}

// A disconnect the service refused leaves the card connected and says so.
async function disconnect(key, { reported = true } = {}) {
  const creds = await credentials();
  if (!creds) return;
  showProgress(key, 'Disconnecting...');
  try {
    await invoke('integration_disconnect', { service: serviceOf(key), ...creds });
  } catch (err) {
    log('integration_disconnect', err);
    showFailure(key, err, () => updateFamily(key));
    return;
  }
  if (reported) analytics.integrationDisconnected(key);
  setFamily(key, false);
}

function toggleIntegration(key) {
  if (!hasShell() || !(key in integrations)) return undefined;
  return integrations[key] ? disconnect(key) : signIn(key);
}

// ---- location, answered by the native side -----------------------------------

async function checkLocation() {
  let status;
  try {
    status = await invoke('get_location_status');
  } catch (err) {
    log('get_location_status', err);
    return;
  }
  if (status === 'authorized' || status === 'authorized_when_in_use') {
    showCard('location', {
      badge: 'Enabled',
      badgeLook: ['connected'],
      button: 'Enabled',
      buttonLook: ['connected', 'builtin'],
      disabled: true,
    });
    invoke('get_location').catch(() => {});
  } else if (status === 'denied' || status === 'restricted') {
    showCard('location', { badge: 'Denied', button: 'Open Settings' });
  } else {
    showCard('location', { badge: 'Not Enabled', button: 'Enable' });
  }
}

async function toggleLocation() {
  if (!hasShell()) return;
  try {
    const status = await invoke('get_location_status');
    if (status === 'denied' || status === 'restricted') {
      await invoke('open_location_settings');
    } else if ((await invoke('request_location_permission')) === 'prompted') {
      setTimeout(checkLocation, 3000);
      setTimeout(checkLocation, 6000);
    }
  } catch (err) {
    log('location', err);
    return;
  }
  await checkLocation();
}

// ---- WhatsApp -----------------------------------------------------------------

function showDialogStep({ phone, loading, code }) {
  $('whatsapp-phone-input').hidden = !phone;
  $('whatsapp-qr-loading').hidden = !loading;
  $('whatsapp-pair-code').hidden = !code;
}

const describe = (text) => {
  $('whatsapp-qr-desc').textContent = text;
};

function stopWhatsAppPoll() {
  if (whatsappPoll) whatsappPoll.stop();
  whatsappPoll = null;
}

async function checkWhatsApp() {
  const creds = await credentials();
  if (!creds) {
    cannotRead(['whatsapp'], missing);
    return;
  }
  let connected = false;
  try {
    connected = await isConnected('whatsapp', creds);
  } catch (err) {
    log('integration_check_status', err);
    cannotRead(['whatsapp'], failureText(err));
    return;
  }
  integrations.whatsapp = connected;
  updateUI('whatsapp');
}

function closeWhatsAppModal() {
  $('whatsapp-qr-modal').hidden = true;
  stopWhatsAppPoll();
  showDialogStep({ phone: true, loading: false, code: false });
  updateUI('whatsapp');
}

function toggleWhatsApp() {
  if (!hasShell()) return undefined;
  if (integrations.whatsapp) return disconnect('whatsapp', { reported: false });
  showDialogStep({ phone: true, loading: false, code: false });
  describe('Enter your phone number to link your WhatsApp account.');
  $('whatsapp-qr-modal').hidden = false;
  $('whatsapp-pair-number').focus();
  return undefined;
}

function startWhatsAppPoll(creds) {
  stopWhatsAppPoll();
  whatsappPoll = poll(
    WHATSAPP_POLL,
    () => isConnected('whatsapp', creds),
    () => {
      whatsappPoll = null;
      integrations.whatsapp = true;
      updateUI('whatsapp');
      describe('Connected successfully!');
      setTimeout(closeWhatsAppModal, 2000);
    },
    () => {
      whatsappPoll = null;
      describe('QR code expired. Please close and try again.');
    }
  );
}

async function startPhonePairing() {
  if (!hasShell()) return;
  const creds = await credentials();
  if (!creds) return;
  const phone = $('whatsapp-pair-number').value.trim();
  if (phone === '') {
    window.alert('Please enter your WhatsApp phone number with country code');
    return;
  }
  showDialogStep({ phone: false, loading: true, code: false });
  describe('Generating pairing code...');
  let reply;
  try {
    reply = await invoke('whatsapp_pair_phone', { ...creds, phone });
  } catch (err) {
    log('whatsapp_pair_phone', err);
    showDialogStep({ phone: true, loading: false, code: false });
    describe('Failed: ' + failureText(err));
    return;
  }
  const event = textOf(reply && reply.event);
  const code = textOf(reply && reply.code);
  const error = textOf(reply && reply.error);
  if (event === 'already_connected') {
    showDialogStep({ phone: false, loading: false, code: false });
    describe('Already connected!');
    integrations.whatsapp = true;
    checkWhatsApp();
    setTimeout(closeWhatsAppModal, 1500);
  } else if (event === 'code' && code !== '') {
    showDialogStep({ phone: false, loading: false, code: true });
    $('whatsapp-pair-code-value').textContent = code;
    describe(PAIRING_STEPS);
    startWhatsAppPoll(creds);
  } else {
    // Also a reply this page does not know: the number can be tried again.
    showDialogStep({ phone: true, loading: false, code: false });
    describe('Error: ' + (error || 'The service sent no pairing code'));
  }
}

// ---- connected apps --------------------------------------------------------------

function recordApps(reply) {
  const apps = reply && Array.isArray(reply.apps) ? reply.apps : [];
  for (const app of apps) {
    if (!app || typeof app.name !== 'string') continue;
    composioApps[app.name] = app.connected === true;
    if ($('card-' + appKey(app.name))) updateApp(app.name);
  }
}

async function listApps() {
  const creds = await credentials();
  if (!creds) return;
  try {
    recordApps(await invoke('composio_list_apps', creds));
  } catch (err) {
    log('composio_list_apps', err);
  }
}

async function toggleComposio(appName) {
  if (!hasShell()) return;
  const key = appKey(appName);
  const creds = await credentials();
  if (!creds) return;
  if (composioApps[appName]) {
    showProgress(key, 'Disconnecting...');
    try {
      await invoke('composio_disconnect', { app: appName, ...creds });
    } catch (err) {
      log('composio_disconnect', err);
      showFailure(key, err, () => updateApp(appName));
      return;
    }
    composioApps[appName] = false;
    updateApp(appName);
    return;
  }
  showProgress(key, 'Connecting...');
  try {
    await openSignIn(await invoke('composio_connect', { app: appName, ...creds }));
  } catch (err) {
    log('composio_connect', err);
    showFailure(key, err, () => updateApp(appName));
    return;
  }
  waitForSignIn(
    key,
    async () => {
      const reply = await invoke('composio_list_apps', creds);
      const apps = reply && Array.isArray(reply.apps) ? reply.apps : [];
      return apps.some((a) => a && a.name === appName && a.connected === true);
    },
    () => {
      composioApps[appName] = true;
      updateApp(appName);
    },
    () => updateApp(appName)
  );
}

// ---- the connected-accounts list ------------------------------------------------

async function readAccounts() {
  const creds = await credentials();
  if (!creds) return;
  let accounts;
  try {
    const reply = await invoke('agent_api_call', { ...creds, method: 'GET', path: '/api/oauth/accounts', body: null });
    if (!reply || typeof reply.status !== 'number' || reply.status >= 400) {
      console.error('integrations: the connected accounts were refused:', reply && reply.status);
      return;
    }
    accounts = JSON.parse(reply.body);
  } catch (err) {
    log('the connected accounts', err);
    return;
  }
  if (!Array.isArray(accounts)) return;
  for (const account of accounts) {
    if (!account || account.connected !== true || typeof account.service !== 'string') continue;
    const keys =
      account.service === 'gmail'
        ? GOOGLE_SERVICES
        : ACCOUNT_SERVICES.includes(account.service)
          ? [account.service]
          : [];
    for (const key of keys) {
      if (integrations[key]) continue;
      integrations[key] = true;
      updateUI(key);
    }
  }
}

// ---- the hook ------------------------------------------------------------------------

function connectDialog() {
  $('whatsapp-pair-btn').addEventListener('click', () => startPhonePairing());
  $('whatsapp-pair-number').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      startPhonePairing();
    }
  });
  $('whatsapp-close-btn').addEventListener('click', () => closeWhatsAppModal());
  $('whatsapp-qr-modal').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) closeWhatsAppModal();
  });
}

// The states read at opening, and again on "Try Again".
function readStates() {
  showChecking();
  $('connections-unreachable').hidden = true;
  checkWebSearch();
  checkService('gmail');
  for (const key of ['slack', 'github', 'notion']) checkService(key);
  for (const key of ['linkedin', 'outlook']) checkService(key);
  checkLocation();
  checkWhatsApp();
  listApps();
  readAccounts();
}

export function init() {
  buildCards();
  connectDialog();
  if (!hasShell()) return;
  $('connections-retry').addEventListener('click', readStates);
  hotkeys.refreshAllDisplays();
  readStates();
}
