// The product's API service as the dashboard's sections reach it: its
// address ("gateway_url" of get_prereq_status) and the user's token
// (auth_get_token), fetched anew before every call.
import { invoke } from './shell.js';
import { textOf } from './text.js';

// {gatewayUrl, token, missing}: the address and the token, each null when
// it could not be had; missing says why the call cannot be made ('' when
// both are there).
export async function credentials() {
  let gatewayUrl = null;
  let token = null;
  try {
    const status = await invoke('get_prereq_status');
    gatewayUrl = textOf(status && status.gateway_url) || null;
  } catch (err) {
    console.error('get_prereq_status failed:', err);
  }
  try {
    token = textOf(await invoke('auth_get_token')) || null;
  } catch (err) {
    console.error('auth_get_token failed:', err);
  }
  let missing = '';
  if (!gatewayUrl) missing = 'Quorl does not know the address of its service';
  else if (!token) missing = 'Quorl could not get your sign-in for its service';
  return { gatewayUrl, token, missing };
}
