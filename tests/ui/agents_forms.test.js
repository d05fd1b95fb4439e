// The Agents section's creation and editing forms (ui/agents/, in the dashboard)
// against a stand-in API service: the template picker, every template's
// form and what it creates, the schedule choices, the tool toggles and
// their connections (each one a card of the Connections section), the
// delivery picker, validation, and the edit form's comparisons, including
// triggers, tools and channels it has no field for. The section's tables
// are read from the page, not copied here.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/agents-fixture');

const suite = h.pageSuite();

// The section's own tables (ui/agents/tables.js), as the page has them:
// the tests check what the forms make of them rather than copy them.
const tables = (page) =>
  page.evaluate(() =>
    import('/agents/tables.js').then((t) => ({
      templates: t.AGENT_TEMPLATES,
      categories: t.ROUTING_CATEGORIES,
      tools: t.ALL_TOOL_OPTIONS,
      channels: t.DELIVERY_CHANNELS,
      schedules: t.SCHEDULES,
      manual: t.MANUAL,
    }))
  );

// The template form's choices as the custom and edit forms list them:
// the same, with "Manual only" first.
const manualFirst = (schedules) => {
  const labels = schedules.map(([, label]) => label);
  return ['Manual only', ...labels.filter((l) => l !== 'Manual only')];
};

// The state of one form view ("template", "custom" or "edit").
const form = (page, kind) =>
  page.evaluate((k) => {
    const root = document.getElementById(`agents-${k}-view`);
    const q = (s) => root.querySelector(s);
    const select = q('.agents-schedule');
    return {
      back: q('.agents-back-btn').textContent,
      title: q('.agents-form-title').textContent,
      subtitle: q('.agents-form-subtitle').textContent,
      name: q('.agents-name').value,
      instructions: q('.agents-instructions').value,
      routing: q('.agents-routing') ? !q('.agents-routing').hidden : null,
      choices: Array.from(select.options, (o) => o.textContent),
      choice: select.options[select.selectedIndex].textContent,
      time: q('.agents-time').hidden ? null : q('.agents-time').value,
      filter: q('.agents-filter-row').hidden ? null : q('.agents-filter').value,
      tools: Array.from(root.querySelectorAll('.agents-tool-toggle.active'), (t) => t.textContent),
      warning: !q('.agents-tool-warning').hidden,
      delivery: Array.from(root.querySelectorAll('.agents-delivery-row'), (r) => {
        const target = r.querySelector('.agents-delivery-target');
        return [
          r.dataset.channel,
          r.querySelector('.agents-delivery-check').checked,
          target ? target.value : null,
          target ? target.disabled : null,
        ];
      }),
      buttons: Array.from(root.querySelectorAll('.agents-form-actions button'), (b) => [
        b.textContent.trim(),
        b.disabled,
      ]),
    };
  }, kind);

const sel = (kind, s) => `#agents-${kind}-view ${s}`;

async function chooseSchedule(page, kind, label) {
  await page.selectOption(sel(kind, '.agents-schedule'), { label });
}

async function zone(page) {
  return page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC');
}

test('the template picker: a card for every template in order, its schedule in words as the list says it, then the custom card', async () => {
  const api = new f.FakeAgentsApi();
  let listed = [];
  api.on('GET', '/api/agents', () => listed);
  const { page } = await f.openAgents(suite, { api });
  const { templates, manual } = await tables(page);
  // An agent on each template's schedule: its card in the list says the
  // schedule as the picker must.
  listed = templates.map((t) =>
    t.schedule === manual
      ? { id: t.id, name: t.id, trigger_type: 'manual' }
      : { id: t.id, name: t.id, trigger_type: 'cron', cron_expression: t.schedule }
  );
  await page.evaluate(() => import('/agents/list.js').then((m) => m.loadList()));
  const words = new Map((await f.waitForCards(page, templates.length)).map((c) => [c.name, c.badge]));

  await page.click('#agents-create-btn');
  assert.deepEqual(await f.view(page), { views: ['picker'], header: false });
  const cards = await page.evaluate(() =>
    Array.from(document.querySelectorAll('.agents-template-card'), (c) => Array.from(c.children, (e) => e.textContent))
  );
  assert.deepEqual(cards, [
    ...templates.map((t) => [t.icon, t.name, t.description, '🕐 ' + words.get(t.id)]),
    ['+', 'Custom Agent', 'Build from scratch — describe what it should do in plain English'],
  ]);
  for (const [, , , badge] of cards.slice(0, -1)) assert.doesNotMatch(badge, /\*/, 'a schedule in words');
  const loads = suite.session.native.callsOf('agent_api_call').length;
  await page.click('#agents-picker-back');
  await h.waitFor(() => suite.session.native.callsOf('agent_api_call').length === loads + 1, {
    what: 'the list reload',
  });
  assert.deepEqual(await f.view(page), { views: ['list'], header: true });
});

