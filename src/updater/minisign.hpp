#pragma once
// minisign's public keys and signatures, checked with libsodium: Ed25519
// over the file itself ("Ed", the legacy form) or over its BLAKE2b-512 hash
// ("ED", the prehashed form minisign makes by default), the key id the
// signature names, and the global signature that binds the trusted comment
// to the signature.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorl::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; nothing else is accepted (no white space).
Result<std::string> decode_base64(std::string_view text);

// The text of a public key file ("untrusted comment: …" and the key line),
// or the key line alone.
Result<PublicKey> parse_public_key(std::string_view text);

// The text of a .minisig file: the untrusted comment, the signature line,
// the trusted comment and the global signature line.
Result<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it ("BC253B70BAB1BD15").
std::string key_id_text(const KeyId& id);

// Checks a signature against a file read piece by piece: a prehashed
// signature needs only the hash of the pieces; a legacy one ("Ed", made with
// minisign -l) keeps them, since it signs the whole file.
class Verifier {
 public:
  explicit Verifier(Signature signature);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  void update(std::string_view bytes);
  // Ok when the signature was made by this key over exactly the bytes given
  // and its trusted comment is the one that was signed.
  Status finish(const PublicKey& key);

 private:
  struct State;
  Signature signature_;
  std::unique_ptr<State> state_;
};

// Verifier over the bytes of one message.
Status verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace quorl::updater::minisign
