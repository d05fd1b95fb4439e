#pragma once
// Keys and signatures made with the real minisign program, and packages
// made with gzip, for the updater's tests.
#include <filesystem>
#include <string>
#include <vector>

namespace quorl::test {

struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // The public key file's text, and that text Base64-encoded (the form of
  // the build setting).
  std::string public_text() const;
  std::string public_base64() const;
};

// A new key pair without a password; throws when minisign fails.
SigningKey make_key(const std::filesystem::path& dir, const std::string& name);

// The .minisig text for the file: prehashed ("ED") unless legacy ("Ed").
std::string sign(const SigningKey& key, const std::filesystem::path& file,
                 const std::string& trusted_comment = "timestamp:0\tfile:package",
                 bool legacy = false);

// The gzip file (gzip -n) of the bytes.
std::string gzip(const std::string& bytes);

std::string base64(const std::string& bytes);

// The names in a folder, sorted: what an installation left behind.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace quorl::test
