// The Agents section's views, one shown at a time, the state they share
// (the agent whose detail is open), and the one way from a view to another.
//
// A view module registers {show(params), leave(), reload()} under its name
// (leave and reload where it has them) and opens another view with
// go(name, params), never by importing it: the views do not know one
// another, so none of them can pull the section into a circle of imports.
import { $ } from '../shared/dom.js';

// The agent whose detail is open (null: none), read by every view.
export const state = { detailId: null };

export const VIEWS = {
  list: 'agents-list-view',
  detail: 'agents-detail-view',
  picker: 'agents-picker-view',
  template: 'agents-template-view',
  custom: 'agents-custom-view',
  edit: 'agents-edit-view',
  creator: 'agents-creator-view',
};

const registered = new Map();
let shown = 'list';

export function register(name, view) {
  registered.set(name, view);
}

// Shows a view (or the one shown again, with new params); the result is
// its show()'s.
export function go(name, params = {}) {
  return registered.get(name).show(params);
}

// Reads a view's content again where it is, without showing it: the list
// behind the detail after an agent changed.
export function reload(name) {
  const view = registered.get(name);
  if (view && view.reload) return view.reload();
}

// Called by a view's show(): only its element is shown, from the top, and
// the view it replaces is told it is left.
export function showView(name) {
  const left = registered.get(shown);
  if (name !== shown && left && left.leave) left.leave();
  shown = name;
  for (const [view, id] of Object.entries(VIEWS)) $(id).hidden = view !== name;
  $('agents-header').hidden = name !== 'list';
  const scroller = document.querySelector('.content');
  if (scroller) scroller.scrollTop = 0;
}
