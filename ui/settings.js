// The Your Quorl section (route settings, section page-settings): its hook
// init_settings comes with the section.
