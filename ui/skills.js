// The Agents section's skills (loaded after agents.js): filled with the
// section.
