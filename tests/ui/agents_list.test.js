// The Agents section's list and detail (ui/agents/, in the dashboard) against a
// stand-in API service: cards, readable schedules and times, the detail
// with its statistics and history, running a job and following it, pause,
// resume, delete, the error texts, and what a visit of the section redraws.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/agents-fixture');

const suite = h.pageSuite();

// A December noon, so that New York reads EST.
const NOW = Date.parse('2026-12-15T12:00:00Z');
const ago = (seconds) => new Date(NOW - seconds * 1000).toISOString();

test('the list: drafts first, every remote text as text, fallbacks, badges, last runs and buttons', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [
    {
      id: 'a1',
      name: 'Morning <b>Mail</b>',
      status: 'active',
      trigger_type: 'cron',
      cron_expression: '0 8 * * 1-5',
      timezone: 'America/New_York',
      description: 'Reads <img src=x onerror="window.__pwned=1">',
      tool_categories: ['email', '<i>x</i>'],
      last_execution_at: ago(9),
    },
    { id: 'd1', status: 'draft' },
    {
      id: 'p1',
      name: 'Boss watch',
      status: 'paused',
      trigger_type: 'event',
      event_trigger: { service: 'gmail', event_type: 'new_email', filter: 'from:boss' },
      last_execution_at: ago(90),
    },
    { id: 'd2', name: 'Half done', status: 'draft', description: 'Sort my inbox', last_execution_at: ago(5) },
    { id: 'x1', name: 'Gone', status: 'deleted', trigger_type: 'webhook', last_execution_at: ago(8 * 86400) },
    { id: 'm1', trigger_type: 'manual', description: 'By hand' },
    'not an agent',
  ]);
  const { page, logs } = await f.openAgents(suite, { api, clock: true, time: NOW });
  const shown = await f.waitForCards(page, 6);
  const eightDays = await page.evaluate((t) => new Date(t).toLocaleDateString(), ago(8 * 86400));
  const run = ['Run', 'Edit', 'Pause', 'Delete'];
  assert.deepEqual(shown, [
    {
      name: 'Untitled Agent',
      dot: 'draft',
      badge: 'Draft',
      description: 'Agent creation in progress. Tap to continue.',
      tags: [],
      last: null,
      buttons: ['Continue', 'Delete'],
    },
    {
      name: 'Half done',
      dot: 'draft',
      badge: 'Draft',
      description: 'Sort my inbox',
      tags: [],
      last: null,
      buttons: ['Continue', 'Delete'],
    },
    {
      name: 'Morning <b>Mail</b>',
      dot: 'active',
      badge: 'Weekdays at 8:00 AM EST',
      description: 'Reads <img src=x onerror="window.__pwned=1">',
      tags: ['Gmail', '<i>x</i>'],
      last: 'Last run just now',
      buttons: run,
    },
    {
      name: 'Boss watch',
      dot: 'paused',
      badge: 'When Gmail new email arrives (from:boss)',
      description: '',
      tags: [],
      last: 'Last run 1m ago',
      buttons: ['Run', 'Edit', 'Resume', 'Delete'],
    },
    {
      name: 'Gone',
      dot: 'deleted',
      badge: 'Webhook',
      description: '',
      tags: [],
      last: `Last run ${eightDays}`,
      buttons: run,
    },
    {
      name: 'Untitled Agent',
      dot: 'active',
      badge: 'Manual',
      description: 'By hand',
      tags: [],
      last: null,
      buttons: run,
    },
  ]);
  const page1 = await page.evaluate(() => ({
    count: document.getElementById('agents-count').textContent,
    bold: document.querySelector('#agents-count strong').textContent,
    empty: document.getElementById('agents-empty').hidden,
    elements: document.querySelectorAll('#agents-list img, #agents-list b, #agents-list i').length,
    eventBadge: document.querySelectorAll('.agents-trigger-badge.event').length,
    pwned: window.__pwned === 1,
  }));
  assert.deepEqual(page1, { count: '6 agents', bold: '6', empty: true, elements: 0, eventBadge: 1, pwned: false });
  assert.deepEqual(await f.view(page), { views: ['list'], header: true });
  assert.equal(logs.filter((l) => l.startsWith('pageerror')).length, 0, logs.join('\n'));
});

