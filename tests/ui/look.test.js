// The dashboard as a user meets it, in the desktop's light and dark look:
// axe-core finds nothing wrong in any section or Agents view (contrast,
// names, focusable controls), every notification and dialog is drawn
// readable on its own background, Tab reaches every action with a visible
// focus ring, and at the window's smallest size nothing is cut or overflows.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const look = require('./support/look');
const { FakeAgentsApi } = require('./support/agents-fixture');

const suite = h.pageSuite();

const NOW = Date.UTC(2024, 2, 15, 12, 0, 0);
const MIN = 60000;

const AGENTS = [
  { id: 'd-1', name: 'Half-made digest', status: 'draft', description: '' },
  {
    id: 'a-1',
    name: 'Morning Briefing with a name long enough to be cut on a narrow card',
    status: 'active',
    description: "Give me my morning briefing — today's meetings, unread emails, and top industry news.",
    trigger_type: 'cron',
    cron_expression: '0 7 * * 1-5',
    timezone: 'UTC',
    tool_categories: ['email', 'web_search', 'calendar'],
    last_execution_at: new Date(NOW - 5 * MIN).toISOString(),
    output_delivery: [{ channel: 'email', to: 'ada@example.com' }],
    stats: { run_count: 4, total_tool_calls: 12, last_run_duration_ms: 5300, consecutive_failures: 1 },
  },
  {
    id: 'a-2',
    name: 'Inbox watcher',
    status: 'paused',
    description: 'Watch for urgent mail',
    trigger_type: 'event',
    event_trigger: { service: 'gmail', event_type: 'new_email', filter: 'from:boss@example.com' },
    tool_categories: ['email'],
  },
];

const EXECUTIONS = [
  {
    id: 'x-1',
    status: 'completed',
    started_at: new Date(NOW - 3 * MIN).toISOString(),
    final_text: '**Sunny**, 21 °C\n\n| a | b |\n|---|---|\n| 1 | 2 |',
  },
  {
    id: 'x-2',
    status: 'failed',
    started_at: new Date(NOW - 60 * MIN).toISOString(),
    error: 'The mail service refused the token',
  },
  { id: 'x-3', status: 'timeout', started_at: new Date(NOW - 90 * MIN).toISOString() },
];

const HISTORY = [
  { id: 'h-1', text: 'Dear team, the report is attached.', mode: 'dictation', timestamp_ms: NOW - 2 * MIN },
  {
    id: 'h-2',
    text: 'Thanks, I will be there at 3.',
    input: 'reply saying I will be there',
    mode: 'command',
    timestamp_ms: NOW - 90 * MIN,
  },
  {
    id: 'h-3',
    // Longer than its card's three lines, with a link.
    text: 'It is **21 °C** in Lisbon, sunny all day.\n\n- Wind: light\n- Rain: none\n- UV: high\n\nSee [the forecast](https://weather.example/lisbon).',
    input: 'weather in Lisbon',
    mode: 'agent',
    timestamp_ms: NOW - 3 * 86400000,
  },
];

// The native side and the product's API service with something in every
// section.
// A short list as the native side answers its first page.
const page = (entries) => ({ total: entries.length, found: entries.length, version: '1', entries });

function fullNative() {
  const api = new FakeAgentsApi();
  api.reply('GET', '/api/agents', AGENTS);
  api.reply('GET', '/api/oauth/accounts', [{ service: 'gmail', connected: true }]);
  for (const agent of AGENTS) {
    api.reply('GET', `/api/agents/${agent.id}`, agent);
    api.reply('GET', `/api/agents/${agent.id}/executions`, EXECUTIONS);
  }
  api.native
    .reply('get_hotkey_config', { dictation_key: 'ControlRight', wand_key: 'AltRight', agent_key: 'CapsLock' })
    .reply('update_hotkey_config', null)
    .reply('fetch_user_stats', { streak: 3, total_time_saved_ms: 5400000, total_words: 15400 })
    .reply('update_language_settings', null)
    .reply('set_wand_screenshot_enabled', null)
    .reply('get_autostart_enabled', false)
    .reply('set_autostart_enabled', false)
    .on('integration_check_status', (a) => ({ connected: a.service === 'gmail' }))
    .reply('composio_list_apps', { apps: [{ name: 'DISCORD', connected: false }] })
    .reply('check_imessage_local', false)
    .reply('get_location_status', 'unavailable')
    .on('history_get_entries', () => HISTORY)
    .reply(
      'load_dictionary_page',
      page([
        { id: 'w-1', word: 'Kubernetes' },
        { id: 'w-2', word: 'Quorl' },
      ])
    )
    .reply('load_snippets_page', page([{ id: 's-1', title: 'my email address', content: 'ada@example.com' }]));
  return api;
}

