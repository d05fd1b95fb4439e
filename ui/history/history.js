// The History section (route history, section page-history): the finished
// voice sessions, newest first, fifty at a time, with a filter by kind, and
// copy, delete and clear all.
//
// "Load More" never skips or repeats an entry: it reads the list again from
// its start and appends the entries that come after the oldest card shown,
// so that entries deleted here and sessions finished meanwhile do not shift
// the next page.
import { confirm } from '../shared/dialogs.js';
import { $, choose, el } from '../shared/dom.js';
import * as hotkeys from '../shared/hotkeys.js';
import { linkClicked, loadLibraries, render } from '../shared/markdown.js';
import { hasShell, invoke } from '../shared/shell.js';
import { errorText, relativeTime, textOf } from '../shared/text.js';

// The section's content, put into its <section> when it is first shown.
export const markup = `
<header class="history-header">
  <div>
    <h1 class="section-title">History</h1>
    <p class="section-subtitle">Everything you've spoken, seen, and commanded</p>
  </div>
  <button id="history-clear-all" class="plain-btn history-clear-btn" type="button">Clear All</button>
</header>

<div class="history-filters" role="group" aria-label="Show">
  <button class="history-filter active" type="button" data-filter="all" aria-pressed="true">All</button>
  <button class="history-filter" type="button" data-filter="dictation" aria-pressed="false"><span class="filter-key feature-dictation toggle-key-fn">RCtrl</span> Voice Typing</button>
  <button class="history-filter" type="button" data-filter="command" aria-pressed="false"><span class="filter-key feature-wand toggle-key-ctrl">RAlt</span> Screen Awareness</button>
  <button class="history-filter" type="button" data-filter="agent" aria-pressed="false"><span class="filter-key feature-agent toggle-key-agent">Caps</span> Voice Agent</button>
</div>

<div id="history-list" class="history-list"></div>

<div id="history-empty" class="history-empty" hidden>
  <div class="history-empty-icon" aria-hidden="true">🎙️</div>
  <h2>No history yet</h2>
  <p>Hold <kbd class="hotkey-fn">RightCtrl</kbd> to type by voice, <kbd class="hotkey-ctrl">RightAlt</kbd> to act on your screen, or <kbd class="hotkey-agent">CapsLock</kbd> to command your apps.</p>
</div>

<div id="load-more" class="history-load-more" hidden>
  <button id="history-load-more-btn" class="plain-btn history-load-more-btn" type="button">Load More</button>
</div>
`;

const PAGE_SIZE = 50;
const COPIED_MS = 1500;

// badge, input label, text label, look
const MODES = {
  dictation: ['Voice Typing', null, null, 'dictation'],
  command: ['Screen Awareness', 'You said', 'Output', 'command'],
  agent: ['Voice Agent', 'You asked', 'Result', 'agent'],
};

let filter = 'all';
// The ids of the cards shown, in order.
let shown = [];
// Each fresh load makes the answers of earlier loads stale.
let loadTurn = 0;

const log = (what, err) => console.error(`history: ${what} failed:`, errorText(err));

// A card's moment: "Just now" under a minute, an older one with its year.
const CARD_TIME = { justNow: 'Just now', dateOptions: { month: 'short', day: 'numeric', year: 'numeric' } };

// The same moment as a screen reader says it, which names an entry's
// buttons ("Copy entry from 3 minutes ago"): the short "3m ago" of the card
// is read as "3 m ago".
function spokenTime(timestamp, now) {
  const d = now - timestamp;
  const minutes = Math.floor(d / 60000);
  const hours = Math.floor(d / 3600000);
  const days = Math.floor(d / 86400000);
  const words = new Intl.RelativeTimeFormat('en', { numeric: 'always' });
  if (minutes < 1) return 'just now';
  if (minutes < 60) return words.format(-minutes, 'minute');
  if (hours < 24) return words.format(-hours, 'hour');
  if (days < 7) return words.format(-days, 'day');
  return relativeTime(timestamp, now, CARD_TIME);
}