test('a long list draws a page of cards at a time, drafts first, and "Show more" draws the next', async () => {
  const api = new f.FakeAgentsApi();
  const agents = Array.from({ length: 130 }, (_, i) => ({ id: `a${i}`, name: `Agent ${i}`, trigger_type: 'manual' }));
  agents.push({ id: 'd', name: 'Draft last', status: 'draft' });
  api.reply('GET', '/api/agents', agents);
  const { page } = await f.openAgents(suite, { api });
  const cards = () =>
    page.evaluate(() => Array.from(document.querySelectorAll('.agents-card-name'), (n) => n.textContent));
  await f.waitForCards(page, 60);
  let names = await cards();
  assert.deepEqual(names.slice(0, 2), ['Draft last', 'Agent 0']);
  assert.equal(await page.textContent('#agents-count'), '131 agents');
  assert.equal(await page.textContent('#agents-more-btn'), 'Show 60 more (71 not shown)');
  await page.focus('#agents-more-btn');
  await page.keyboard.press('Enter');
  await f.waitForCards(page, 120);
  await page.click('#agents-more-btn');
  await f.waitForCards(page, 131);
  names = await cards();
  assert.equal(names[130], 'Agent 129');
  assert.equal(await page.isVisible('#agents-more-btn'), false);
  // A new load starts again at the first page.
  await page.evaluate(() => import('/agents/list.js').then((m) => m.loadList()));
  await f.waitForCards(page, 60);
  assert.equal(await page.isVisible('#agents-more-btn'), true);
});

test('answers that are not a list show the empty state; one agent reads "1 agent"', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [{ id: 'a', name: 'Only' }]);
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  assert.equal(await page.textContent('#agents-count'), '1 agent');
  for (const answer of [{ error: 'oops' }, 'plain text', []]) {
    api.reply('GET', '/api/agents', [{ id: 'a', name: 'Only' }]);
    await page.evaluate(() => import('/agents/list.js').then((m) => m.loadList()));
    await f.waitForCards(page, 1);
    api.reply('GET', '/api/agents', answer);
    await page.evaluate(() => import('/agents/list.js').then((m) => m.loadList()));
    await api.native.settled();
    assert.deepEqual(
      await page.evaluate(() => ({
        empty: !document.getElementById('agents-empty').hidden,
        count: document.getElementById('agents-count').hidden,
        text: document.querySelector('#agents-empty h2').textContent,
        cards: document.querySelectorAll('.agents-card').length,
        unreachable: !document.getElementById('agents-unreachable').hidden,
      })),
      { empty: true, count: true, text: 'No agents yet', cards: 0, unreachable: false },
      JSON.stringify(answer)
    );
  }
  assert.equal(await f.toast(page), null, 'a failed list load shows no toast');
});

test('a list the service cannot give says so, not "No agents yet", and "Try Again" loads it', async () => {
  const api = new f.FakeAgentsApi();
  const { page } = await f.openAgents(suite, { api });
  const shown = () =>
    page.evaluate(() => ({
      unreachable: !document.getElementById('agents-unreachable').hidden,
      text: document.getElementById('agents-unreachable-text').textContent,
      empty: !document.getElementById('agents-empty').hidden,
      count: !document.getElementById('agents-count').hidden,
      cards: document.querySelectorAll('.agents-card').length,
    }));
  for (const [arrange, reason] of [
    [
      () => api.reject('GET', '/api/agents', 'HTTP request failed: Could not connect to server'),
      'HTTP request failed: Could not connect to server',
    ],
    [() => api.reply('GET', '/api/agents', f.FakeAgentsApi.status(503, { error: 'Scheduler down' })), 'Scheduler down'],
    [
      () => {
        api.token = null;
      },
      'Not authenticated',
    ],
  ]) {
    arrange();
    await page.evaluate(() => import('/agents/list.js').then((m) => m.loadList()));
    await api.native.settled();
    assert.deepEqual(
      await shown(page),
      {
        unreachable: true,
        text: `The agents could not be loaded: ${reason}.`,
        empty: false,
        count: false,
        cards: 0,
      },
      reason
    );
  }
  api.token = f.TOKEN;
  api.reply('GET', '/api/agents', [{ id: 'a', name: 'Back' }]);
  await page.click('#agents-retry');
  await f.waitForCards(page, 1);
  assert.equal((await shown(page)).unreachable, false);
});

test('readable schedules', async () => {
  const cases = [
    ['0 8 * * 1-5', 'America/New_York', 'Weekdays at 8:00 AM EST'],
    ['0 */2 * * *', null, 'Every 2 hours'],
    ['0 */1 * * *', null, 'Every hour'],
    ['0 * * * *', null, 'Every hour'],
    ['15 * * * *', null, 'Every hour at :15'],
    ['5 * * * 1', null, 'Every hour at :05'],
    ['0 8 1 * *', null, '1st of month at 8:00 AM'],
    ['30 13 22 * *', null, '22nd of month at 1:30 PM'],
    ['0 0 3 * *', null, '3rd of month at 12:00 AM'],
    ['0 12 11 * *', null, '11th of month at 12:00 PM'],
    ['0 8 * * 0,6', null, 'Weekends at 8:00 AM'],
    ['0 8 * * 1,3', null, 'Mon, Wed at 8:00 AM'],
    ['45 17 * * 5', null, 'Friday at 5:45 PM'],
    ['0 8 * * 9', null, '9 at 8:00 AM'],
    ['0 9 * * *', 'UTC', 'Daily at 9:00 AM UTC'],
    ['0 23 * * *', 'Not/AZone', 'Daily at 11:00 PM'],
    ['0 8 * *', null, '0 8 * *'],
    ['0 8 1 1 *', null, '0 8 1 1 *'],
    ['x y * * *', null, 'x y * * *'],
  ];
  const api = new f.FakeAgentsApi();
  api.reply(
    'GET',
    '/api/agents',
    cases.map(([cron, zone], i) => ({
      id: `c${i}`,
      name: cron,
      trigger_type: 'cron',
      cron_expression: cron,
      timezone: zone,
    }))
  );
  const { page } = await f.openAgents(suite, { api, clock: true, time: NOW });
  const shown = await f.waitForCards(page, cases.length);
  assert.deepEqual(
    shown.map((c) => [c.name, c.badge]),
    cases.map(([cron, , text]) => [cron, text])
  );
});

