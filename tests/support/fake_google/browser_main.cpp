// A browser for the sign-in tests, started by a fake desktop opener with the
// authorization address: it asks the consent page, which sends it back to
// the program's loopback address; there it opens a connection that sends
// nothing and asks for "/favicon.ico", as browsers do, then follows the
// redirect. What each request got goes to the folder named by
// QUORL_FAKE_BROWSER_DIR: "url", "favicon", "page" (the whole replies), and
// last "done", which holds "ok" or what went wrong.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_browser.hpp"

namespace {

namespace browser = quorl::test::browser;

void save(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const auto tmp = dir / (name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
  }
  std::filesystem::rename(tmp, dir / name);
}

int run(const std::filesystem::path& dir, const std::string& address) {
  save(dir, "url", address);
  const auto url = browser::parse_url(address);
  if (!url) return save(dir, "done", "not an http address"), 1;
  std::string error;
  const auto consent = browser::get(url->port, url->target, &error);
  if (!consent) return save(dir, "done", "consent page: " + error), 1;
  const auto location = consent->header("Location");
  const auto back = location ? browser::parse_url(*location) : std::nullopt;
  if (consent->status != 302 || !back) return save(dir, "done", "no redirect: " + consent->raw), 1;

  browser::SilentConnection speculative(back->port);
  const auto favicon = browser::get(back->port, "/favicon.ico", &error);
  save(dir, "favicon", favicon ? favicon->raw : "(" + error + ")");
  const auto page = browser::get(back->port, back->target, &error);
  if (!page) return save(dir, "done", "redirect: " + error), 1;
  save(dir, "page", page->raw);
  save(dir, "done", "ok");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("QUORL_FAKE_BROWSER_DIR");
  if (argc != 2 || !dir) {
    std::fprintf(stderr, "usage: QUORL_FAKE_BROWSER_DIR=<dir> %s <url>\n", argv[0]);
    return 2;
  }
  try {
    return run(dir, argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
