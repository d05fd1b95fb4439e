// The product's API service, the only store of the agents: every view
// reloads from it through the native command agent_api_call.
import { credentials } from '../shared/service.js';
import { invoke, hasShell } from '../shared/shell.js';
import { errorText, textOf } from '../shared/text.js';

export async function agentApi(method, path, body) {
  if (!hasShell()) throw new Error('The Quorl shell is not available');
  const { gatewayUrl, token } = await credentials();
  if (!gatewayUrl || !token) throw new Error('Not authenticated');
  let answer;
  try {
    answer = await invoke('agent_api_call', {
      gatewayUrl,
      token,
      method,
      path,
      body: body === undefined ? null : JSON.stringify(body),
    });
  } catch (err) {
    // What failed, in the command's own words.
    throw new Error(errorText(err) || 'Could not reach gateway. Is it running?', { cause: err });
  }
  const status = answer && typeof answer.status === 'number' ? answer.status : 0;
  const text = textOf(answer && answer.body);
  let parsed;
  let isJson = false;
  try {
    parsed = JSON.parse(text);
    isJson = true;
  } catch (err) {
    parsed = text;
  }
  if (status >= 400) {
    let message = `Request failed (HTTP ${status})`;
    if (isJson && parsed && typeof parsed === 'object') {
      if (typeof parsed.error === 'string' && parsed.error) message = parsed.error;
      else if (typeof parsed.message === 'string' && parsed.message) message = parsed.message;
    }
    throw new Error(message);
  }
  return parsed;
}
