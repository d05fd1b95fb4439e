// The Dictionary section (route dictionary, section page-dictionary): the
// custom words that every voice session sends to the recogniser, edited
// with the shared list editor (editor.js).
import { textOf } from '../shared/text.js';
import { create } from './editor.js';

const editor = create({
  name: 'dictionary',
  section: 'page-dictionary',
  title: 'Dictionary',
  subtitle: 'Add custom words so Quorl recognizes them correctly',
  addLabel: 'Add Word',
  formId: 'dictionary-form',
  addTitle: 'Add a new word',
  editTitle: 'Edit word',
  fields: [{ key: 'word', id: 'word-input', label: 'Word', placeholder: 'e.g. Kubernetes, Quorl, gRPC' }],
  countId: 'word-count',
  countWords: (n) => (n === 1 ? 'word' : 'words') + ' in your dictionary',
  searchId: 'dictionary-search',
  searchLabel: 'Search words',
  matchWords: (n, shown) => (n === 0 ? 'No word matches' : n === 1 ? '1 word matches' : `${shown} words match`),
  deleteText: 'Quorl will no longer know this word.',
  listId: 'dictionary-list',
  rowTexts: (entry) => [['list-row-title', textOf(entry.word)]],
  emptyId: 'dictionary-empty',
  empty: {
    icon: '📖',
    title: 'No custom words yet',
    lines: ['Add names, technical terms, or brand names so Quorl spells them correctly when you speak.'],
  },
  commands: { page: 'load_dictionary_page', save: 'save_dictionary_entry', remove: 'delete_dictionary_entry' },
});

export const init = () => editor.mount();
export const refresh = () => editor.refresh();