test('relative times of the last run', async () => {
  const cases = [
    [0, 'just now'],
    [9, 'just now'],
    [10, '10s ago'],
    [59, '59s ago'],
    [90, '1m ago'],
    [3599, '59m ago'],
    [7200, '2h ago'],
    [86399, '23h ago'],
    [3 * 86400, '3d ago'],
    [7 * 86400 - 1, '6d ago'],
  ];
  const api = new f.FakeAgentsApi();
  api.reply(
    'GET',
    '/api/agents',
    cases.map(([s], i) => ({ id: `t${i}`, name: String(s), last_execution_at: ago(s) }))
  );
  const { page } = await f.openAgents(suite, { api, clock: true, time: NOW });
  const shown = await f.waitForCards(page, cases.length);
  assert.deepEqual(
    shown.map((c) => c.last),
    cases.map(([, text]) => 'Last run ' + text)
  );
});

const FULL_AGENT = {
  id: 'a 1/x',
  name: 'Inbox <script>x</script>',
  description: 'Sorts my mail',
  status: 'active',
  trigger_type: 'event',
  event_trigger: { service: 'outlook', event_type: 'new_message', filter: 'from:ceo' },
  tool_categories: ['email', 'slack'],
  limits: { max_tool_calls: 12, timeout_seconds: 0 },
  output_delivery: [
    { channel: 'whatsapp', to: '+15550100' },
    { channel: 'dashboard', to: 'dashboard' },
  ],
  stats: { run_count: 14, total_tool_calls: 90, last_run_duration_ms: 12345, consecutive_failures: 3 },
};

const PREVIEW_HEAD =
  '## Summary\n**Three** *new* _emails_ and `one` alert\n> quoted line\n| From | Subject |\n|---|---|\n| Ann | Hi |\n';

const detail = (page) =>
  page.evaluate(() => ({
    title: document.querySelector('.agents-detail-title').textContent,
    badge: document.querySelector('.agents-status-badge').textContent,
    badgeClass: document.querySelector('.agents-status-badge').className,
    stats: Array.from(document.querySelectorAll('.agents-stat'), (s) => [
      s.querySelector('.agents-stat-label').textContent,
      s.querySelector('.agents-stat-value').textContent,
      s.classList.contains('warn'),
    ]),
    warning: document.querySelector('.agents-stats-warning')
      ? document.querySelector('.agents-stats-warning').textContent
      : null,
    fields: Array.from(document.querySelectorAll('.agents-field'), (e) => [
      e.querySelector('.agents-field-label').textContent,
      e.querySelector('.agents-field-value').textContent,
    ]),
    delivery: Array.from(document.querySelectorAll('.agents-delivery-badge'), (b) => b.textContent),
    buttons: Array.from(document.querySelectorAll('.agents-detail-actions button'), (b) => b.textContent),
  }));

const history = (page) =>
  page.evaluate(() => ({
    entries: Array.from(document.querySelectorAll('#agents-exec-list .agents-exec'), (e) => [
      e.querySelector('.agents-exec-status').textContent,
      e.querySelector('.agents-exec-status').className.replace('agents-exec-status ', ''),
      e.querySelector('.agents-exec-time').textContent,
      e.querySelector('.agents-exec-preview').textContent,
    ]),
    widget: document.querySelector('.agents-run-widget')
      ? document.querySelector('.agents-run-widget').textContent
      : null,
    empty: document.getElementById('agents-exec-empty').hidden
      ? null
      : document.getElementById('agents-exec-empty').textContent,
  }));

