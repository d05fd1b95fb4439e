// Markdown from the service in the Agents section: run results and the
// creator's messages go through marked and then DOMPurify with the
// section's allow-list; hostile Markdown leaves no element, attribute or
// address outside it and runs nothing; links open in the desktop browser
// only when they are https, and the dashboard never navigates.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/agents-fixture');

const suite = h.pageSuite();

const ALLOWED_TAGS = new Set(
  'p br hr h1 h2 h3 h4 h5 h6 strong b em i del s code pre ul ol li blockquote table thead tbody tr th td a'.split(' ')
);
const ALLOWED_ATTRS = new Set(['href', 'title', 'align', 'start']);

const HOSTILE = [
  ['img', '<img src="missing.png" onerror="window.__pwned=\'img\'">'],
  ['image syntax', '![pic](missing.png)'],
  ['iframe', '<iframe src="javascript:window.__pwned=\'iframe\'"></iframe>'],
  ['script', '<script>window.__pwned="script"</script>'],
  ['javascript link', "[click](javascript:window.__pwned='link')"],
  ['data link', '[data](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)'],
  ['vbscript link', '[vb](vbscript:msgbox(1))'],
  ['raw javascript anchor', '<a href="javascript:window.__pwned=\'a\'">raw</a>'],
  ['encoded javascript', '<a href="&#106;avascript:window.__pwned=\'enc\'">enc</a>'],
  ['spaced capitals', '<a href="  JAVASCRIPT:window.__pwned=\'caps\'">caps</a>'],
  ['svg onload', '<svg onload="window.__pwned=\'svg\'"><circle r="1"/></svg>'],
  [
    'embedded media',
    '<object data="missing.png"></object><embed src="missing.png"><video src="missing.png"></video><audio src="missing.png"></audio>',
  ],
  ['form', '<form action="https://evil.example/"><input name="a"><button>go</button></form>'],
  ['style', '<style>body{display:none}</style><p style="color:red">styled</p>'],
  ['event attribute', '<div onclick="window.__pwned=\'div\'" class="x" id="y">div</div>'],
  ['nested script', '<scr<script>ipt>window.__pwned="nested"</scr</script>ipt>'],
  ['mutation', '<math><mtext><table><mglyph><style><img src="missing.png" onerror="window.__pwned=\'mxss\'">'],
  ['details toggle', '<details open ontoggle="window.__pwned=\'details\'">x</details>'],
  ['task list', '- [ ] task'],
  [
    'link attributes',
    '<a href="https://ok.example/" onmouseover="window.__pwned=\'over\'" target="_blank" rel="x">fine</a>',
  ],
];

const FORMATTING =
  '# Head\n\n**bold** *it* ~~gone~~ `code`\n\n- one\n\n3. three\n\n> quote\n\n| a | b |\n|:-:|---|\n| 1 | 2 |\n\n' +
  '[link](https://example.com/x "Tip") <a href="mailto:me@example.com">mail</a>\n\n```\npre\n```\n\n---\n';

// Every element and attribute inside the rendered blocks, as found.
const audit = (page, selector) =>
  page.evaluate(
    ([s, tags, attrs]) => {
      const out = [];
      for (const block of document.querySelectorAll(s)) {
        for (const e of block.querySelectorAll('*')) {
          const tag = e.tagName.toLowerCase();
          if (!tags.includes(tag)) out.push(`element ${tag}`);
          for (const a of e.attributes) {
            if (!attrs.includes(a.name)) out.push(`attribute ${a.name} on ${tag}`);
            if (a.name === 'href' && !/^(https?|mailto):/i.test(a.value)) out.push(`address ${a.value}`);
          }
        }
      }
      return out;
    },
    [selector, Array.from(ALLOWED_TAGS), Array.from(ALLOWED_ATTRS)]
  );

// A failing image with its own handler, added beside the blocks: once it
// has fired, an image the sanitiser let through would have fired too.
async function nothingRan(page) {
  await page.evaluate(() => {
    const canary = document.createElement('img');
    canary.onerror = () => (window.__canary = true);
    canary.src = 'missing-canary.png';
    document.body.append(canary);
  });
  await h.waitFor(() => page.evaluate(() => window.__canary === true), { what: 'the canary image' });
  return page.evaluate(() => (window.__pwned === undefined ? null : window.__pwned));
}

