// The Agents section's creator chat (ui/agents/, in the dashboard) against a
// stand-in API service and the events of the native creator stream: a fresh
// chat from a draft, its questions, preview and success cards, resuming a
// stored conversation, a stream that ends before the agent is complete,
// the failures, and the input.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/agents-fixture');

const suite = h.pageSuite();

const STREAM_EVENTS = ['creator-event', 'creator-done', 'creator-error'];

// The chat as a user sees it: one entry per row.
const chat = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll('#agents-chat-messages .agents-chat-row'), (row) => {
      if (row.classList.contains('thinking')) return ['thinking'];
      if (row.classList.contains('user')) return ['user', row.textContent];
      const error = row.querySelector('.agents-chat-error');
      if (error) return ['error', error.textContent];
      const preview = row.querySelector('.agents-preview-card');
      if (preview) {
        return [
          'preview',
          preview.querySelector('.agents-preview-name').textContent,
          preview.querySelector('.agents-preview-desc').textContent,
          Array.from(preview.querySelectorAll('.agents-preview-field'), (e) => e.textContent),
          Array.from(preview.querySelectorAll('.agents-tool-tag'), (e) => e.textContent),
        ];
      }
      const success = row.querySelector('.agents-success-card');
      if (success) return ['success', ...Array.from(success.children, (e) => e.textContent)];
      const bubble = row.querySelector('.agents-bubble.bot');
      const chips = Array.from(
        row.querySelectorAll('.agents-chip'),
        (c) => c.textContent + (c.disabled ? ' (used)' : '')
      );
      return chips.length ? ['question', bubble.innerHTML, chips] : ['bot', bubble.innerHTML];
    })
  );

const input = (page) =>
  page.evaluate(() => {
    const i = document.getElementById('agents-chat-input');
    return {
      value: i.value,
      disabled: i.disabled,
      send: !document.getElementById('agents-chat-send').disabled,
      focused: document.activeElement === i,
    };
  });

const event = (page, value) => h.emit(page, 'creator-event', typeof value === 'string' ? value : JSON.stringify(value));

const WELCOME = [
  'question',
  '<p>What kind of agent would you like to create? Pick a template or describe your own:</p>\n',
  [
    'Morning email summary with priority categorization',
    'Auto-draft replies for meeting requests',
    'Inbox triage — categorize and flag urgent emails',
    'Weekly email digest sent to Slack or WhatsApp',
  ],
];

async function openDraft(api, draft) {
  api.reply('GET', '/api/agents', [draft]);
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  await page.click('.agents-card');
  await h.waitFor(async () => (await f.view(page)).views[0] === 'creator', { what: 'the chat' });
  await api.native.settled();
  return page;
}

