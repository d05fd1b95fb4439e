#pragma once
// The self-updater behind the shell's updater operations: it reads the
// release manifest, and when the release is newer than this program it
// downloads the release's package, checks its minisign signature against the
// built-in public key (its trusted comment naming that release, see
// release_comment), and installs the program it holds over the running
// one's file, after the release's gateway client library (its own package,
// signed alike) beside the running one's library. Each package goes to a
// file beside its target as it arrives; nothing takes a file's place before
// both signatures have verified. A pre-release is offered only to a
// pre-release.
//
// Every member blocks (network, disk): call them from the network pool.
// They may be called from several threads at once: one download or
// installation runs at a time, and a second call of the same kind for the
// same version while one runs waits for it and shares its outcome.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace quorl::updater {

struct Settings {
  // Addresses of the manifest, tried in order until one answers.
  std::vector<std::string> endpoints;
  // The minisign public key: the key file's text, Base64-encoded.
  std::string public_key;
  // This program's version.
  std::string current_version;
  // The file to replace; empty: the running program's.
  std::filesystem::path program;
  std::chrono::milliseconds manifest_timeout{30000};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
  // The most bytes the manifest, the package and the program it holds may
  // have.
  std::size_t manifest_bytes = 1024 * 1024;
  std::size_t package_bytes = 256 * 1024 * 1024;
  std::uint64_t program_bytes = 1024 * 1024 * 1024;
};

// The endpoints in effect: `QUORL_UPDATE_URL` (a base address, joined with
// "latest.json") when it is set and not empty, else the built-in ones.
std::vector<std::string> endpoints_in_effect(const std::vector<std::string>& built_in);

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// One step of a download: "Started" with the announced length (none when the
// server did not say), "Progress" with the length of each piece, "Finished".
struct Progress {
  enum class Kind { Started, Progress, Finished };
  std::string version;
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> length;
};
using ProgressFn = std::function<void(const Progress&)>;

class Updater {
 public:
  Updater(Settings settings, ProgressFn on_progress);

  // The release the manifest names when it is newer than this program, else
  // none. The release found is kept for the calls below.
  Result<std::optional<Update>> check();
  // Downloads and verifies the package of the version that check found and
  // keeps the program it holds for `install`.
  Status download(const std::string& version);
  // Installs the program that `download` kept.
  Status install(const std::string& version);
  Status download_and_install(const std::string& version);

  // The version installed by this process, waiting for a restart.
  std::optional<std::string> installed_version() const;
  // How many calls wait for the outcome of one that runs (diagnostics).
  int waiting() const;

 private:
  enum class Step { Download, Install, DownloadAndInstall };
  struct Running {
    Step step;
    std::string version;
    std::shared_future<Status> outcome;
  };

  Status joined(Step step, const std::string& version, const std::function<Status()>& work);
  Result<std::filesystem::path> program() const;
  Result<Release> release_for(const std::string& version) const;
  // Whether this program may take the version: newer than itself and than
  // what it installed already, and a pre-release only for a pre-release.
  Status may_take(const Version& version, const std::string& text) const;
  // The release's two files, downloaded, verified and unpacked beside the
  // files they are for, not in place yet.
  struct Staged {
    FreshFile program;
    FreshFile library;
    std::filesystem::path library_path;
  };
  // The packages of the release, downloaded and verified: the program and
  // the gateway client library they hold, unpacked beside their targets.
  Result<Staged> fetch(const Release& release, const std::filesystem::path& program);
  // One package, downloaded to a file beside `target` and verified, then
  // unpacked into another fresh file beside it with its permissions;
  // `report` sends the download's progress.
  Result<FreshFile> fetch_package(const std::string& version, const std::string& url,
                                  const minisign::Signature& signature,
                                  const minisign::PublicKey& key,
                                  const std::filesystem::path& target, bool report);
  Status put_in_place(const std::string& version, const std::filesystem::path& program,
                      Staged staged);

  Settings settings_;
  ProgressFn on_progress_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<Running> running_;
  int waiting_ = 0;
  std::optional<Release> found_;
  // Downloaded and verified, not installed yet: version and files.
  std::optional<std::pair<std::string, Staged>> downloaded_;
  std::optional<std::string> installed_;
};

}  // namespace quorl::updater