test('the detail: fields, statistics with the failure counter, the history with its previews and expansion', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [FULL_AGENT]);
  api.reply('GET', '/api/agents/a%201%2Fx', FULL_AGENT);
  const longText = PREVIEW_HEAD + 'z'.repeat(400);
  api.reply('GET', '/api/agents/a%201%2Fx/executions', [
    { id: 'e1', status: 'completed', started_at: ago(120), final_text: longText },
    { id: 'e2', status: 'failed', started_at: ago(3600), error: 'Timeout <script>window.__pwned=1</script>\nline two' },
    { id: 'e3', status: 'running', started_at: ago(5) },
    { id: 'e4', status: 'timeout', started_at: ago(7200) },
    { id: 'e5', status: 'queued', started_at: ago(30), final_text: 'Line one\n**Line** two' },
  ]);
  const { page } = await f.openAgents(suite, { api, clock: true, time: NOW });
  await f.waitForCards(page, 1);
  await page.click('.agents-card');
  await h.waitFor(async () => (await history(page)).entries.length === 5, { what: 'the history' });
  assert.deepEqual(await f.view(page), { views: ['detail'], header: false });
  assert.deepEqual(await detail(page), {
    title: 'Inbox <script>x</script>',
    badge: 'active',
    badgeClass: 'agents-status-badge active',
    stats: [
      ['Runs', '14', false],
      ['Tool Calls', '90', false],
      ['Last Duration', '12.3s', false],
      ['Failures', '3', true],
    ],
    warning: 'This agent has failed 3 times in a row. It will pause after 5.',
    fields: [
      ['Description', 'Sorts my mail'],
      ['Trigger', 'When Outlook new message (from:ceo)'],
      ['Event Details', 'Service: Outlook · Event: new_message · Filter: from:ceo'],
      ['Tools', 'GmailSlack'],
      ['Limits', 'Max 12 tool calls'],
      ['Delivery', 'whatsapp: +15550100dashboard'],
    ],
    delivery: ['whatsapp: +15550100', 'dashboard'],
    buttons: ['Run Now', 'Edit', 'Pause', 'Delete'],
  });
  // The preview takes 300 characters, then drops the Markdown marks.
  const zs = 'z'.repeat(300 - PREVIEW_HEAD.length);
  assert.deepEqual((await history(page)).entries, [
    [
      '✓Completed',
      'completed',
      '2m ago',
      `Summary Three new emails and one alert quoted line · From · Subject · · Ann · Hi · ${zs}`,
    ],
    ['✕Failed', 'failed', '1h ago', 'Timeout <script>window.__pwned=1</script> line two'],
    ['Running...', 'running', 'just now', 'Processing...'],
    ['⏱Timed out', 'timeout', '2h ago', ''],
    ['?queued', 'unknown', '30s ago', 'Line one Line two'],
  ]);
  const title = await page.evaluate(() => document.querySelector('.agents-exec-time').title);
  assert.equal(title, await page.evaluate((t) => new Date(t).toLocaleString(), ago(120)));

  // Expanding builds the block once: an error as plain text, a result as
  // rendered Markdown with line breaks; "No output" without either.
  const expand = (i) => page.evaluate((n) => document.querySelectorAll('.agents-exec-head')[n].click(), i);
  for (const i of [1, 3, 4]) await expand(i);
  const bodies = await page.evaluate(() =>
    Array.from(document.querySelectorAll('.agents-exec'), (e) => ({
      open: !e.querySelector('.agents-exec-body').hidden,
      arrow: e.querySelector('.agents-exec-arrow').textContent,
      label: e.querySelector('.agents-exec-label') ? e.querySelector('.agents-exec-label').textContent : null,
      html: e.querySelector('.agents-exec-body').innerHTML.replace(/<div class="agents-exec-label">\w+<\/div>/, ''),
    }))
  );
  assert.deepEqual(bodies, [
    { open: false, arrow: '▼', label: null, html: '' },
    {
      open: true,
      arrow: '▲',
      label: 'Error',
      html: '<div class="agents-exec-error">Timeout &lt;script&gt;window.__pwned=1&lt;/script&gt;\nline two</div>',
    },
    { open: false, arrow: '▼', label: null, html: '' },
    {
      open: true,
      arrow: '▲',
      label: 'Result',
      html: '<div class="agents-exec-result agents-md"><p>No output</p>\n</div>',
    },
    {
      open: true,
      arrow: '▲',
      label: 'Result',
      html: '<div class="agents-exec-result agents-md"><p>Line one<br><strong>Line</strong> two</p>\n</div>',
    },
  ]);
  await expand(1);
  assert.deepEqual(
    await page.evaluate(() => [
      document.querySelectorAll('.agents-exec')[1].querySelector('.agents-exec-body').hidden,
      document.querySelectorAll('.agents-exec')[1].querySelectorAll('.agents-exec-error').length,
      window.__pwned === 1,
    ]),
    [true, 1, false]
  );

  // Back to Agents: the list again, reloaded.
  const loads = api.count('GET', '/api/agents');
  await page.click('#agents-detail-back');
  await h.waitFor(() => api.count('GET', '/api/agents') === loads + 1, { what: 'the list reload' });
  assert.deepEqual(await f.view(page), { views: ['list'], header: true });
});

