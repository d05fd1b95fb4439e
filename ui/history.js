// The History section (route history, section page-history): its hooks
// come with the section.