// A template's schedule is the trigger it creates, whichever choice shows
// it: weekly stays weekly, 07:00 stays 07:00.
test("every template's form shows the template and creates an agent on its own schedule and tools", async () => {
  const api = new f.FakeAgentsApi();
  api.on('POST', '/api/agents/generate', (body) => ({ id: 'new-' + body.template_id }));
  const { page } = await f.openAgents(suite, { api });
  const tz = await zone(page);
  const { templates, tools, schedules, manual } = await tables(page);
  const toolIds = tools.map(([id]) => id);
  const labelOf = new Map(tools.map(([id, label]) => [id, label]));
  // The service tells the templates apart by their ids.
  assert.equal(new Set(templates.map((t) => t.id)).size, templates.length);
  for (const [i, t] of templates.entries()) {
    // A tool the form cannot show would be dropped without a word.
    for (const tool of t.tools) assert.ok(toolIds.includes(tool), `${t.id}: ${tool}`);
    const active = toolIds.filter((id) => t.tools.includes(id));
    await page.click('#agents-create-btn');
    await page.click(`.agents-template-card >> nth=${i}`);
    const shown = await form(page, 'template');
    assert.deepEqual(
      [
        shown.back,
        shown.title,
        shown.subtitle,
        shown.name,
        shown.instructions,
        shown.routing,
        shown.choices,
        shown.time === null,
        shown.filter,
        shown.tools,
      ],
      [
        '← Back to Templates',
        `${t.icon} ${t.name}`,
        t.description,
        t.name,
        t.instructions,
        t.routing === true,
        schedules.map(([, label]) => label),
        t.schedule === manual,
        null,
        active.map((id) => labelOf.get(id)),
      ],
      t.id
    );
    assert.deepEqual(
      shown.delivery.map(([, checked]) => checked),
      Array(shown.delivery.length).fill(false),
      t.id
    );
    assert.deepEqual(shown.buttons, [
      ['Create Agent', false],
      ['Create & Run Now', false],
    ]);
    await page.click(sel('template', '.agents-primary-btn'));
    await h.waitFor(() => api.count('POST', '/api/agents/generate') === i + 1, { what: 'the create request' });
    await api.native.settled();
    assert.deepEqual(await f.toast(page), ['Agent created successfully!', 'success']);
    assert.deepEqual(
      api.bodies('POST', '/api/agents/generate').at(-1),
      {
        name: t.name,
        description: t.instructions,
        timezone: tz,
        tool_categories: active,
        template_id: t.id,
        ...(t.schedule === manual ? { trigger_type: 'manual' } : { trigger_type: 'cron', cron_expression: t.schedule }),
      },
      t.id
    );
    assert.deepEqual(await f.view(page), { views: ['list'], header: true });
  }
  assert.equal(api.count('POST', '/api/agents/generate'), templates.length);
  // Back to Templates from a template's form.
  await page.click('#agents-create-btn');
  await page.click('.agents-template-card >> nth=3');
  await page.click(sel('template', '.agents-back-btn'));
  assert.deepEqual(await f.view(page), { views: ['picker'], header: false });
});

