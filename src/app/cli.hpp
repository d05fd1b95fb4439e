#pragma once
// The command line: quorl [--quit | --version | --help]. Starting without
// an argument runs Quorl (or shows the running one's dashboard).
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quorl::app {

enum class Request { Run, Quit, Version, Help };

// What the arguments (without the program's name) ask for; an unknown or
// extra argument is an error text.
Result<Request> parse_command_line(const std::vector<std::string>& args);

// "quorl 1.10.0", one line.
std::string version_text();
// The usage, the options and the names of the settings that the
// environment (or a .env file) may set.
std::string usage_text();

}  // namespace quorl::app
