// The Agents section's views, one shown at a time, and the state they share:
// the agent whose detail is open.
import { $ } from '../shared/dom.js';
import { loadList } from './list.js';
import { stopFollowing } from './runs.js';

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

export function showView(name) {
  for (const [view, id] of Object.entries(VIEWS)) $(id).hidden = view !== name;
  $('agents-header').hidden = name !== 'list';
  const scroller = document.querySelector('.content');
  if (scroller) scroller.scrollTop = 0;
}

export function backToList() {
  state.detailId = null;
  stopFollowing();
  showView('list');
  loadList();
}