test('schedule choices and times become the trigger the custom form creates', async () => {
  const cases = [
    ['Every day', '00:30', { trigger_type: 'cron', cron_expression: '30 0 * * *' }],
    ['Every day', '18:45', { trigger_type: 'cron', cron_expression: '45 18 * * *' }],
    ['Every hour', '09:30', { trigger_type: 'cron', cron_expression: '30 * * * *' }],
    ['Every 2 hours', '08:00', { trigger_type: 'cron', cron_expression: '0 */2 * * *' }],
    ['Every 2 hours', '13:15', { trigger_type: 'cron', cron_expression: '15 */2 * * *' }],
    ['Weekdays (Mon-Fri)', '', { trigger_type: 'cron', cron_expression: '0 8 * * 1-5' }],
    ['Weekly (Monday)', '07:05', { trigger_type: 'cron', cron_expression: '5 7 * * 1' }],
    ['Weekly (Friday)', '17:00', { trigger_type: 'cron', cron_expression: '0 17 * * 5' }],
    [
      'When email arrives',
      '  from:boss@example.com ',
      {
        trigger_type: 'event',
        event_trigger: { service: 'gmail', event_type: 'new_email', filter: 'from:boss@example.com' },
      },
    ],
    [
      'When email arrives',
      '   ',
      { trigger_type: 'event', event_trigger: { service: 'gmail', event_type: 'new_email' } },
    ],
    ['Manual only', null, { trigger_type: 'manual' }],
  ];
  const api = new f.FakeAgentsApi();
  api.reply('POST', '/api/agents/generate', { id: 'x' });
  const { page } = await f.openAgents(suite, { api });
  const tz = await zone(page);
  const { schedules } = await tables(page);
  for (const [i, [choice, value, trigger]] of cases.entries()) {
    await page.click('#agents-create-btn');
    await page.click('.agents-template-card.custom');
    const fresh = await form(page, 'custom');
    assert.deepEqual(
      [
        fresh.title,
        fresh.subtitle,
        fresh.choices,
        fresh.choice,
        fresh.time,
        fresh.filter,
        fresh.tools,
        fresh.name,
        fresh.instructions,
      ],
      [
        'Custom Agent',
        'Build from scratch — describe what your agent should do and configure triggers and delivery.',
        manualFirst(schedules),
        'Manual only',
        null,
        null,
        [],
        '',
        '',
      ]
    );
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('agents-name')), true);
    await page.fill(sel('custom', '.agents-name'), '  Mine  ');
    await page.fill(sel('custom', '.agents-instructions'), ' Do it \n');
    await chooseSchedule(page, 'custom', choice);
    const after = await form(page, 'custom');
    if (choice === 'When email arrives') {
      assert.deepEqual([after.time, after.filter], [null, '']);
      await page.fill(sel('custom', '.agents-filter'), value);
    } else if (choice === 'Manual only') {
      assert.deepEqual([after.time, after.filter], [null, null]);
    } else {
      assert.deepEqual([after.time, after.filter], ['08:00', null]);
      await page.fill(sel('custom', '.agents-time'), value);
    }
    await page.click(sel('custom', '.agents-primary-btn'));
    await h.waitFor(() => api.count('POST', '/api/agents/generate') === i + 1, { what: 'the create request' });
    await api.native.settled();
    assert.deepEqual(
      api.bodies('POST', '/api/agents/generate').at(-1),
      { name: 'Mine', description: 'Do it', timezone: tz, ...trigger },
      `${choice} ${value}`
    );
  }
});

test('an empty name or instructions stops the form: red border, a 600 ms shake, nothing sent', async () => {
  const api = new f.FakeAgentsApi();
  const { page } = await f.openAgents(suite, { api, clock: true });
  const marks = (kind) =>
    page.evaluate((k) => {
      const root = document.getElementById(`agents-${k}-view`);
      return ['.agents-name', '.agents-instructions'].map((s) => {
        const e = root.querySelector(s);
        return [e.classList.contains('invalid'), e.classList.contains('shake'), getComputedStyle(e).borderTopColor];
      });
    }, kind);
  await page.click('#agents-create-btn');
  await page.click('.agents-template-card.custom');
  await page.click(sel('custom', '.agents-primary-btn'));
  const red = 'rgb(239, 68, 68)';
  assert.deepEqual(await marks('custom'), [
    [true, true, red],
    [true, true, red],
  ]);
  await page.clock.runFor(599);
  assert.deepEqual(
    (await marks('custom')).map((m) => m[1]),
    [true, true]
  );
  await page.clock.runFor(1);
  assert.deepEqual(
    (await marks('custom')).map((m) => m.slice(0, 2)),
    [
      [true, false],
      [true, false],
    ]
  );
  await page.type(sel('custom', '.agents-name'), 'x');
  assert.deepEqual(
    (await marks('custom')).map((m) => m[0]),
    [false, true]
  );

  // The template form asks only for a name.
  await page.click(sel('custom', '.agents-back-btn'));
  await page.click('.agents-template-card >> nth=0');
  api.reply('POST', '/api/agents/generate', {});
  await page.fill(sel('template', '.agents-instructions'), '');
  await page.click(sel('template', '.agents-primary-btn'));
  await h.waitFor(() => api.count('POST', '/api/agents/generate') === 1, { what: 'the create request' });
  await api.native.settled();
  await page.click('#agents-create-btn');
  await page.click('.agents-template-card >> nth=0');
  await page.fill(sel('template', '.agents-name'), '   ');
  await page.click(sel('template', '.agents-primary-btn'));
  assert.deepEqual(
    (await marks('template')).map((m) => m.slice(0, 2)),
    [
      [true, true],
      [false, false],
    ]
  );
  assert.equal(api.count('POST', '/api/agents/generate'), 1);
});

