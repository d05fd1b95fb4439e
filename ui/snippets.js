// The Snippets section (route snippets, section page-snippets): its hooks
// come with the section.