const ROUTES = ['home', 'superpowers', 'agents', 'settings', 'history', 'dictionary', 'snippets'];

// What each section shows once its first visit has read what it reads (its
// markup comes with its module).
const SHOWN = {
  home: () => document.getElementById('stat-words')?.textContent === '15.4k',
  superpowers: () => document.getElementById('status-gmail')?.textContent === 'Connected',
  agents: () => document.querySelectorAll('#agents-list .agents-card').length === 3,
  settings: () => document.getElementById('output-language')?.options.length === 26,
  history: () => document.querySelectorAll('#history-list .history-card').length === 3,
  dictionary: () => document.querySelectorAll('#dictionary-list .list-row').length === 2,
  snippets: () => document.querySelectorAll('#snippet-list .list-row').length === 1,
};

async function openDashboard(api, { colorScheme = 'light', viewport = null, hash = '#home' } = {}) {
  suite.session = await h.newPage(suite.browser, suite.server, { native: api.native, colorScheme, viewport });
  const { page } = suite.session;
  await page.clock.install({ time: NOW - 1000 });
  await page.clock.resume();
  await page.goto(`${suite.server.origin}/app.html${hash}`);
  return page;
}

async function visit(page, api, route) {
  await h.navigate(page, route);
  await h.waitFor(() => page.evaluate(SHOWN[route]), { what: `the ${route} section's data` });
  await api.native.settled();
  await h.animationsDone(page);
}