test('tool toggles: connection dots from the connected services, the warning, and the way to Connections', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/oauth/accounts', [
    { service: 'google', connected: true },
    { service: 'slack', connected: false },
    { service: 'tavily', connected: true },
    { service: 'gmail', connected: true },
  ]);
  const { page } = await f.openAgents(suite, { api });
  await api.native.settled();
  const pills = () =>
    page.evaluate(() =>
      Array.from(document.querySelectorAll('#agents-custom-view .agents-tool-toggle'), (t) => [
        t.textContent,
        t.classList.contains('active'),
        t.classList.contains('not-connected'),
        // Drawn dashed, never faded: a faded name would be hard to read.
        getComputedStyle(t).borderTopStyle + ' ' + getComputedStyle(t).opacity + ' ' + t.getAttribute('aria-pressed'),
      ])
    );
  const { tools, templates } = await tables(page);
  const connected = new Set(['google', 'tavily', 'gmail']);
  await page.click('#agents-create-btn');
  await page.click('.agents-template-card.custom');
  assert.deepEqual(
    await pills(),
    tools.map(([, label, needs]) => {
      const dashed = needs && !connected.has(needs);
      return [label, false, !!dashed, `${dashed ? 'dashed' : 'solid'} 1 false`];
    })
  );
  // The services read as connected leave some tools connected and some not.
  assert.ok(tools.some(([, , needs]) => connected.has(needs)) && tools.some(([, , needs]) => !connected.has(needs)));
  const click = (label) =>
    page.evaluate((l) => {
      const t = Array.from(document.querySelectorAll('#agents-custom-view .agents-tool-toggle')).find(
        (e) => e.textContent === l
      );
      t.click();
    }, label);
  await click('Gmail');
  assert.equal((await form(page, 'custom')).warning, false);
  await click('Slack');
  assert.deepEqual(
    [(await form(page, 'custom')).warning, (await form(page, 'custom')).tools],
    [true, ['Gmail', 'Slack']]
  );
  assert.equal(
    await page.textContent(sel('custom', '.agents-tool-warning')),
    'Some selected tools are not connected. Connect them to ensure your agent works.'
  );
  await click('Slack');
  assert.equal((await form(page, 'custom')).warning, false);
  await click('Notion');
  await page.click(sel('custom', '.agents-connect-link'));
  await h.waitFor(
    () => page.evaluate(() => location.hash === '#superpowers' && !document.getElementById('page-superpowers').hidden),
    {
      what: 'the Connections section',
    }
  );

  // Without connected services every tool is drawn not connected.
  const lonely = new f.FakeAgentsApi();
  lonely.reject('GET', '/api/oauth/accounts', 'HTTP request failed: refused');
  await suite.session.context.close();
  suite.session = null;
  const next = await f.openAgents(suite, { api: lonely });
  await lonely.native.settled();
  await next.page.click('#agents-create-btn');
  const webOnly = templates.findIndex((t) => t.tools.length === 1 && t.tools[0] === 'web_search');
  assert.notEqual(webOnly, -1, 'a template with web search alone');
  await next.page.click(`.agents-template-card >> nth=${webOnly}`);
  const state = await form(next.page, 'template');
  assert.deepEqual([state.tools, state.warning], [[tools.find(([id]) => id === 'web_search')[1]], true]);
  assert.equal(
    await next.page.evaluate(
      () => document.querySelectorAll('#agents-template-view .agents-tool-toggle.not-connected').length
    ),
    tools.filter(([, , needs]) => needs).length
  );
  assert.equal(await f.toast(next.page), null, 'the failure shows nothing');
});

test("every connection a tool needs is a card of the Connections section, where the form's link leads", async () => {
  const { page } = await h.openSection(suite, {
    hash: '#agents',
    keep: ['agents/agents.js', 'connections/connections.js'],
    shell: false,
  });
  const { tools } = await tables(page);
  const needed = [...new Set(tools.map(([, , needs]) => needs).filter(Boolean))];
  assert.ok(needed.length > 0);
  await page.click('#agents-create-btn');
  await page.click('.agents-template-card.custom');
  for (const [id] of tools) await page.click(sel('custom', `.agents-tool-toggle[data-tool="${id}"]`));
  assert.equal((await form(page, 'custom')).warning, true);
  await page.click(sel('custom', '.agents-connect-link'));
  await page.waitForSelector('#page-superpowers .integration-card');
  const cards = await page.$$eval('#page-superpowers .integration-card', (all) => all.map((c) => c.id));
  assert.deepEqual(
    needed.filter((service) => !cards.includes(`card-${service}`)),
    [],
    'connections the Connections section does not offer'
  );
});

