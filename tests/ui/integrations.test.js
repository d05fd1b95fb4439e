// The Connections section (ui/connections/, in the dashboard) against the
// stand-in shell, whose commands answer as the product's API service would
// through the native side: the 24 cards, the states read at opening, the
// browser sign-ins with their polls, disconnecting, the WhatsApp pairing
// dialog, the connected apps and the local cards. A fake clock drives the
// polls and the timed texts.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const suite = h.pageSuite();

const GATEWAY = 'https://api.quorl.test/';
const TOKEN = 'id-token-1';
const CREDS = { gatewayUrl: GATEWAY, token: TOKEN };
const GOOGLE = ['gmail', 'calendar', 'docs', 'drive', 'contacts', 'youtube', 'sheets'];

const KEYS = [
  'tavily',
  'gmail',
  'outlook',
  'slack',
  'github',
  'notion',
  'imessage',
  'telegram',
  'linkedin',
  'calendar',
  'docs',
  'drive',
  'contacts',
  'youtube',
  'sheets',
  'reminders',
  'notes',
  'location',
  'maps',
  'weather',
  'whatsapp',
  'composio-discord',
  'composio-linear',
  'composio-trello',
];
const BUILT_IN = ['maps', 'weather'];
// What needs Apple's programs: shown, with nothing to press.
const ELSEWHERE = ['imessage', 'reminders', 'notes'];

