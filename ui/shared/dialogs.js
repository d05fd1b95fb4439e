// The dashboard's own confirmation and notification, drawn by the page in
// its own look rather than by the web view (whose dialog is titled with the
// page's address):
//
//   confirm({title, text, confirm}) -> Promise<boolean>
//     a modal dialog with "Cancel" and the action; true when the action was
//     chosen. Escape, "Cancel" and a click beside the box answer false. One
//     at a time: a new one answers the open one false.
//   notify(text, kind, ms) -> the notification's element
//     one notification at a time at the bottom right, kind "success" or
//     "error", removed after ms milliseconds.
import { button, element } from './dom.js';

let openDialog = null;
let note = null;
let noteTimer = 0;
let count = 0;

function answerButton(className, text, answer) {
  const b = button(className, text);
  b.dataset.answer = answer;
  return b;
}

export function confirm({ title, text, confirm: action }) {
  if (openDialog) openDialog.close('no');
  return new Promise((resolve) => {
    const before = document.activeElement;
    const titleId = `confirm-title-${++count}`;
    const dialog = element('dialog', 'confirm-dialog');
    dialog.setAttribute('aria-labelledby', titleId);
    const box = element('div', 'confirm-box');
    const heading = element('h2', 'confirm-title', title);
    heading.id = titleId;
    box.append(heading);
    if (text) box.append(element('p', 'confirm-text', text));
    const cancel = answerButton('confirm-cancel', 'Cancel', 'no');
    const yes = answerButton('confirm-action', action, 'yes');
    const actions = element('div', 'confirm-actions');
    actions.append(cancel, yes);
    box.append(actions);
    dialog.append(box);

    cancel.addEventListener('click', () => dialog.close('no'));
    yes.addEventListener('click', () => dialog.close('yes'));
    // The box fills the dialog: a click on the dialog itself is beside it.
    dialog.addEventListener('click', (event) => {
      if (event.target === dialog) dialog.close('no');
    });
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (openDialog === dialog) openDialog = null;
      if (before && typeof before.focus === 'function' && document.contains(before)) before.focus();
      resolve(dialog.returnValue === 'yes');
    });

    (document.querySelector('.dialogs') || document.body).append(dialog);
    openDialog = dialog;
    dialog.showModal();
    cancel.focus();
  });
}

export function notify(text, kind, ms) {
  if (note) note.remove();
  clearTimeout(noteTimer);
  const error = kind === 'error';
  const node = element('div', `quorl-note ${error ? 'error' : 'success'}`, text);
  node.setAttribute('role', error ? 'alert' : 'status');
  document.body.append(node);
  note = node;
  noteTimer = setTimeout(() => {
    node.remove();
    if (note === node) note = null;
  }, ms);
  return node;
}