test('the delivery picker: its own checkboxes, targets enabled when checked, only complete entries sent', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('POST', '/api/agents/generate', { id: 'x' });
  const { page } = await f.openAgents(suite, { api });
  await page.click('#agents-create-btn');
  await page.click('.agents-template-card.custom');
  const rows = async () => (await form(page, 'custom')).delivery;
  const { channels } = await tables(page);
  // Every channel unchecked, its target (where it has one) empty and off.
  assert.deepEqual(
    await rows(),
    channels.map(([channel, , placeholder]) =>
      placeholder === null ? [channel, false, null, null] : [channel, false, '', true]
    )
  );
  const label = (channel) =>
    page.click(sel('custom', `.agents-delivery-row[data-channel="${channel}"] .agents-delivery-label span`));
  await label('email');
  assert.equal(
    await page.evaluate(
      () =>
        document.activeElement ===
        document.querySelector('#agents-custom-view [data-channel="email"] .agents-delivery-target')
    ),
    true
  );
  await label('whatsapp');
  await page.fill(sel('custom', '[data-channel="whatsapp"] .agents-delivery-target'), ' +15550100 ');
  await label('slack');
  await page.fill(sel('custom', '[data-channel="slack"] .agents-delivery-target'), '#ops');
  await label('slack');
  await label('dashboard');
  assert.deepEqual(await rows(), [
    ['email', true, '', false],
    ['whatsapp', true, ' +15550100 ', false],
    ['slack', false, '#ops', true],
    ['webhook', false, '', true],
    ['dashboard', true, null, null],
  ]);
  assert.deepEqual(
    (await form(page, 'template')).delivery.map((r) => r[1]),
    [false, false, false, false, false],
    "the other forms' boxes stay as they are"
  );
  await page.fill(sel('custom', '.agents-name'), 'Deliverer');
  await page.fill(sel('custom', '.agents-instructions'), 'Send it');
  await page.click(sel('custom', '.agents-primary-btn'));
  await f.waitForToast(page, 'Agent created successfully!');
  assert.deepEqual(api.bodies('POST', '/api/agents/generate')[0].output_delivery, [
    { channel: 'whatsapp', to: '+15550100' },
    { channel: 'dashboard', to: 'dashboard' },
  ]);
});

test('Inbox Triage: complete routing rules are added to its instructions', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('POST', '/api/agents/generate', { id: 'x' });
  const { page } = await f.openAgents(suite, { api });
  await page.click('#agents-create-btn');
  await page.click('.agents-template-card >> nth=0');
  const rows = sel('template', '.agents-routing-row');
  assert.equal(await page.locator(rows).count(), 1);
  assert.deepEqual(
    await page.evaluate(() =>
      Array.from(document.querySelector('.agents-routing-category').options, (o) => o.textContent)
    ),
    ['Select category...', ...(await tables(page)).categories]
  );
  const fillRow = async (n, category, address) => {
    if (category) await page.selectOption(`${rows} >> nth=${n} >> .agents-routing-category`, { label: category });
    await page.fill(`${rows} >> nth=${n} >> .agents-routing-address`, address);
  };
  await fillRow(0, 'Urgent', ' boss@example.com ');
  for (let i = 0; i < 4; i++) await page.click(sel('template', '.agents-routing-add'));
  await fillRow(1, 'Billing/Payment', '');
  await fillRow(2, null, 'nobody@example.com');
  await fillRow(3, 'Support', 'help@example.com');
  await fillRow(4, 'FYI', 'gone@example.com');
  await page.click(`${rows} >> nth=4 >> .agents-routing-remove`);
  await page.click(sel('template', '.agents-primary-btn'));
  await f.waitForToast(page, 'Agent created successfully!');
  assert.equal(
    api.bodies('POST', '/api/agents/generate')[0].description,
    'Triage my inbox — categorize, prioritize, and surface what needs my attention.' +
      '\n\nEMAIL ROUTING RULES:\n- Urgent → forward to boss@example.com\n- Support → forward to help@example.com\n'
  );
  // Another template has no routing rules.
  await page.click('#agents-create-btn');
  await page.click('.agents-template-card >> nth=1');
  assert.equal((await form(page, 'template')).routing, false);
});

