// The dashboard's keys as on a desktop: Ctrl+F goes to the section's search
// where it has one, Escape leaves an agent's detail or form as its back
// button does, and the sidebar's "Agents" returns to the list from any of
// the section's views. (Ctrl+W and Ctrl+Q are the window's, tested with the
// real program.)
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/agents-fixture');

const suite = h.pageSuite();

const shownView = (page) =>
  page.evaluate(() => {
    const view = Array.from(document.querySelectorAll('#page-agents .agents-view')).find((v) => !v.hidden);
    return view ? view.id : null;
  });

test('Escape and the sidebar take the Agents section back, one view at a time', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [{ id: 'a1', name: 'Morning mail', status: 'active', trigger_type: 'manual' }]);
  api.reply('GET', '/api/agents/a1', { id: 'a1', name: 'Morning mail', status: 'active', trigger_type: 'manual' });
  api.reply('GET', '/api/agents/a1/executions', []);
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  const wait = (id) => h.waitFor(async () => (await shownView(page)) === id, { what: id });

  // The detail, by the keyboard, and Escape.
  await page.focus('.agents-card-open');
  await page.keyboard.press('Enter');
  await wait('agents-detail-view');
  await page.keyboard.press('Escape');
  await wait('agents-list-view');

  // The picker, a form, then Escape twice: the form goes back to the
  // picker, the picker to the list.
  await page.click('#agents-create-btn');
  await wait('agents-picker-view');
  await page.click('.agents-template-card.custom');
  await wait('agents-custom-view');
  await page.focus('#agents-custom-view .agents-name');
  await page.keyboard.press('Escape');
  await wait('agents-picker-view');
  await page.keyboard.press('Escape');
  await wait('agents-list-view');

  // The sidebar's entry of the section shown, from the detail.
  await page.click('.agents-card-open');
  await wait('agents-detail-view');
  await page.click('.sidebar-nav .nav-item[data-route="agents"]');
  await wait('agents-list-view');
  // And Escape in the list leaves nothing.
  await page.keyboard.press('Escape');
  assert.equal(await shownView(page), 'agents-list-view');
  assert.equal(await page.evaluate(() => location.hash), '#agents');
});

// Each of the section's views below the list, the way a user opens it
// from the list, and where Escape takes it: a form back to where it was
// opened from.
const SUB_VIEWS = [
  {
    name: 'the detail',
    open: ['.agents-card:not(.draft) .agents-card-open'],
    shown: 'agents-detail-view',
    escape: 'agents-list-view',
  },
  { name: 'the picker', open: ['#agents-create-btn'], shown: 'agents-picker-view', escape: 'agents-list-view' },
  {
    name: "a template's form",
    open: ['#agents-create-btn', '.agents-template-card:not(.custom)'],
    shown: 'agents-template-view',
    escape: 'agents-picker-view',
  },
  {
    name: 'the custom form',
    open: ['#agents-create-btn', '.agents-template-card.custom'],
    shown: 'agents-custom-view',
    escape: 'agents-picker-view',
  },
  {
    name: 'the edit form from a card',
    open: ['.agents-card:not(.draft) .agents-card-btn.edit'],
    shown: 'agents-edit-view',
    escape: 'agents-list-view',
  },
  {
    name: 'the edit form from the detail',
    open: ['.agents-card:not(.draft) .agents-card-open', '.agents-detail-btn.edit'],
    shown: 'agents-edit-view',
    escape: 'agents-detail-view',
  },
  {
    name: 'the creator',
    open: ['.agents-card-btn.continue'],
    shown: 'agents-creator-view',
    escape: 'agents-list-view',
  },
];

test("Escape leaves each of the Agents section's views for the one it came from, and the sidebar's Agents returns to the list from each", async () => {
  const agent = { id: 'a1', name: 'Morning mail', status: 'active', trigger_type: 'manual' };
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [agent, { id: 'd1', name: 'Half made', status: 'draft' }]);
  api.reply('GET', '/api/agents/a1', agent);
  api.reply('GET', '/api/agents/a1/executions', []);
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 2);
  const wait = (id) => h.waitFor(async () => (await shownView(page)) === id, { what: id });
  const open = async ({ open: clicks, shown }) => {
    for (const selector of clicks) await page.click(selector);
    await wait(shown);
  };

  for (const subView of SUB_VIEWS) {
    await open(subView);
    await page.keyboard.press('Escape');
    await wait(subView.escape);
    if (subView.escape !== 'agents-list-view') {
      await page.keyboard.press('Escape');
      await wait('agents-list-view');
    }

    await open(subView);
    await page.focus('.sidebar-nav .nav-item[data-route="agents"]');
    await page.keyboard.press('Enter');
    await wait('agents-list-view');
    assert.equal(await page.evaluate(() => location.hash), '#agents', subView.name);
  }
});

test('Ctrl+F goes to the search of the section shown, and does nothing where there is none', async () => {
  const native = new h.FakeNative()
    .reply('auth_get_user', { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' })
    .reply('load_dictionary_page', { total: 1, found: 1, version: '1', entries: [{ id: '1', word: 'Kubernetes' }] });
  const { page } = await h.openSection(suite, {
    hash: '#dictionary',
    keep: ['lists/dictionary.js'],
    native,
    viewport: { width: 800, height: 500 },
  });
  await page.waitForSelector('#dictionary-search:not([hidden])');
  await page.focus('.list-add-btn');
  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dictionary-search');

  await h.navigate(page, 'history');
  await page.focus('.sidebar-nav .nav-item[data-route="history"]');
  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.route), 'history');
});
