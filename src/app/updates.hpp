#pragma once
// The updater's page operations, which the program adds to the shell's own:
// "updater.check", "updater.download", "updater.install" and
// "updater.download_and_install", called by the shell's page script
// (appShell.updater). Each runs on the network pool and answers the page
// from there; while a download runs, its steps reach the pages as the
// events "updater-progress" {version, event: "Started"|"Progress"|
// "Finished", data}.
#include <memory>
#include <mutex>

#include "core/events.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "updater/updater.hpp"

namespace quorl::app {

// The updater's settings for this program: the context's update source (or
// QUORL_UPDATE_URL), its public key and the program's version.
updater::Settings update_settings(const shell::AppContext& context);

class Updates {
 public:
  explicit Updates(updater::Settings settings);
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // The handler of the shell's "updater" operations; the shell it is called
  // from gets the progress events.
  shell::OperationHandler operations();
  // An update installed by this process waits for the restart the
  // dashboard offers.
  bool waiting_for_restart() const;

 private:
  // Where the progress goes: the shell the last operation came from.
  struct Progress {
    std::mutex mutex;
    std::shared_ptr<EventSink> events;
  };
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::shared_ptr<updater::Updater> updater_;
};

}  // namespace quorl::app
