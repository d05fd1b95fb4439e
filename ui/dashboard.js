// The Home section (route home, section page-home): its hooks init_home and,
// where needed, refresh_home and leave_home come with the section.
