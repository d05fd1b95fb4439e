// The list editor shared by the Dictionary and Snippets sections: a header,
// an add button, an inline form, a count line, a search field, the rows
// with "Edit" and "Delete", and an empty state, over one list that the
// native side keeps. Lists reach ten thousand entries: the rows are drawn a
// page at a time ("Show more" adds the next), so that a long list shows at
// once and the page holds a few hundred rows, not one per entry. Every change goes to the native side first and is shown once it
// succeeded. Defines the global ListEditor; each section describes itself
// and calls ListEditor.create(description).mount() from its init_ hook.
(function () {
  'use strict';

  const INVALID_MS = 1500;
  const PAGE_ROWS = 100;

  function element(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function button(className, text) {
    const b = element('button', className, text);
    b.type = 'button';
    return b;
  }

  const isEntry = (value) => value !== null && typeof value === 'object' && typeof value.id === 'string';

  const errorText = (err) => (err && typeof err.message === 'string' ? err.message : String(err));

  // d: the section's description (see dictionary.js and snippets.js).
  function create(d) {
    const log = (what, err) => console.error(`${d.name}: ${what} failed:`, errorText(err));
    let entries = [];
    let editingId = null;
    // Counts the openings and closings of the form, so that the answer to a
    // save closes only the form it was sent from.
    let formTurn = 0;
    let saving = false;
    // What the search field holds (lower case) and how many of the matching
    // entries are drawn.
    let query = '';
    let drawn = PAGE_ROWS;
    const ui = {};

    function build() {
      const section = document.getElementById(d.section);
      section.textContent = '';

      const header = element('header', 'list-header');
      header.append(element('h1', 'section-title', d.title), element('p', 'section-subtitle', d.subtitle));
      ui.add = button('list-add-btn', '');
      ui.add.append(element('span', 'list-add-plus', '+'), document.createTextNode(' ' + d.addLabel));

      ui.form = element('div', 'list-form');
      ui.form.id = d.formId;
      ui.form.hidden = true;
      ui.formTitle = element('h2', 'list-form-title', d.addTitle);
      ui.form.append(ui.formTitle);
      ui.fields = d.fields.map((f) => {
        const field = element(f.multiline ? 'textarea' : 'input', 'list-input');
        if (!f.multiline) field.type = 'text';
        field.id = f.id;
        field.placeholder = f.placeholder;
        field.autocomplete = 'off';
        const label = element('label', 'list-label', f.label);
        label.htmlFor = f.id;
        ui.form.append(label, field);
        return field;
      });
      const actions = element('div', 'list-form-actions');
      ui.save = button('list-save-btn', 'Save');
      ui.cancel = button('list-cancel-btn', 'Cancel');
      actions.append(ui.save, ui.cancel);
      ui.form.append(actions);

      ui.count = element('p', 'list-count');
      ui.count.id = d.countId;
      ui.search = element('input', 'list-input list-search');
      ui.search.type = 'search';
      ui.search.id = d.searchId;
      ui.search.placeholder = d.searchLabel;
      ui.search.setAttribute('aria-label', d.searchLabel);
      ui.search.autocomplete = 'off';
      ui.search.hidden = true;
      ui.status = element('p', 'list-status');
      ui.status.setAttribute('role', 'status');
      ui.list = element('div', 'list-rows');
      ui.list.id = d.listId;
      ui.more = button('plain-btn more-btn list-more-btn', '');
      ui.more.hidden = true;
      ui.empty = element('div', 'list-empty');
      ui.empty.id = d.emptyId;
      ui.empty.hidden = true;
      ui.empty.append(
        element('div', 'list-empty-icon', d.empty.icon),
        element('h2', 'list-empty-title', d.empty.title),
        ...d.empty.lines.map((line) => element('p', 'list-empty-text', line))
      );

      section.append(header, ui.add, ui.form, ui.count, ui.search, ui.status, ui.list, ui.more, ui.empty);
    }

    function showCount() {
      ui.count.textContent = '';
      if (entries.length === 0) return;
      ui.count.append(element('strong', '', String(entries.length)), document.createTextNode(' ' + d.countWords(entries.length)));
    }

    function row(entry) {
      const r = element('div', 'list-row');
      const text = element('div', 'list-row-text');
      // A text cut at the row's end shows whole as its tooltip.
      for (const [className, value] of d.rowTexts(entry)) {
        const line = element('div', className, value);
        line.title = value;
        text.append(line);
      }
      const buttons = element('div', 'list-row-actions');
      const edit = button('plain-btn list-edit-btn', 'Edit');
      const remove = button('plain-btn list-delete-btn', 'Delete');
      edit.addEventListener('click', () => openForm(entry));
      remove.addEventListener('click', () => deleteEntry(entry.id));
      buttons.append(edit, remove);
      r.append(text, buttons);
      return r;
    }

    const matches = (entry) => d.rowTexts(entry).some(([, value]) => value.toLowerCase().includes(query));

    function showList() {
      const none = entries.length === 0;
      ui.empty.hidden = !none;
      ui.search.hidden = none;
      showCount();
      const found = query === '' ? entries : entries.filter(matches);
      const rows = document.createDocumentFragment();
      for (const entry of found.slice(0, drawn)) rows.append(row(entry));
      ui.list.replaceChildren(rows);
      ui.status.textContent = query === '' ? '' : d.matchWords(found.length);
      const left = found.length - Math.min(drawn, found.length);
      ui.more.hidden = left === 0;
      ui.more.textContent = `Show ${Math.min(left, PAGE_ROWS)} more (${left} not shown)`;
    }

    function search() {
      query = ui.search.value.trim().toLowerCase();
      drawn = PAGE_ROWS;
      showList();
    }

    function openForm(entry) {
      formTurn++;
      editingId = entry ? entry.id : null;
      ui.formTitle.textContent = entry ? d.editTitle : d.addTitle;
      ui.save.textContent = entry ? 'Update' : 'Save';
      d.fields.forEach((f, i) => {
        ui.fields[i].value = entry && typeof entry[f.key] === 'string' ? entry[f.key] : '';
      });
      ui.form.hidden = false;
      ui.fields[0].focus();
    }

    function closeForm() {
      formTurn++;
      ui.form.hidden = true;
      editingId = null;
      for (const field of ui.fields) field.value = '';
    }

    function markInvalid(field) {
      field.classList.add('invalid');
      field.focus();
      setTimeout(() => field.classList.remove('invalid'), INVALID_MS);
    }

    // One save at a time: a second Enter or click while one is on its way
    // would store the entry twice under ids made from the same millisecond.
    async function save() {
      if (saving || typeof window.sharedInvoke !== 'function') return;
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
        stored = await window.sharedInvoke(d.commands.save, args);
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
      const at = id === null ? -1 : entries.findIndex((e) => e.id === id);
      if (at >= 0) entries[at] = stored;
      else entries.unshift(stored);
      if (turn === formTurn) closeForm();
      showList();
    }

    async function deleteEntry(id) {
      if (typeof window.sharedInvoke !== 'function') return;
      try {
        await window.sharedInvoke(d.commands.remove, { id });
      } catch (err) {
        log(d.commands.remove, err);
        return;
      }
      entries = entries.filter((e) => e.id !== id);
      showList();
    }

    function connect() {
      ui.add.addEventListener('click', () => openForm(null));
      ui.save.addEventListener('click', save);
      ui.cancel.addEventListener('click', closeForm);
      ui.search.addEventListener('input', search);
      ui.more.addEventListener('click', () => {
        drawn += PAGE_ROWS;
        showList();
      });
      ui.fields.forEach((field, i) => {
        field.addEventListener('keydown', (event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            closeForm();
          } else if (event.key === 'Enter' && !d.fields[i].multiline) {
            event.preventDefault();
            if (i + 1 < ui.fields.length) ui.fields[i + 1].focus();
            else save();
          }
        });
      });
    }

    async function load() {
      let loaded;
      try {
        loaded = await window.sharedInvoke(d.commands.load);
      } catch (err) {
        log(d.commands.load, err);
        return;
      }
      entries = Array.isArray(loaded) ? loaded.filter(isEntry) : [];
      showList();
    }

    return {
      async mount() {
        build();
        connect();
        if (typeof window.sharedInvoke === 'function') await load();
      },
    };
  }

  window.ListEditor = Object.freeze({ create });
})();
