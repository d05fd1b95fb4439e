/*
 * Test helpers that run the minisign and gzip programs through proc::run, plus Base64 encoding and
 * folder listing. run_or_throw turns a failure to run or an unsuccessful exit into an exception
 * carrying the program's name and its stderr. Keys are made without a password, and sign writes
 * its signature beside the signed file before reading it back.
 */
#include "signing.hpp"

#include <glib.h>

#include <algorithm>
#include <stdexcept>

#include "core/proc.hpp"
#include "test_support.hpp"

namespace quorl::test {
namespace {

std::string run_or_throw(const std::vector<std::string>& argv,
                         std::optional<std::string> input = std::nullopt) {
  proc::Options options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.stdin_data = std::move(input);
  options.timeout = std::chrono::seconds(60);
  auto outcome = proc::run(argv, options);
  // The program could not be run at all, for example when it is not installed.
  if (!outcome) throw std::runtime_error(argv[0] + ": " + outcome.error());
  if (!outcome->success()) throw std::runtime_error(argv[0] + " failed: " + outcome->err);
  return outcome->out;
}

}  // namespace

std::string SigningKey::public_text() const {
  return read_file(public_file);
}

std::string SigningKey::public_base64() const {
  return base64(public_text());
}

SigningKey make_key(const std::filesystem::path& dir, const std::string& name) {
  // -W makes the key without a password, so no input is needed; -f overwrites a pair of the same
  // name.
  SigningKey key{dir / (name + ".pub"), dir / (name + ".key")};
  run_or_throw({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s",
                key.secret_file.string()});
  return key;
}

std::string sign(const SigningKey& key, const std::filesystem::path& file,
                 const std::string& trusted_comment, bool legacy) {
  // The .minisig file stays beside the signed file, which is why the tests' folder listings
  // include it.
  const auto sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",           "-s", key.secret_file.string(),
                                   "-m",       file.string(),  "-x", sig,
                                   "-t",       trusted_comment};
  // -l goes right after -S, asking for the legacy form that signs the whole message rather than
  // its hash.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  run_or_throw(argv);
  return read_file(sig);
}

std::string gzip(const std::string& bytes) {
  // The fastest level: what is tested is reading gzip, not how small it is.
  return run_or_throw({"gzip", "-n", "-1", "-c"}, bytes);
}

std::string base64(const std::string& bytes) {
  // g_base64_encode returns newly allocated text that must be released with g_free.
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Sorted because directory_iterator gives no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorl::test