for (const colorScheme of ['light', 'dark']) {
  test(`axe finds nothing wrong in any section (${colorScheme})`, async () => {
    const api = fullNative();
    const page = await openDashboard(api, { colorScheme });
    const found = [];
    for (const route of ROUTES) {
      await visit(page, api, route);
      const violations = await look.axeViolations(page);
      if (violations.length) found.push(`${route}, ${colorScheme}:\n${violations.join('\n')}`);
    }
    assert.ok(found.length === 0, found.join('\n'));
  });

  // An agent answer's card at the smallest window, closed and opened: its
  // link and its button are named, readable and inside the card.
  test(`History's long answer with a link, closed and opened, at 800 x 500 (${colorScheme})`, async () => {
    const api = fullNative();
    const page = await openDashboard(api, { colorScheme, viewport: { width: 800, height: 500 } });
    await visit(page, api, 'history');
    const card = '#history-list .history-card[data-id="h-3"]';
    await h.waitFor(() => page.$eval(`${card} .history-more-btn`, (b) => !b.hidden), { what: 'the button' });
    const inside = () =>
      page.$eval(card, (c) => {
        const box = c.getBoundingClientRect();
        return Array.from(c.querySelectorAll('.history-more-btn, .history-text a, .history-actions button'))
          .filter((e) => e.getClientRects().length > 0)
          .filter((e) => {
            const r = e.getBoundingClientRect();
            return r.left < box.left || r.right > box.right || r.bottom > box.bottom;
          })
          .map((e) => e.textContent);
      });
    for (const state of ['closed', 'opened']) {
      if (state === 'opened') await page.click(`${card} .history-more-btn`);
      await h.animationsDone(page);
      await look.assertNoViolations(page, `History, ${state}, ${colorScheme}`, { within: card });
      assert.deepEqual(await inside(), [], `${state}: out of the card`);
    }
    assert.equal(await page.textContent(`${card} .history-more-btn`), 'Show less');
    assert.equal(await page.$eval(`${card} .history-text a`, (a) => a.getClientRects().length > 0), true);
  });

  test(`axe finds nothing wrong in the Agents section's views (${colorScheme})`, async () => {
    const api = fullNative();
    const page = await openDashboard(api, { colorScheme, hash: '#agents' });
    await visit(page, api, 'agents');
    const views = [
      [
        'detail',
        async () => {
          await page.click('#agents-list .agents-card:nth-child(2) .agents-card-open');
          await h.waitFor(
            () => page.evaluate(() => document.querySelectorAll('#agents-exec-list .agents-exec').length === 3),
            { what: 'the executions' }
          );
          for (const head of await page.$$('#agents-exec-list .agents-exec-head')) await head.click();
        },
      ],
      ['picker', () => page.click('#agents-detail-back').then(() => page.click('#agents-create-btn'))],
      ['template form', () => page.click('#agents-template-grid .agents-template-card')],
      [
        'custom form',
        async () => {
          await page.click('#agents-template-view .agents-back-btn');
          await page.click('#agents-template-grid .agents-template-card.custom');
        },
      ],
      [
        'edit form',
        async () => {
          await page.click('#agents-custom-view .agents-back-btn');
          await page.click('#agents-picker-back');
          await page.click('#agents-list .agents-card:nth-child(3) .agents-card-btn.edit');
        },
      ],
      [
        'creator chat',
        async () => {
          await page.click('#agents-edit-view .agents-back-btn');
          await page.click('#agents-list .agents-card.draft .agents-card-btn.continue');
          await h.waitFor(() => page.evaluate(() => document.querySelectorAll('.agents-chip').length === 4), {
            what: 'the welcome question',
          });
        },
      ],
    ];
    const found = [];
    for (const [name, open] of views) {
      await open();
      await api.native.settled();
      await h.animationsDone(page);
      const violations = await look.axeViolations(page);
      if (violations.length) found.push(`Agents ${name}, ${colorScheme}:\n${violations.join('\n')}`);
    }
    assert.ok(found.length === 0, found.join('\n'));
  });

  test(`notifications and dialogs are drawn readable on their own background (${colorScheme})`, async () => {
    const api = fullNative();
    api.reject('POST', '/api/agents/a-1/execute', 'HTTP request failed: Could not connect to server');
    const page = await openDashboard(api, { colorScheme, hash: '#agents' });
    await visit(page, api, 'agents');

    // A failed "Run" and a success, each as a user sees it, shown for as
    // long as they are read: the section's few seconds can run out under a
    // slow axe.
    const toast = (text, kind) =>
      page.evaluate(async ([t, k]) => (await import('/shared/dialogs.js')).notify(t, k, 600000), [text, kind]);
    await toast('Agent paused', 'success');
    await look.assertReadable(page, '.quorl-note', 'the success notification');
    await look.assertNoViolations(page, 'the success notification', { within: '.quorl-note' });
    await toast('Delete failed: Not authenticated', 'error');
    await look.assertReadable(page, '.quorl-note', 'the error notification');
    await look.assertNoViolations(page, 'the error notification', { within: '.quorl-note' });

    // The confirmation of "Delete": both of its buttons are there to read.
    await page.click('#agents-list .agents-card:nth-child(2) .agents-card-btn.delete');
    await h.animationsDone(page);
    for (const button of ['Cancel', 'Delete']) {
      await look.assertReadable(
        page,
        `dialog[open] button[data-answer="${button === 'Cancel' ? 'no' : 'yes'}"]`,
        `the dialog's ${button}`
      );
    }
    await look.assertReadable(page, 'dialog[open] h2', "the dialog's title");
    await look.assertNoViolations(page, 'the delete confirmation');
    await page.keyboard.press('Escape');

    // History's "Clear All" asks with the same dialog, not WebKit's own.
    await visit(page, api, 'history');
    let nativeDialog = false;
    page.on('dialog', (d) => {
      nativeDialog = true;
      d.dismiss();
    });
    await page.click('#history-clear-all');
    await h.waitFor(() => page.evaluate(() => Boolean(document.querySelector('dialog[open]'))), { what: 'the dialog' });
    assert.equal(nativeDialog, false);
    assert.equal(await page.textContent('dialog[open] h2'), 'Clear all history?');
    await look.assertReadable(page, 'dialog[open] button[data-answer="yes"]', 'Clear All');
    await page.keyboard.press('Escape');
    assert.equal(api.native.callsOf('history_clear_all').length, 0);
  });
}

// Every button a section offers, by a selector the Tab walk must reach.
const ACTIONS = {
  home: ['#test-input'],
  superpowers: ['#btn-gmail', '#btn-slack', '#btn-whatsapp', '#btn-composio-discord'],
  agents: [
    '#agents-create-btn',
    '.agents-card-open',
    '.agents-card-btn.run',
    '.agents-card-btn.edit',
    '.agents-card-btn.pause',
    '.agents-card-btn.resume',
    '.agents-card-btn.delete',
    '.agents-card-btn.continue',
  ],
  settings: [
    '#mode-typing',
    '#mode-translation',
    '#input-language',
    '#dictation-email',
    '.hotkey-capture-btn',
    '#sound-effects',
    '#start-on-login',
    '#wand-screenshot',
    '#check-update-btn',
  ],
  history: [
    '#history-clear-all',
    '.history-filter',
    '.history-copy-btn',
    '.history-delete-btn',
    '.history-more-btn',
    '.history-text a',
  ],
  dictionary: ['.list-add-btn', '.list-search', '.list-edit-btn', '.list-delete-btn'],
  snippets: ['.list-add-btn', '.list-search', '.list-edit-btn', '.list-delete-btn'],
};