// A labelled part of a card: the words the user said, and the result.
const block = (label, ...body) =>
  el('div', { class: 'history-block' }, el('div', { class: 'history-label', text: label }), ...body);

// An agent's answer is Markdown, drawn as the response window draws it
// (cleaned by the shared renderer), its links real links that open in the
// desktop browser.
function showMarkdown(output, value) {
  output.classList.add('history-md');
  output.innerHTML = render(value, { breaks: true }).trim();
}

function openLink(event) {
  const url = linkClicked(event, '.history-md');
  if (!url || !hasShell()) return;
  invoke('open_url', { url }).catch((err) => log('open_url', err));
}

// The text shows three lines; its button, there only when the text is
// longer, opens it to its whole length and closes it again. A click on the
// text itself does the same, but not on a link or a selection. A link that
// takes the keyboard's focus in the hidden part opens the text, so that the
// focus is never out of sight.
function expandable(output, which) {
  const more = el('button', { type: 'button', class: 'history-more-btn', 'aria-expanded': 'false', hidden: true });
  const show = (open) => {
    output.classList.toggle('expanded', open);
    more.setAttribute('aria-expanded', String(open));
    more.textContent = open ? 'Show less' : 'Show more';
    more.setAttribute('aria-label', `${more.textContent} of ${which}`);
  };
  const isOpen = () => output.classList.contains('expanded');
  show(false);
  more.addEventListener('click', () => show(!isOpen()));
  output.addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('a')) {
      openLink(event);
      return;
    }
    if (more.hidden || String(window.getSelection() || '') !== '') return;
    show(!isOpen());
  });
  output.addEventListener('focusin', () => {
    if (!more.hidden) show(true);
  });
  // Cut or not depends on the card's width: looked at again as it changes.
  new ResizeObserver(() => {
    if (!isOpen()) more.hidden = output.scrollHeight <= output.clientHeight + 1;
  }).observe(output);
  return more;
}

function card(entry) {
  const mode = textOf(entry.mode);
  const known = Object.prototype.hasOwnProperty.call(MODES, mode) ? MODES[mode] : null;
  const [badgeText, inputLabel, textLabel, look] = known || [mode || 'Unknown', null, null, 'other'];

  const now = Date.now();
  const head = el(
    'div',
    { class: 'history-card-head' },
    el('span', { class: 'history-badge', text: badgeText }),
    el('span', { class: 'history-time', text: relativeTime(Number(entry.timestamp_ms), now, CARD_TIME) })
  );
  const which = `entry from ${spokenTime(Number(entry.timestamp_ms), now)}`;

  const output = el('div', { class: 'history-text' });
  if (mode === 'agent') showMarkdown(output, textOf(entry.text));
  else output.textContent = textOf(entry.text);
  const more = expandable(output, which);
  const result = [output, more];

  const input = textOf(entry.input);
  const body =
    inputLabel && input !== ''
      ? [block(inputLabel, el('div', { class: 'history-input', text: input })), block(textLabel, ...result)]
      : result;

  // Each button says which entry it acts on to a screen reader.
  const action = (label, className, onclick) =>
    el('button', {
      type: 'button',
      class: `plain-btn ${className}`,
      text: label,
      'aria-label': `${label} ${which}`,
      onclick,
    });
  const copy = action('Copy', 'history-copy-btn', () => copyText(copy, textOf(entry.text)));
  const remove = action('Delete', 'history-delete-btn', () => deleteEntry(node));
  const node = el(
    'article',
    { class: `history-card mode-${look}`, 'data-id': textOf(entry.id), 'aria-label': `${badgeText} ${which}` },
    head,
    ...body,
    el('div', { class: 'history-actions' }, copy, remove)
  );
  return node;
}

function showEmpty(on) {
  $('history-empty').hidden = !on;
}

