// The Agents section (route agents, section page-agents): its hooks
// init_agents and refresh_agents come with the section.