test('a fresh chat from a draft: the welcome, the start linked to the draft, questions, chips, preview, success', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/oauth/accounts', [{ service: 'google', connected: true }]);
  api.reply('POST', '/api/creator/start', { session_id: 's-1' });
  api.reply('POST', '/api/creator/message', {});
  let listensAtStream = null;
  api.native.on('creator_stream', () => {
    listensAtStream = STREAM_EVENTS.filter((n) => api.native.listens.includes(n));
    return null;
  });
  const page = await openDraft(api, { id: 'd 1', name: 'Draft', status: 'draft', description: 'Sort my inbox' });
  assert.deepEqual(await f.view(page), { views: ['creator'], header: false });
  assert.deepEqual(await chat(page), [WELCOME]);
  assert.deepEqual(await input(page), { value: 'Sort my inbox', disabled: false, send: true, focused: true });
  assert.equal(await page.getAttribute('#agents-chat-messages .agents-chat-avatar', 'src'), 'quorl-avatar.png');

  await page.click('#agents-chat-send');
  await h.waitFor(() => api.native.callsOf('creator_stream').length === 1, { what: 'the stream' });
  await api.native.settled();
  assert.deepEqual(api.bodies('POST', '/api/creator/start'), [
    { initial_message: 'Sort my inbox', connected_services: ['gmail'], agent_id: 'd 1' },
  ]);
  assert.deepEqual(api.native.callsOf('creator_stream')[0].args, {
    gatewayUrl: f.GATEWAY,
    token: f.TOKEN,
    sessionId: 's-1',
  });
  assert.deepEqual(listensAtStream, STREAM_EVENTS, 'the listeners come before the stream');
  assert.deepEqual((await chat(page)).slice(1), [['user', 'Sort my inbox'], ['thinking']]);
  assert.deepEqual(await input(page), { value: '', disabled: true, send: false, focused: false });

  await event(page, { action: 'thinking' });
  await event(page, { action: 'tool_call', tool_args: {} });
  await event(page, { action: 'tool_result' });
  await event(page, 'not json {');
  await event(page, { action: 'dance', text: 'ignored' });
  assert.deepEqual((await chat(page)).slice(1), [['user', 'Sort my inbox'], ['thinking']], 'one thinking bubble');

  await event(page, {
    action: 'ask_user',
    text: 'Which **labels**?',
    tool_args: { options: ['Work', 'Personal', 42] },
  });
  assert.deepEqual((await chat(page)).slice(2), [
    ['question', '<p>Which <strong>labels</strong>?</p>\n', ['Work', 'Personal', '42']],
  ]);
  assert.deepEqual(await input(page), { value: '', disabled: false, send: false, focused: true });

  await page.click('.agents-chip >> text=Personal');
  await h.waitFor(() => api.count('POST', '/api/creator/message') === 1, { what: 'the message' });
  assert.deepEqual(api.bodies('POST', '/api/creator/message'), [{ session_id: 's-1', message: 'Personal' }]);
  assert.deepEqual((await chat(page)).slice(2), [
    ['question', '<p>Which <strong>labels</strong>?</p>\n', ['Work (used)', 'Personal (used)', '42 (used)']],
    ['user', 'Personal'],
    ['thinking'],
  ]);
  assert.deepEqual(
    await page.evaluate(() => getComputedStyle(document.querySelector('.agents-chip:disabled')).opacity),
    '0.5'
  );
  assert.equal(
    await page.evaluate(() => document.querySelectorAll('.agents-chip:not(:disabled)').length),
    4,
    'only that bubble'
  );

  await event(page, {
    action: 'preview',
    tool_args: {
      name: 'Inbox <b>Sorter</b>',
      description: 'Sorts <i>mail</i>',
      trigger_type: 'cron',
      cron_expression: '0 8 * * 1-5',
      tool_categories: ['email', 'slack'],
    },
  });
  await event(page, {
    action: 'preview',
    tool_args: { trigger_type: 'webhook', max_turns: 3, model_provider: 'claude', instruction_mode: 'short' },
  });
  await event(page, { action: 'agent_created', tool_args: { agent_id: 'n 1', agent_name: 'Inbox Sorter' } });
  await event(page, { action: 'complete', text: 'All *set*!' });
  assert.deepEqual((await chat(page)).slice(4), [
    [
      'preview',
      'Inbox <b>Sorter</b>',
      'Sorts <i>mail</i>',
      // What the draft lacks is not shown as a choice it made.
      ['TriggerWeekdays at 8:00 AM'],
      ['Gmail', 'Slack'],
    ],
    ['preview', 'Untitled Agent', '', ['TriggerWebhook', 'Max Turns3', 'Modelclaude', 'Instructionsshort'], []],
    ['success', '✅', 'Agent Created!', 'Inbox Sorter is now ready.', 'View AgentCreate Another'],
    ['bot', '<p>All <em>set</em>!</p>\n'],
  ]);
  assert.equal((await input(page)).disabled, true);

  // Once the chat is done, a late stream failure shows nothing.
  await h.emit(page, 'creator-error', 'Stream error: reset');
  await h.emit(page, 'creator-done', null);
  assert.equal((await chat(page)).length, 8);

  api.reply('GET', '/api/agents/n%201', { id: 'n 1', name: 'Inbox Sorter', status: 'active' });
  api.reply('GET', '/api/agents/n%201/executions', []);
  await page.click('.agents-success-view');
  await h.waitFor(() => api.count('GET', '/api/agents/n%201') === 1, { what: 'the new agent' });
  await api.native.settled();
  assert.deepEqual(await f.view(page), { views: ['detail'], header: false });
  assert.equal(await page.textContent('.agents-detail-title'), 'Inbox Sorter');
  // The closed chat's listeners are gone.
  await event(page, { action: 'ask_user', text: 'Late' });
  assert.equal((await chat(page)).length, 8);
});

