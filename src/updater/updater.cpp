/*
 * Implements the Updater. check fetches the manifest from each endpoint in turn and records a
 * newer release in found_. download and download_and_install fetch that release's program package
 * and gateway-client package; each is streamed to a file beside its target while a minisign
 * Verifier reads it, and the result is kept in downloaded_. install and download_and_install then
 * put the library and then the program in place and record installed_. Each download or install
 * runs through joined, which lets one run at a time and hands its outcome to callers of the same
 * step and version. mutex_ guards the shared state and is not held during network or disk work.
 */
#include "updater/updater.hpp"

#include <charconv>
#include <exception>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "http/http.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace quorl::updater {
namespace {

constexpr const char* kTarget = "quorl::updater";

bool is_https(std::string_view url) {
  return text::ascii_lower(url.substr(0, 8)) == "https://";
}

// Returns none when the header is absent or is not a plain decimal number filling the whole value.
// For example, "123 ", "-1" or a value too large for 64 bits give none, and "0" gives 0.
std::optional<std::uint64_t> content_length(const http::Response& response) {
  const auto header = response.header("content-length");
  if (!header) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = header->data() + header->size();
  const auto [at, error] = std::from_chars(header->data(), end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> endpoints_in_effect(const std::vector<std::string>& built_in) {
  // An empty QUORL_UPDATE_URL counts as unset, so the built-in list is used.
  if (auto base = env::get("QUORL_UPDATE_URL"); base && !base->empty()) {
    return {http::join(*base, "/" + std::string(kManifestName))};
  }
  return built_in;
}

Updater::Updater(Settings settings, ProgressFn on_progress)
    : settings_(std::move(settings)), on_progress_(std::move(on_progress)) {}

Result<std::optional<Update>> Updater::check() {
  auto current = parse_version(settings_.current_version);
  if (!current) return fail("This program's version is not valid: {}", current.error());
  if (settings_.endpoints.empty()) return fail("This build has no update source");
  std::string failure;
  // A later endpoint is tried only when the one before could not be fetched or parsed. The first
  // manifest that parses decides the outcome, and failure keeps only the latest error.
  for (const auto& url : settings_.endpoints) {
    if (!is_https(url)) {
      failure = fmt::format("The update source {} is not an https address", url);
      continue;
    }
    http::Request request;
    request.url = url;
    request.timeout = settings_.manifest_timeout;
    request.max_body = settings_.manifest_bytes;
    request.https_only = true;
    request.follow_redirects = true;
    auto response = http::perform(request);
    if (!response) {
      failure = fmt::format("The update manifest could not be fetched: {}", response.error());
      continue;
    }
    if (!response->ok()) {
      failure = fmt::format("The update manifest could not be fetched: {}",
                            http::status_text(response->status));
      continue;
    }
    auto release = parse_manifest(response->body, platform_key());
    if (!release) {
      failure = release.error();
      continue;
    }
    std::lock_guard lock(mutex_);
    // When the release is equal to or older than this program there is no update. found_ is
    // cleared, so a later download or install request finds no release in release_for.
    if (compare(release->parsed, *current) <= 0) {
      QLOG_INFO(kTarget, "No update: the newest release is {}, this is {}", release->version,
                settings_.current_version);
      found_.reset();
      return std::optional<Update>();
    }
    // A pre-release is offered only to a pre-release. For example, 1.3.0-beta.1 is refused to
    // 1.2.0 but offered to 1.2.0-rc.1.
    if (!release->parsed.prerelease.empty() && current->prerelease.empty()) {
      QLOG_INFO(kTarget, "No update: the newest release {} is a pre-release, this is {}",
                release->version, settings_.current_version);
      found_.reset();
      return std::optional<Update>();
    }
    // A missing package or gateway address ends the check without trying the next endpoint. found_
    // keeps whatever an earlier check stored.
    if (!release->url) {
      return fail("The release {} has no package for {}", release->version, platform_key());
    }
    if (!release->gateway_url) {
      return fail("The release {} has no gateway client for {}", release->version, platform_key());
    }
    QLOG_INFO(kTarget, "Update {} is available (this is {})", release->version,
              settings_.current_version);
    Update update{release->version, settings_.current_version, release->notes, release->pub_date};
    // found_ holds the whole release, including its addresses and signatures, for release_for.
    found_ = std::move(*release);
    return std::optional<Update>(std::move(update));
  }
  // Reached only when no endpoint produced a manifest; the message is that of the last endpoint
  // tried.
  QLOG_WARN(kTarget, "Update check failed: {}", failure);
  return fail(std::move(failure));
}

Status Updater::download(const std::string& version) {
  return joined(Step::Download, version, [&]() -> Status {
    {
      std::lock_guard lock(mutex_);
      // When this version is already installed or already staged, there is nothing to do. The
      // check and the store below are separate lock sections, and fetch runs without the lock;
      // joined keeps a second download from running in between.
      if (installed_ == version || (downloaded_ && downloaded_->first == version)) return {};
    }
    auto release = release_for(version);
    if (!release) return fail(release.error());
    auto target = program();
    if (!target) return fail(target.error());
    auto staged = fetch(*release, *target);
    if (!staged) return fail(staged.error());
    std::lock_guard lock(mutex_);
    // emplace replaces any staged download of another version.
    downloaded_.emplace(version, std::move(*staged));
    return {};
  });
}

Status Updater::install(const std::string& version) {
  return joined(Step::Install, version, [&]() -> Status {
    std::optional<Staged> staged;
    {
      std::lock_guard lock(mutex_);
      if (installed_ == version) return {};
      if (!downloaded_ || downloaded_->first != version) {
        return fail("The update {} has not been downloaded", version);
      }
      // The staged files are taken out of downloaded_ before installing. If put_in_place then
      // fails, nothing stays downloaded and the version must be downloaded again.
      staged.emplace(std::move(downloaded_->second));
      downloaded_.reset();
    }
    auto target = program();
    if (!target) return fail(target.error());
    return put_in_place(version, *target, std::move(*staged));
  });
}

Status Updater::download_and_install(const std::string& version) {
  return joined(Step::DownloadAndInstall, version, [&]() -> Status {
    std::optional<Staged> staged;
    {
      std::lock_guard lock(mutex_);
      // Installed already and waiting for the restart: nothing to fetch.
      if (installed_ == version) return {};
      // A matching staged download is reused; otherwise the release is fetched below, after the
      // program path has been resolved.
      if (downloaded_ && downloaded_->first == version) {
        staged.emplace(std::move(downloaded_->second));
        downloaded_.reset();
      }
    }
    auto target = program();
    if (!target) return fail(target.error());
    if (!staged) {
      auto release = release_for(version);
      if (!release) return fail(release.error());
      auto fetched = fetch(*release, *target);
      if (!fetched) return fail(fetched.error());
      staged.emplace(std::move(*fetched));
    }
    return put_in_place(version, *target, std::move(*staged));
  });
}

std::optional<std::string> Updater::installed_version() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

int Updater::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

Status Updater::joined(Step step, const std::string& version, const std::function<Status()>& work) {
  std::unique_lock lock(mutex_);
  // While another run is in progress, a caller for the same step and version takes that run's
  // shared_future and waits on it with the lock released. Any other caller sleeps on idle_ and
  // checks again. For example, two download("1.4.0") calls share one fetch, while install("1.4.0")
  // waits and then runs on its own.
  while (running_) {
    // waiting_ counts callers blocked in either way, as reported by waiting().
    ++waiting_;
    if (running_->step == step && running_->version == version) {
      const std::shared_future<Status> outcome = running_->outcome;
      lock.unlock();
      Status shared = outcome.get();
      lock.lock();
      --waiting_;
      return shared;
    }
    idle_.wait(lock);
    --waiting_;
  }
  std::promise<Status> promise;
  // running_ is published under the lock before work starts, so any caller arriving later finds
  // it.
  running_ = Running{step, version, promise.get_future().share()};
  lock.unlock();
  Status outcome;
  // An exception is turned into a failed Status so the promise is always set and running_ always
  // cleared. Otherwise sharing callers and waiters on idle_ would block for good.
  try {
    outcome = work();
  } catch (const std::exception& e) {
    outcome = fail("The update {} failed: {}", version, e.what());
  }
  if (!outcome) QLOG_ERROR(kTarget, "Update failed: {}", outcome.error());
  // The promise is set before running_ is cleared, so callers sharing the run get this outcome.
  // notify_all comes after unlocking so woken waiters can take the lock at once.
  promise.set_value(outcome);
  lock.lock();
  running_.reset();
  lock.unlock();
  idle_.notify_all();
  return outcome;
}

Result<std::filesystem::path> Updater::program() const {
  // An explicit Settings::program takes precedence over the running program's path.
  if (!settings_.program.empty()) return settings_.program;
  return paths::running_program();
}

Result<Release> Updater::release_for(const std::string& version) const {
  std::lock_guard lock(mutex_);
  if (!found_ || found_->version != version) {
    return fail("There is no update {} to install: check for updates first", version);
  }
  // Returns a copy so the caller can work without the lock. Only the version the last check found
  // is accepted.
  return *found_;
}

Status Updater::may_take(const Version& version, const std::string& text) const {
  auto current = parse_version(settings_.current_version);
  if (!current) return fail("This program's version is not valid: {}", current.error());
  // For example, with this program at 1.2.0 and 1.4.0 already installed, 1.3.0 is newer than the
  // program but older than the installed version, so it is refused. A version equal to the
  // installed one passes, and an installed version that does not parse is ignored.
  if (compare(version, *current) <= 0) {
    return fail("The update {} is not newer than this program, {}", text,
                settings_.current_version);
  }
  if (!version.prerelease.empty() && current->prerelease.empty()) {
    return fail("The update {} is a pre-release, which only a pre-release takes", text);
  }
  // The lock is needed only for installed_; the settings do not change after construction.
  std::lock_guard lock(mutex_);
  if (installed_) {
    if (auto installed = parse_version(*installed_);
        installed && compare(version, *installed) < 0) {
      return fail("The update {} is older than {}, which is installed already", text, *installed_);
    }
  }
  return {};
}

namespace {

// A signature of the manifest's, read and checked against the key and the
// release it must have been made for, before anything is downloaded.
Result<minisign::Signature> release_signature(const std::string& version,
                                              const std::optional<std::string>& base64,
                                              const minisign::PublicKey& key,
                                              const std::string& wanted) {
  // The manifest carries the whole .minisig file Base64-encoded, so it is decoded here to its text
  // and parse_signature then decodes each of its lines.
  auto signature_text = minisign::decode_base64(base64.value_or(""));
  if (!signature_text)
    return fail("The signature of update {} is {}", version, signature_text.error());
  auto signature = minisign::parse_signature(*signature_text);
  if (!signature) {
    return fail("The signature of update {} is not valid: {}", version, signature.error());
  }
  // Checked here so a wrong key is reported before anything is downloaded; Verifier::finish checks
  // it again.
  if (signature->key_id != key.key_id) {
    return fail(
        "The update {} did not verify: it was signed with another key (key id {}, expected {})",
        version, minisign::key_id_text(signature->key_id), minisign::key_id_text(key.key_id));
  }
  // What the signature was made for; checked again, with its own signature,
  // once the package has come.
  if (signature->trusted_comment != wanted) {
    return fail(
        "The update {} was not installed: its signature was made for \"{}\", not for \"{}\"",
        version, text::outside(text::decode_utf8_lossy(signature->trusted_comment)), wanted);
  }
  return signature;
}

}  // namespace

Result<FreshFile> Updater::fetch_package(const std::string& version, const std::string& url,
                                         const minisign::Signature& signature,
                                         const minisign::PublicKey& key,
                                         const std::filesystem::path& target, bool report) {
  // The package goes to a file beside its target as it arrives.
  auto package = FreshFile::beside(target);
  if (!package) return fail(std::move(package.error()));
  minisign::Verifier verifier(signature);
  std::optional<std::string> write_failure;

  http::Request request;
  request.url = url;
  request.timeout = settings_.download_timeout;
  request.max_body = settings_.package_bytes;
  request.https_only = true;
  request.follow_redirects = true;
  bool started = false;
  const auto announce = [&](const http::Response& response) {
    if (!response.ok() || !report) return;
    started = true;
    on_progress_({version, Progress::Kind::Started, content_length(response)});
  };
  auto response = http::perform_bytes(
      request,
      [&](std::string_view bytes) {
        // A failed write is recorded and the callback returns false. write_failure is checked
        // before the response so that the write error is the one reported.
        if (auto written = package->write(bytes); !written) {
          write_failure = std::move(written.error());
          return false;
        }
        // Each piece is written before it reaches the verifier, so the file and the verified bytes
        // are the same sequence.
        verifier.update(bytes);
        if (report) on_progress_({version, Progress::Kind::Progress, bytes.size()});
        return true;
      },
      announce);
  if (write_failure) {
    return fail("The update {} could not be downloaded: {}", version, *write_failure);
  }
  if (!response)
    return fail("The update {} could not be downloaded: {}", version, response.error());
  if (!response->ok()) {
    return fail("The update {} could not be downloaded: {}", version,
                http::status_text(response->status));
  }
  if (report) {
    // Started is sent once. If announce never saw an ok response, it is sent after the body, just
    // before Finished.
    if (!started) on_progress_({version, Progress::Kind::Started, content_length(*response)});
    on_progress_({version, Progress::Kind::Finished, std::nullopt});
  }
  // Nothing is unpacked unless the whole downloaded body verifies, including its trusted comment.
  if (auto verified = verifier.finish(key); !verified) {
    return fail("The update {} did not verify: {}", version, verified.error());
  }
  // Unpacks from the package file's descriptor, bounded by program_bytes.
  auto unpacked = unpack_beside(target, package->fd(), settings_.program_bytes);
  if (!unpacked) return fail("The update {} was not installed: {}", version, unpacked.error());
  return unpacked;
}

Result<Updater::Staged> Updater::fetch(const Release& release,
                                       const std::filesystem::path& program) {
  const std::string& version = release.version;
  // Every check that needs no download comes first: the version, the key, both signatures, write
  // access and the addresses. Only then are the two packages fetched.
  if (auto allowed = may_take(release.parsed, version); !allowed) return fail(allowed.error());
  if (settings_.public_key.empty()) {
    return fail("This build has no update key, so no update can be verified");
  }
  // The setting is the key file's text in Base64, so it is decoded here and parse_public_key
  // decodes the key line again.
  auto key_text = minisign::decode_base64(settings_.public_key);
  if (!key_text) return fail("This build's update key is {}", key_text.error());
  auto key = minisign::parse_public_key(*key_text);
  if (!key) return fail("This build's update key is not valid: {}", key.error());
  auto signature = release_signature(version, release.signature, *key, release_comment(version));
  if (!signature) return fail(signature.error());
  auto library_signature =
      release_signature(version, release.gateway_signature, *key, gateway_comment(version));
  if (!library_signature) return fail(library_signature.error());
  if (auto writable = check_writable(program); !writable) return fail(writable.error());
  // The new library lies where the running program's lies, under its own
  // version's name, so the running program's own library stays untouched.
  const std::filesystem::path current_library =
      paths::gateway_library(program, settings_.current_version);
  std::error_code ec;
  // Using the error_code overload means an error reading the path counts as missing instead of
  // throwing.
  if (!std::filesystem::exists(current_library, ec)) {
    return fail("The update {} was not installed: this program's gateway client {} is missing",
                version, current_library.string());
  }
  if (auto writable = check_writable(current_library); !writable) return fail(writable.error());
  const std::string& url = release.url.value_or("");
  const std::string& library_url = release.gateway_url.value_or("");
  // Both addresses must be https before either download starts.
  if (!is_https(url) || !is_https(library_url)) {
    return fail("The package of update {} is not at an https address", version);
  }

  // The program package is fetched first and reports progress; the library package follows
  // silently.
  auto new_program = fetch_package(version, url, *signature, *key, program, true);
  if (!new_program) return fail(new_program.error());
  auto new_library =
      fetch_package(version, library_url, *library_signature, *key, current_library, false);
  if (!new_library) return fail(new_library.error());
  // library_path names the new version's library in the current library's directory, so the
  // current one's file stays where it is.
  return Staged{std::move(*new_program), std::move(*new_library),
                current_library.parent_path() / paths::gateway_library_name(version)};
}

Status Updater::put_in_place(const std::string& version, const std::filesystem::path& program,
                             Staged staged) {
  // Checked again: another version may have been installed meanwhile.
  auto parsed = parse_version(version);
  if (!parsed) return fail("The update {} is not valid: {}", version, parsed.error());
  if (auto allowed = may_take(*parsed, version); !allowed) return allowed;
  // The library first: a program in place without its library could start
  // no session, while a library without its program is never opened.
  if (auto placed = staged.library.replace(staged.library_path); !placed) return placed;
  // If replacing the program fails, the new library is already in place under its own version's
  // name, and installed_ is left unchanged.
  if (auto replaced = staged.program.replace(program); !replaced) return replaced;
  QLOG_INFO(kTarget, "Update {} installed as {}; it runs from the next start", version,
            program.string());
  std::lock_guard lock(mutex_);
  // installed_ is set only once both files are in place, and any staged download is dropped.
  installed_ = version;
  downloaded_.reset();
  return {};
}

}  // namespace quorl::updater