// The native side: `connected` holds the services the API service reports
// as connected, `apps` the connected apps.
function connectionsNative() {
  const native = new h.FakeNative();
  native.connected = new Set();
  native.apps = [
    { name: 'DISCORD', connected: false },
    { name: 'LINEAR', connected: false },
    { name: 'TRELLO', connected: false },
  ];
  native
    .reply('auth_get_user', { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' })
    .reply('get_prereq_status', { gateway_url: GATEWAY, x11: true })
    .reply('auth_get_token', TOKEN)
    .on('integration_check_status', (a) => ({ connected: native.connected.has(a.service) }))
    .reply('integration_start_auth', { url: 'https://accounts.example.com/o/auth?x=1' })
    .on('integration_disconnect', (a) => {
      native.connected.delete(a.service);
      return { disconnected: true };
    })
    .reply('open_url', null)
    .reply('check_imessage_local', false)
    .reply('get_location_status', 'unavailable')
    .fail('get_location', 'Location services not available on this platform')
    .fail('request_location_permission', 'Location services not available on this platform')
    .on('composio_list_apps', () => ({ apps: native.apps.map((a) => ({ ...a })) }))
    .reply('composio_connect', { url: 'https://apps.example.com/connect', connection_id: 'c-1' })
    .on('composio_disconnect', (a) => {
      native.apps = native.apps.map((x) => (x.name === a.app ? { ...x, connected: false } : x));
      return { disconnected: true };
    })
    .reply('agent_api_call', { status: 200, body: '[]' });
  return native;
}

async function openConnections(native, { shell = true } = {}) {
  await h.openSection(suite, {
    hash: '#superpowers',
    keep: ['connections/connections.js'],
    native,
    shell,
    clock: true,
    analyticsSpy: true,
  });
  const { page } = suite.session;
  if (shell) {
    // The last read of the opening, and the cards built.
    await h.waitFor(() => native.callsOf('agent_api_call').length === 1, { what: 'the opening reads' });
  } else {
    await page.clock.runFor(2500);
  }
  await h.waitFor(() => page.evaluate(() => document.querySelectorAll('.integration-card').length === 24), {
    what: 'the cards',
  });
  return suite.session;
}

// [badge, button, button disabled, looks] of a card, by its ids.
const card = (page, key) =>
  page.evaluate((k) => {
    const badge = document.getElementById('status-' + k);
    const button = document.getElementById('btn-' + k);
    return [
      badge ? badge.textContent : null,
      button ? button.textContent : null,
      button ? button.disabled : null,
      [badge, button]
        .filter(Boolean)
        .map((e) => e.className)
        .join(' | '),
    ];
  }, key);

const texts = async (page, key) => (await card(page, key)).slice(0, 3);

const waitCard = (page, key, expected) =>
  h.waitFor(async () => JSON.stringify(await texts(page, key)) === JSON.stringify(expected), {
    what: `${key} showing ${expected.join(' / ')}`,
  });

const NOT_CONNECTED = ['Not Connected', 'Connect', false];
const CONNECTED = ['Connected', 'Disconnect', false];
const UNKNOWN = ['Unknown', 'Unavailable', true];

// Calls of a command with these arguments.
const callsWith = (native, name, match) =>
  native.callsOf(name).filter((c) => Object.entries(match).every(([k, v]) => c.args[k] === v));

test('the 24 cards in order, as the markup starts them, with built-in icons only', async () => {
  const { page } = await openConnections(connectionsNative(), { shell: false });
  const cards = await page.evaluate(() =>
    Array.from(document.querySelectorAll('.integration-card'), (c) => ({
      id: c.id,
      title: c.querySelector('.card-title').textContent,
      badge: c.querySelector('.status-badge').textContent,
      badgeId: c.querySelector('.status-badge').id,
      button: c.querySelector('.connect-btn').textContent,
      buttonId: c.querySelector('.connect-btn').id,
      disabled: c.querySelector('.connect-btn').disabled,
      examples: Array.from(c.querySelectorAll('.example'), (e) => e.textContent),
      icon: c.querySelector('.icon-tile svg') ? 'svg' : c.querySelector('.icon-tile img').getAttribute('src'),
    }))
  );
  assert.deepEqual(
    cards.map((c) => c.id),
    KEYS.map((k) => 'card-' + k)
  );
  assert.deepEqual(
    cards.map((c) => c.title),
    [
      'Web Search',
      'Gmail',
      'Outlook',
      'Slack',
      'GitHub',
      'Notion',
      'iMessage',
      'Telegram',
      'LinkedIn',
      'Google Calendar',
      'Google Docs',
      'Google Drive',
      'Google Contacts',
      'YouTube',
      'Google Sheets',
      'Reminders',
      'Notes',
      'Location',
      'Maps',
      'Weather',
      'WhatsApp',
      'Discord',
      'Linear',
      'Trello',
    ]
  );
  for (const c of cards) {
    const key = c.id.slice('card-'.length);
    const builtIn = BUILT_IN.includes(key);
    const expected = builtIn
      ? ['Built-in', '', 'Always Active', '', true]
      : ELSEWHERE.includes(key)
        ? ['Not on Linux', '', 'Not available on Linux', '', true]
        : key === 'tavily'
          ? ['Built-in', 'status-tavily', 'Always Active', 'btn-tavily', true]
          : key === 'location'
            ? ['Not Enabled', 'status-location', 'Enable', 'btn-location', false]
            : ['Not Connected', 'status-' + key, 'Connect', 'btn-' + key, false];
    assert.deepEqual([c.badge, c.badgeId, c.button, c.buttonId, c.disabled], expected, key);
    assert.ok(c.examples.length >= 2 && c.examples.length <= 5, key);
    assert.equal(c.icon, key === 'outlook' ? 'icons8-outlook-96.png' : 'svg', key);
  }
  assert.deepEqual(cards[17].examples, ['"What\'s the weather?" uses your location', '"Find coffee shops near me"']);
  // Nothing on the page speaks of a Mac.
  assert.doesNotMatch(await page.textContent('#page-superpowers'), /\bMac\b|macOS|Safari/);
  // Nothing of the page comes from another host.
  const outside = await page.evaluate(() =>
    Array.from(
      document.querySelectorAll('[src], [href]'),
      (e) => e.getAttribute('src') || e.getAttribute('href')
    ).filter((a) => /^(https?:)?\/\//.test(a))
  );
  assert.deepEqual(outside, []);
  assert.equal(await page.$eval('#card-outlook img', (i) => i.naturalWidth), 96);
  assert.equal(
    (await page.textContent('#page-superpowers .section-subtitle')).replace(/\s+/g, ' '),
    'Connect your apps so Quorl can work with them. Hold CapsLock and speak.'
  );
  assert.deepEqual(suite.session.native.calls, []);
});

test('opening with nothing connected: what is read, with the address and token, and what it shows', async () => {
  const native = connectionsNative();
  const { page } = await openConnections(native);
  await waitCard(page, 'tavily', ['Not Configured', 'Not Configured', true]);
  const checked = native.callsOf('integration_check_status').map((c) => c.args.service);
  assert.deepEqual(checked.sort(), ['github', 'gmail', 'linkedin', 'notion', 'outlook', 'slack', 'tavily', 'whatsapp']);
  for (const c of native.callsOf('integration_check_status'))
    assert.deepEqual(c.args, { service: c.args.service, ...CREDS });
  assert.deepEqual(native.callsOf('composio_list_apps')[0].args, CREDS);
  assert.deepEqual(native.callsOf('agent_api_call')[0].args, {
    ...CREDS,
    method: 'GET',
    path: '/api/oauth/accounts',
    body: null,
  });
  assert.equal(native.callsOf('check_imessage_local').length, 0);
  for (const key of [...GOOGLE, 'slack', 'whatsapp', 'telegram', 'composio-discord']) {
    await waitCard(page, key, NOT_CONNECTED);
  }
  await waitCard(page, 'location', ['Not Enabled', 'Enable', false]);
});

test('opening with connections: the Google family as one, web search, WhatsApp, apps and the accounts list', async () => {
  const native = connectionsNative();
  native.connected = new Set(['gmail', 'tavily', 'whatsapp', 'slack']);
  native.apps[0].connected = true;
  native.apps.push({ name: 'ZOOM', connected: true });
  native.reply('agent_api_call', {
    status: 200,
    body: JSON.stringify([
      { service: 'notion', connected: true, email: 'x@example.com' },
      { service: 'telegram', connected: true },
      { service: 'github', connected: false },
      { service: 'dropbox', connected: true },
    ]),
  });
  const { page } = await openConnections(native);
  for (const key of [...GOOGLE, 'slack', 'whatsapp', 'notion', 'telegram', 'composio-discord']) {
    await waitCard(page, key, CONNECTED);
  }
  await waitCard(page, 'tavily', ['Connected', 'Connected', true]);
  assert.equal((await card(page, 'tavily'))[3], 'status-badge connected | connect-btn builtin connected');
  assert.equal((await card(page, 'gmail'))[3], 'status-badge connected | connect-btn connected');
  for (const key of ['github', 'linkedin', 'outlook', 'composio-linear'])
    assert.deepEqual(await texts(page, key), NOT_CONNECTED);
  assert.deepEqual(await h.analyticsLog(page, 'integrationConnected'), [], 'states read at opening are not reported');
});

test('a connected-accounts list that is refused, not a list or not JSON changes nothing', async () => {
  for (const reply of [
    { status: 500, body: '[{"service":"slack","connected":true}]' },
    { status: 200, body: '{"service":"slack","connected":true}' },
    { status: 200, body: '<html>' },
  ]) {
    const native = connectionsNative().reply('agent_api_call', reply);
    const { page } = await openConnections(native);
    await waitCard(page, 'tavily', ['Not Configured', 'Not Configured', true]);
    assert.deepEqual(await texts(page, 'slack'), NOT_CONNECTED, JSON.stringify(reply));
    await suite.session.context.close();
    suite.session = null;
  }
  // "gmail" stands for the seven Google cards.
  const native = connectionsNative().reply('agent_api_call', {
    status: 200,
    body: '[{"service":"gmail","connected":true}]',
  });
  const { page } = await openConnections(native);
  for (const key of GOOGLE) await waitCard(page, key, CONNECTED);
});

test('a Google card signs the family in as "gmail" and reports its own key; disconnecting any clears all seven', async () => {
  const native = connectionsNative();
  const start = native.hold('integration_start_auth');
  const open = native.hold('open_url');
  const { page } = await openConnections(native);
  await waitCard(page, 'calendar', NOT_CONNECTED);
  await page.click('#btn-calendar');
  await h.waitFor(() => start.waiting === 1, { what: 'the start of the sign-in' });
  assert.deepEqual(await texts(page, 'calendar'), ['Not Connected', 'Connecting...', true]);
  assert.deepEqual(native.callsOf('integration_start_auth')[0].args, { service: 'gmail', ...CREDS });
  start.resolve({ url: 'https://accounts.example.com/o/auth?x=1' });
  await h.waitFor(() => open.waiting === 1, { what: 'open_url' });
  assert.deepEqual(await texts(page, 'calendar'), ['Not Connected', 'Opening the sign-in page...', true]);
  assert.deepEqual(native.callsOf('open_url')[0].args, { url: 'https://accounts.example.com/o/auth?x=1' });
  open.resolve(null);
  await waitCard(page, 'calendar', ['Not Connected', 'Waiting for authorization...', true]);

  const polls = () => callsWith(native, 'integration_check_status', { service: 'gmail' }).length;
  const before = polls();
  await page.clock.runFor(5000);
  await h.waitFor(() => polls() === before + 1, { what: 'the first poll' });
  native.connected.add('gmail');
  await page.clock.runFor(5000);
  for (const key of GOOGLE) await waitCard(page, key, CONNECTED);
  assert.deepEqual(await h.analyticsLog(page, 'integrationConnected'), [['integrationConnected', 'calendar']]);
  await page.clock.runFor(20000);
  assert.equal(polls(), before + 2, 'the poll stopped');

  await page.click('#btn-docs');
  for (const key of GOOGLE) await waitCard(page, key, NOT_CONNECTED);
  assert.deepEqual(native.callsOf('integration_disconnect')[0].args, { service: 'gmail', ...CREDS });
  assert.deepEqual(await h.analyticsLog(page, 'integrationDisconnected'), [['integrationDisconnected', 'docs']]);
});

test('a sign-in never completed gives the card back after 60 polls of 5 s', async () => {
  const native = connectionsNative();
  const { page } = await openConnections(native);
  await waitCard(page, 'github', NOT_CONNECTED);
  await page.click('#btn-github');
  await waitCard(page, 'github', ['Not Connected', 'Waiting for authorization...', true]);
  const polls = () => callsWith(native, 'integration_check_status', { service: 'github' }).length;
  const before = polls();
  await page.clock.runFor(59 * 5000);
  await h.waitFor(() => polls() === before + 59, { what: '59 polls' });
  assert.deepEqual(await texts(page, 'github'), ['Not Connected', 'Waiting for authorization...', true]);
  await page.clock.runFor(5000);
  await waitCard(page, 'github', NOT_CONNECTED);
  await page.clock.runFor(60000);
  assert.equal(polls(), before + 60);
});

test('a sign-in that cannot start says why on its button for 5 s; only https addresses are opened', async () => {
  const native = connectionsNative();
  const { page } = await openConnections(native);
  await waitCard(page, 'slack', NOT_CONNECTED);
  const cases = [
    // The service's message, never its body.
    [
      () => native.fail('integration_start_auth', 'Auth failed (502 Bad Gateway): <b>down</b>'),
      'Error: Auth failed (502 Bad Gateway)',
    ],
    [
      () =>
        native.fail(
          'integration_start_auth',
          'Connect failed (404 Not Found): {"error": "No such service: slack", "code": 17}'
        ),
      'Error: Connect failed: No such service: slack',
    ],
    [
      () => native.fail('integration_start_auth', 'Connect failed (404 Not Found): {"detail": {"x": 1}}'),
      'Error: Connect failed (404 Not Found)',
    ],
    [
      () => native.fail('integration_start_auth', 'Connect failed (503 Service Unavailable): try later'),
      'Error: Connect failed: try later',
    ],
    [() => native.reply('integration_start_auth', { url: null }), 'Error: No sign-in address came back'],
    [
      () => native.reply('integration_start_auth', { url: 'http://accounts.example.com/' }),
      'Error: The sign-in address is not an https address',
    ],
    [
      () => native.reply('integration_start_auth', { url: 'file:///etc/passwd' }),
      'Error: The sign-in address is not an https address',
    ],
    [
      () =>
        native
          .reply('integration_start_auth', { url: 'https://ok.example.com/' })
          .fail('open_url', 'Failed to open URL: no browser'),
      'Error: Failed to open URL: no browser',
    ],
  ];
  for (const [arrange, shown] of cases) {
    arrange();
    await page.click('#btn-slack');
    await waitCard(page, 'slack', ['Not Connected', shown, false]);
    assert.equal(await page.$$eval('#btn-slack b', (b) => b.length), 0);
    await page.clock.runFor(4999);
    assert.deepEqual(await texts(page, 'slack'), ['Not Connected', shown, false]);
    await page.clock.runFor(1);
    await waitCard(page, 'slack', NOT_CONNECTED);
  }
  assert.deepEqual(
    native.callsOf('open_url').map((c) => c.args.url),
    ['https://ok.example.com/']
  );
});

test('a refused disconnect keeps the card connected and shows the error for 5 s', async () => {
  const native = connectionsNative();
  native.connected.add('notion');
  const { page } = await openConnections(native);
  await waitCard(page, 'notion', CONNECTED);
  native.fail('integration_disconnect', 'Disconnect failed (500 Internal Server Error): try later');
  await page.click('#btn-notion');
  await waitCard(page, 'notion', ['Connected', 'Error: Disconnect failed: try later', false]);
  await page.clock.runFor(5000);
  await waitCard(page, 'notion', CONNECTED);
  assert.deepEqual(await h.analyticsLog(page, 'integrationDisconnected'), []);
});

test('without an address or a token nothing is sent, and the cards say their state is unknown', async () => {
  for (const [native, reason] of [
    [connectionsNative().reply('auth_get_token', null), 'Quorl could not get your sign-in for its service'],
    [connectionsNative().reply('get_prereq_status', null), 'Quorl does not know the address of its service'],
  ]) {
    native.connected.add('slack');
    suite.session = null;
    await h.openSection(suite, { hash: '#superpowers', keep: ['connections/connections.js'], native, clock: true });
    const { page } = suite.session;
    await h.waitFor(() => native.callsOf('auth_get_token').length >= 9, { what: 'the opening reads' });
    await waitCard(page, 'slack', UNKNOWN);
    for (const name of ['integration_check_status', 'integration_start_auth', 'composio_list_apps', 'agent_api_call']) {
      assert.equal(native.callsOf(name).length, 0, name);
    }
    for (const key of [...GOOGLE, 'whatsapp']) assert.deepEqual(await texts(page, key), UNKNOWN, key);
    assert.deepEqual(await texts(page, 'tavily'), UNKNOWN);
    assert.equal(
      await page.textContent('#connections-unreachable-text'),
      `Quorl's service cannot be reached, so these connections cannot be shown: ${reason}.`
    );
    await suite.session.context.close();
    suite.session = null;
  }
});

test('a service that cannot be reached is said so, with a retry that reads the states again', async () => {
  const native = connectionsNative();
  native.fail('integration_check_status', 'HTTP request failed: Could not connect to server');
  const { page } = await openConnections(native);
  await waitCard(page, 'slack', UNKNOWN);
  for (const key of [...GOOGLE, 'github', 'notion', 'linkedin', 'outlook', 'whatsapp']) {
    assert.deepEqual(await texts(page, key), UNKNOWN, key);
  }
  assert.equal(await page.isVisible('#connections-unreachable'), true);
  assert.equal(
    await page.textContent('#connections-unreachable-text'),
    "Quorl's service cannot be reached, so these connections cannot be shown: HTTP request failed: Could not connect to server."
  );
  // The service is back: "Try Again" reads every state again.
  native.connected.add('slack');
  native.on('integration_check_status', (a) => ({ connected: native.connected.has(a.service) }));
  const before = native.callsOf('integration_check_status').length;
  await page.click('#connections-retry');
  await waitCard(page, 'slack', CONNECTED);
  for (const key of GOOGLE) await waitCard(page, key, NOT_CONNECTED);
  assert.equal(await page.isVisible('#connections-unreachable'), false);
  assert.equal(native.callsOf('integration_check_status').length - before, 8);
});

const dialog = (page) =>
  page.evaluate(() => ({
    open: !document.getElementById('whatsapp-qr-modal').hidden,
    desc: document.getElementById('whatsapp-qr-desc').textContent,
    phone: !document.getElementById('whatsapp-phone-input').hidden,
    loading: !document.getElementById('whatsapp-qr-loading').hidden,
    code: document.getElementById('whatsapp-pair-code').hidden
      ? null
      : document.getElementById('whatsapp-pair-code-value').textContent,
  }));

const ASKING = {
  open: true,
  desc: 'Enter your phone number to link your WhatsApp account.',
  phone: true,
  loading: false,
  code: null,
};

async function waitDialog(page, expected) {
  await h.waitFor(async () => JSON.stringify(await dialog(page)) === JSON.stringify(expected), {
    what: `the dialog: ${JSON.stringify(expected)}`,
  });
}

test('WhatsApp: the number is asked for, a code is shown and polled until linked, then the dialog closes', async () => {
  const native = connectionsNative();
  const pair = native.hold('whatsapp_pair_phone');
  const { page } = await openConnections(native);
  await waitCard(page, 'whatsapp', NOT_CONNECTED);
  await page.click('#btn-whatsapp');
  assert.deepEqual(await dialog(page), ASKING);
  assert.equal(native.callsOf('whatsapp_pair_phone').length, 0);

  // Empty, or blanks only: the alert, nothing sent.
  const alerts = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    return d.accept();
  });
  for (const typed of ['', '   ']) {
    await page.fill('#whatsapp-pair-number', typed);
    await page.click('#whatsapp-pair-btn');
    await h.waitFor(() => alerts.length === (typed ? 2 : 1), { what: 'the alert' });
  }
  assert.deepEqual(alerts, Array(2).fill('Please enter your WhatsApp phone number with country code'));

  await page.fill('#whatsapp-pair-number', '  +91 98765 43210 ');
  await page.press('#whatsapp-pair-number', 'Enter');
  await h.waitFor(() => pair.waiting === 1, { what: 'the pairing request' });
  assert.deepEqual(native.callsOf('whatsapp_pair_phone')[0].args, { ...CREDS, phone: '+91 98765 43210' });
  assert.deepEqual(await dialog(page), {
    open: true,
    desc: 'Generating pairing code...',
    phone: false,
    loading: true,
    code: null,
  });
  pair.resolve({ event: 'code', code: '<i>KX7Q-2P9D</i>', error: null });
  const showing = {
    open: true,
    desc: 'Open WhatsApp > Settings > Linked Devices > Link a Device > Link with phone number',
    phone: false,
    loading: false,
    code: '<i>KX7Q-2P9D</i>',
  };
  await waitDialog(page, showing);

  const polls = () => callsWith(native, 'integration_check_status', { service: 'whatsapp' }).length;
  const before = polls();
  await page.clock.runFor(2000);
  await h.waitFor(() => polls() === before + 1, { what: 'the first poll' });
  native.connected.add('whatsapp');
  await page.clock.runFor(2000);
  await waitDialog(page, { ...showing, desc: 'Connected successfully!' });
  await waitCard(page, 'whatsapp', CONNECTED);
  await page.clock.runFor(1999);
  assert.equal((await dialog(page)).open, true);
  await page.clock.runFor(1);
  await h.waitFor(async () => !(await dialog(page)).open, { what: 'the dialog closed' });
  assert.equal(await page.inputValue('#whatsapp-pair-number'), '  +91 98765 43210 ', 'the field keeps its text');
  assert.deepEqual(await h.analyticsLog(page, 'integrationConnected'), []);

  // Connected: the button unlinks without the dialog.
  await page.click('#btn-whatsapp');
  await waitCard(page, 'whatsapp', NOT_CONNECTED);
  assert.deepEqual(native.callsOf('integration_disconnect').at(-1).args, { service: 'whatsapp', ...CREDS });
  assert.deepEqual(await h.analyticsLog(page, 'integrationDisconnected'), []);
});

test('WhatsApp: a code never used expires after 90 polls of 2 s and the dialog stays open', async () => {
  const native = connectionsNative().reply('whatsapp_pair_phone', { event: 'code', code: '1234-5678', error: null });
  const { page } = await openConnections(native);
  await page.click('#btn-whatsapp');
  await page.fill('#whatsapp-pair-number', '+1 555 0100');
  await page.click('#whatsapp-pair-btn');
  await h.waitFor(async () => (await dialog(page)).code === '1234-5678', { what: 'the code' });
  const polls = () => callsWith(native, 'integration_check_status', { service: 'whatsapp' }).length;
  const before = polls();
  await page.clock.runFor(90 * 2000);
  await h.waitFor(async () => (await dialog(page)).desc === 'QR code expired. Please close and try again.', {
    what: 'expired',
  });
  assert.equal(polls(), before + 90);
  assert.equal((await dialog(page)).open, true);
  await page.clock.runFor(20000);
  assert.equal(polls(), before + 90);
  // A click on the darkened ground closes it like "Close".
  await page.mouse.click(5, 5);
  await h.waitFor(async () => !(await dialog(page)).open, { what: 'closed' });
  await page.click('#btn-whatsapp');
  assert.deepEqual(await dialog(page), ASKING);
});

test('WhatsApp: already linked, an error, a reply without a code, a failure; closing stops the poll', async () => {
  const native = connectionsNative();
  const { page } = await openConnections(native);
  await page.click('#btn-whatsapp');
  // Once the request has arrived the dialog has left the previous answer
  // behind, so that two answers with the same text cannot be mistaken.
  const pairWith = async (reply) => {
    if (reply instanceof Error) native.fail('whatsapp_pair_phone', reply.message);
    else native.reply('whatsapp_pair_phone', reply);
    const sent = native.callsOf('whatsapp_pair_phone').length;
    await page.fill('#whatsapp-pair-number', '+44 20 7946 0000');
    await page.click('#whatsapp-pair-btn');
    await h.waitFor(() => native.callsOf('whatsapp_pair_phone').length === sent + 1, { what: 'the request' });
  };
  const again = (desc) => ({ open: true, desc, phone: true, loading: false, code: null });
  for (const [reply, desc] of [
    [{ event: 'error', code: null, error: 'Number <b>not</b> on WhatsApp' }, 'Error: Number <b>not</b> on WhatsApp'],
    [{ event: 'unknown', code: null, error: null }, 'Error: The service sent no pairing code'],
    [{ event: 'code', code: '', error: null }, 'Error: The service sent no pairing code'],
    [new Error('Pair phone failed (503 Service Unavailable): busy'), 'Failed: Pair phone failed: busy'],
  ]) {
    await pairWith(reply);
    await waitDialog(page, again(desc));
  }

  // A code, then "Close": the poll stops.
  await pairWith({ event: 'code', code: '9999', error: null });
  await h.waitFor(async () => (await dialog(page)).code === '9999', { what: 'the code' });
  await page.click('#whatsapp-close-btn');
  const polls = () => callsWith(native, 'integration_check_status', { service: 'whatsapp' }).length;
  const before = polls();
  await page.clock.runFor(10000);
  assert.equal(polls(), before);

  native.connected.add('whatsapp');
  await page.click('#btn-whatsapp');
  await pairWith({ event: 'already_connected', code: null, error: null });
  await waitDialog(page, { open: true, desc: 'Already connected!', phone: false, loading: false, code: null });
  await waitCard(page, 'whatsapp', CONNECTED);
  await page.clock.runFor(1500);
  await h.waitFor(async () => !(await dialog(page)).open, { what: 'closed' });
});

test('connected apps: connect through the browser and a poll of the list; a refused disconnect shows its error', async () => {
  const native = connectionsNative();
  const { page } = await openConnections(native);
  await waitCard(page, 'composio-linear', NOT_CONNECTED);
  await page.click('#btn-composio-linear');
  await waitCard(page, 'composio-linear', ['Not Connected', 'Waiting for authorization...', true]);
  assert.deepEqual(native.callsOf('composio_connect')[0].args, { app: 'LINEAR', ...CREDS });
  assert.deepEqual(native.callsOf('open_url')[0].args, { url: 'https://apps.example.com/connect' });
  const lists = () => native.callsOf('composio_list_apps').length;
  const before = lists();
  // Another app's entry, or a name in other letters, is not this one.
  native.apps = [
    { name: 'linear', connected: true },
    { name: 'TRELLO', connected: true },
    { name: 'LINEAR', connected: false },
  ];
  await page.clock.runFor(5000);
  await h.waitFor(() => lists() === before + 1, { what: 'the first poll' });
  native.apps[2].connected = true;
  await page.clock.runFor(5000);
  await waitCard(page, 'composio-linear', CONNECTED);
  assert.deepEqual(await texts(page, 'composio-trello'), NOT_CONNECTED, 'the poll records only its own app');

  native.fail('composio_disconnect', 'Disconnect failed (404 Not Found): no such connection');
  await page.click('#btn-composio-linear');
  await waitCard(page, 'composio-linear', ['Connected', 'Error: Disconnect failed: no such connection', false]);
  await page.clock.runFor(5000);
  await waitCard(page, 'composio-linear', CONNECTED);
  native.reply('composio_disconnect', { disconnected: true });
  await page.click('#btn-composio-linear');
  await waitCard(page, 'composio-linear', NOT_CONNECTED);
  assert.deepEqual(native.callsOf('composio_disconnect').at(-1).args, { app: 'LINEAR', ...CREDS });

  // A start without an address says so and gives the button back.
  native.reply('composio_connect', { url: null, connection_id: null });
  await page.click('#btn-composio-trello');
  await waitCard(page, 'composio-trello', ['Not Connected', 'Error: No sign-in address came back', false]);
  await page.clock.runFor(5000);
  await waitCard(page, 'composio-trello', NOT_CONNECTED);
});

test('on this desktop iMessage, Reminders and Notes offer nothing to press, and location stays off', async () => {
  const native = connectionsNative();
  const { page, logs } = await openConnections(native);
  for (const key of ['imessage', 'reminders', 'notes']) {
    assert.deepEqual(
      await page.$eval(`#card-${key}`, (c) => [
        c.querySelector('.status-badge').textContent,
        c.querySelector('.connect-btn').textContent,
        c.querySelector('.connect-btn').disabled,
      ]),
      ['Not on Linux', 'Not available on Linux', true],
      key
    );
  }
  assert.equal(native.callsOf('check_imessage_local').length, 0);

  await page.click('#btn-location');
  await h.waitFor(() => logs.some((l) => l.includes('Location services not available')), {
    what: 'the logged failure',
  });
  assert.equal(native.callsOf('request_location_permission').length, 1);
  assert.deepEqual(await texts(page, 'location'), ['Not Enabled', 'Enable', false]);
});

// A slow service: until its answer comes, the cards say they are being
// checked (and are busy to a screen reader), never a state as if it were
// known: not "Not Connected" for Gmail, not "Always Active" for web search.
test('while the service has not answered, the cards say they are checking, in both looks at the smallest size', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const native = connectionsNative();
    native.connected.add('gmail');
    const checks = native.hold('integration_check_status');
    suite.session = null;
    await h.openSection(suite, {
      hash: '#superpowers',
      keep: ['connections/connections.js'],
      native,
      colorScheme,
      viewport: { width: 800, height: 500 },
    });
    const { page } = suite.session;
    await h.waitFor(() => checks.waiting === 8, { what: 'the checks asked' });
    const CHECKING = ['Checking...', 'Checking...', true];
    for (const key of ['gmail', 'calendar', 'slack', 'whatsapp', 'tavily']) {
      assert.deepEqual(await texts(page, key), CHECKING, key);
      assert.equal(await page.getAttribute(`#card-${key}`, 'aria-busy'), 'true', key);
    }
    while (checks.waiting > 0) {
      const [call] = native.callsOf('integration_check_status').slice(-checks.waiting);
      checks.resolve({ connected: native.connected.has(call.args.service) });
    }
    await waitCard(page, 'gmail', CONNECTED);
    await waitCard(page, 'slack', NOT_CONNECTED);
    assert.equal(await page.getAttribute('#card-gmail', 'aria-busy'), null);
    assert.deepEqual(await texts(page, 'tavily'), ['Not Configured', 'Not Configured', true]);
    await suite.session.context.close();
    suite.session = null;
  }
});