test('creating: the busy button, a failure keeps the form, Create & Run Now runs the new agent', async () => {
  const api = new f.FakeAgentsApi();
  const gate = api.hold('POST', '/api/agents/generate');
  const { page } = await f.openAgents(suite, { api });
  await page.click('#agents-create-btn');
  await page.click('.agents-template-card >> nth=5');
  await page.click(sel('template', '.agents-primary-btn'));
  await h.waitFor(() => gate.waiting === 1, { what: 'the create request' });
  assert.deepEqual((await form(page, 'template')).buttons, [
    ['Creating agent...', true],
    ['Create & Run Now', false],
  ]);
  gate.reply(422, { error: 'An agent with this name exists' });
  await f.waitForToast(page, 'Creation failed: An agent with this name exists');
  assert.deepEqual(await f.view(page), { views: ['template'], header: false });
  assert.deepEqual((await form(page, 'template')).buttons, [
    ['Create Agent', false],
    ['Create & Run Now', false],
  ]);

  await page.click(sel('template', '.agents-back-btn'));
  await page.click('.agents-template-card.custom');
  await page.fill(sel('custom', '.agents-name'), 'Runner');
  await page.fill(sel('custom', '.agents-instructions'), 'Run me');
  api.reply('GET', '/api/agents/new%201', { id: 'new 1', name: 'Runner', status: 'active' });
  api.reply('GET', '/api/agents/new%201/executions', []);
  api.reply('POST', '/api/agents/new%201/execute', {});
  await page.click(sel('custom', '.agents-secondary-btn'));
  await h.waitFor(() => gate.waiting === 1, { what: 'the create request' });
  assert.deepEqual((await form(page, 'custom')).buttons, [
    ['Create Agent', false],
    ['Generating & creating...', true],
  ]);
  gate.resolve({ id: 'new 1' });
  await h.waitFor(() => api.count('POST', '/api/agents/new%201/execute') === 1, { what: 'the run' });
  await f.waitForToast(page, 'Starting execution...');
  await h.waitFor(async () => (await f.view(page)).views[0] === 'detail', { what: 'the new agent' });
  await api.native.settled();
  assert.equal(await page.textContent('.agents-detail-title'), 'Runner');
  assert.deepEqual((await form(page, 'custom')).buttons, [
    ['Create Agent', false],
    ['Create & Run Now', false],
  ]);
});

const EDITED = {
  id: 'e 1',
  name: 'Digest',
  description: 'Summarize my day',
  status: 'active',
  trigger_type: 'cron',
  cron_expression: '0 8 * * *',
  timezone: 'Europe/Berlin',
  tool_categories: ['slack', 'email'],
  output_delivery: [
    { channel: 'dashboard', to: 'dashboard' },
    { channel: 'email', to: 'me@example.com' },
  ],
};

async function openEdit(api, agent = EDITED) {
  api.on('GET', '/api/agents', () => [agent]);
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  await f.clickButton(page, '#agents-list', 'Edit');
  return page;
}

