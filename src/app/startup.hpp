#pragma once
// The steps of start-up before the shell takes the main thread.
#include <pthread.h>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "auth/state.hpp"
#include "core/env.hpp"

namespace quorl::app {

// Creates the log folder under the home directory (or the working directory)
// and opens "quorl.log" emptied, mode 0600. -1 when either fails; no message.
int open_log_file(const std::optional<std::filesystem::path>& home);

// Installs the one logger over standard error and, when open, the log file.
void install_logging(int log_fd);

// "Quorl Desktop starting", the platform and the gateway address (the
// address is read only when info records pass the filter), then the version.
void log_start_lines();

// Which ".env" file was read and what it gave, by name only: the values may
// be keys.
void log_dotenv(const env::DotenvFile& file);

// Removes what writes that never ended left behind (a save or an update
// download killed half-way): the data files' temporary files in the data
// folder and the update's files beside the program, each only when no
// write holds it. Logs how many went. Call once this process is the
// instance that runs.
void remove_leftovers(const std::filesystem::path& data_dir);

// FIREBASE_API_KEY, GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET, each with its
// built-in default.
auth::IdentitySettings read_identity_settings();

inline constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;

// Runs the builder on its own thread with an 8 MiB stack and waits for it.
// A thread that cannot be started is fatal; a builder that throws ends the
// process with exit code 101.
template <class F>
auto build_on_large_stack(F builder) -> decltype(builder());

[[noreturn]] void fatal(const std::string& message);

namespace detail {
[[noreturn]] void context_panicked(const std::string& what);
int start_thread(void* (*body)(void*), void* arg, pthread_t* thread);
}  // namespace detail

template <class F>
auto build_on_large_stack(F builder) -> decltype(builder()) {
  using R = decltype(builder());
  struct Job {
    F* builder;
    std::optional<R> value;
    std::exception_ptr error;
  } job{&builder, std::nullopt, nullptr};
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      j->value.emplace((*j->builder)());
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  pthread_t thread;
  if (int rc = detail::start_thread(body, &job, &thread); rc != 0) {
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  if (job.error) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(job.error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    detail::context_panicked(what);
  }
  return std::move(*job.value);
}

}  // namespace quorl::app
