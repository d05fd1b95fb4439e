/*
 * Parses minisign public keys and .minisig files from their text and checks a file's bytes against
 * them with libsodium. parse_public_key and parse_signature split the text with lines_of, decode
 * the Base64 lines with decode_base64 and copy the fixed-size fields out by byte offset. A
 * Verifier is built from a parsed Signature and fed the file through update in any number of
 * pieces. Its finish then checks the Ed25519 signature over the message or its BLAKE2b hash, and
 * next the global signature over the signature plus the trusted comment. Every update must come
 * before finish, which finalises the hash. All libsodium use goes through sodium_ready.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace quorl::updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init may be reached from several threads, so call_once runs it exactly once and caches
// whether it succeeded. A negative return is failure; zero and one both count as ready. Later
// calls only read the flag.
bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// The lines of a file: "\n" or "\r\n" ends a line; a last line without an
// end counts too, trailing empty lines do not.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a newline ends the loop here. Otherwise the text after the '\n' is
    // scanned next. For example, "a\r\nb\n\n" yields "a", "b" and "", and the trailing empty line
    // is then dropped, leaving two lines. An empty line in the middle is kept, so the callers'
    // line-count checks reject it.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // memcpy reads N bytes whatever bytes.size() is. Every caller first checks the decoded size (42,
  // 74 or 64 bytes), so each substr passed here is exactly N long.
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  // Every four Base64 characters decode to at most three bytes, and the extra three cover a final
  // partial group. For example, 56 characters get 45 bytes of room, and resize then trims to the
  // 42 actually decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No ignore set is passed, so any white space stops decoding. The end-pointer check rejects
  // input where libsodium stopped before the last character, instead of accepting a valid prefix.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("not valid Base64");
  }
  out.resize(length);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // With two lines, the first must be an untrusted comment and is dropped. Exactly one line, the
  // Base64 key, must then remain; zero lines or three or more fail.
  if (lines.size() == 2) {
    if (!lines[0].starts_with(kUntrusted)) {
      return fail("the public key's first line is not an untrusted comment");
    }
    lines.erase(lines.begin());
  }
  if (lines.size() != 1) return fail("a public key is one line, after an optional comment");
  auto bytes = decode_base64(lines[0]);
  if (!bytes) return fail("the public key is {}", bytes.error());
  // The decoded key is 2 bytes naming the algorithm, 8 bytes of key id and 32 bytes of Ed25519
  // public key: 42 in all.
  if (bytes->size() != 42) return fail("the public key has {} bytes, not 42", bytes->size());
  if (bytes->substr(0, 2) != "Ed") return fail("the public key is not an Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4) return fail("a signature file has 4 lines, this one {}", lines.size());
  if (!lines[0].starts_with(kUntrusted)) {
    return fail("the signature's first line is not an untrusted comment");
  }
  auto sig = decode_base64(lines[1]);
  if (!sig) return fail("the signature line is {}", sig.error());
  // The decoded signature line is 2 algorithm bytes, an 8-byte key id and a 64-byte Ed25519
  // signature. "ED" marks the prehashed form, "Ed" the legacy one, and anything else is refused.
  if (sig->size() != 74) return fail("the signature has {} bytes, not 74", sig->size());
  Signature out;
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail("the signature algorithm is not Ed25519");
  }
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) {
    return fail("the signature's third line is not a trusted comment");
  }
  // The comment is kept byte for byte. finish verifies the global signature over exactly these
  // bytes, so trimming them here would make that check fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return fail("the global signature is {}", global.error());
  if (global->size() != 64) {
    return fail("the global signature has {} bytes, not 64", global->size());
  }
  copy_into(out.global_signature, *global);
  return out;
}

std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian number, without leading zeros.
  std::uint64_t number = 0;
  // Walks from the last byte to the first, so the first byte ends up least significant. For
  // example, an id starting 15 BD followed by six zero bytes gives 0xBD15, printed as "BD15" in
  // upper-case hex without leading zeros.
  for (auto it = id.rbegin(); it != id.rend(); ++it) number = (number << 8) | *it;
  return fmt::format("{:X}", number);
}

struct Verifier::State {
  // Only the prehashed form uses hash, and only the legacy form fills message.
  crypto_generichash_state hash{};
  // The legacy form's whole message.
  std::string message;
};

Verifier::Verifier(Signature signature)
    : signature_(std::move(signature)), state_(std::make_unique<State>()) {
  // The hash is set up for a 64-byte output (crypto_generichash_BYTES_MAX), the BLAKE2b-512 digest
  // that prehashed signatures cover.
  if (sodium_ready() && signature_.prehashed) {
    crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

Verifier::~Verifier() = default;

void Verifier::update(std::string_view bytes) {
  // Prehashed signatures consume each piece into the running hash; legacy ones append it, so the
  // whole file is held in memory until finish.
  if (signature_.prehashed) {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  } else {
    state_->message.append(bytes);
  }
}

Status Verifier::finish(const PublicKey& key) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  // Comparing the key ids before any cryptography lets a mismatch report both ids instead of a
  // bare signature failure.
  if (signature_.key_id != key.key_id) {
    return fail("it was signed with another key (key id {}, expected {})",
                key_id_text(signature_.key_id), key_id_text(key.key_id));
  }
  // signed_bytes starts as the kept message; for the prehashed form it is switched to the 64-byte
  // digest.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const auto* signed_bytes = reinterpret_cast<const unsigned char*>(state_->message.data());
  std::size_t signed_length = state_->message.size();
  if (signature_.prehashed) {
    crypto_generichash_final(&state_->hash, hash.data(), hash.size());
    signed_bytes = hash.data();
    signed_length = hash.size();
  }
  if (crypto_sign_verify_detached(signature_.signature.data(), signed_bytes, signed_length,
                                  key.key.data()) != 0) {
    return fail("its signature does not match");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment's bytes.
  // Passing this check ties the comment to this particular signature.
  std::string global(signature_.signature.begin(), signature_.signature.end());
  global += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return fail("the signature's trusted comment does not match");
  }
  return {};
}

// A one-shot use of Verifier: a single update with the whole message, then finish.
Status verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  Verifier verifier(signature);
  verifier.update(message);
  return verifier.finish(key);
}

}  // namespace quorl::updater::minisign