test('a detail without statistics or history; a failed load keeps the detail and says so', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [{ id: 'a1', name: 'Plain', status: 'paused' }]);
  api.reply('GET', '/api/agents/a1', { id: 'a1', status: 'paused', stats: { run_count: 2, last_run_duration_ms: 0 } });
  api.reply('GET', '/api/agents/a1/executions', { error: 'not a list' });
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  await page.click('.agents-card');
  await h.waitFor(async () => (await history(page)).empty !== null, { what: 'the history' });
  const d = await detail(page);
  assert.deepEqual(
    [d.title, d.badge, d.badgeClass, d.stats, d.warning, d.fields, d.buttons],
    [
      'Untitled',
      'paused',
      'agents-status-badge paused',
      [
        ['Runs', '2', false],
        ['Tool Calls', '0', false],
        ['Last Duration', '--', false],
        ['Failures', '0', false],
      ],
      null,
      [
        ['Description', '-'],
        ['Trigger', 'Manual'],
      ],
      ['Run Now', 'Edit', 'Resume', 'Delete'],
    ]
  );
  assert.equal((await history(page)).empty, 'No executions yet. Click "Run Now" to test your agent.');

  // A reload whose history fails while nothing is shown says so; the next
  // empty answer shows the empty text again.
  api.reject('GET', '/api/agents/a1/executions', 'HTTP request failed: refused');
  await page.evaluate(() => import('/agents/detail.js').then((m) => m.showDetail('a1')));
  await h.waitFor(async () => (await history(page)).empty === 'Failed to load execution history', {
    what: 'the failure line',
  });
  api.reply('GET', '/api/agents/a1/executions', []);
  await page.evaluate(() => import('/agents/detail.js').then((m) => m.showDetail('a1')));
  await h.waitFor(async () => (await history(page)).empty.startsWith('No executions yet'), { what: 'the empty text' });

  api.reply('GET', '/api/agents/a1', f.FakeAgentsApi.status(500, { error: 'Agent store offline' }));
  await page.evaluate(() => import('/agents/detail.js').then((m) => m.showDetail('a1')));
  await f.waitForToast(page, 'Failed to load agent: Agent store offline');
  assert.equal((await detail(page)).badge, 'paused', 'the detail stays as it was');
  assert.equal((await f.toast(page))[1], 'error');
});

// The running widget's state and the requests made for the run.
async function openForRun(api, executions) {
  api.reply('GET', '/api/agents', [{ id: 'r1', name: 'Runner' }]);
  api.reply('GET', '/api/agents/r1', { id: 'r1', name: 'Runner', status: 'active' });
  api.on('GET', '/api/agents/r1/executions', () => executions());
  api.reply('POST', '/api/agents/r1/execute', { accepted: true });
  const { page } = await f.openAgents(suite, { api, clock: true, time: NOW });
  await f.waitForCards(page, 1);
  return page;
}

const discoveries = (api) => api.count('GET', '/api/agents/r1/executions');

test('run now: the widget counts, discovery finds the run, the status poll follows it to its end', async () => {
  const api = new f.FakeAgentsApi();
  let executions = [];
  const page = await openForRun(api, () => executions);
  let status = 'running';
  api.on('GET', '/api/agents/r1/executions/e%209', () => ({ id: 'e 9', status }));

  await f.clickButton(page, '.agents-card', 'Run');
  await f.waitForToast(page, 'Starting execution...');
  await api.native.settled();
  assert.deepEqual(await f.view(page), { views: ['detail'], header: false }, 'Run opens the detail');
  assert.equal(api.count('POST', '/api/agents/r1/execute'), 1);
  assert.deepEqual(await history(page), { entries: [], widget: 'Running...0s', empty: null });
  const loadsBefore = discoveries(api); // the detail's own history load

  // First discovery after 2 s finds nothing running; the next, 5 s later,
  // finds the run.
  await page.clock.runFor(1999);
  await api.native.settled();
  assert.equal(discoveries(api), loadsBefore);
  await page.clock.runFor(1);
  await api.native.settled();
  assert.equal(discoveries(api), loadsBefore + 1);
  assert.equal((await history(page)).widget, 'Running...2s');
  executions = [
    { id: 'e 8', status: 'completed' },
    { id: 'e 9', status: 'running', started_at: ago(0) },
  ];
  await page.clock.runFor(4999);
  await api.native.settled();
  assert.equal(discoveries(api), loadsBefore + 1);
  await page.clock.runFor(1);
  await api.native.settled();
  assert.equal(discoveries(api), loadsBefore + 2);

  // Then one status request every 10 s while it runs.
  const polls = () => api.count('GET', '/api/agents/r1/executions/e%209');
  for (let i = 1; i <= 6; i++) {
    await page.clock.runFor(10000);
    await api.native.settled();
    assert.equal(polls(), i);
  }
  assert.equal((await history(page)).widget, 'Running...1m 7s');
  assert.equal(await f.toast(page), null, 'the toast went after 4 s');
  status = 'completed';
  executions = [{ id: 'e 9', status: 'completed', started_at: ago(0), final_text: 'All done' }];
  await page.clock.runFor(10000);
  await api.native.settled();
  assert.equal(polls(), 7);
  assert.equal(discoveries(api), loadsBefore + 3, 'the history reloads once');
  assert.deepEqual(await history(page), {
    entries: [['✓Completed', 'completed', '1m ago', 'All done']],
    widget: null,
    empty: null,
  });
  await page.clock.runFor(60000);
  await api.native.settled();
  assert.equal(polls(), 7, 'nothing polls after the end');
});

