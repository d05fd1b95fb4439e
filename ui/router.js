// The dashboard's frame: the hash router, which loads a section's module
// when it is first shown and calls its hooks, the shared start-up (shell
// API, current user), sign-out, Help & Support, the sign-in warning, the
// notes on what the desktop lacks, and the outcome of the program's
// background update check with its "Restart" widget.
//
// A section's module (SECTIONS) may export `markup` (its content, put into
// its <section id="page-ROUTE"> before its first hook), `dialogs` (its
// dialogs, put into the page's dialogs block with it), init() (first
// visit), refresh() (every visit, after init) and leave() (when the user
// leaves it), all without arguments; the router ignores their results and
// does not wait for them.
import { supportEmail } from './config.js';
import { analytics } from './shared/analytics.js';
import { takeDictations } from './shared/dictation.js';
import { $, el } from './shared/dom.js';
import { hotkeyNote } from './shared/hotkey_note.js';
import * as hotkeys from './shared/hotkeys.js';
import { connect, invoke, listen, shell as shellApi } from './shared/shell.js';
import { readStored, writeStored } from './shared/storage.js';
import { errorText, textOf } from './shared/text.js';
import { relaunch, updates } from './shared/updates.js';

const ROUTES = ['home', 'superpowers', 'agents', 'settings', 'history', 'dictionary', 'snippets'];
// Each section's module.
const SECTIONS = {
  home: './home/home.js',
  superpowers: './connections/connections.js',
  agents: './agents/agents.js',
  settings: './settings/settings.js',
  history: './history/history.js',
  dictionary: './lists/dictionary.js',
  snippets: './lists/snippets.js',
};
const SIGNIN_WARNING_KEY = 'quorl_signin_warning';
// The welcome page shows it after a sign-out that failed.
const SIGNOUT_WARNING_KEY = 'quorl_signout_warning';

const initialised = new Set();
const loaded = new Map(); // route -> the promise of its hooks
let current = null;
let restartConnected = false;

// A section's module (its markup and hooks), loaded once.
function hooksOf(route) {
  if (!loaded.has(route)) {
    loaded.set(
      route,
      import(SECTIONS[route]).catch((err) => {
        console.error(`router: the section ${route} could not be loaded:`, err);
        return {};
      })
    );
  }
  return loaded.get(route);
}

// A section hook, if the section defines it; its result is not awaited,
// but a failure is reported.
function callHook(hooks, name, route) {
  const hook = hooks[name];
  if (typeof hook !== 'function') return;
  try {
    Promise.resolve(hook()).catch((err) => console.error(`${name} of ${route} failed:`, err));
  } catch (err) {
    console.error(`${name} of ${route} failed:`, err);
  }
}

// The section's markup, once, before its first hook; the key names in it
// show the cached keys at once.
const mounted = new Set();

function mount(route, hooks) {
  if (mounted.has(route)) return;
  mounted.add(route);
  const section = $('page-' + route);
  if (section && typeof hooks.markup === 'string') section.innerHTML = hooks.markup;
  const block = document.querySelector('.dialogs');
  if (block && typeof hooks.dialogs === 'string') block.insertAdjacentHTML('beforeend', hooks.dialogs);
  hotkeys.refreshAllDisplays();
}

// The sections' hooks run one after the other in the order of the visits,
// each once its section's module is there.
let hooksRun = Promise.resolve();

function then(route, step) {
  hooksRun = hooksRun.then(() => hooksOf(route)).then((hooks) => step(hooks));
}

