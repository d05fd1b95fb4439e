// The welcome page: the microphone check, the automatic sign-in from the
// stored record, and sign-in with Google or e-mail, account creation and the
// password-reset e-mail. After a sign-in it leaves for the onboarding page
// or the dashboard.
import { analytics } from '../shared/analytics.js';
import { takeDictations } from '../shared/dictation.js';
import { $, el } from '../shared/dom.js';
import { hotkeyNote } from '../shared/hotkey_note.js';
import * as hotkeys from '../shared/hotkeys.js';
import { connect, invoke as call, keepWhileHidden, listen } from '../shared/shell.js';
import { errorText, textOf } from '../shared/text.js';

const VIEWS = ['loading-state', 'mic-permission', 'landing-view', 'email-view'];
const RESET_RETURN_MS = 2000;
// Where the next page finds a warning about this sign-in (shown once).
const SIGNIN_WARNING_KEY = 'quorl_signin_warning';
// Where the dashboard leaves a warning about its sign-out (shown once).
const SIGNOUT_WARNING_KEY = 'quorl_signout_warning';

let authHandlersAttached = false;
let micHandlersAttached = false;
// The newest Google flow; a new press ends the one still waiting, whose
// answer then no longer counts.
let googleFlow = 0;

// Requests the user started (a sign-in, an account, a reset e-mail) that
// wait for their answer: with them, or with what the user typed, the page
// stays while its window is hidden.
let userRequests = 0;
function userCall(name, args) {
  userRequests += 1;
  return call(name, args).finally(() => {
    userRequests -= 1;
  });
}
keepWhileHidden(() => userRequests > 0 || ['email', 'password', 'reset-email'].some((id) => $(id).value !== ''));

function cutTo(text, count) {
  const chars = Array.from(text);
  return chars.length > count ? chars.slice(0, count).join('') + '...' : text;
}

