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
import { el } from './dom.js';

let openDialog = null;
let note = null;
let noteTimer = 0;
let count = 0;

const answerButton = (className, text, answer) =>
  el('button', { class: className, type: 'button', text, 'data-answer': answer });

export function confirm({ title, text, confirm: action }) {
  if (openDialog) openDialog.close('no');
  return new Promise((resolve) => {
    const before = document.activeElement;
    const titleId = `confirm-title-${++count}`;
    const cancel = answerButton('confirm-cancel', 'Cancel', 'no');
    const yes = answerButton('confirm-action', action, 'yes');
    const dialog = el(
      'dialog',
      { class: 'confirm-dialog', 'aria-labelledby': titleId },
      el(
        'div',
        { class: 'confirm-box' },
        el('h2', { class: 'confirm-title', id: titleId, text: title }),
        text ? el('p', { class: 'confirm-text', text }) : null,
        el('div', { class: 'confirm-actions' }, cancel, yes)
      )
    );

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
  const node = el('div', {
    class: `quorl-note ${error ? 'error' : 'success'}`,
    role: error ? 'alert' : 'status',
    text,
  });
  document.body.append(node);
  note = node;
  noteTimer = setTimeout(() => {
    node.remove();
    if (note === node) note = null;
  }, ms);
  return node;
}