export function navigateTo(route) {
  const target = ROUTES.includes(route) ? route : 'home';
  if (current !== null && target !== current) {
    const left = current;
    then(left, (hooks) => callHook(hooks, 'leave', left));
  }
  for (const r of ROUTES) {
    const section = $('page-' + r);
    if (section) section.hidden = r !== target;
  }
  // Another section starts at its top, not where the last one was left.
  const content = document.querySelector('.content');
  if (content && target !== current) content.scrollTop = 0;
  // Only the entry of the section shown is marked, and named as the
  // current page for assistive software.
  for (const item of document.querySelectorAll('.sidebar-nav .nav-item')) {
    const active = item.dataset.route === target;
    item.classList.toggle('active', active);
    if (active) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
  if (window.location.hash !== '#' + target) {
    window.history.replaceState(window.history.state, '', '#' + target);
  }
  analytics.pageViewed(target);
  current = target;
  then(target, (hooks) => {
    mount(target, hooks);
    if (!initialised.has(target)) {
      initialised.add(target);
      callHook(hooks, 'init', target);
    }
    callHook(hooks, 'refresh', target);
  });
}

const routeOfHash = () => window.location.hash.replace(/^#/, '') || 'home';

function connectNavigation() {
  const nav = document.querySelector('.sidebar-nav');
  if (nav) {
    nav.addEventListener('click', (event) => {
      const item = event.target instanceof Element ? event.target.closest('.nav-item') : null;
      if (!item || !nav.contains(item)) return;
      event.preventDefault();
      // The entry of the section shown takes the section back to its start
      // (the Agents list from an agent's detail or form).
      if (item.dataset.route === current) {
        const route = current;
        then(route, (hooks) => callHook(hooks, 'reselect', route));
      }
      window.location.hash = '#' + item.dataset.route;
    });
  }
  window.addEventListener('hashchange', () => navigateTo(routeOfHash()));
  // Ctrl+F goes to the search field of the section shown, where it has one.
  document.addEventListener('keydown', (event) => {
    if (!event.ctrlKey || event.altKey || event.metaKey || event.key.toLowerCase() !== 'f') return;
    const section = current && $('page-' + current);
    const search = section && Array.from(section.querySelectorAll('input[type="search"]')).find((f) => f.offsetParent);
    if (!search) return;
    event.preventDefault();
    search.focus();
    search.select();
  });
}

async function loadUser() {
  let user;
  try {
    user = await invoke('auth_get_user');
  } catch (err) {
    console.error('auth_get_user failed:', err);
    return;
  }
  if (!user || typeof user !== 'object') return;
  $('user-email').textContent = textOf(user.email);
  $('user-email').title = $('user-email').textContent;
  analytics.identify(user.uid || user.email);
}

// A failed sign-out has still signed the user out of this run (only the
// saved sign-in may be left behind): the welcome page says so.
async function signOut() {
  if (!shellApi()) return;
  $('sign-out-btn').disabled = true;
  try {
    await invoke('auth_sign_out');
  } catch (err) {
    console.error('auth_sign_out failed:', err);
    const why = errorText(err, 'Unknown error');
    try {
      window.sessionStorage.setItem(
        SIGNOUT_WARNING_KEY,
        'You are signed out, but Quorl could not remove your saved sign-in: ' + why
      );
    } catch (storageErr) {
      console.warn('router: could not keep the sign-out warning:', storageErr);
    }
  }
  analytics.signedOut();
  analytics.reset();
  window.location.replace('welcome.html');
}

// The support address goes to the mail program; where none opens, the
// address is shown to copy.
function openHelp(event) {
  event.preventDefault();
  if (!shellApi()) return;
  const address = typeof supportEmail === 'string' ? supportEmail : '';
  if (!address) return;
  $('help-address').hidden = true;
  invoke('open_url', { url: 'mailto:' + address }).catch((err) => {
    console.warn('router: no mail program opened:', err);
    $('help-address-text').textContent = address;
    $('help-address').hidden = false;
  });
}

// A sign-in that could not be remembered says so once, here.
function showSigninWarning() {
  let text = null;
  try {
    text = window.sessionStorage.getItem(SIGNIN_WARNING_KEY);
    window.sessionStorage.removeItem(SIGNIN_WARNING_KEY);
  } catch (err) {
    console.warn('router: session storage unreadable:', err);
  }
  if (!text) return;
  $('signin-warning-text').textContent = text;
  $('signin-warning').hidden = false;
  $('signin-warning-close').addEventListener('click', () => {
    $('signin-warning').hidden = true;
  });
}

// What the desktop lacks and what the user can do about it: no tray (so
// no tray menu to quit with), no way to listen for the hotkeys or none for
// push-to-talk (shared/hotkey_note.js), no typing tool that reaches native
// windows. The report comes at start and again when the key listeners
// have chosen.
function showDesktopNotes(report) {
  if (!report || typeof report !== 'object') return;
  lastReport = report;
  // The tray's note, once read and dismissed, is not shown again: on a
  // desktop without tray icons it would take room in every section.
  const noTray = report.tray === false && readStored(NO_TRAY_DISMISSED_KEY) !== 'true';
  const keysNote = hotkeyNote(report);
  // Only where the text reaches XWayland windows alone: slower typing that
  // arrives is no reason for a note.
  const noTyping = report.typing === 'xwayland-only' && typeof report.typing_advice === 'string';
  $('note-no-tray').hidden = !noTray;
  $('note-no-hotkeys').hidden = keysNote === null;
  if (keysNote !== null) $('note-no-hotkeys').textContent = keysNote;
  $('note-typing-advice').textContent = noTyping ? report.typing_advice : '';
  $('note-typing').hidden = !noTyping;
  $('desktop-notes').hidden = !noTray && keysNote === null && !noTyping;
}

const NO_TRAY_DISMISSED_KEY = 'quorl_no_tray_note_dismissed';
let lastReport = null;

async function followDesktopNotes() {
  $('note-no-tray-dismiss').addEventListener('click', () => {
    writeStored(NO_TRAY_DISMISSED_KEY, 'true');
    showDesktopNotes(lastReport);
    // The focus stays in the page rather than on the button that went.
    document.querySelector('.content').focus();
  });
  try {
    await listen('prereq-status', (event) => showDesktopNotes(event && event.payload));
    showDesktopNotes(await invoke('get_prereq_status'));
  } catch (err) {
    console.error('router: the desktop report is unreadable:', err);
  }
}

// ---- updates -------------------------------------------------------------

function settingsEntry() {
  return document.querySelector('.sidebar-nav .nav-item[data-route="settings"]');
}

function addUpdateDot() {
  const entry = settingsEntry();
  if (!entry || entry.querySelector('.update-dot')) return;
  entry.append(el('span', { class: 'update-dot', title: 'Update available' }));
}

function removeUpdateDot() {
  const entry = settingsEntry();
  const dot = entry && entry.querySelector('.update-dot');
  if (dot) dot.remove();
}

function showUpdateWidget(version) {
  $('update-widget-label').textContent = `v${version} ready`;
  const widget = $('update-widget');
  widget.hidden = false;
  // The slide-in starts from the hidden position on the next frame.
  requestAnimationFrame(() => widget.classList.add('visible'));
  removeUpdateDot();
  if (!restartConnected) {
    restartConnected = true;
    $('update-restart-btn').addEventListener('click', relaunch);
  }
}

// The program checks in the background and installs what it finds; the
// page shows where that stands: an update found and not installed is
// offered by Your Quorl, one installed waits for "Restart".
function showUpdateState(state) {
  const update = state.update;
  if (!update) return;
  if (state.status === 'installing' || state.status === 'available') {
    updates.available = update;
    addUpdateDot();
  } else if (state.status === 'ready') {
    if (updates.available && updates.available.version === update.version) updates.available = null;
    updates.ready = update.version;
    showUpdateWidget(update.version);
  }
}

async function followUpdates() {
  const shell = shellApi();
  const updater = shell && shell.updater;
  if (!updater || typeof updater.follow !== 'function') return;
  try {
    await updater.follow(showUpdateState);
  } catch (err) {
    console.error('The update check is out of reach:', err);
  }
}

// ---- start-up ------------------------------------------------------------

async function start() {
  // The section asked for shows its content while the shell and the user
  // are still being found; its hooks wait for them.
  const first = ROUTES.includes(routeOfHash()) ? routeOfHash() : 'home';
  hooksOf(first).then((hooks) => mount(first, hooks));
  const shell = await connect();
  if (shell) {
    takeDictations().catch((err) => console.error('router: dictations into the fields:', err));
    await loadUser();
    followDesktopNotes();
    followUpdates();
  } else {
    console.error('router: the shell API is missing; the dashboard runs without native functions');
  }
  showSigninWarning();
  $('sign-out-btn').addEventListener('click', signOut);
  $('help-link').addEventListener('click', openHelp);
  connectNavigation();
  navigateTo(routeOfHash());
}

start();
