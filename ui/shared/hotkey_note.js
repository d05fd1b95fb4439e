// What the key listeners found, in the words the user reads: nothing when
// the hotkeys work as push-to-talk (or the listeners are still looking);
// otherwise whether any key can start a session on this desktop, why
// push-to-talk is not there and what the user can do (the report's
// "hotkey_advice", written for this user and this desktop).

const NO_HOTKEYS = 'Quorl cannot hear its hotkeys on this desktop, so no dictation can start.';
// A report from before the listeners gave their reasons.
const GENERAL =
  'To dictate, join the input group (sudo usermod -aG input $USER) and log out and back in, ' +
  'or use a desktop that offers the global shortcuts portal (KDE Plasma, Hyprland, GNOME 48 or later).';
const TOGGLES =
  "The keys work as toggles through your desktop's shortcuts: press once to start, again to stop. " +
  'Push-to-talk is not there:';

export function hotkeyNote(report) {
  if (!report || typeof report !== 'object') return null;
  const advice = report.hotkey_advice;
  const why = advice && typeof advice.text === 'string' && advice.text !== '' ? advice.text : '';
  if (report.hotkeys === 'none') return `${NO_HOTKEYS} ${why || GENERAL}`;
  if (report.hotkeys === 'toggle' && why) return `${TOGGLES} ${why}`;
  return null;
}