test('the edit form shows the agent; saving sends one PUT, or new prompts first when instructions or delivery change', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('PUT', '/api/agents/e%201', {});
  api.reply('POST', '/api/agents/generate', {
    system_prompt: 'SYS',
    user_prompt_template: 'USR',
    tool_categories: ['web_search'],
  });
  const page = await openEdit(api);
  const tz = await zone(page);
  const { schedules } = await tables(page);
  const shown = await form(page, 'edit');
  assert.deepEqual(shown, {
    back: '← Back to Agent',
    title: 'Edit Agent',
    subtitle: "Update your agent's configuration. Changes to the description will regenerate the agent's instructions.",
    name: 'Digest',
    instructions: 'Summarize my day',
    routing: null,
    choices: manualFirst(schedules),
    choice: 'Every day',
    time: '08:00',
    filter: null,
    tools: ['Gmail', 'Slack'],
    warning: true,
    delivery: [
      ['email', true, 'me@example.com', false],
      ['whatsapp', false, '', true],
      ['slack', false, '', true],
      ['webhook', false, '', true],
      ['dashboard', true, null, null],
    ],
    buttons: [['Save Changes', false]],
  });
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('agents-name')), true);
  assert.equal(api.count('GET', '/api/agents/e%201'), 0, 'the card edits its own agent without loading it');

  // Only the name: one PUT, no new prompts (the delivery is the same in
  // another order).
  await page.fill(sel('edit', '.agents-name'), ' Digest 2 ');
  await page.click(sel('edit', '.agents-primary-btn'));
  await f.waitForToast(page, 'Agent updated successfully!');
  assert.deepEqual(
    api.calls((r) => r.method !== 'GET'),
    ['PUT /api/agents/e%201']
  );
  const put = api.bodies('PUT', '/api/agents/e%201')[0];
  assert.deepEqual(put, {
    name: 'Digest 2',
    description: 'Summarize my day',
    trigger_type: 'cron',
    tool_categories: ['email', 'slack'],
    output_delivery: [
      { channel: 'email', to: 'me@example.com' },
      { channel: 'dashboard', to: 'dashboard' },
    ],
    cron_expression: '0 8 * * *',
  });
  assert.deepEqual(await f.view(page), { views: ['list'], header: true });

  // New instructions: the prompts are made first, then saved with them.
  const cases = [
    ['instructions', async () => page.fill(sel('edit', '.agents-instructions'), 'Summarize my week')],
    [
      'delivery target',
      async () => page.fill(sel('edit', '[data-channel="email"] .agents-delivery-target'), 'you@example.com'),
    ],
  ];
  for (const [what, change] of cases) {
    api.requests.length = 0;
    await f.clickButton(page, '#agents-list', 'Edit');
    await change();
    await page.click(sel('edit', '.agents-primary-btn'));
    await h.waitFor(() => api.count('PUT', '/api/agents/e%201') === 1, { what: 'the save' });
    await api.native.settled();
    assert.deepEqual(
      api.calls((r) => r.method !== 'GET'),
      ['POST /api/agents/generate', 'PUT /api/agents/e%201'],
      what
    );
    const [generate] = api.bodies('POST', '/api/agents/generate');
    const [saved] = api.bodies('PUT', '/api/agents/e%201');
    assert.deepEqual(
      generate,
      {
        name: 'Digest',
        description: saved.description,
        trigger_type: 'cron',
        timezone: tz,
        generate_only: true,
        cron_expression: '0 8 * * *',
        tool_categories: ['email', 'slack'],
        output_delivery: saved.output_delivery,
      },
      what
    );
    assert.deepEqual(
      [saved.system_prompt, saved.user_prompt_template, saved.tool_categories],
      ['SYS', 'USR', ['email', 'slack']],
      what
    );
  }

  // Without an active tool the answer's tools are saved; the button shows
  // each step while it waits.
  api.requests.length = 0;
  const gate = api.hold('POST', '/api/agents/generate');
  await f.clickButton(page, '#agents-list', 'Edit');
  for (const label of ['Gmail', 'Slack']) {
    await page.evaluate(
      (l) =>
        Array.from(document.querySelectorAll('#agents-edit-view .agents-tool-toggle'))
          .find((t) => t.textContent === l)
          .click(),
      label
    );
  }
  await page.fill(sel('edit', '.agents-instructions'), 'Anything');
  await page.click(sel('edit', '.agents-primary-btn'));
  await h.waitFor(() => gate.waiting === 1, { what: 'the generate request' });
  assert.deepEqual((await form(page, 'edit')).buttons, [['Regenerating instructions...', true]]);
  assert.equal('tool_categories' in api.bodies('POST', '/api/agents/generate')[0], false);
  gate.resolve({ system_prompt: 'S', user_prompt_template: 'U', tool_categories: ['web_search'] });
  await h.waitFor(() => api.count('PUT', '/api/agents/e%201') === 1, { what: 'the save' });
  await api.native.settled();
  assert.deepEqual(api.bodies('PUT', '/api/agents/e%201')[0].tool_categories, ['web_search']);

  // A failed regeneration saves nothing.
  api.requests.length = 0;
  api.reply('POST', '/api/agents/generate', f.FakeAgentsApi.status(503, { message: 'Model busy' }));
  await f.clickButton(page, '#agents-list', 'Edit');
  await page.fill(sel('edit', '.agents-instructions'), 'Other');
  await page.click(sel('edit', '.agents-primary-btn'));
  await f.waitForToast(page, 'Update failed: Model busy');
  assert.deepEqual(
    api.calls((r) => r.method !== 'GET'),
    ['POST /api/agents/generate']
  );
  assert.deepEqual(await f.view(page), { views: ['edit'], header: false });
  assert.deepEqual((await form(page, 'edit')).buttons, [['Save Changes', false]]);
});