test('resuming a stored conversation: its messages, the stream before the resume request, the replay skipped', async () => {
  const api = new f.FakeAgentsApi();
  const stored = [
    { action: 'thinking' },
    { action: 'ask_user', text: 'Old question' },
    { action: 'tool_call' },
    { action: 'tool_result' },
    { action: 'ask_user', text: 'Which inbox?', tool_args: { options: ['Work'] } },
  ];
  api.reply('GET', '/api/creator/sessions/cs%2F1', { id: 'cs/1', events: stored });
  api.reply('GET', '/api/creator/sessions/cs%2F1/messages', [
    { role: 'user', content: 'Hi <b>there</b>' },
    { role: 'assistant', content: 'Hello **you**' },
    {
      role: 'assistant',
      content: 'ignored',
      tool_calls: [{ name: 'ask_user', args: { question: 'Which inbox?', options: ['Work', 'Home'] } }],
    },
    { role: 'system', content: 'skip me' },
    { role: 'tool', content: 'skip me too' },
  ]);
  api.reply('POST', '/api/creator/resume', {});
  api.reply('POST', '/api/creator/message', {});
  const page = await openDraft(api, { id: 'd2', status: 'draft', creator_session_id: 'cs/1' });
  assert.deepEqual(await chat(page), [
    ['user', 'Hi <b>there</b>'],
    ['bot', '<p>Hello <strong>you</strong></p>\n'],
    ['question', '<p>Which inbox?</p>\n', ['Work', 'Home']],
  ]);
  assert.deepEqual(await input(page), { value: '', disabled: false, send: false, focused: true });
  assert.equal(api.native.callsOf('creator_stream').length, 0);

  await page.fill('#agents-chat-input', '  Work inbox ');
  await page.press('#agents-chat-input', 'Enter');
  await h.waitFor(() => api.count('POST', '/api/creator/resume') === 1, { what: 'the resume request' });
  const order = api.native.calls
    .filter(
      (c) => c.name === 'creator_stream' || (c.name === 'agent_api_call' && c.args.path === '/api/creator/resume')
    )
    .map((c) => c.name);
  assert.deepEqual(order, ['creator_stream', 'agent_api_call'], 'the stream is connected first');
  assert.deepEqual(api.bodies('POST', '/api/creator/resume'), [{ session_id: 'cs/1', message: 'Work inbox' }]);
  assert.equal(api.native.callsOf('creator_stream')[0].args.sessionId, 'cs/1');
  assert.equal(api.count('POST', '/api/creator/start'), 0);

  for (const e of stored) await event(page, e);
  assert.deepEqual((await chat(page)).slice(3), [['user', 'Work inbox'], ['thinking']], 'the replay is not drawn');
  await event(page, { action: 'ask_user', text: 'New question', tool_args: { options: [] } });
  assert.deepEqual((await chat(page)).slice(4), [['bot', '<p>New question</p>\n']]);

  await page.fill('#agents-chat-input', 'More');
  await page.click('#agents-chat-send');
  await h.waitFor(() => api.count('POST', '/api/creator/message') === 1, { what: 'the message' });
  assert.deepEqual(api.bodies('POST', '/api/creator/message'), [{ session_id: 'cs/1', message: 'More' }]);
  assert.equal(api.native.callsOf('creator_stream').length, 1);
});