test('Tab reaches every action of every section, each with a visible focus ring', async () => {
  const api = fullNative();
  const page = await openDashboard(api);
  for (const route of ROUTES) {
    await visit(page, api, route);
    const { stops, notReached } = await tabThroughSection(page, route);
    const unringed = stops.filter((s) => !s.ring).map((s) => `${s.tag} "${s.name}"`);
    assert.deepEqual(unringed, [], `${route}: reached without a focus ring`);
    // Every action the section shows was among the stops.
    assert.deepEqual(notReached, [], `${route}: not reached by Tab`);
  }
});

// Tabs through the section once from nothing focused, marking each element
// reached: the stops, and the shown action elements left unmarked.
async function tabThroughSection(page, route) {
  await page.evaluate(() => {
    for (const e of document.querySelectorAll('[data-reached]')) delete e.dataset.reached;
    document.activeElement && document.activeElement.blur();
    window.__markFocus = (event) => {
      if (event.target instanceof Element) event.target.dataset.reached = '1';
    };
    document.addEventListener('focusin', window.__markFocus);
  });
  const stops = await look.tabThrough(page);
  const notReached = await page.evaluate(
    ([selectors, r]) => {
      document.removeEventListener('focusin', window.__markFocus);
      const section = document.getElementById('page-' + r);
      const out = [];
      for (const s of selectors) {
        const all = Array.from(section.querySelectorAll(s)).filter((e) => e.getClientRects().length > 0);
        if (all.length === 0) out.push(`${s}: none shown`);
        for (const e of all) if (!e.dataset.reached) out.push(`${s} "${e.textContent.trim().slice(0, 40)}"`);
      }
      return out;
    },
    [ACTIONS[route], route]
  );
  return { stops, notReached };
}

test('at the smallest window (800 x 500) nothing is cut and nothing overflows', async () => {
  const api = fullNative();
  const page = await openDashboard(api, { viewport: { width: 800, height: 500 } });
  for (const route of ROUTES) {
    await visit(page, api, route);
    const problems = await page.evaluate(() => {
      const out = [];
      const content = document.querySelector('.content');
      if (content.scrollWidth > content.clientWidth + 1)
        out.push(`the content is ${content.scrollWidth} px wide in ${content.clientWidth}`);
      if (document.documentElement.scrollWidth > window.innerWidth) out.push('the page scrolls sideways');
      for (const label of document.querySelectorAll('.nav-label')) {
        if (label.scrollWidth > label.clientWidth + 1) out.push(`the sidebar cuts "${label.textContent}"`);
      }
      // A text cut with an ellipsis carries its whole text as a tooltip.
      for (const el of document.querySelectorAll('.page-section:not([hidden]) *')) {
        const style = getComputedStyle(el);
        if (style.textOverflow !== 'ellipsis' || el.scrollWidth <= el.clientWidth + 1) continue;
        if (el.title !== el.textContent) out.push(`"${el.textContent}" is cut without a tooltip`);
      }
      // Whatever a section shows lies inside the content area's width.
      const box = content.getBoundingClientRect();
      for (const el of document.querySelectorAll(
        '.page-section:not([hidden]) .stat-tile, .page-section:not([hidden]) button'
      )) {
        const r = el.getBoundingClientRect();
        if (r.width > 0 && (r.right > box.right + 1 || r.left < box.left - 1))
          out.push(`"${el.textContent.trim().slice(0, 30)}" reaches out of the content area`);
      }
      return out;
    });
    assert.deepEqual(problems, [], route);
  }
});

test('changing section starts the new one at its top, with only its own entry marked', async () => {
  const api = fullNative();
  const page = await openDashboard(api, { viewport: { width: 800, height: 500 } });
  await visit(page, api, 'history');
  await page.evaluate(() => {
    document.querySelector('.content').scrollTop = 400;
  });
  assert.ok((await page.evaluate(() => document.querySelector('.content').scrollTop)) > 0);
  for (const route of ['settings', 'dictionary', 'snippets']) {
    await visit(page, api, route);
    assert.equal(await page.evaluate(() => document.querySelector('.content').scrollTop), 0, route);
    await page.evaluate(() => {
      document.querySelector('.content').scrollTop = 400;
    });
    const active = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.nav-item.active'), (a) => a.dataset.route)
    );
    assert.deepEqual(active, [route]);
  }
  // Hovering an entry moves it, but the sidebar never scrolls sideways.
  await page.hover('.nav-item[data-route="agents"]');
  await h.animationsDone(page);
  const nav = await page.evaluate(() => {
    const n = document.querySelector('.sidebar-nav');
    return { scroll: n.scrollWidth, width: n.clientWidth, overflowX: getComputedStyle(n).overflowX };
  });
  assert.ok(nav.scroll <= nav.width || nav.overflowX === 'hidden', JSON.stringify(nav));
});