test('the edit form keeps what it has no field for: other schedules, triggers, tools and channels', async () => {
  const cases = [
    [
      'a template hour',
      { trigger_type: 'cron', cron_expression: '0 7 * * 1-5' },
      'Custom: 0 7 * * 1-5',
      { trigger_type: 'cron', cron_expression: '0 7 * * 1-5' },
    ],
    [
      "the creator's schedule",
      { trigger_type: 'cron', cron_expression: '*/15 9-17 * * 1-5' },
      'Custom: */15 9-17 * * 1-5',
      { trigger_type: 'cron', cron_expression: '*/15 9-17 * * 1-5' },
    ],
    ['a web hook', { trigger_type: 'webhook' }, 'Custom: Webhook', { trigger_type: 'webhook' }],
    [
      'another event',
      { trigger_type: 'event', event_trigger: { service: 'slack', event_type: 'new_message' } },
      'Custom: When Slack new message',
      { trigger_type: 'event', event_trigger: { service: 'slack', event_type: 'new_message' } },
    ],
    [
      'the weekly choice',
      { trigger_type: 'cron', cron_expression: '0 17 * * 5' },
      'Weekly (Friday)',
      { trigger_type: 'cron', cron_expression: '0 17 * * 5' },
    ],
    [
      'the e-mail event',
      { trigger_type: 'event', event_trigger: { service: 'gmail', event_type: 'new_email', filter: 'from:a@b.c' } },
      'When email arrives',
      { trigger_type: 'event', event_trigger: { service: 'gmail', event_type: 'new_email', filter: 'from:a@b.c' } },
    ],
    ['no trigger', {}, 'Manual only', { trigger_type: 'manual' }],
  ];
  const api = new f.FakeAgentsApi();
  api.reply('PUT', '/api/agents/k1', {});
  const page = await openEdit(api, { id: 'k1', name: 'Keeper' });
  await page.click(sel('edit', '.agents-back-btn'));
  for (const [i, [what, trigger, choice, saved]] of cases.entries()) {
    const agent = {
      id: 'k1',
      name: 'Keeper',
      description: 'Keep',
      tool_categories: ['email', 'custom_tool'],
      output_delivery: [
        { channel: 'sms', to: '+1' },
        { channel: 'email', to: 'a@example.com' },
        { channel: 'email', to: 'b@example.com' },
      ],
      ...trigger,
    };
    api.reply('GET', '/api/agents', [agent]);
    await page.evaluate(() => import('/agents/list.js').then((m) => m.loadList()));
    await api.native.settled();
    await f.clickButton(page, '#agents-list', 'Edit');
    const shown = await form(page, 'edit');
    assert.equal(shown.choice, choice, what);
    if (choice.startsWith('Custom: ')) {
      assert.deepEqual(
        [shown.choices[0], shown.choices.length, shown.time, shown.filter],
        [choice, 9, null, null],
        what
      );
    } else {
      assert.equal(shown.choices.length, 8, what);
    }
    if (choice === 'When email arrives') assert.equal(shown.filter, 'from:a@b.c');
    await page.fill(sel('edit', '.agents-name'), 'Keeper 2');
    await page.click(sel('edit', '.agents-primary-btn'));
    await h.waitFor(() => api.count('PUT', '/api/agents/k1') === i + 1, { what: 'the save' });
    await api.native.settled();
    assert.deepEqual(
      api.calls((r) => r.method !== 'GET'),
      Array(i + 1).fill('PUT /api/agents/k1'),
      what
    );
    assert.deepEqual(
      api.bodies('PUT', '/api/agents/k1')[i],
      {
        name: 'Keeper 2',
        description: 'Keep',
        tool_categories: ['email', 'custom_tool'],
        output_delivery: [
          { channel: 'email', to: 'a@example.com' },
          { channel: 'sms', to: '+1' },
          { channel: 'email', to: 'b@example.com' },
        ],
        ...saved,
      },
      what
    );
  }

  // Another choice replaces a kept schedule, from the schedule's own time.
  api.reply('GET', '/api/agents', [
    { id: 'k1', name: 'K', description: 'D', trigger_type: 'cron', cron_expression: '30 7 * * 1-5' },
  ]);
  await page.evaluate(() => import('/agents/list.js').then((m) => m.loadList()));
  await api.native.settled();
  await f.clickButton(page, '#agents-list', 'Edit');
  await chooseSchedule(page, 'edit', 'Every day');
  assert.equal((await form(page, 'edit')).time, '07:30');
  await page.click(sel('edit', '.agents-primary-btn'));
  await h.waitFor(() => api.count('PUT', '/api/agents/k1') === cases.length + 1, { what: 'the save' });
  assert.equal(api.bodies('PUT', '/api/agents/k1').at(-1).cron_expression, '30 7 * * *');
});

test('editing from the detail loads the agent anew and returns to the detail', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [EDITED]);
  let current = EDITED;
  api.on('GET', '/api/agents/e%201', () => current);
  api.reply('GET', '/api/agents/e%201/executions', []);
  api.reply('PUT', '/api/agents/e%201', {});
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  await page.click('.agents-card');
  await api.native.settled();
  current = { ...EDITED, name: 'Digest (server)' };
  await f.clickButton(page, '.agents-detail-actions', 'Edit');
  await h.waitFor(async () => (await f.view(page)).views[0] === 'edit', { what: 'the edit form' });
  assert.equal((await form(page, 'edit')).name, 'Digest (server)');
  assert.equal(api.count('GET', '/api/agents/e%201'), 2);

  await page.click(sel('edit', '.agents-back-btn'));
  await api.native.settled();
  assert.deepEqual(await f.view(page), { views: ['detail'], header: false });
  assert.equal(api.count('GET', '/api/agents/e%201'), 3, 'the detail reloads');

  await f.clickButton(page, '.agents-detail-actions', 'Edit');
  await h.waitFor(async () => (await f.view(page)).views[0] === 'edit', { what: 'the edit form' });
  await page.click(sel('edit', '.agents-primary-btn'));
  await f.waitForToast(page, 'Agent updated successfully!');
  await api.native.settled();
  assert.deepEqual(await f.view(page), { views: ['detail'], header: false });
});