test('a run that ends before discovery: ten attempts, then the widget goes and the history shows it', async () => {
  const api = new f.FakeAgentsApi();
  const page = await openForRun(api, () => [{ id: 'e1', status: 'completed', final_text: 'Quick' }]);
  await page.evaluate(() => import('/agents/detail.js').then((m) => m.showDetail('r1')));
  await api.native.settled();
  await f.clickButton(page, '.agents-detail-actions', 'Run Now');
  await api.native.settled();
  const start = discoveries(api);
  await page.clock.runFor(2000);
  await api.native.settled();
  for (let attempt = 2; attempt <= 10; attempt++) {
    assert.equal((await history(page)).widget !== null, true, `widget during attempt ${attempt - 1}`);
    await page.clock.runFor(5000);
    await api.native.settled();
  }
  // Ten discoveries, then one reload of the history.
  assert.equal(discoveries(api), start + 11);
  assert.deepEqual(await history(page), {
    entries: [['✓Completed', 'completed', '', 'Quick']],
    widget: null,
    empty: null,
  });
  await page.clock.runFor(30000);
  await api.native.settled();
  assert.equal(discoveries(api), start + 11);
});

test('a failed execute removes the widget; leaving the detail stops the following; a second run replaces the first', async () => {
  const api = new f.FakeAgentsApi();
  const page = await openForRun(api, () => []);
  api.reply('POST', '/api/agents/r1/execute', f.FakeAgentsApi.status(409, { message: 'Agent is paused' }));
  await f.clickButton(page, '.agents-card', 'Run');
  await f.waitForToast(page, 'Execution failed: Agent is paused');
  await api.native.settled();
  assert.deepEqual(await history(page), {
    entries: [],
    widget: null,
    empty: 'No executions yet. Click "Run Now" to test your agent.',
  });
  await page.clock.runFor(60000);
  await api.native.settled();
  assert.equal(discoveries(api), 1, 'no discovery after a failed start');

  api.reply('POST', '/api/agents/r1/execute', {});
  await f.clickButton(page, '.agents-detail-actions', 'Run Now');
  await api.native.settled();
  await f.clickButton(page, '.agents-detail-actions', 'Run Now');
  await api.native.settled();
  assert.equal(await page.evaluate(() => document.querySelectorAll('.agents-run-widget').length), 1);
  await page.clock.runFor(2000);
  await api.native.settled();
  assert.equal(discoveries(api), 2, 'only the second run discovers');
  await page.click('#agents-detail-back');
  await api.native.settled();
  await page.clock.runFor(120000);
  await api.native.settled();
  assert.equal(discoveries(api), 2, 'leaving the detail ends the discovery');
  assert.deepEqual(await f.view(page), { views: ['list'], header: true });
});

