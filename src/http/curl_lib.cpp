/*
 * Opens libcurl with dlopen on first use, binds each function the program calls into a Curl table,
 * and runs curl_global_init, all once per process through a function-local static. load() fills a
 * Loaded record whose error string stays empty only when every step succeeded; open() hands out
 * the table or that error, and the cleanup wrappers below call through the same table.
 */
#include "http/curl_lib.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace quorl::http::lib {
namespace {

// The soname of libcurl's ABI, the one the headers describe.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  Curl api{};
  std::string error;
};

// Looks up one symbol and casts it to the slot's own pointer type; on a miss it writes the absent
// name into error and returns false.
template <class F>
bool bind(void* library, const char* name, F& slot, std::string& error) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    error = std::string("libcurl has no ") + name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  // Its symbols stay its own: nothing else in the process binds to them.
  void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    loaded.error = std::string("cannot open ") + kSoname + ": " + (why ? why : "unknown error");
    return loaded;
  }
  Curl& c = loaded.api;
  std::string& e = loaded.error;
  // The && chain stops at the first missing symbol, so error names only that one and the later
  // fields stay null, as api{} left them.
  const bool all =
      bind(library, "curl_easy_init", c.easy_init, e) &&
      bind(library, "curl_easy_setopt", c.easy_setopt, e) &&
      bind(library, "curl_easy_getinfo", c.easy_getinfo, e) &&
      bind(library, "curl_easy_cleanup", c.easy_cleanup, e) &&
      bind(library, "curl_easy_strerror", c.easy_strerror, e) &&
      bind(library, "curl_free", c.free, e) && bind(library, "curl_multi_init", c.multi_init, e) &&
      bind(library, "curl_multi_add_handle", c.multi_add_handle, e) &&
      bind(library, "curl_multi_remove_handle", c.multi_remove_handle, e) &&
      bind(library, "curl_multi_perform", c.multi_perform, e) &&
      bind(library, "curl_multi_poll", c.multi_poll, e) &&
      bind(library, "curl_multi_wakeup", c.multi_wakeup, e) &&
      bind(library, "curl_multi_info_read", c.multi_info_read, e) &&
      bind(library, "curl_multi_cleanup", c.multi_cleanup, e) &&
      bind(library, "curl_slist_append", c.slist_append, e) &&
      bind(library, "curl_slist_free_all", c.slist_free_all, e) &&
      bind(library, "curl_url", c.url, e) && bind(library, "curl_url_cleanup", c.url_cleanup, e) &&
      bind(library, "curl_url_set", c.url_set, e) && bind(library, "curl_url_get", c.url_get, e) &&
      bind(library, "curl_url_strerror", c.url_strerror, e);
  // curl_global_init is looked up only after every other symbol was found and is not kept in the
  // table, so it runs here once and callers never call it.
  decltype(&::curl_global_init) global_init = nullptr;
  if (all && bind(library, "curl_global_init", global_init, e) &&
      global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    e = "libcurl could not be initialised";
  }
  // The library stays open for the rest of the process, also when a later
  // symbol was missing: a handle may never outlive its code.
  return loaded;
}

const Loaded& loaded() {
  // The first call, from whichever thread, runs load(); a failed load is kept and never retried.
  static const Loaded once = load();
  return once;
}

}  // namespace

Result<const Curl*> open() {
  const Loaded& l = loaded();
  if (!l.error.empty()) return fail("{}", l.error);
  return &l.api;
}

// Handles come only from a successful open(), so the function pointer each deleter calls has been
// bound.
void easy_cleanup(CURL* handle) {
  loaded().api.easy_cleanup(handle);
}
void multi_cleanup(CURLM* handle) {
  loaded().api.multi_cleanup(handle);
}
void slist_free_all(curl_slist* list) {
  loaded().api.slist_free_all(list);
}
void url_cleanup(CURLU* handle) {
  loaded().api.url_cleanup(handle);
}

}  // namespace quorl::http::lib