test('a stored conversation without messages: its last question, else a welcome back; no session: a fresh chat', async () => {
  const cases = [
    [
      'messages empty',
      (api) => {
        api.reply('GET', '/api/creator/sessions/c1', {
          id: 'c1',
          events: [
            { action: 'ask_user', text: 'First?' },
            { action: 'ask_user', text: 'Second?', tool_args: { options: ['Yes'] } },
            { action: 'ask_user' },
          ],
        });
        api.reply('GET', '/api/creator/sessions/c1/messages', []);
      },
      [['question', '<p>Second?</p>\n', ['Yes']]],
      '',
    ],
    [
      'messages fail, no question',
      (api) => {
        api.reply('GET', '/api/creator/sessions/c1', { id: 'c1' });
        api.reply('GET', '/api/creator/sessions/c1/messages', f.FakeAgentsApi.status(500, {}));
      },
      [['bot', '<p>Welcome back! You can continue describing your agent or answer the pending question.</p>\n']],
      '',
    ],
    [
      'the session is gone',
      (api) => api.reply('GET', '/api/creator/sessions/c1', f.FakeAgentsApi.status(404, { error: 'gone' })),
      [WELCOME],
      'Continue creating this agent',
    ],
    [
      'the session has no id',
      (api) => api.reply('GET', '/api/creator/sessions/c1', {}),
      [WELCOME],
      'Continue creating this agent',
    ],
  ];
  const api = new f.FakeAgentsApi();
  let page = null;
  for (const [what, arrange, rows, value] of cases) {
    arrange(api);
    if (page) {
      await page.click('#agents-creator-back');
      await api.native.settled();
      await page.click('.agents-card');
      await h.waitFor(async () => (await f.view(page)).views[0] === 'creator', { what: 'the chat' });
      await api.native.settled();
    } else {
      page = await openDraft(api, { id: 'd3', status: 'draft', creator_session_id: 'c1' });
    }
    assert.deepEqual(await chat(page), rows, what);
    assert.equal((await input(page)).value, value, what);
  }
});

test('"Create Another": a fresh chat not linked to the draft, each later event drawn once', async () => {
  const api = new f.FakeAgentsApi();
  let sessions = 0;
  api.on('POST', '/api/creator/start', () => ({ session_id: `s-${++sessions}` }));
  const page = await openDraft(api, { id: 'd4', status: 'draft' });
  assert.equal((await input(page)).value, 'Continue creating this agent');
  await page.click('#agents-chat-send');
  await h.waitFor(() => api.native.callsOf('creator_stream').length === 1, { what: 'the stream' });
  await api.native.settled();
  await event(page, { action: 'agent_created', tool_args: { agent_id: 'n1' } });
  assert.deepEqual((await chat(page)).at(-1), [
    'success',
    '✅',
    'Agent Created!',
    'Your agent is now ready.',
    'View AgentCreate Another',
  ]);
  await page.click('.agents-success-another');
  assert.deepEqual(await chat(page), [WELCOME]);
  assert.deepEqual(await input(page), { value: '', disabled: false, send: false, focused: true });
  await event(page, { action: 'ask_user', text: 'From the old stream' });
  assert.deepEqual(await chat(page), [WELCOME], "the earlier chat's stream is not drawn");

  await page.click('.agents-chip >> nth=1');
  await h.waitFor(() => api.native.callsOf('creator_stream').length === 2, { what: 'the second stream' });
  await api.native.settled();
  assert.deepEqual(api.bodies('POST', '/api/creator/start')[1], {
    initial_message: 'Auto-draft replies for meeting requests',
    connected_services: [],
  });
  assert.equal(api.native.callsOf('creator_stream')[1].args.sessionId, 's-2');
  await event(page, { action: 'ask_user', text: 'Once' });
  assert.deepEqual((await chat(page)).slice(1), [
    ['user', 'Auto-draft replies for meeting requests'],
    ['bot', '<p>Once</p>\n'],
  ]);
});

