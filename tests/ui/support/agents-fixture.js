// The Agents section's tests: the dashboard page with only agents.js (and
// its Markdown libraries) among the section scripts, and a stand-in for the
// product's API service behind the command agent_api_call.
'use strict';

const h = require('./harness');

const GATEWAY = 'https://api.quorl.test';
const TOKEN = 'id-token-1';

// The service as the page reaches it: requests arrive as agent_api_call
// arguments ({gatewayUrl, token, method, path, body}); routes answer by
// method and path. A route's handler gets the parsed body and the request
// and returns the reply body (status 200), or {status, body} through
// ApiAgents.status(); it may throw to make the command itself reject.
class FakeAgentsApi {
  constructor(native = new h.FakeNative()) {
    this.native = native;
    this.requests = [];
    this.routes = new Map();
    this.token = TOKEN;
    native
      .on('get_prereq_status', () => ({ gateway_url: GATEWAY, hotkey_mode: 'x11' }))
      .on('auth_get_token', () => this.token)
      .on('agent_api_call', (args) => this.handle(args))
      .reply('auth_get_user', { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' })
      .reply('open_url', null)
      .reply('creator_stream', null);
    this.reply('GET', '/api/agents', []);
    this.reply('GET', '/api/oauth/accounts', []);
  }

  static status(status, body) {
    return { __status: status, body };
  }

  on(method, path, handler) {
    this.routes.set(`${method} ${path}`, handler);
    return this;
  }

  reply(method, path, value) {
    return this.on(method, path, () => value);
  }

  // The command rejects with this text (a transport failure).
  reject(method, path, text) {
    return this.on(method, path, () => {
      throw new Error(text);
    });
  }

  // Calls wait until the test settles them: gate.resolve(value) answers
  // status 200 with the value, gate.reply(status, body) any answer.
  hold(method, path) {
    const waiting = [];
    this.on(method, path, () => new Promise((resolve) => waiting.push(resolve)));
    return {
      get waiting() {
        return waiting.length;
      },
      resolve: (value) => waiting.shift()(value),
      reply: (status, body) => waiting.shift()(FakeAgentsApi.status(status, body)),
    };
  }

  async handle(args) {
    const request = {
      method: args.method,
      path: args.path,
      body: args.body === null || args.body === undefined ? null : JSON.parse(args.body),
      gatewayUrl: args.gatewayUrl,
      token: args.token,
    };
    this.requests.push(request);
    const handler = this.routes.get(`${request.method} ${request.path}`);
    if (!handler) return { status: 404, body: 'no route' };
    const value = await handler(request.body, request);
    if (value && typeof value === 'object' && '__status' in value) {
      return { status: value.__status, body: typeof value.body === 'string' ? value.body : JSON.stringify(value.body) };
    }
    return { status: 200, body: value === undefined ? '' : JSON.stringify(value) };
  }

  // [method, path] of every request, or of those matching a filter.
  calls(filter) {
    return this.requests.filter((r) => !filter || filter(r)).map((r) => `${r.method} ${r.path}`);
  }

  count(method, path) {
    return this.requests.filter((r) => r.method === method && r.path === path).length;
  }

  bodies(method, path) {
    return this.requests.filter((r) => r.method === method && r.path === path).map((r) => r.body);
  }
}

// Opens app.html#agents with the stand-in service and agents.js alone of
// the section scripts; clock: true installs a paused fake clock (at `time`
// when given); the scripts named in `without` are served empty too.
async function openAgents(
  suite,
  { api = new FakeAgentsApi(), clock = false, time, hash = '#agents', without = [] } = {}
) {
  await h.openSection(suite, {
    hash,
    keep: ['agents/agents.js'],
    native: api.native,
    clock,
    clockAt: time === undefined ? null : time,
  });
  const { page } = suite.session;
  for (const file of without) {
    await page.route(`**/${file}*`, (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
  }
  if (without.length) await page.reload();
  if (hash === '#agents') {
    await h.waitFor(() => api.count('GET', '/api/agents') > 0 && api.count('GET', '/api/oauth/accounts') > 0, {
      what: 'the first load of the agents',
    });
  }
  return { ...suite.session, api };
}

// The state of the section as a user sees it.
const view = (page) =>
  page.evaluate(() => {
    const shown = (id) => {
      const e = document.getElementById(id);
      return !!e && !e.hidden;
    };
    const views = ['list', 'detail', 'picker', 'template', 'custom', 'edit', 'creator'].filter((v) =>
      shown(`agents-${v}-view`)
    );
    return { views, header: shown('agents-header') };
  });

const toast = (page) =>
  page.evaluate(() => {
    const t = document.querySelector('.quorl-note');
    return t ? [t.textContent, t.classList.contains('error') ? 'error' : 'success'] : null;
  });

function waitForToast(page, text) {
  return h.waitFor(
    async () => {
      const t = await toast(page);
      return t && t[0] === text ? t : null;
    },
    { what: `the toast "${text}"` }
  );
}

// The cards of the list: name, badge, description, tags, last run, buttons.
const cards = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll('#agents-list .agents-card'), (c) => ({
      name: c.querySelector('.agents-card-name').textContent,
      dot: c.querySelector('.agents-status-dot').className.replace('agents-status-dot ', ''),
      badge: c.querySelector('.agents-trigger-badge').textContent,
      description: c.querySelector('.agents-card-desc').textContent,
      tags: Array.from(c.querySelectorAll('.agents-tool-tag'), (t) => t.textContent),
      last: c.querySelector('.agents-card-last') ? c.querySelector('.agents-card-last').textContent : null,
      buttons: Array.from(c.querySelectorAll('.agents-card-actions button'), (b) => b.textContent),
    }))
  );

async function waitForCards(page, n) {
  await h.waitFor(async () => (await cards(page)).length === n, { what: `${n} cards` });
  return cards(page);
}

// Clicks the button with that text inside the element matching `within`
// (the nth match of the text, from 0).
function clickButton(page, within, text, nth = 0) {
  return page.evaluate(
    ([selector, label, index]) => {
      const root = document.querySelector(selector);
      const found = Array.from(root.querySelectorAll('button')).filter((b) => b.textContent.trim() === label);
      if (!found[index]) throw new Error(`no button "${label}" in ${selector}`);
      found[index].click();
    },
    [within, text, nth]
  );
}

module.exports = {
  GATEWAY,
  TOKEN,
  FakeAgentsApi,
  openAgents,
  view,
  toast,
  waitForToast,
  cards,
  waitForCards,
  clickButton,
};
