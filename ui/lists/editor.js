// The list editor shared by the Dictionary and Snippets sections: a header,
// an add button, an inline form, a count line, a search field, the rows
// with "Edit" and "Delete", and an empty state, over one list that the
// native side keeps. Lists reach ten thousand entries: the native side
// answers a page of them at a time, searched there over the whole list
// ("Show more" asks for the next), so that a long list shows at once and
// neither the answer nor the page grows with the list. Every change goes to
// the native side first and is shown once it succeeded; a later visit asks
// again and draws anew only what changed outside meanwhile. Each section
// describes itself and calls create(description).mount() from its init
// hook and refresh() from its refresh hook.
import { confirm } from '../shared/dialogs.js';
import { el } from '../shared/dom.js';
import { hasShell, invoke } from '../shared/shell.js';
import { errorText } from '../shared/text.js';

const INVALID_MS = 1500;
const PAGE_ROWS = 100;

const isEntry = (value) => value !== null && typeof value === 'object' && typeof value.id === 'string';

// Counts as the user reads them: "12,480", not "12480".
const counted = (n) => n.toLocaleString('en-US');

// d: the section's description (see dictionary.js and snippets.js).
export function create(d) {
  const log = (what, err) => console.error(`${d.name}: ${what} failed:`, errorText(err));
  // The rows drawn: the first of the entries that match the query, in the
  // native side's order, as of `version`; with the counts of the whole
  // list and of the matches.
  let rows = [];
  let total = 0;
  let found = 0;
  let version = null;
  let rowsQuery = '';
  // Only the answer to the latest request draws.
  let asked = 0;
  // Set once the first reading of the list has ended, well or not.
  let read = false;
  let editingId = null;
  // Counts the openings and closings of the form, so that the answer to a
  // save closes only the form it was sent from.
  let formTurn = 0;
  let saving = false;
  // What had the focus before the form opened (the add button or a row's
  // "Edit"), which has it again once the form closes.
  let opener = null;
  // What the search field holds, trimmed.
  let query = '';
  const ui = {};

  function build() {
    const section = document.getElementById(d.section);
    section.textContent = '';

    const header = el(
      'header',
      { class: 'list-header' },
      el('h1', { class: 'section-title', text: d.title }),
      el('p', { class: 'section-subtitle', text: d.subtitle })
    );
    ui.add = el(
      'button',
      { class: 'list-add-btn', type: 'button' },
      el('span', { class: 'list-add-plus', text: '+' }),
      ' ' + d.addLabel
    );

    ui.formTitle = el('h2', { class: 'list-form-title', text: d.addTitle });
    ui.form = el('div', { class: 'list-form', id: d.formId, hidden: true }, ui.formTitle);
    ui.fields = d.fields.map((f) => {
      const field = el(f.multiline ? 'textarea' : 'input', {
        class: 'list-input',
        type: f.multiline ? undefined : 'text',
        id: f.id,
        placeholder: f.placeholder,
        autocomplete: 'off',
      });
      ui.form.append(el('label', { class: 'list-label', for: f.id, text: f.label }), field);
      return field;
    });
    ui.save = el('button', { class: 'list-save-btn', type: 'button', text: 'Save' });
    ui.cancel = el('button', { class: 'list-cancel-btn', type: 'button', text: 'Cancel' });
    ui.form.append(el('div', { class: 'list-form-actions' }, ui.save, ui.cancel));

    ui.count = el('p', { class: 'list-count', id: d.countId });
    ui.search = el('input', {
      class: 'list-input list-search',
      type: 'search',
      id: d.searchId,
      placeholder: d.searchLabel,
      'aria-label': d.searchLabel,
      autocomplete: 'off',
      hidden: true,
    });
    ui.status = el('p', { class: 'list-status', role: 'status' });
    ui.list = el('div', { class: 'list-rows', id: d.listId });
    ui.more = el('button', { class: 'plain-btn more-btn list-more-btn', type: 'button', hidden: true });
    ui.empty = el(
      'div',
      { class: 'list-empty', id: d.emptyId, hidden: true },
      el('div', { class: 'list-empty-icon', text: d.empty.icon }),
      el('h2', { class: 'list-empty-title', text: d.empty.title }),
      d.empty.lines.map((line) => el('p', { class: 'list-empty-text', text: line }))
    );

    section.append(header, ui.add, ui.form, ui.count, ui.search, ui.status, ui.list, ui.more, ui.empty);
  }

  function showCount() {
    ui.count.textContent = '';
    if (total === 0) return;
    ui.count.append(el('strong', { text: counted(total) }), ' ' + d.countWords(total));
  }

  function row(entry) {
    // A text cut at the row's end shows whole as its tooltip.
    const text = el(
      'div',
      { class: 'list-row-text' },
      d.rowTexts(entry).map(([className, value]) => el('div', { class: className, text: value, title: value }))
    );
    // Each row's buttons say which row they act on to a screen reader.
    const name = rowName(entry);
    const edit = el('button', {
      class: 'plain-btn list-edit-btn',
      type: 'button',
      text: 'Edit',
      'aria-label': `Edit ${name}`,
      onclick: () => openForm(entry, edit),
    });
    const remove = el('button', {
      class: 'plain-btn list-delete-btn',
      type: 'button',
      text: 'Delete',
      'aria-label': `Delete ${name}`,
      onclick: () => deleteEntry(entry),
    });
    return el(
      'div',
      { class: 'list-row', 'data-id': entry.id },
      text,
      el('div', { class: 'list-row-actions' }, edit, remove)
    );
  }

  const rowName = (entry) => d.rowTexts(entry)[0][1];

  // The row of an entry as drawn now, if it is.
  const rowOf = (id) => Array.from(ui.list.children).find((r) => r.dataset.id === id) || null;

  // Whether an entry saved here belongs among the rows of the query, as
  // the native side's search decides for the others.
  const matches = (entry) =>
    d.rowTexts(entry).some(([, value]) => value.toLowerCase().includes(rowsQuery.toLowerCase()));

  function showList(added = []) {
    const none = total === 0;
    ui.empty.hidden = !none;
    ui.search.hidden = none;
    showCount();
    const drawnRows = document.createDocumentFragment();
    for (const entry of added.length > 0 ? added : rows) drawnRows.append(row(entry));
    if (added.length > 0) ui.list.append(drawnRows);
    else ui.list.replaceChildren(drawnRows);
    ui.status.textContent = rowsQuery === '' ? '' : d.matchWords(found, counted(found));
    const left = Math.max(found - rows.length, 0);
    ui.more.hidden = left === 0;
    ui.more.textContent = `Show ${Math.min(left, PAGE_ROWS)} more (${counted(left)} not shown)`;
  }

  const isPage = (value) =>
    value !== null &&
    typeof value === 'object' &&
    Number.isInteger(value.total) &&
    Number.isInteger(value.found) &&
    typeof value.version === 'string' &&
    Array.isArray(value.entries);

  // The entries that match the query from `offset` on, at most `limit`,
  // with the query asked for; null when the call failed or a later request
  // was made meanwhile.
  async function ask(offset, limit) {
    const turn = ++asked;
    const asking = query;
    let page;
    try {
      page = await invoke(d.commands.page, { query: asking, offset, limit });
    } catch (err) {
      log(d.commands.page, err);
      return null;
    }
    if (turn !== asked) return null;
    if (!isPage(page)) {
      log(d.commands.page, `an answer that is not a page: ${JSON.stringify(page)}`);
      return null;
    }
    return { ...page, query: asking };
  }

  // The first `limit` rows of the query drawn anew, unless they are the
  // ones drawn already.
  async function load(limit = PAGE_ROWS, always = true) {
    const page = await ask(0, limit);
    read = true;
    if (page === null || (!always && page.version === version && page.query === rowsQuery)) return;
    ({ total, found, version } = page);
    rowsQuery = page.query;
    rows = page.entries.filter(isEntry);
    showList();
  }

  // The next rows; a list changed since the rows were read is read again
  // up to as many rows and the next page.
  async function showMore() {
    if (rowsQuery !== query) {
      await load();
      return;
    }
    const page = await ask(rows.length, PAGE_ROWS);
    if (page === null) return;
    if (page.version !== version) {
      await load(rows.length + PAGE_ROWS);
      return;
    }
    ({ total, found } = page);
    const added = page.entries.filter(isEntry);
    rows = rows.concat(added);
    showList(added);
  }

  function search() {
    query = ui.search.value.trim();
    load();
  }

  function openForm(entry, from = ui.add) {
    formTurn++;
    opener = from;
    editingId = entry ? entry.id : null;
    ui.formTitle.textContent = entry ? d.editTitle : d.addTitle;
    ui.save.textContent = entry ? 'Update' : 'Save';
    d.fields.forEach((f, i) => {
      ui.fields[i].value = entry && typeof entry[f.key] === 'string' ? entry[f.key] : '';
    });
    ui.form.hidden = false;
    ui.fields[0].focus();
  }

  // The form closes; with `focusOn` (an entry's id) the focus goes to that
  // entry's "Edit", else back to what opened the form, else to the add
  // button: never to the page, where Enter does nothing.
  function closeForm(focusOn = null) {
    formTurn++;
    ui.form.hidden = true;
    editingId = null;
    for (const field of ui.fields) field.value = '';
    const from = opener;
    opener = null;
    const row = focusOn === null ? null : rowOf(focusOn);
    const target = row ? row.querySelector('.list-edit-btn') : from && from.isConnected ? from : ui.add;
    target.focus();
  }

  function markInvalid(field) {
    field.classList.add('invalid');
    field.focus();
    setTimeout(() => field.classList.remove('invalid'), INVALID_MS);
  }

  // One save at a time: a second Enter or click while one is on its way
  // would store the entry twice under ids made from the same millisecond.
  async function save() {
    if (saving || !hasShell()) return;
    const args = {};
    for (let i = 0; i < d.fields.length; i++) {
      const value = ui.fields[i].value.trim();
      if (value === '') {
        markInvalid(ui.fields[i]);
        return;
      }
      args[d.fields[i].key] = value;
    }
    const id = editingId;
    if (id !== null) args.id = id;
    const turn = formTurn;
    saving = true;
    ui.save.disabled = true;
    let stored;
    try {
      stored = await invoke(d.commands.save, args);
    } catch (err) {
      log(d.commands.save, err);
      return;
    } finally {
      saving = false;
      ui.save.disabled = false;
    }
    if (!isEntry(stored)) {
      log(d.commands.save, `an answer without an entry: ${JSON.stringify(stored)}`);
      return;
    }
    // The list changes here as on the native side; the version read is
    // no longer that list's, so the next request reads the rows anew.
    version = null;
    const at = id === null ? -1 : rows.findIndex((e) => e.id === id);
    if (at >= 0 && matches(stored)) {
      rows[at] = stored;
    } else if (at >= 0) {
      rows.splice(at, 1);
      found--;
    } else {
      total++;
      if (matches(stored)) {
        rows.unshift(stored);
        found++;
      }
    }
    showList();
    if (turn === formTurn) closeForm(stored.id);
  }

  // A deletion cannot be taken back: it is asked first. The focus then goes
  // to the next row's "Delete" (the one before at the end, the add button
  // when none is left), so that going down the list goes on.
  async function deleteEntry(entry) {
    if (!hasShell()) return;
    const yes = await confirm({
      title: `Delete “${rowName(entry)}”?`,
      text: d.deleteText,
      confirm: 'Delete',
    });
    if (!yes) return;
    const id = entry.id;
    const row = rowOf(id);
    const neighbour = row && (row.nextElementSibling || row.previousElementSibling);
    const next = neighbour ? neighbour.dataset.id : null;
    try {
      await invoke(d.commands.remove, { id });
    } catch (err) {
      log(d.commands.remove, err);
      return;
    }
    const before = rows.length;
    rows = rows.filter((e) => e.id !== id);
    version = null;
    total -= before - rows.length;
    found -= before - rows.length;
    showList();
    const nextRow = next === null ? null : rowOf(next);
    (nextRow ? nextRow.querySelector('.list-delete-btn') : ui.add).focus();
  }

  function connect() {
    ui.add.addEventListener('click', () => openForm(null));
    ui.save.addEventListener('click', save);
    ui.cancel.addEventListener('click', () => closeForm());
    ui.search.addEventListener('input', search);
    ui.more.addEventListener('click', showMore);
    ui.fields.forEach((field, i) => {
      field.addEventListener('keydown', (event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          closeForm();
        } else if (event.key === 'Enter' && !d.fields[i].multiline) {
          event.preventDefault();
          if (i + 1 < ui.fields.length) ui.fields[i + 1].focus();
          else save();
        }
      });
    });
  }

  return {
    async mount() {
      build();
      connect();
      if (hasShell()) await load();
    },
    // Every visit: once the first reading is over, the rows drawn are read
    // again and drawn anew only when the list changed meanwhile (outside
    // the section, or by its own changes).
    async refresh() {
      if (!read) return;
      await load(Math.max(rows.length, PAGE_ROWS), false);
    },
  };
}