test('failures show in the chat and give the input back', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('POST', '/api/creator/start', f.FakeAgentsApi.status(500, { error: 'Creator offline' }));
  const page = await openDraft(api, { id: 'd5', status: 'draft', description: 'Go' });
  const send = async (text) => {
    await page.fill('#agents-chat-input', text);
    await page.click('#agents-chat-send');
    await api.native.settled();
  };
  await page.click('#agents-chat-send');
  await api.native.settled();
  assert.deepEqual((await chat(page)).slice(1), [
    ['user', 'Go'],
    ['error', 'Failed to start creator: Creator offline'],
  ]);
  assert.deepEqual(await input(page), { value: '', disabled: false, send: false, focused: true });

  // The start works, the stream command does not.
  api.reply('POST', '/api/creator/start', { session_id: 's-9' });
  api.native.fail('creator_stream', 'Connection failed: the address is not the gateway address in effect');
  await send('Again');
  assert.deepEqual((await chat(page)).slice(3), [
    ['user', 'Again'],
    ['error', 'Stream failed: Connection failed: the address is not the gateway address in effect'],
  ]);
  assert.equal((await input(page)).disabled, false);
  assert.equal(
    api.bodies('POST', '/api/creator/start')[1].agent_id,
    undefined,
    'the draft is linked to the first start only'
  );

  // After a failed stream each message starts it again; the stream's own
  // failures, the service's errors and a message that cannot be sent.
  api.native.reply('creator_stream', null);
  api.reply('GET', '/api/creator/sessions/s-9', { id: 's-9', events: [] });
  api.reply('POST', '/api/creator/resume', {});
  await send('Third');
  await h.emit(page, 'creator-error', 'HTTP 401: {"error":"expired"}');
  await send('Fourth');
  await h.emit(page, 'creator-error', '');
  await send('Fifth');
  await event(page, { action: 'error', text: 'Model <b>overloaded</b>' });
  api.reject('POST', '/api/creator/message', 'HTTP request failed: Connection refused');
  await send('Sixth');
  await event(page, { action: 'error' });
  assert.deepEqual((await chat(page)).slice(5), [
    ['user', 'Third'],
    ['error', 'HTTP 401: {"error":"expired"}'],
    ['user', 'Fourth'],
    ['error', 'Stream connection lost'],
    ['user', 'Fifth'],
    ['error', 'Model <b>overloaded</b>'],
    ['user', 'Sixth'],
    ['error', 'Failed to send message: HTTP request failed: Connection refused'],
    ['error', 'An error occurred'],
  ]);
  assert.equal(api.count('POST', '/api/creator/resume'), 3);
  assert.equal(api.count('POST', '/api/creator/message'), 1);
  assert.equal(api.native.callsOf('creator_stream').length, 4);

  // A resume whose stream cannot be opened sends nothing it could not show.
  await h.emit(page, 'creator-error', 'Stream error: reset');
  api.native.fail('creator_stream', 'Connection failed: refused');
  await send('Seventh');
  assert.deepEqual((await chat(page)).slice(-3), [
    ['error', 'Stream error: reset'],
    ['user', 'Seventh'],
    ['error', 'Stream failed: Connection failed: refused'],
  ]);
  assert.equal(api.count('POST', '/api/creator/resume'), 3);
  assert.equal((await input(page)).disabled, false);
});