function append(entries) {
  const list = $('history-list');
  for (const entry of entries) {
    list.append(card(entry));
    shown.push(textOf(entry.id));
  }
}

const modeArg = () => (filter === 'all' ? null : filter);

async function read(limit) {
  return invoke('history_get_entries', { mode: modeArg(), limit, offset: 0 });
}

// The first page of the current filter, in place of the cards shown.
async function loadFresh() {
  const turn = ++loadTurn;
  let entries;
  try {
    entries = await read(PAGE_SIZE);
  } catch (err) {
    log('history_get_entries', err);
    return;
  }
  if (turn !== loadTurn) return;
  entries = Array.isArray(entries) ? entries : [];
  $('history-list').textContent = '';
  shown = [];
  showEmpty(entries.length === 0);
  append(entries);
  $('load-more').hidden = entries.length !== PAGE_SIZE;
}

// The next page: the entries after the oldest card shown that are not
// shown yet. New sessions come in front of the shown cards, so the window
// read from the start grows until it holds a whole page after them or the
// history ends. When none of the shown cards is left (the history keeps a
// limited number), nothing older than them is left either.
async function loadMore() {
  const turn = loadTurn;
  const button = $('history-load-more-btn');
  button.disabled = true;
  try {
    const known = new Set(shown);
    let limit = shown.length + PAGE_SIZE;
    for (;;) {
      let entries;
      try {
        entries = await read(limit);
      } catch (err) {
        log('history_get_entries', err);
        return;
      }
      if (turn !== loadTurn) return;
      entries = Array.isArray(entries) ? entries : [];
      let last = -1;
      entries.forEach((e, i) => {
        if (known.has(textOf(e.id))) last = i;
      });
      const ended = entries.length < limit;
      const anchored = known.size === 0 || last >= 0;
      const next = anchored ? entries.slice(last + 1).filter((e) => !known.has(textOf(e.id))) : [];
      if (next.length >= PAGE_SIZE || ended) {
        const page = next.slice(0, PAGE_SIZE);
        if (page.length > 0) showEmpty(false);
        append(page);
        $('load-more').hidden = page.length !== PAGE_SIZE;
        return;
      }
      limit += anchored ? PAGE_SIZE - next.length : PAGE_SIZE;
    }
  } finally {
    button.disabled = false;
  }
}

async function copyText(button, value) {
  try {
    await navigator.clipboard.writeText(value);
  } catch (err) {
    log('copy', err);
    return;
  }
  button.textContent = 'Copied!';
  setTimeout(() => {
    button.textContent = 'Copy';
  }, COPIED_MS);
}

async function deleteEntry(el) {
  if (!hasShell()) return;
  const id = el.dataset.id;
  try {
    await invoke('history_delete_entry', { id });
  } catch (err) {
    log('history_delete_entry', err);
    return;
  }
  el.remove();
  shown = shown.filter((s) => s !== id);
  if (shown.length === 0) showEmpty(true);
}

async function clearAll() {
  if (!hasShell()) return;
  const yes = await confirm({
    title: 'Clear all history?',
    text: 'Every entry of the history is removed for good.',
    confirm: 'Clear All',
  });
  if (!yes) return;
  try {
    await invoke('history_clear_all');
  } catch (err) {
    log('history_clear_all', err);
    return;
  }
  await loadFresh();
}

function connect() {
  for (const button of document.querySelectorAll('#page-history .history-filter')) {
    button.addEventListener('click', () => {
      for (const other of document.querySelectorAll('#page-history .history-filter')) {
        choose(other, other === button);
      }
      filter = button.dataset.filter;
      if (hasShell()) loadFresh();
    });
  }
  $('history-clear-all').addEventListener('click', clearAll);
  $('history-load-more-btn').addEventListener('click', () => {
    if (hasShell()) loadMore();
  });
}

export async function init() {
  // The renderer is there before the first card is drawn.
  await loadLibraries();
  hotkeys.refreshAllDisplays();
  connect();
  if (hasShell()) await loadFresh();
}