test('pause, resume and delete: their calls, toasts and what is reloaded; failures say why', async () => {
  const api = new f.FakeAgentsApi();
  const agents = [
    { id: 'a/1', name: 'Alpha', status: 'active' },
    { id: 'b1', name: 'Beta', status: 'paused' },
  ];
  api.on('GET', '/api/agents', () => agents);
  api.reply('GET', '/api/agents/a%2F1', agents[0]);
  api.reply('GET', '/api/agents/a%2F1/executions', []);
  api.reply('POST', '/api/agents/a%2F1/pause', {});
  api.reply('POST', '/api/agents/b1/resume', {});
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 2);

  let loads = api.count('GET', '/api/agents');
  await f.clickButton(page, '#agents-list', 'Pause');
  await f.waitForToast(page, 'Agent paused');
  await h.waitFor(() => api.count('GET', '/api/agents') === loads + 1, { what: 'the list reload' });
  assert.deepEqual(await f.view(page), { views: ['list'], header: true }, 'a card button does not open the card');
  loads = api.count('GET', '/api/agents');
  await f.clickButton(page, '#agents-list', 'Resume');
  await f.waitForToast(page, 'Agent resumed');
  await h.waitFor(() => api.count('GET', '/api/agents') === loads + 1, { what: 'the list reload' });

  api.reply('POST', '/api/agents/b1/resume', f.FakeAgentsApi.status(404, '<html>gone</html>'));
  await f.clickButton(page, '#agents-list', 'Resume');
  assert.deepEqual(await f.waitForToast(page, 'Resume failed: Request failed (HTTP 404)'), [
    'Resume failed: Request failed (HTTP 404)',
    'error',
  ]);
  api.reply(
    'POST',
    '/api/agents/a%2F1/pause',
    f.FakeAgentsApi.status(500, { error: 'Scheduler down', message: 'ignored' })
  );
  await f.clickButton(page, '#agents-list', 'Pause');
  await f.waitForToast(page, 'Pause failed: Scheduler down');

  // In the detail, the pause reloads the detail, not the list.
  api.reply('POST', '/api/agents/a%2F1/pause', {});
  await page.click('.agents-card');
  await api.native.settled();
  loads = api.count('GET', '/api/agents');
  const details = api.count('GET', '/api/agents/a%2F1');
  await f.clickButton(page, '.agents-detail-actions', 'Pause');
  await f.waitForToast(page, 'Agent paused');
  await h.waitFor(() => api.count('GET', '/api/agents/a%2F1') === details + 1, { what: 'the detail reload' });
  assert.equal(api.count('GET', '/api/agents'), loads);

  // Delete asks first: Cancel and a click outside close the box.
  const modal = () =>
    page.evaluate(() => {
      const m = document.querySelectorAll('dialog.confirm-dialog[open]');
      return m.length === 0
        ? null
        : [m.length, m[0].querySelector('h2').textContent, m[0].querySelector('p').textContent];
    });
  await f.clickButton(page, '.agents-detail-actions', 'Delete');
  await f.clickButton(page, '.agents-detail-actions', 'Delete');
  assert.deepEqual(await modal(), [
    1,
    'Delete "Alpha"?',
    'This will permanently remove the agent and all its execution history.',
  ]);
  await f.clickButton(page, 'dialog.confirm-dialog[open]', 'Cancel');
  assert.equal(await modal(), null);
  await f.clickButton(page, '.agents-detail-actions', 'Delete');
  await page.mouse.click(5, 5);
  assert.equal(await modal(), null);
  assert.equal(api.count('DELETE', '/api/agents/a%2F1'), 0);

  api.reply('DELETE', '/api/agents/a%2F1', f.FakeAgentsApi.status(403, { message: 'Not yours' }));
  await f.clickButton(page, '.agents-detail-actions', 'Delete');
  await f.clickButton(page, 'dialog.confirm-dialog[open]', 'Delete');
  await f.waitForToast(page, 'Delete failed: Not yours');
  assert.deepEqual(await f.view(page), { views: ['detail'], header: false });

  api.reply('DELETE', '/api/agents/a%2F1', { deleted: true });
  loads = api.count('GET', '/api/agents');
  await f.clickButton(page, '.agents-detail-actions', 'Delete');
  await f.clickButton(page, 'dialog.confirm-dialog[open]', 'Delete');
  await f.waitForToast(page, 'Agent deleted');
  await h.waitFor(() => api.count('GET', '/api/agents') === loads + 1, { what: 'the list reload' });
  assert.deepEqual(await f.view(page), { views: ['list'], header: true });

  // From the list, an agent without a name is "this agent".
  agents.push({ id: 'c1', status: 'active' });
  await page.evaluate(() => import('/agents/list.js').then((m) => m.loadList()));
  await f.waitForCards(page, 3);
  await f.clickButton(page, '#agents-list', 'Delete', 2);
  assert.equal((await modal())[1], 'Delete "this agent"?');
});

test('what an action says when the service cannot be asked', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [{ id: 'a1', name: 'A' }]);
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  const address = () => ({ gateway_url: f.GATEWAY });
  const cases = [
    ['no token', () => (api.token = null), 'Pause failed: Not authenticated'],
    [
      'no address',
      () => api.native.on('get_prereq_status', () => ({ gateway_url: '' })),
      'Pause failed: Not authenticated',
    ],
    ['no report', () => api.native.reply('get_prereq_status', null), 'Pause failed: Not authenticated'],
    [
      'the command fails',
      () => api.reject('POST', '/api/agents/a1/pause', 'HTTP request failed: Could not connect to server'),
      'Pause failed: HTTP request failed: Could not connect to server',
    ],
  ];
  for (const [what, arrange, text] of cases) {
    api.token = f.TOKEN;
    api.native.on('get_prereq_status', address);
    api.reply('POST', '/api/agents/a1/pause', {});
    await f.clickButton(page, '#agents-list', 'Pause');
    await f.waitForToast(page, 'Agent paused');
    await api.native.settled();
    arrange();
    await f.clickButton(page, '#agents-list', 'Pause');
    assert.deepEqual(await f.waitForToast(page, text), [text, 'error'], what);
    await api.native.settled();
  }
});