test('a stream that ends before the agent is complete: the chat says so and the next message resumes it', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('POST', '/api/creator/start', { session_id: 's-1' });
  api.reply('POST', '/api/creator/resume', {});
  api.reply('POST', '/api/creator/message', {});
  const events = [{ action: 'thinking' }, { action: 'ask_user', text: 'Name?' }];
  api.on('GET', '/api/creator/sessions/s-1', () => ({ id: 's-1', events }));
  const page = await openDraft(api, { id: 'd6', status: 'draft', description: 'Build it' });
  await page.click('#agents-chat-send');
  await h.waitFor(() => api.native.callsOf('creator_stream').length === 1, { what: 'the stream' });
  await api.native.settled();
  for (const e of events) await event(page, e);
  await page.fill('#agents-chat-input', 'Mailer');
  await page.click('#agents-chat-send');
  await api.native.settled();
  events.push({ action: 'thinking' });
  await event(page, { action: 'thinking' });

  // The stream ends while the answer is still owed.
  await h.emit(page, 'creator-done', null);
  assert.deepEqual((await chat(page)).slice(-2), [
    ['user', 'Mailer'],
    ['error', 'The connection to the agent creator was lost. Send a message to continue.'],
  ]);
  assert.deepEqual(await input(page), { value: '', disabled: false, send: false, focused: true });

  await page.fill('#agents-chat-input', 'Mailer please');
  await page.click('#agents-chat-send');
  await h.waitFor(() => api.count('POST', '/api/creator/resume') === 1, { what: 'the resume' });
  await api.native.settled();
  assert.equal(api.native.callsOf('creator_stream').length, 2, 'the stream starts again');
  assert.deepEqual(api.bodies('POST', '/api/creator/resume'), [{ session_id: 's-1', message: 'Mailer please' }]);
  assert.equal(api.count('POST', '/api/creator/message'), 1);
  // It replays the three stored events, then goes on.
  for (const e of events) await event(page, e);
  await event(page, { action: 'ask_user', text: 'Schedule?' });
  assert.deepEqual((await chat(page)).slice(-2), [
    ['user', 'Mailer please'],
    ['bot', '<p>Schedule?</p>\n'],
  ]);

  // A stream error followed by its done: one message, and the next message
  // resumes again; an ended stream with nothing owed says nothing.
  await h.emit(page, 'creator-error', 'Stream error: Operation timed out');
  await h.emit(page, 'creator-done', null);
  assert.deepEqual((await chat(page)).slice(-1), [['error', 'Stream error: Operation timed out']]);
  await page.fill('#agents-chat-input', 'Daily');
  await page.click('#agents-chat-send');
  await h.waitFor(() => api.count('POST', '/api/creator/resume') === 2, { what: 'the second resume' });
  await api.native.settled();
  assert.equal(api.native.callsOf('creator_stream').length, 3);
  await event(page, { action: 'ask_user', text: 'Replayed' });
  assert.equal((await chat(page)).at(-1)[0], 'thinking', 'the replay is skipped again');
  for (let i = 1; i < events.length; i++) await event(page, events[i]);
  await event(page, { action: 'ask_user', text: 'Anything else?' });
  const before = (await chat(page)).length;
  await h.emit(page, 'creator-done', null);
  assert.equal((await chat(page)).length, before);
  assert.equal((await input(page)).disabled, false);

  // Closing the chat: its events reach nothing.
  await page.keyboard.press('Escape');
  await api.native.settled();
  assert.deepEqual(await f.view(page), { views: ['list'], header: true });
  const rows = (await chat(page)).length;
  await event(page, { action: 'ask_user', text: 'After closing' });
  await h.emit(page, 'creator-error', 'late');
  assert.equal((await chat(page)).length, rows);
});

test('the input: at most 2000 characters, Enter sends, Shift+Enter breaks the line, it grows to 120 px', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('POST', '/api/creator/start', { session_id: 's-1' });
  const page = await openDraft(api, { id: 'd7', status: 'draft' });
  await page.fill('#agents-chat-input', '');
  assert.equal((await input(page)).send, false);
  await page.press('#agents-chat-input', 'Enter');
  await page.fill('#agents-chat-input', '   ');
  assert.equal((await input(page)).send, false);
  await page.press('#agents-chat-input', 'Enter');
  assert.equal(api.count('POST', '/api/creator/start'), 0, 'blank text is not sent');

  const height = () => page.evaluate(() => document.getElementById('agents-chat-input').getBoundingClientRect().height);
  const one = await height();
  await page.fill('#agents-chat-input', 'x'.repeat(1999));
  await page.type('#agents-chat-input', 'yz!');
  assert.equal((await input(page)).value.length, 2000);
  assert.equal(await height(), 120);
  await page.fill('#agents-chat-input', 'first');
  assert.equal(await height(), one);
  await page.keyboard.down('Shift');
  await page.press('#agents-chat-input', 'Enter');
  await page.keyboard.up('Shift');
  await page.type('#agents-chat-input', 'second');
  assert.equal((await input(page)).value, 'first\nsecond');
  assert.ok((await height()) > one);
  await page.press('#agents-chat-input', 'Enter');
  await h.waitFor(() => api.count('POST', '/api/creator/start') === 1, { what: 'the start' });
  assert.equal(api.bodies('POST', '/api/creator/start')[0].initial_message, 'first\nsecond');
  await api.native.settled();
  assert.deepEqual(await input(page), { value: '', disabled: true, send: false, focused: false });
  assert.equal(await height(), one);

  await page.click('#agents-creator-back');
  await api.native.settled();
  assert.deepEqual(await f.view(page), { views: ['list'], header: true });
});
