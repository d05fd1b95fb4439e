#include "private_bus.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>

#include "core/proc.hpp"

namespace quorl::test {

PrivateBus::PrivateBus() {
  const auto config = dir_ / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:dir=" +
                 dir_.path().string() +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  proc::Options options;
  options.capture_stdout = true;
  options.timeout = std::chrono::seconds(20);
  // Found where Debian puts it, so that a test's narrowed PATH still works.
  const std::string daemon =
      std::filesystem::exists("/usr/bin/dbus-daemon") ? "/usr/bin/dbus-daemon" : "dbus-daemon";
  auto started = proc::run({daemon, "--config-file=" + config.string(), "--fork", "--nopidfile",
                            "--print-address=1", "--print-pid=1"},
                           options);
  if (!started || !started->success()) throw std::runtime_error("dbus-daemon did not start");
  const auto& out = started->out;
  const auto line_end = out.find('\n');
  if (line_end == std::string::npos) throw std::runtime_error("dbus-daemon printed no address");
  address_ = out.substr(0, line_end);
  pid_ = static_cast<pid_t>(std::stol(out.substr(line_end + 1)));
}

PrivateBus::~PrivateBus() {
  // The daemon is not our child (it forked away), so it is only signalled.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace quorl::test