test('every call carries the address and the token fetched anew; the toast lasts 4 s, one at a time', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [{ id: 'a1', name: 'A' }]);
  api.reply('POST', '/api/agents/a1/pause', {});
  const { page } = await f.openAgents(suite, { api, clock: true, time: NOW });
  await f.waitForCards(page, 1);
  api.token = 'id-token-2';
  await f.clickButton(page, '#agents-list', 'Pause');
  await f.waitForToast(page, 'Agent paused');
  await api.native.settled();
  const pause = api.requests.find((r) => r.path === '/api/agents/a1/pause');
  assert.deepEqual([pause.gatewayUrl, pause.token, pause.body], [f.GATEWAY, 'id-token-2', null]);
  // One more read of the report is the dashboard frame's own, for its notes.
  assert.equal(api.native.callsOf('get_prereq_status').length - 1, api.native.callsOf('agent_api_call').length);
  assert.equal(api.native.callsOf('auth_get_token').length, api.native.callsOf('agent_api_call').length);
  await page.clock.runFor(3999);
  assert.notEqual(await f.toast(page), null);
  await page.evaluate(() => import('/agents/notifications.js').then((m) => m.toast('Second', 'error')));
  await page.clock.runFor(3999);
  assert.deepEqual(
    await page.evaluate(() => Array.from(document.querySelectorAll('.quorl-note'), (t) => t.textContent)),
    ['Second']
  );
  await page.clock.runFor(1);
  assert.equal(await f.toast(page), null);
});

test('coming back to the section redraws the list behind an open form or chat, and nothing while a detail is open', async () => {
  const api = new f.FakeAgentsApi();
  const agents = [{ id: 'a1', name: 'First' }];
  api.on('GET', '/api/agents', () => agents);
  api.reply('GET', '/api/agents/a1', agents[0]);
  api.reply('GET', '/api/agents/a1/executions', []);
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  assert.equal(api.count('GET', '/api/agents'), 1, 'the first visit loads the list once');

  await page.click('#agents-create-btn');
  await page.click('.agents-template-card.custom');
  await page.fill('#agents-custom-view .agents-name', 'Half typed');
  agents.push({ id: 'a2', name: 'Second' });
  await h.navigate(page, 'home');
  await h.navigate(page, 'agents');
  await h.waitFor(() => api.count('GET', '/api/agents') === 2, { what: 'the reload' });
  await f.waitForCards(page, 2);
  assert.deepEqual(await f.view(page), { views: ['custom'], header: false });
  assert.equal(await page.inputValue('#agents-custom-view .agents-name'), 'Half typed');

  // An open creator chat keeps its conversation, its half-typed answer and
  // its stream.
  agents.push({ id: 'd1', status: 'draft', description: 'Draft it' });
  api.reply('POST', '/api/creator/start', { session_id: 's-1' });
  await page.evaluate(() => import('/agents/list.js').then((m) => m.loadList()));
  await f.waitForCards(page, 3);
  await page.evaluate(() => document.querySelector('.agents-card.draft').click());
  await page.click('#agents-chat-send');
  await h.waitFor(() => api.native.callsOf('creator_stream').length === 1, { what: 'the stream' });
  await api.native.settled();
  await h.emit(page, 'creator-event', JSON.stringify({ action: 'ask_user', text: 'Which inbox?' }));
  await page.fill('#agents-chat-input', 'The work one');
  const conversation = () => page.evaluate(() => document.getElementById('agents-chat-messages').innerHTML);
  const before = await conversation();
  const loads = api.count('GET', '/api/agents');
  await h.navigate(page, 'home');
  await h.navigate(page, 'agents');
  await h.waitFor(() => api.count('GET', '/api/agents') === loads + 1, { what: 'the reload behind the chat' });
  await api.native.settled();
  assert.deepEqual(await f.view(page), { views: ['creator'], header: false });
  assert.equal(await conversation(), before);
  assert.equal(await page.inputValue('#agents-chat-input'), 'The work one');
  assert.equal(api.native.callsOf('creator_stream').length, 1);
  await h.emit(page, 'creator-event', JSON.stringify({ action: 'ask_user', text: 'And then?' }));
  assert.equal(
    await page.evaluate(
      () => document.querySelector('#agents-chat-messages .agents-chat-row:last-child .agents-bubble').innerHTML
    ),
    '<p>And then?</p>\n'
  );

  await page.evaluate(() => import('/agents/detail.js').then((m) => m.showDetail('a1')));
  await api.native.settled();
  await h.navigate(page, 'home');
  await h.navigate(page, 'agents');
  await api.native.settled();
  assert.equal(api.count('GET', '/api/agents'), loads + 1);
  assert.deepEqual(await f.view(page), { views: ['detail'], header: false });
});

// A slow service: the section is never blank while the list is on its way.
test('while the list is on its way the section says so, then draws it', async () => {
  const api = new f.FakeAgentsApi();
  const list = api.hold('GET', '/api/agents');
  const { page } = await f.openAgents(suite, { api });
  await h.waitFor(() => list.waiting === 1, { what: 'the list asked' });
  const loading = page.getByRole('status').filter({ hasText: 'Loading your agents' });
  assert.equal(await loading.isVisible(), true);
  assert.equal(await page.getAttribute('#agents-list', 'aria-busy'), 'true');
  list.resolve([{ id: 'a1', name: 'Morning mail', status: 'active', trigger_type: 'manual' }]);
  await f.waitForCards(page, 1);
  assert.equal(await loading.isVisible(), false);
  assert.equal(await page.getAttribute('#agents-list', 'aria-busy'), null);
});