test('hostile Markdown in run results and in the creator chat leaves nothing outside the allow-list and runs nothing', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [{ id: 'a1', name: 'A' }]);
  api.reply('GET', '/api/agents/a1', { id: 'a1', name: 'A' });
  api.reply('GET', '/api/agents/a1/executions', [
    ...HOSTILE.map(([, text], i) => ({ id: `e${i}`, status: 'completed', final_text: text })),
    { id: 'ok', status: 'completed', final_text: FORMATTING },
  ]);
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  await page.click('.agents-card');
  await h.waitFor(
    () => page.evaluate((n) => document.querySelectorAll('.agents-exec').length === n, HOSTILE.length + 1),
    {
      what: 'the history',
    }
  );
  await page.evaluate(() => document.querySelectorAll('.agents-exec-head').forEach((e) => e.click()));
  const results = await page.evaluate(() =>
    Array.from(document.querySelectorAll('.agents-exec-result'), (e) => e.innerHTML)
  );
  assert.deepEqual(await audit(page, '.agents-exec-result'), []);
  // What stays of each is its harmless text.
  const kept = Object.fromEntries(HOSTILE.map(([what], i) => [what, results[i]]));
  assert.equal(kept['javascript link'], '<p><a>click</a></p>\n');
  assert.equal(kept['data link'], '<p><a>data</a></p>\n');
  assert.equal(kept['link attributes'], '<p><a href="https://ok.example/">fine</a></p>\n');
  assert.equal(kept['event attribute'], 'div');
  assert.equal(kept['task list'], '<ul>\n<li> task</li>\n</ul>\n');
  assert.equal(kept.style.includes('display'), false);
  assert.equal(kept.script, '');
  // Formatting survives.
  const formatted = results.at(-1);
  for (const piece of [
    '<h1>Head</h1>',
    '<strong>bold</strong>',
    '<em>it</em>',
    '<del>gone</del>',
    '<code>code</code>',
    '<li>one</li>',
    '<ol start="3">',
    '<blockquote>',
    '<th align="center">a</th>',
    '<td>2</td>',
    '<a href="mailto:me@example.com">mail</a>',
    '<pre><code>pre\n</code></pre>',
    '<hr>',
  ]) {
    assert.ok(formatted.includes(piece), `${piece} in ${formatted}`);
  }
  // A link keeps its address and title, in whichever order the renderer
  // writes them (marked 4, Debian's, puts the title first).
  assert.match(formatted, /<a (?=[^>]*href="https:\/\/example\.com\/x")(?=[^>]*title="Tip")[^>]*>link<\/a>/);

  // The same through the creator's messages.
  api.reply('POST', '/api/creator/start', { session_id: 's-1' });
  api.reply('GET', '/api/agents', [{ id: 'd1', status: 'draft' }]);
  await page.click('#agents-detail-back');
  await f.waitForCards(page, 1);
  await page.click('.agents-card');
  await page.click('#agents-chat-send');
  await h.waitFor(() => api.native.callsOf('creator_stream').length === 1, { what: 'the stream' });
  await api.native.settled();
  for (const [, text] of HOSTILE) {
    await h.emit(page, 'creator-event', JSON.stringify({ action: 'ask_user', text, tool_args: { options: [text] } }));
  }
  await h.emit(page, 'creator-event', JSON.stringify({ action: 'complete', text: FORMATTING }));
  assert.equal(
    await page.evaluate(() => document.querySelectorAll('#agents-chat-messages .agents-bubble.bot').length),
    HOSTILE.length + 2
  );
  assert.deepEqual(await audit(page, '#agents-chat-messages .agents-bubble.bot'), []);
  // A suggestion is text, whatever it holds.
  assert.equal(
    await page.evaluate(() => document.querySelectorAll('#agents-chat-messages .agents-chip').length),
    HOSTILE.length + 4
  );
  assert.equal(await page.evaluate(() => document.querySelectorAll('.agents-chips *:not(.agents-chip)').length), 0);
  assert.equal(await nothingRan(page), null);
});

test('line breaks: a run result breaks at single line feeds, a creator message does not', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [{ id: 'd1', status: 'draft' }]);
  api.reply('POST', '/api/creator/start', { session_id: 's-1' });
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  assert.equal(
    await page.evaluate(() => import('/agents/markdown.js').then((m) => m.renderMarkdown('one\ntwo', true))),
    '<p>one<br>two</p>\n'
  );
  await page.click('.agents-card');
  await page.click('#agents-chat-send');
  await h.waitFor(() => api.native.callsOf('creator_stream').length === 1, { what: 'the stream' });
  await api.native.settled();
  await h.emit(page, 'creator-event', JSON.stringify({ action: 'complete', text: 'one\ntwo' }));
  assert.equal(
    await page.evaluate(
      () => document.querySelector('#agents-chat-messages .agents-chat-row:last-child .agents-bubble').innerHTML
    ),
    '<p>one\ntwo</p>\n'
  );
});

test('a link opens in the desktop browser only when it is https; the dashboard stays where it is', async () => {
  const api = new f.FakeAgentsApi();
  api.reply('GET', '/api/agents', [{ id: 'a1', name: 'A' }]);
  api.reply('GET', '/api/agents/a1', { id: 'a1', name: 'A' });
  api.reply('GET', '/api/agents/a1/executions', [
    {
      id: 'e1',
      status: 'completed',
      final_text:
        '[secure](https://example.com/report?id=1#top) [plain](http://example.com/) [mail](mailto:me@example.com) ' +
        '[local](app.html#settings) [rel](/welcome.html) **[bold](https://example.com/b)**',
    },
  ]);
  const { page } = await f.openAgents(suite, { api });
  await f.waitForCards(page, 1);
  await page.click('.agents-card');
  await h.waitFor(() => page.evaluate(() => document.querySelectorAll('.agents-exec').length === 1), {
    what: 'the history',
  });
  await page.click('.agents-exec-head');
  const [where, entries] = await page.evaluate(() => [location.href, history.length]);
  const links = ['secure', 'plain', 'mail', 'local', 'rel', 'bold'];
  for (const text of links) await page.click(`.agents-exec-result a >> text=${text}`);
  await api.native.settled();
  assert.deepEqual(
    api.native.callsOf('open_url').map((c) => c.args),
    [{ url: 'https://example.com/report?id=1#top' }, { url: 'https://example.com/b' }]
  );
  assert.equal(await page.evaluate(() => location.href), where);
  assert.deepEqual(await f.view(page), { views: ['detail'], header: false });
  assert.equal(await page.evaluate(() => history.length), entries);
});

test('without the Markdown libraries the text is shown escaped, one paragraph with line breaks', async () => {
  for (const missing of ['marked.umd.js', 'purify.min.js']) {
    const { page } = await f.openAgents(suite, { without: [missing] });
    assert.equal(
      await page.evaluate(() =>
        import('/agents/markdown.js').then((m) =>
          m.renderMarkdown('**a** <img src=x onerror="window.__pwned=1">\nc', true)
        )
      ),
      '<p>**a** &lt;img src=x onerror="window.__pwned=1"&gt;<br>c</p>',
      missing
    );
    await suite.session.context.close();
    suite.session = null;
  }
});
