// The Snippets section (route snippets, section page-snippets): trigger
// phrases that the native side expands in every final text, edited with the
// shared list editor (editor.js).
import { textOf } from '../shared/text.js';
import { create } from './editor.js';

const editor = create({
  name: 'snippets',
  section: 'page-snippets',
  title: 'Snippets',
  subtitle: 'Create trigger phrases that expand to full text',
  addLabel: 'Add Snippet',
  formId: 'snippet-form',
  addTitle: 'Add a new snippet',
  editTitle: 'Edit snippet',
  fields: [
    {
      key: 'title',
      id: 'title-input',
      label: 'Trigger Phrase',
      placeholder: 'e.g. "my email address", "company name"',
    },
    {
      key: 'content',
      id: 'content-input',
      label: 'Expands To',
      placeholder: 'e.g. jane.doe@example.com, Acme Corporation Inc.',
      multiline: true,
    },
  ],
  countId: 'snippet-count',
  countWords: (n) => (n === 1 ? 'snippet' : 'snippets'),
  searchId: 'snippet-search',
  searchLabel: 'Search snippets',
  matchWords: (n, shown) =>
    n === 0 ? 'No snippet matches' : n === 1 ? '1 snippet matches' : `${shown} snippets match`,
  deleteText: 'The trigger phrase will no longer expand.',
  listId: 'snippet-list',
  rowTexts: (entry) => [
    ['list-row-title', textOf(entry.title)],
    ['list-row-detail', textOf(entry.content)],
  ],
  emptyId: 'snippets-empty',
  empty: {
    icon: '📋',
    title: 'No snippets yet',
    lines: [
      'Create trigger phrases that automatically expand when you speak them.',
      'Say "my email address" and Quorl types your actual email.',
    ],
  },
  commands: { page: 'load_snippets_page', save: 'save_snippet_entry', remove: 'delete_snippet_entry' },
});

export const init = () => editor.mount();
export const refresh = () => editor.refresh();