function friendlyAuthError(err) {
  const text = errorText(err);
  if (!text) return 'Something went wrong. Please try again.';
  const upper = text.toUpperCase();
  if (upper.includes('EMAIL_NOT_FOUND')) return 'No account found with this email.';
  if (upper.includes('INVALID_PASSWORD') || upper.includes('INVALID_LOGIN_CREDENTIALS')) {
    return 'Incorrect password.';
  }
  if (upper.includes('EMAIL_EXISTS')) return 'Account already exists. Try signing in.';
  if (upper.includes('WEAK_PASSWORD')) return 'Password must be at least 6 characters.';
  if (upper.includes('TOO_MANY_ATTEMPTS')) return 'Too many attempts. Please wait and try again.';
  if (upper.includes('NETWORK') || upper.includes('FETCH')) {
    return 'Network error. Check your internet connection.';
  }
  if (
    upper.includes('ERROR SENDING REQUEST') ||
    upper.includes("COULDN'T CONNECT") ||
    upper.includes('COULD NOT RESOLVE') ||
    upper.includes('TIMED OUT')
  ) {
    return 'Quorl cannot reach its sign-in service. Check your internet connection and try again.';
  }
  if (upper.includes('ACCESS_DENIED')) {
    return 'Google sign-in was denied. Try again, and allow Quorl to use your Google account.';
  }
  // Quorl's own sentences are shown as they are; a technical text (a
  // service's code, a library's message) stays in the log.
  const bare = text.replace(/\([A-Z_]+\)/g, '');
  if (/^[A-Z][a-z]/.test(text) && !/[:_{}"=`<>]/.test(bare)) return cutTo(text, 300);
  return 'Sign-in failed. Please try again.';
}

function showView(id) {
  for (const view of VIEWS) $(view).hidden = view !== id;
}

// Messages are texts from outside: always inserted as text.
function showLine(element, text, kind) {
  element.textContent = text;
  element.classList.toggle('success', kind === 'success');
  element.classList.toggle('notice', kind === 'notice');
  element.hidden = false;
}

function hideLine(element) {
  element.hidden = true;
  element.textContent = '';
}

const showError = (text) => showLine($('error-message'), text);
const hideError = () => hideLine($('error-message'));

// The busy state of an e-mail sign-in or account creation: every button
// and field of the page.
function setLoading(loading) {
  for (const el of document.querySelectorAll('.btn, input')) el.disabled = loading;
}

// A Google flow waits for the browser: its button shows it, and stays
// usable, since pressing it again starts a new flow in place of that one.
function setGoogleBusy(busy) {
  const button = $('google-btn');
  button.classList.toggle('busy', busy);
  button.setAttribute('aria-busy', busy ? 'true' : 'false');
}

// A notice for the user on the landing view (a sign-out that could not
// remove everything, an automatic sign-in that will be tried again).
function showNotice(text) {
  showLine($('landing-error'), text, 'notice');
}

function takeSignoutWarning() {
  try {
    const text = window.sessionStorage.getItem(SIGNOUT_WARNING_KEY);
    window.sessionStorage.removeItem(SIGNOUT_WARNING_KEY);
    return text || '';
  } catch (err) {
    console.warn('welcome: session storage unreadable:', err);
    return '';
  }
}

function redirectAfterAuth() {
  let done = '';
  try {
    done = window.localStorage.getItem('quorl_onboarding_complete') || '';
  } catch (err) {
    console.warn('welcome: local storage unreadable:', err);
  }
  window.location.replace(done ? 'app.html#home' : 'onboarding.html');
}

// A sign-in that holds for this run only (it could not be remembered)
// comes with a warning; the dashboard shows it once.
function keepWarning(user) {
  const warning = textOf(user && user.warning);
  if (!warning) return;
  try {
    window.sessionStorage.setItem(SIGNIN_WARNING_KEY, warning);
  } catch (err) {
    console.warn('welcome: could not keep the sign-in warning:', err);
  }
}

function signedIn(user, completedMethod, method) {
  analytics[completedMethod](method);
  keepWarning(user);
  redirectAfterAuth();
}

async function checkMicAccess() {
  try {
    return (await call('check_mic_access')) === true;
  } catch (err) {
    console.warn('welcome: check_mic_access failed, going on:', err);
    return true;
  }
}

async function requestMicAccess() {
  try {
    return (await call('request_mic_access')) === true;
  } catch (err) {
    console.warn('welcome: request_mic_access failed:', err);
    return false;
  }
}

async function proceedToAuth() {
  // Just signed out, though not all of it went: no automatic sign-in now.
  const signedOut = takeSignoutWarning();
  if (signedOut) {
    showLanding(signedOut);
    return;
  }
  let user = null;
  let why = '';
  try {
    user = await call('auth_check_saved');
  } catch (err) {
    // It says why, for the user: the saved sign-in is kept for later.
    console.warn('welcome: automatic sign-in failed:', err);
    why = errorText(err);
    user = null;
  }
  if (user && typeof user === 'object') {
    console.log('Auto-login:', user.email);
    redirectAfterAuth();
    return;
  }
  showLanding(why);
}

function showLanding(notice) {
  showView('landing-view');
  if (notice) showNotice(notice);
  attachAuthHandlers();
}

function attachMicHandlers() {
  if (micHandlersAttached) return;
  micHandlersAttached = true;
  $('open-settings-btn').addEventListener('click', () => {
    call('open_mic_settings').catch((err) => console.warn('welcome: open_mic_settings failed:', err));
  });
  const again = $('check-again-btn');
  again.addEventListener('click', async () => {
    again.textContent = 'Checking...';
    again.disabled = true;
    if (await checkMicAccess()) {
      await proceedToAuth();
      return;
    }
    again.textContent = 'Try Again';
    again.disabled = false;
  });
}

function typedCredentials() {
  return { email: $('email').value.trim(), password: $('password').value };
}

async function onGoogleSignIn() {
  const flow = ++googleFlow;
  setGoogleBusy(true);
  try {
    const user = await userCall('auth_sign_in_google');
    signedIn(user, 'signinCompleted', 'google');
  } catch (err) {
    // An earlier flow, ended by a new press: the new one answers.
    if (flow !== googleFlow) return;
    analytics.signinFailed('google', errorText(err));
    showLine($('landing-error'), friendlyAuthError(err));
    setGoogleBusy(false);
  }
}

async function onEmailSignIn(event) {
  event.preventDefault();
  const { email, password } = typedCredentials();
  if (!email || !password) return;
  setLoading(true);
  hideError();
  try {
    const user = await userCall('auth_sign_in_email', { email, password });
    signedIn(user, 'signinCompleted', 'email');
  } catch (err) {
    analytics.signinFailed('email', errorText(err));
    showError(friendlyAuthError(err));
    setLoading(false);
  }
}

async function onCreateAccount() {
  const { email, password } = typedCredentials();
  if (!email || !password) {
    showError('Enter email and password to create account');
    return;
  }
  setLoading(true);
  hideError();
  try {
    const user = await userCall('auth_sign_up_email', { email, password });
    signedIn(user, 'signupCompleted', 'email');
  } catch (err) {
    analytics.signupFailed('email', errorText(err));
    showError(friendlyAuthError(err));
    setLoading(false);
  }
}

function showResetForm(show) {
  $('auth-form').hidden = show;
  $('reset-form').hidden = !show;
  $('email-title').textContent = show ? 'Reset Password' : 'Sign in with Email';
  $('back-btn').hidden = show;
  if (!show) hideLine($('reset-message'));
}

async function onSendReset() {
  const message = $('reset-message');
  const email = $('reset-email').value.trim();
  if (!email) {
    showLine(message, 'Please enter your email address.');
    return;
  }
  try {
    await userCall('auth_send_password_reset', { email });
    hideError();
    showLine(message, 'Reset email sent! Check your inbox.', 'success');
    setTimeout(() => showResetForm(false), RESET_RETURN_MS);
  } catch (err) {
    showLine(message, friendlyAuthError(err));
  }
}

// With no browser to open, the program hands the Google sign-in's address
// to copy; the sign-in waits for it meanwhile.
function offerSignInAddress(url) {
  if (typeof url !== 'string' || !url) return;
  $('sign-in-address-url').value = url;
  $('sign-in-address').hidden = false;
}

async function copySignInAddress() {
  const field = $('sign-in-address-url');
  try {
    await navigator.clipboard.writeText(field.value);
    $('copy-sign-in-address').textContent = 'Copied';
  } catch (err) {
    console.warn('welcome: could not copy the address:', err);
    field.focus();
    field.select();
  }
}

// What this build lacks to work at all, said before anything fails for it.
async function showBuildSetup() {
  let setup = null;
  try {
    setup = await call('get_build_setup');
  } catch (err) {
    console.warn('welcome: get_build_setup failed:', err);
    return;
  }
  const missing = setup && Array.isArray(setup.missing) ? setup.missing : [];
  const list = $('build-setup-missing');
  list.replaceChildren(...missing.map((text) => el('li', { text: String(text) })));
  $('build-setup').hidden = missing.length === 0;
}

function attachAuthHandlers() {
  if (authHandlersAttached) return;
  authHandlersAttached = true;
  $('copy-sign-in-address').addEventListener('click', copySignInAddress);
  listen('sign-in-address', (event) => offerSignInAddress(event && event.payload)).catch((err) =>
    console.warn('welcome: could not listen to sign-in-address:', err)
  );
  showBuildSetup();
  // The form's first field takes the keyboard: the button that opened it is gone.
  $('email-btn-toggle').addEventListener('click', () => {
    showView('email-view');
    $('email').focus();
  });
  $('back-btn').addEventListener('click', () => {
    showView('landing-view');
    hideError();
  });
  $('google-btn').addEventListener('click', onGoogleSignIn);
  $('auth-form').addEventListener('submit', onEmailSignIn);
  $('create-account-btn').addEventListener('click', onCreateAccount);
  $('forgot-password-link').addEventListener('click', (event) => {
    event.preventDefault();
    showResetForm(true);
  });
  $('cancel-reset-btn').addEventListener('click', () => showResetForm(false));
  $('send-reset-btn').addEventListener('click', onSendReset);
}

// The key badges show the default keys by the names the dashboard uses.
function writeKeyBadges() {
  const badges = {
    'welcome-dictation-key': hotkeys.DEFAULTS.dictation_key,
    'welcome-wand-key': hotkeys.DEFAULTS.wand_key,
    'welcome-agent-key': hotkeys.DEFAULTS.agent_key,
  };
  for (const [id, code] of Object.entries(badges)) $(id).textContent = hotkeys.getKeyDisplayName(code);
}

// Before sign-in too, the user learns when the keys above cannot work on
// this desktop, or not as push-to-talk, and what to do: the report comes at
// start and again once the key listeners have chosen.
function showHotkeyNote(report) {
  const note = hotkeyNote(report);
  $('welcome-hotkey-note').hidden = note === null;
  $('welcome-hotkey-note').textContent = note || '';
}

async function followHotkeyNote() {
  try {
    await listen('prereq-status', (event) => showHotkeyNote(event && event.payload));
    showHotkeyNote(await call('get_prereq_status'));
  } catch (err) {
    console.error('welcome: the desktop report is unreadable:', err);
  }
}

async function initWelcome() {
  analytics.appOpened();
  writeKeyBadges();
  const shell = await connect();
  if (!shell) {
    console.error('welcome: the shell API is missing; signing in is not possible');
    showView('landing-view');
    return;
  }
  followHotkeyNote();
  takeDictations().catch((err) => console.error('welcome: dictations into the fields:', err));
  showView('loading-state');
  let permitted = await checkMicAccess();
  if (!permitted) permitted = await requestMicAccess();
  if (!permitted) {
    analytics.permissionDenied('microphone');
    showView('mic-permission');
    attachMicHandlers();
    return;
  }
  analytics.permissionGranted('microphone');
  await proceedToAuth();
}

initWelcome();
