// Pausing, resuming and deleting an agent, from its card in the list or
// from its detail: the view it was done from shows the outcome.
import { confirm } from '../shared/dialogs.js';
import { asText, errorText } from '../shared/text.js';
import { agentApi } from './api.js';
import { toast } from './notifications.js';
import { enc } from './text.js';
import { go, reload, state } from './views.js';

const inDetail = (id) => state.detailId !== null && state.detailId === id;

export async function setPaused(agent, pause) {
  const id = agent.id;
  try {
    await agentApi('POST', `/api/agents/${enc(id)}/${pause ? 'pause' : 'resume'}`);
  } catch (err) {
    toast(`${pause ? 'Pause' : 'Resume'} failed: ${errorText(err)}`, 'error');
    return;
  }
  toast(pause ? 'Agent paused' : 'Agent resumed', 'success');
  if (inDetail(id)) go('detail', { id });
  else reload('list');
}

// Asks with the dashboard's own confirmation (shared/dialogs.js).
export async function confirmDelete(agent) {
  const name = asText(agent.name) || 'this agent';
  const yes = await confirm({
    title: `Delete "${name}"?`,
    text: 'This will permanently remove the agent and all its execution history.',
    confirm: 'Delete',
  });
  if (yes) deleteAgent(agent);
}

async function deleteAgent(agent) {
  const id = agent.id;
  try {
    await agentApi('DELETE', `/api/agents/${enc(id)}`);
  } catch (err) {
    toast(`Delete failed: ${errorText(err)}`, 'error');
    return;
  }
  toast('Agent deleted', 'success');
  if (inDetail(id)) go('list');
  else reload('list');
}
