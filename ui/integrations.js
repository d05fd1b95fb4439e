// The Connections section (route superpowers, section page-superpowers):
// its hooks come with the section.
