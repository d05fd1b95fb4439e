// The dashboard's long lists in Debian's Chromium, through the page tests'
// harness and stand-in shell: from the click on a section's entry (the
// address's fragment) to the first frame that shows its rows, and how many
// elements the page then holds, for Dictionary, Snippets and Agents. Not a
// test; run it from the repository:
//
//   node bench/pages_lists.js [--runs 3] [--words 10000] [--snippets 2000] [--agents 10000]
//       [--tree DIR]
//
// --tree measures the pages of another checkout (its ui/, tests/ui/support/,
// config/ and node_modules), to put two builds of the pages side by side.
'use strict';

const { arg, tree, fromTree } = require('./page_bench');

const runs = Number(arg('--runs', 3));
const counts = {
  dictionary: Number(arg('--words', 10000)),
  snippets: Number(arg('--snippets', 2000)),
  agents: Number(arg('--agents', 10000)),
};

const h = fromTree('harness');
const f = fromTree('agents-fixture');

const USER = { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' };
const stamp = (i, n) => String(1700000000000 + n - i);

// A list as the native side answers it: whole (the pages before they asked
// for a page at a time) and a page of it (the query is not looked at: the
// bench opens the sections without one).
const listNative = (command, entries) =>
  new h.FakeNative()
    .reply('auth_get_user', USER)
    .reply(command, entries)
    .on(`${command}_page`, (args) => ({
      total: entries.length,
      found: entries.length,
      version: '1',
      entries: entries.slice(args.offset || 0, (args.offset || 0) + (args.limit === undefined ? 100 : args.limit)),
    }));

const SECTIONS = {
  dictionary: {
    keep: ['lists/dictionary.js', 'lists/snippets.js'],
    native: (n) =>
      listNative(
        'load_dictionary',
        Array.from({ length: n }, (_, i) => ({
          id: stamp(i, n),
          word: `Terminology${i} Kubernetes`,
          created_at: 1,
          updated_at: 1,
        }))
      ),
    shown: '#dictionary-list .list-row',
  },
  snippets: {
    keep: ['lists/dictionary.js', 'lists/snippets.js'],
    native: (n) =>
      listNative(
        'load_snippets',
        Array.from({ length: n }, (_, i) => ({
          id: stamp(i, n),
          title: `my phrase ${i}`,
          content: `the text that phrase number ${i} stands for, a sentence or two long, as snippets are`,
          created_at: 1,
          updated_at: 1,
        }))
      ),
    shown: '#snippet-list .list-row',
  },
  agents: {
    // agents.js: the pages before Agents became a folder of modules.
    keep: ['agents/agents.js', 'agents.js'],
    native: (n) => {
      const api = new f.FakeAgentsApi();
      api.reply(
        'GET',
        '/api/agents',
        Array.from({ length: n }, (_, i) => ({
          id: `a${i}`,
          name: `Agent ${i}`,
          status: i % 7 === 0 ? 'paused' : 'active',
          trigger_type: 'cron',
          cron_expression: '0 8 * * 1-5',
          timezone: 'America/New_York',
          description: `Reads the mail of box ${i} and sends a summary`,
          tool_categories: ['email'],
        }))
      );
      return api.native;
    },
    shown: '.agents-card',
  },
};

async function once(suite, name) {
  const section = SECTIONS[name];
  const { page } = await h.openSection(suite, {
    hash: '#home',
    keep: section.keep,
    native: section.native(counts[name]),
  });
  await h.waitFor(async () => (await page.textContent('#user-email')) === USER.email, { what: 'the dashboard' });
  const ms = await page.evaluate(
    async ([route, shown]) => {
      const start = performance.now();
      location.hash = '#' + route;
      await new Promise((done) => {
        const look = () => (document.querySelector(shown) ? done() : setTimeout(look, 2));
        look();
      });
      await new Promise((done) => requestAnimationFrame(() => done()));
      return performance.now() - start;
    },
    [name, section.shown]
  );
  // How long a click on the sidebar then waits for the page (its next task).
  const busy = await page.evaluate(async () => {
    const start = performance.now();
    await new Promise((done) => setTimeout(done, 0));
    return performance.now() - start;
  });
  const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
  const heap = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize / 1048576 : 0));
  await suite.session.context.close();
  suite.session = null;
  return { ms, busy, elements, heap };
}

(async () => {
  const suite = { server: await h.startUiServer(), browser: await h.launchChromium(), session: null };
  try {
    console.log(`pages of ${tree}`);
    for (const name of Object.keys(SECTIONS)) {
      const all = [];
      for (let run = 0; run < runs; run++) all.push(await once(suite, name));
      const mid = (key) => all.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(all.length / 2)];
      console.log(
        `${name} (${counts[name]}): click to rows ${mid('ms').toFixed(0)} ms (runs ${all.map((r) => r.ms.toFixed(0)).join(', ')}),` +
          ` next task after ${mid('busy').toFixed(0)} ms, ${mid('elements')} elements, JS heap ${mid('heap').toFixed(1)} MiB`
      );
    }
  } finally {
    await suite.browser.close();
    await suite.server.close();
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
