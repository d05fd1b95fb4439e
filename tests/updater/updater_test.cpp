// The updater's parts: semantic versions, the release manifest, minisign
// signatures made by the real minisign program, gzip packages, the atomic
// replacement of a program file, and the whole updater against a local
// HTTPS update source.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "core/json.hpp"
#include "release_server.hpp"
#include "signing.hpp"
#include "test_support.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

namespace quorl::updater {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

using test::wait_until;

// ---- versions ---------------------------------------------------------------

TEST(Versions, OnlyTheStrictFormIsRead) {
  // The pre-release part is split at dots into identifiers, while build metadata is kept as one
  // string after the plus.
  auto v = parse_version("2.0.1-beta.11+build.7");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"beta", "11"}));
  EXPECT_EQ(v->build, "build.7");
  // Each is refused: missing or extra parts, a leading v, leading zeros in numbers or numeric
  // identifiers, empty identifiers, characters outside letters, digits and hyphens, surrounding
  // spaces, a minus sign, and a major number too large to hold.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.-2.3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  // The error quotes the input it refused.
  EXPECT_EQ(parse_version("x").error(), "\"x\" is not a semantic version");
}

TEST(Versions, PrecedenceFollowsSemanticVersioning) {
  // Each one comes before the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.9.0",
                           "1.9.10",      "1.10.0-rc.1",   "1.10.0",
                           "1.10.1",      "1.11.0",        "2.0.0"};
  // Each adjacent pair is checked both ways; for example beta.2 comes before beta.11 because
  // numeric identifiers compare as numbers, and 1.9.10 before 1.10.0 because minor numbers compare
  // numerically.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = *parse_version(ordered[i]);
    const auto b = *parse_version(ordered[i + 1]);
    EXPECT_LT(compare(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata plays no part in precedence.
  EXPECT_EQ(compare(*parse_version("1.10.0"), *parse_version("1.10.0+other")), 0);
}

// ---- the manifest -------------------------------------------------------------

TEST(Manifest, NamesTheReleaseAndThisPlatformsPackage) {
  const std::string text =
      R"({"version":"1.11.0","notes":"Faster","pub_date":"2025-01-31T12:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://x.example/q.gz","signature":"c2ln"},
                 "linux-aarch64":{"url":"https://x.example/a.gz","signature":"YQ=="}}})";
  // Only the named platform's entry is read into url and signature; the other platform is ignored.
  auto release = parse_manifest(text, "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "1.11.0");
  EXPECT_EQ(release->notes, "Faster");
  EXPECT_EQ(release->pub_date, "2025-01-31T12:00:00Z");
  EXPECT_EQ(release->url, "https://x.example/q.gz");
  EXPECT_EQ(release->signature, "c2ln");
  // A platform with no entry still parses: the release is known, with no package for it.
  auto other = parse_manifest(text, "linux-riscv64");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->url, std::nullopt);
  EXPECT_EQ(release->gateway_url, std::nullopt);
  auto with_library = parse_manifest(
      R"({"version":"1.11.0","platforms":{"linux-x86_64":{"url":"https://x.example/q.gz",
      "signature":"c2ln","gateway":{"url":"https://x.example/g.gz","signature":"Zw=="}}}})",
      "linux-x86_64");
  ASSERT_TRUE(with_library) << with_library.error();
  EXPECT_EQ(with_library->gateway_url, "https://x.example/g.gz");
  EXPECT_EQ(with_library->gateway_signature, "Zw==");
  // A gateway entry without a signature makes the whole manifest invalid.
  EXPECT_FALSE(parse_manifest(R"({"version":"1.11.0","platforms":{"linux-x86_64":{"url":"u",
      "signature":"s","gateway":{"url":"https://x.example/g.gz"}}}})",
                              "linux-x86_64"));
  // Notes and platform entries are optional.
  auto bare = parse_manifest(R"({"version":"1.0.0","platforms":{}})", "linux-x86_64");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->notes, std::nullopt);
  EXPECT_EQ(platform_key(), "linux-x86_64");
}

TEST(Manifest, AnythingElseIsRefusedWithItsReason) {
  // Each error must start with the common prefix and contain the reason; the duplicate case shows
  // that a repeated field is refused rather than one value kept.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "syntax error"},
      {R"([1])", "it is not an object"},
      {R"({"version":"1.0.0","version":"2.0.0","platforms":{}})", "duplicate"},
      {R"({"platforms":{}})", "missing field `version`"},
      {R"({"version":"v1.0.0","platforms":{}})", "\"v1.0.0\" is not a semantic version"},
      {R"({"version":1,"platforms":{}})", "invalid type: integer"},
      {R"({"version":"1.0.0"})", "missing field `platforms`"},
      {R"({"version":"1.0.0","platforms":[]})", "`platforms` is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"x"}}})",
       "missing field `url`"},
      {R"({"version":"1.0.0","notes":5,"platforms":{}})", "for `notes`"},
  };
  for (const auto& [text, reason] : cases) {
    auto release = parse_manifest(text, "linux-x86_64");
    ASSERT_FALSE(release) << text;
    EXPECT_EQ(release.error().rfind("The update manifest is not valid: ", 0), 0u)
        << release.error();
    EXPECT_NE(release.error().find(reason), std::string::npos) << release.error();
  }
}

// ---- signatures -----------------------------------------------------------------

class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_ / "package", "the new program");
    key_ = test::make_key(dir_.path(), "release");
    other_ = test::make_key(dir_.path(), "other");
  }
  minisign::PublicKey key(const test::SigningKey& k) {
    // Dereferenced without a check: make_key has just written a valid key file.
    return *minisign::parse_public_key(k.public_text());
  }
  // The signature file's lines, to edit one.
  static std::vector<std::string> lines(const std::string& text) {
    // Splits on newlines without keeping them; a final newline adds no empty line, and a last line
    // without one is still kept. Example: "a\nb\n" gives {"a", "b"}.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  static std::string join(const std::vector<std::string>& l) {
    // Ends every line with a newline, so join(lines(t)) gives back a file that ended with one.
    std::string out;
    for (const auto& line : l) out += line + "\n";
    return out;
  }
  TempDir dir_;
  test::SigningKey key_;
  test::SigningKey other_;
};

TEST_F(Signatures, BothFormsOfMinisignVerify) {
  // The default form is prehashed; legacy asks minisign for the older one, and both must verify.
  for (const bool legacy : {false, true}) {
    const std::string text = test::sign(key_, dir_ / "package", "file:package", legacy);
    auto signature = minisign::parse_signature(text);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "file:package");
    EXPECT_TRUE(minisign::verify(key(key_), *signature, "the new program")) << legacy;
  }
  // The key file's comment carries the id as minisign prints it.
  const std::string pub = key_.public_text();
  // The id as key_id_text prints it must appear in the key file minisign wrote.
  EXPECT_NE(pub.find(minisign::key_id_text(key(key_).key_id)), std::string::npos) << pub;
  // The key line alone, and lines ending in CR LF, read the same.
  const auto key_line = lines(pub)[1];
  auto bare = minisign::parse_public_key(key_line);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->key, key(key_).key);
  // Every line is re-ended with CR LF, so the parser has to drop a trailing CR on each.
  auto crlf = minisign::parse_signature([&] {
    std::string t;
    for (const auto& l : lines(test::sign(key_, dir_ / "package"))) t += l + "\r\n";
    return t;
  }());
  ASSERT_TRUE(crlf) << crlf.error();
  EXPECT_TRUE(minisign::verify(key(key_), *crlf, "the new program"));
}

TEST(KeyIds, ArePrintedAsMinisignPrintsThem) {
  // A little-endian number in capitals, its leading zeros dropped.
  const std::vector<std::pair<minisign::KeyId, std::string>> cases = {
      {{0x05, 0x09, 0xA9, 0xF7, 0xC9, 0x00, 0xD7, 0x01}, "1D700C9F7A90905"},
      {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1}, "F123456789ABCDEF"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(minisign::key_id_text(id), text);
}

TEST_F(Signatures, AnythingNotSignedByTheKeyFails) {
  const std::string good = test::sign(key_, dir_ / "package", "file:package");
  const auto good_lines = lines(good);

  auto flipped_sig = [&](std::size_t line, std::size_t byte) {
    // Decodes one Base64 line, flips the low bit of one byte and re-encodes it, so the file still
    // parses but its signed bytes differ.
    auto raw = *minisign::decode_base64(good_lines[line]);
    raw[byte] = static_cast<char>(raw[byte] ^ 0x01);
    auto l = good_lines;
    l[line] = test::base64(raw);
    return join(l);
  };
  auto edited_comment = [&] {
    auto l = good_lines;
    l[2] = "trusted comment: file:other";
    return join(l);
  }();
  const std::string by_other = test::sign(other_, dir_ / "package", "file:package");

  const struct {
    const char* name;
    std::string signature;
    std::string message;
    const char* error;
  } cases[] = {
      {"another file", good, "the old program", "its signature does not match"},
      {"a changed signature", flipped_sig(1, 20), "the new program",
       "its signature does not match"},
      {"a changed trusted comment", edited_comment, "the new program",
       "the signature's trusted comment does not match"},
      {"a changed global signature", flipped_sig(3, 5), "the new program",
       "the signature's trusted comment does not match"},
      {"another key", by_other, "the new program", "it was signed with another key (key id "},
  };
  // Every case parses; only verify must fail, with a message that starts as given.
  for (const auto& c : cases) {
    auto signature = minisign::parse_signature(c.signature);
    ASSERT_TRUE(signature) << c.name << ": " << signature.error();
    const auto verified = minisign::verify(key(key_), *signature, c.message);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().rfind(c.error, 0), 0u) << c.name << ": " << verified.error();
  }
  // The other key's id is named, then ours.
  const auto other_error =
      minisign::verify(key(key_), *minisign::parse_signature(by_other), "the new program").error();
  // The message names the id the signature carries first, then the id of the key it was checked
  // against.
  EXPECT_EQ(other_error, "it was signed with another key (key id " +
                             minisign::key_id_text(key(other_).key_id) + ", expected " +
                             minisign::key_id_text(key(key_).key_id) + ")");
}

TEST_F(Signatures, MalformedFilesAreRefused) {
  // One valid file from which each malformed one changes a single line.
  const auto l = lines(test::sign(key_, dir_ / "package"));
  auto with_line = [&](std::size_t i, std::string text) {
    auto copy = l;
    copy[i] = std::move(text);
    return join(copy);
  };
  const std::string algorithm = [&] {
    // Replaces the first algorithm byte while keeping the length and valid Base64, so only the
    // algorithm check can fail.
    auto raw = *minisign::decode_base64(l[1]);
    raw[0] = 'X';
    return test::base64(raw);
  }();
  // These errors must match exactly; a trailing space is not trimmed but makes the line invalid
  // Base64.
  const std::pair<std::string, const char*> signatures[] = {
      {"", "a signature file has 4 lines, this one 0"},
      {join({l[0], l[1], l[2]}), "a signature file has 4 lines, this one 3"},
      {with_line(0, "comment: x"), "the signature's first line is not an untrusted comment"},
      {with_line(1, "not base64!"), "the signature line is not valid Base64"},
      {with_line(1, l[1] + " "), "the signature line is not valid Base64"},
      {with_line(1, test::base64("Ed12345678")), "the signature has 10 bytes, not 74"},
      {with_line(1, algorithm), "the signature algorithm is not Ed25519"},
      {with_line(2, "comment: x"), "the signature's third line is not a trusted comment"},
      {with_line(3, test::base64("short")), "the global signature has 5 bytes, not 64"},
  };
  for (const auto& [text, error] : signatures) {
    auto parsed = minisign::parse_signature(text);
    ASSERT_FALSE(parsed) << error;
    EXPECT_EQ(parsed.error(), error);
  }
  const auto pub = lines(key_.public_text());
  // A key is one bare line, or a comment line then the key; a non-comment first line, a third
  // line, a wrong length, wrong algorithm bytes or bad Base64 are each refused.
  const std::pair<std::string, const char*> keys[] = {
      {"", "a public key is one line, after an optional comment"},
      {"hello: x\n" + pub[1] + "\n", "the public key's first line is not an untrusted comment"},
      {pub[0] + "\n" + pub[1] + "\n" + pub[1] + "\n",
       "a public key is one line, after an optional comment"},
      {test::base64("Ed1234"), "the public key has 6 bytes, not 42"},
      {test::base64("Xx" + std::string(40, 'k')), "the public key is not an Ed25519 key"},
      {"@@@@", "the public key is not valid Base64"},
  };
  for (const auto& [text, error] : keys) {
    auto parsed = minisign::parse_public_key(text);
    ASSERT_FALSE(parsed) << error;
    EXPECT_EQ(parsed.error(), error);
  }
}

// ---- packages and installation ------------------------------------------------------

TEST(Packages, GzipFilesAreReadWholeOrNotAtAll) {
  const std::string program(200000, 'p');
  // gunzip of a whole string returns the unpacked bytes or an error.
  auto one = gunzip(test::gzip(program));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, program);
  // Members one after another, as `cat a.gz b.gz` makes them.
  auto two = gunzip(test::gzip("first ") + test::gzip("second"));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, "first second");

  // Read a byte at a time, the same bytes come out; past the limit, none do.
  const std::string packed = test::gzip("first ") + test::gzip("second");
  // "first second" is 12 unpacked bytes, so a limit of 12 passes and 11 fails: the limit counts
  // the program, not the two packed members.
  for (const std::uint64_t limit : {std::uint64_t{12}, std::uint64_t{11}}) {
    std::size_t at = 0;
    std::string out;
    const auto done = gunzip(
        [&]() -> Result<std::string_view> {
          if (at == packed.size()) return std::string_view();
          return std::string_view(packed).substr(at++, 1);
        },
        [&](std::string_view bytes) -> Status {
          out.append(bytes);
          return {};
        },
        limit);
    if (limit == 12) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(out, "first second");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "its program is larger than 11 bytes");
    }
  }

  const std::string whole = test::gzip(program);
  // A cut file, one missing the last four bytes of its trailer, and an empty one all count as
  // ending early; trailing bytes that do not start another gzip member fail the header check.
  const std::pair<std::string, const char*> bad[] = {
      {whole.substr(0, whole.size() / 2), "the package ends before its last byte"},
      {whole.substr(0, whole.size() - 4), "the package ends before its last byte"},
      {"", "the package ends before its last byte"},
      {"plain text, not gzip", "the package is not a gzip file (incorrect header check)"},
      {whole + "trailing", "the package is not a gzip file (incorrect header check)"},
  };
  for (const auto& [data, error] : bad) {
    // Each bad input gives its exact error.
    auto out = gunzip(data);
    ASSERT_FALSE(out) << error;
    EXPECT_EQ(out.error(), error);
  }
}

TEST(Installation, TheNewProgramTakesTheOldOnesNameAndPermissions) {
  TempDir dir;
  const auto program = dir / "quorl";
  test::write_file(program, "old program");
  ::chmod(program.c_str(), 0751);
  // Kept to compare the inode after replacement.
  struct stat before {};
  ::stat(program.c_str(), &before);
  // check_writable only tests the folder; the program is unchanged by it.
  ASSERT_TRUE(check_writable(program));
  const auto done = replace_program(program, "new program");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::read_file(program), "new program");
  struct stat after {};
  ::stat(program.c_str(), &after);
  // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode
  // must be exactly 0751.
  EXPECT_EQ(after.st_mode & 07777, 0751u);
  // A new inode shows a fresh file was renamed over the program rather than the old one rewritten.
  EXPECT_NE(after.st_ino, before.st_ino);
  // No temporary is left in the folder.
  EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"quorl"}));
}

TEST(Installation, AWriteThatFailsHalfWayLeavesTheOldProgramAndNoFreshFile) {
  TempDir dir;
  const auto program = dir / "quorl";
  test::write_file(program, "old program");
  // Files of this process may not grow past 4 KiB: the new program's write
  // stops part of the way, as on a full disk.
  struct sigaction ignore {};
  // SIGXFSZ is ignored so that passing the size limit makes the write fail with EFBIG instead of
  // ending the process.
  ignore.sa_handler = SIG_IGN;
  struct sigaction before_signal {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before_signal), 0);
  rlimit before_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before_limit), 0);
  rlimit small = before_limit;
  // Only the soft limit is lowered, so it can be raised back afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 64 KiB, far past the 4 KiB limit, so the temporary's write stops part of the way.
  const auto replaced = replace_program(program, std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &before_limit);
  ::sigaction(SIGXFSZ, &before_signal, nullptr);
  ASSERT_FALSE(replaced);
  // The temporary is named with a dot, the program's name and .update- in the program's own
  // folder.
  EXPECT_EQ(replaced.error().rfind("Failed to write " + (dir / ".quorl.update-").string(), 0), 0u)
      << replaced.error();
  EXPECT_NE(replaced.error().find(std::strerror(EFBIG)), std::string::npos) << replaced.error();
  EXPECT_EQ(test::read_file(program), "old program");
  // The partial temporary is removed and the old program is untouched.
  EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"quorl"}));
}

TEST(Installation, AFolderThatCannotTakeANewFileIsReportedAndLeftAlone) {
  TempDir root;
  // No room for the fresh file's longer name: fails even for root.
  const auto dir = test::dir_without_room_for_temporaries(root.path(), "quorl");
  const auto program = dir / "quorl";
  test::write_file(program, "old program");
  const std::string expected = "The program's folder " + dir.string() + " cannot be written: ";
  // check_writable reports the problem before anything is fetched, with the same prefix as
  // replace_program.
  const auto writable = check_writable(program);
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().rfind(expected, 0), 0u) << writable.error();
  const auto replaced = replace_program(program, "new program");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().rfind(expected, 0), 0u) << replaced.error();
  EXPECT_EQ(test::read_file(program), "old program");
  EXPECT_EQ(test::names_in(dir), (std::vector<std::string>{"quorl"}));
  // A program path that does not exist is reported, not created.
  const auto missing = replace_program(root / "gone", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().rfind("The program " + (root / "gone").string() + " cannot be found", 0), 0u);
}

// ---- the updater ------------------------------------------------------------------------

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds a signed 1.11.0 release with its program and gateway packages and points the manifest
    // at it; each test changes the manifest from there.
    key_ = test::make_key(dir_.path(), "release");
    test::write_file(program_, "old program");
    ::chmod(program_.c_str(), 0755);
    test::write_file(library_, "old library");
    ::chmod(library_.c_str(), 0644);
    package_ = test::gzip(new_program_);
    test::write_file(dir_ / "quorl.gz", package_);
    test::write_file(dir_ / "gateway.gz", test::gzip(new_library_));
    // Signs the gateway file with the gateway comment of whatever version a manifest names, so
    // manifest() can give a matching library signature for any release.
    server_.set_gateway(
        "gateway.gz", test::read_file(dir_ / "gateway.gz"), [this](const std::string& version) {
          return test::base64(test::sign(key_, dir_ / "gateway.gz", gateway_comment(version)));
        });
    signature_ = signed_for("1.11.0");
    url_ = server_.add_package("quorl.gz", package_);
    server_.set_manifest(server_.manifest("1.11.0", url_, signature_));
  }

  // The signature of a package file, made for that release.
  std::string signed_for(const std::string& version, const std::string& file = "quorl.gz",
                         bool legacy = false) {
    // The trusted comment names the program, version and platform, which the updater compares with
    // the offered release before it fetches anything.
    return test::base64(test::sign(key_, dir_ / file, release_comment(version), legacy));
  }

  std::unique_ptr<Updater> make(std::vector<std::string> endpoints = {},
                                std::string current_version = "1.10.0",
                                const std::function<void(Settings&)>& adjust = {}) {
    Settings s;
    // Empty endpoints mean this server's manifest.
    s.endpoints = endpoints.empty() ? std::vector<std::string>{server_.url() + "/latest.json"}
                                    : std::move(endpoints);
    s.public_key = key_.public_base64();
    s.current_version = std::move(current_version);
    s.program = program_;
    // adjust runs after the defaults, so it can change any of them.
    if (adjust) adjust(s);
    return std::make_unique<Updater>(std::move(s), [this](const Progress& p) {
      // The callback appends under mutex_, and progress() copies under it, so a test can read
      // while an install reports.
      std::lock_guard lock(mutex_);
      progress_.push_back(p);
    });
  }

  std::vector<Progress> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

  TempDir dir_;
  test::ReleaseServer server_;
  test::ScopedEnv roots_{"SSL_CERT_FILE", server_.ca_file()};
  test::SigningKey key_;
  std::filesystem::path program_ = dir_ / "quorl";
  // The running program's gateway client, beside it as in a build folder.
  std::filesystem::path library_ = dir_ / "quorl-gateway-1.10.0.so";
  std::string new_program_ = std::string(300000, 'n') + "new program";
  std::string new_library_ = std::string(200000, 'g') + "new library";
  std::string package_;
  std::string signature_;
  std::string url_;
  std::mutex mutex_;
  std::vector<Progress> progress_;
};

// check yields an optional release: a value when something newer is offered, empty when not.
TEST_F(UpdaterTest, ANewerReleaseIsFoundDownloadedVerifiedAndInstalled) {
  auto updater = make();
  auto found = updater->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.11.0");
  EXPECT_EQ((*found)->current_version, "1.10.0");
  EXPECT_EQ((*found)->notes, "Faster typing");
  EXPECT_EQ((*found)->pub_date, "2025-01-31T12:00:00Z");

  const auto done = updater->download_and_install("1.11.0");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::read_file(program_), new_program_);
  EXPECT_EQ(updater->installed_version(), "1.11.0");
  // The new version's gateway client lies beside the running one's, which
  // the running program may still open, with its permissions.
  EXPECT_EQ(test::read_file(dir_ / "quorl-gateway-1.11.0.so"), new_library_);
  EXPECT_EQ(test::read_file(library_), "old library");
  struct stat library {};
  ASSERT_EQ(::stat((dir_ / "quorl-gateway-1.11.0.so").c_str(), &library), 0);
  // The library has 0644, like the running library, not the program's 0755.
  EXPECT_EQ(library.st_mode & 0777, 0644u);
  // The library was fetched once.
  EXPECT_EQ(server_.gateway_requests(), 1);

  const auto steps = progress();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.front().kind, Progress::Kind::Started);
  // Started carries the package's whole length, the packed bytes the server sends.
  EXPECT_EQ(steps.front().length, package_.size());
  EXPECT_EQ(steps.back().kind, Progress::Kind::Finished);
  std::uint64_t sum = 0;
  // Every step between Started and Finished is Progress for this version, and their lengths add up
  // to the package size, so each received chunk is told once.
  for (std::size_t i = 1; i + 1 < steps.size(); ++i) {
    EXPECT_EQ(steps[i].kind, Progress::Kind::Progress);
    EXPECT_EQ(steps[i].version, "1.11.0");
    sum += steps[i].length.value_or(0);
  }
  EXPECT_EQ(sum, package_.size());

  // The next check still offers it; installing it again fetches nothing.
  ASSERT_TRUE(updater->check());
  // The finished install is reused: still one package request and no new progress.
  ASSERT_TRUE(updater->download_and_install("1.11.0"));
  EXPECT_EQ(server_.package_requests(), 1);
  EXPECT_EQ(progress().size(), steps.size());
}

TEST_F(UpdaterTest, AnEqualOrOlderReleaseIsNoUpdate) {
  auto updater = make();
  // 1.10.0-rc.1 comes before 1.10.0 and +rebuilt ranks equal to it, so none of these is an update.
  for (const char* version : {"1.10.0", "1.9.9", "1.10.0-rc.1", "1.10.0+rebuilt"}) {
    server_.set_manifest(server_.manifest(version, url_, signature_));
    auto found = updater->check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value()) << version;
  }
  // download_and_install only takes a version that the last check offered.
  const auto refused = updater->download_and_install("1.10.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "There is no update 1.10.0 to install: check for updates first");
  // No refused version was fetched.
  EXPECT_EQ(server_.package_requests(), 0);
}

TEST_F(UpdaterTest, APackageThatDoesNotVerifyIsNeverWritten) {
  const std::string other_program = test::gzip("other program");
  test::write_file(dir_ / "other.gz", other_program);
  // Serving other.gz with the signature made for quorl.gz gives a signature that does not match
  // its package.
  const std::string wrong_file = signature_;  // the signature of quorl.gz
  const auto other_key = test::make_key(dir_.path(), "other");
  const std::string by_other =
      test::base64(test::sign(other_key, dir_ / "quorl.gz", release_comment("1.11.0")));
  // Each case fails at a different step: verification, the download (a cut transfer or a 404),
  // decoding the signature, or the package's scheme.
  const struct {
    const char* name;
    std::string url;
    std::string signature;
    const char* error;
  } cases[] = {
      {"a bad signature", server_.add_package("other.gz", other_program), wrong_file,
       "The update 1.11.0 did not verify: its signature does not match"},
      {"another key", url_, by_other,
       "The update 1.11.0 did not verify: it was signed with another key"},
      {"a truncated download", server_.add_package("cut.gz", package_, true), signature_,
       "The update 1.11.0 could not be downloaded: "},
      {"a missing package", url_ + ".gone", signature_,
       "The update 1.11.0 could not be downloaded: 404 Not Found"},
      {"a signature that is not Base64", url_, "%%%",
       "The signature of update 1.11.0 is not valid Base64"},
      {"a package over http", "http://127.0.0.1:9/quorl.gz", signature_,
       "The package of update 1.11.0 is not at an https address"},
  };
  for (const auto& c : cases) {
    server_.set_manifest(server_.manifest("1.11.0", c.url, c.signature));
    // A fresh updater for each case, so nothing from an earlier case is reused.
    auto updater = make();
    ASSERT_TRUE(updater->check());
    const auto done = updater->download_and_install("1.11.0");
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().rfind(c.error, 0), 0u) << c.name << ": " << done.error();
    EXPECT_EQ(test::read_file(program_), "old program") << c.name;
    // Only the fixture's files remain: a failed attempt leaves no temporary and no new library.
    EXPECT_EQ(test::names_in(dir_.path()),
              (std::vector<std::string>{"gateway.gz", "gateway.gz.minisig", "other.gz", "other.key",
                                        "other.pub", "quorl", "quorl-gateway-1.10.0.so", "quorl.gz",
                                        "quorl.gz.minisig", "release.key", "release.pub"}))
        << c.name;
    // Nothing counts as installed after a failure.
    EXPECT_EQ(updater->installed_version(), std::nullopt);
  }
}

// The signature's trusted comment names the release it was made for: an
// old signed package offered as a newer version, or one made for another
// platform, is refused before it is fetched; a comment changed after
// signing fails the signature once the package has come.
TEST_F(UpdaterTest, APackageSignedForAnotherReleaseIsRefused) {
  const std::string old_release = signed_for("1.0.0");
  const std::string other_platform =
      test::base64(test::sign(key_, dir_ / "quorl.gz", release_comment("99.0.0", "linux-aarch64")));
  const std::string plain = test::base64(test::sign(key_, dir_ / "quorl.gz"));
  std::string edited = test::sign(key_, dir_ / "quorl.gz", release_comment("1.0.0"));
  // Edits the signed comment so it names the offered release; 11 is the length of "quorl 1.0.0".
  // The check before fetching then passes, and only the global signature, checked after the
  // download, catches it.
  edited.replace(edited.find("quorl 1.0.0"), 11, "quorl 99.0.0");
  const struct {
    const char* name;
    std::string signature;
    std::string error;
    int package_requests;
  } cases[] = {
      {"an old release", old_release,
       "The update 99.0.0 was not installed: its signature was made for \"quorl 1.0.0 "
       "linux-x86_64\", not for \"quorl 99.0.0 linux-x86_64\"",
       0},
      {"another platform", other_platform,
       "The update 99.0.0 was not installed: its signature was made for \"quorl 99.0.0 "
       "linux-aarch64\", not for \"quorl 99.0.0 linux-x86_64\"",
       0},
      {"minisign's own comment", plain,
       "The update 99.0.0 was not installed: its signature was made for \"timestamp:0\tfile:"
       "package\", not for \"quorl 99.0.0 linux-x86_64\"",
       0},
      {"a comment changed after signing", test::base64(edited),
       "The update 99.0.0 did not verify: the signature's trusted comment does not match", 1},
  };
  // Running total of expected package requests: the first three cases are refused before fetching,
  // the last fetches once.
  int requests = 0;
  for (const auto& c : cases) {
    server_.set_manifest(server_.manifest("99.0.0", url_, c.signature));
    auto updater = make();
    auto found = updater->check();
    ASSERT_TRUE(found && found->has_value()) << c.name;
    const auto done = updater->download_and_install("99.0.0");
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    requests += c.package_requests;
    EXPECT_EQ(server_.package_requests(), requests) << c.name;
    EXPECT_EQ(test::read_file(program_), "old program") << c.name;
    EXPECT_EQ(updater->installed_version(), std::nullopt) << c.name;
  }
  // None of the failed attempts left a file behind.
  EXPECT_EQ(test::names_in(dir_.path()),
            (std::vector<std::string>{"gateway.gz", "gateway.gz.minisig", "quorl",
                                      "quorl-gateway-1.10.0.so", "quorl.gz", "quorl.gz.minisig",
                                      "release.key", "release.pub"}));
  // The legacy form (minisign -l) is read as a whole and installs as well.
  server_.set_manifest(server_.manifest("1.11.0", url_, signed_for("1.11.0", "quorl.gz", true)));
  // A new updater, so the failed attempts' state does not carry over.
  auto updater = make();
  ASSERT_TRUE(updater->check());
  const auto legacy = updater->download_and_install("1.11.0");
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(test::read_file(program_), new_program_);
}

// A pre-release goes only to a pre-release, and nothing older than what
// runs, or than what was installed already, takes the program's place.
// The gateway client library comes with the program or neither is
// installed: a release without one, or whose library was signed for
// another release or with a bad signature, changes nothing.
TEST_F(UpdaterTest, TheProgramIsInstalledOnlyWithItsOwnGatewayClient) {
  const std::vector<std::string> before = test::names_in(dir_.path());
  // Removing the gateway entry from an otherwise valid manifest makes check itself fail, before
  // anything is downloaded.
  json::Ordered bare =
      json::parse_strict_ordered(server_.manifest("1.11.0", url_, signature_)).value();
  bare["platforms"]["linux-x86_64"].erase("gateway");
  server_.set_manifest(json::dump(bare));
  auto updater = make();
  const auto found = updater->check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The release 1.11.0 has no gateway client for linux-x86_64");

  const struct {
    const char* name;
    std::string comment;
    std::string error;
  } cases[] = {
      {"signed for another release", gateway_comment("1.9.0"),
       "The update 1.11.0 was not installed: its signature was made for \"quorl-gateway 1.9.0 "
       "linux-x86_64\""},
      {"the program's signature on the library", release_comment("1.11.0"),
       "The update 1.11.0 was not installed: its signature was made for \"quorl 1.11.0"},
  };
  for (const auto& c : cases) {
    // Only the library's signature is replaced, made with the right key for the wrong comment; the
    // program's signature stays valid.
    json::Ordered m =
        json::parse_strict_ordered(server_.manifest("1.11.0", url_, signature_)).value();
    m["platforms"]["linux-x86_64"]["gateway"]["signature"] =
        test::base64(test::sign(key_, dir_ / "gateway.gz", c.comment));
    server_.set_manifest(json::dump(m));
    auto attempt = make();
    ASSERT_TRUE(attempt->check()) << c.name;
    const auto done = attempt->download_and_install("1.11.0");
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().rfind(c.error, 0), 0u) << c.name << ": " << done.error();
    EXPECT_EQ(test::read_file(program_), "old program") << c.name;
    // Although the program's package verifies, no new file is in the folder.
    EXPECT_EQ(test::names_in(dir_.path()), before) << c.name;
  }

  // A library package that does not verify: neither file is put in place.
  server_.set_gateway(
      "gateway.gz", test::gzip("a library someone else made"), [this](const std::string& version) {
        return test::base64(test::sign(key_, dir_ / "gateway.gz", gateway_comment(version)));
      });
  server_.set_manifest(server_.manifest("1.11.0", url_, signature_));
  // updater is reassigned: the earlier one's check had failed.
  updater = make();
  ASSERT_TRUE(updater->check());
  const auto done = updater->download_and_install("1.11.0");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("The update 1.11.0 did not verify", 0), 0u) << done.error();
  EXPECT_EQ(test::read_file(program_), "old program");
  EXPECT_EQ(test::names_in(dir_.path()), before);
}

TEST_F(UpdaterTest, PreReleasesAndOlderVersionsAreNotInstalled) {
  // A pre-release is not offered to the stable 1.10.0.
  server_.set_manifest(server_.manifest("2.0.0-rc.1", url_, signed_for("2.0.0-rc.1")));
  auto found = make()->check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(found->has_value());
  // The running library for 1.10.0-beta.1, named after that version as the fixture's is after
  // 1.10.0.
  test::write_file(dir_ / "quorl-gateway-1.10.0-beta.1.so", "beta library");
  auto testing = make({}, "1.10.0-beta.1");
  found = testing->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "2.0.0-rc.1");
  const auto rc = testing->download_and_install("2.0.0-rc.1");
  ASSERT_TRUE(rc) << rc.error();
  EXPECT_EQ(test::read_file(program_), new_program_);

  // 1.12.0 installed and waiting for the restart: 1.11.0, although newer
  // than what runs, does not replace it.
  test::write_file(program_, "old program");
  // The program file has been reset, so the later refusal rests on what this updater installed,
  // not on the file's contents.
  auto updater = make();
  server_.set_manifest(server_.manifest("1.12.0", url_, signed_for("1.12.0")));
  ASSERT_TRUE(updater->check());
  ASSERT_TRUE(updater->download_and_install("1.12.0"));
  server_.set_manifest(server_.manifest("1.11.0", url_, signature_));
  found = updater->check();
  ASSERT_TRUE(found && found->has_value());
  const auto older = updater->download_and_install("1.11.0");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), "The update 1.11.0 is older than 1.12.0, which is installed already");
  // The program from the 1.12.0 install stays in place.
  EXPECT_EQ(test::read_file(program_), new_program_);
}

// The manifest, the package and the program it holds each have a byte
// limit; nothing is left beside the program when one is passed.
TEST_F(UpdaterTest, ManifestPackageAndProgramHaveByteLimits) {
  // Makes an updater with the given manifest, package and unpacked program limits.
  const auto limited = [&](std::size_t manifest, std::size_t package, std::uint64_t program) {
    return make({}, "1.10.0", [=](Settings& s) {
      s.manifest_bytes = manifest;
      s.package_bytes = package;
      s.program_bytes = program;
    });
  };
  const std::string manifest = server_.manifest("1.11.0", url_, signature_);
  // One byte under the manifest's size is enough to refuse it, and the error names the limit.
  EXPECT_EQ(limited(manifest.size() - 1, 1 << 20, 1 << 20)->check().error(),
            fmt::format("The update manifest could not be fetched: the reply is longer than the {} "
                        "bytes this request takes",
                        manifest.size() - 1));
  // Likewise one byte under the packed package's size.
  auto small_package = limited(1 << 20, package_.size() - 1, 1 << 20);
  ASSERT_TRUE(small_package->check());
  EXPECT_EQ(
      small_package->download_and_install("1.11.0").error(),
      fmt::format("The update 1.11.0 could not be downloaded: the reply is longer than the {} "
                  "bytes this request takes",
                  package_.size() - 1));
  // The package fits, but the unpacked program of about 300000 bytes is over 1000.
  auto small_program = limited(1 << 20, 1 << 20, 1000);
  ASSERT_TRUE(small_program->check());
  EXPECT_EQ(small_program->download_and_install("1.11.0").error(),
            "The update 1.11.0 was not installed: its program is larger than 1000 bytes");
  EXPECT_EQ(test::read_file(program_), "old program");
  // No limit that was passed left a file beside the program.
  EXPECT_EQ(test::names_in(dir_.path()),
            (std::vector<std::string>{"gateway.gz", "gateway.gz.minisig", "quorl",
                                      "quorl-gateway-1.10.0.so", "quorl.gz", "quorl.gz.minisig",
                                      "release.key", "release.pub"}));
}

TEST_F(UpdaterTest, SourcesThatAnswerBadlyAreReported) {
  // The scheme is checked before any request is made.
  EXPECT_EQ(make({"http://127.0.0.1:9/latest.json"})->check().error(),
            "The update source http://127.0.0.1:9/latest.json is not an https address");
  // An empty manifest makes the server answer 404.
  server_.set_manifest("");
  EXPECT_EQ(make()->check().error(), "The update manifest could not be fetched: 404 Not Found");
  server_.set_manifest("{}");
  EXPECT_EQ(make()->check().error(), "The update manifest is not valid: missing field `version`");
  // The first source that answers counts.
  server_.set_manifest(server_.manifest("1.11.0", url_, signature_));
  // The first source answers 404, so the second is tried and its manifest used.
  auto found = make({server_.url() + "/missing.json", server_.url() + "/latest.json"})->check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->has_value());

  // Settings with no endpoints give their own error.
  Settings none;
  none.current_version = "1.10.0";
  EXPECT_EQ(Updater(none, {}).check().error(), "This build has no update source");
  {
    // QUORL_UPDATE_URL replaces the built-in sources; the result is the variable's address with
    // latest.json after its trailing slash.
    test::ScopedEnv source("QUORL_UPDATE_URL", "https://updates.example/bucket/");
    EXPECT_EQ(endpoints_in_effect({"https://built-in.example/latest.json"}),
              (std::vector<std::string>{"https://updates.example/bucket/latest.json"}));
  }
  // An empty variable leaves the built-in sources in effect.
  test::ScopedEnv empty("QUORL_UPDATE_URL", "");
  EXPECT_EQ(endpoints_in_effect({"https://built-in.example/latest.json"}),
            (std::vector<std::string>{"https://built-in.example/latest.json"}));
}

TEST_F(UpdaterTest, ASecondInstallWhileOneRunsJoinsIt) {
  auto updater = make();
  ASSERT_TRUE(updater->check());
  // Holding parks the first download in the server, so the second call arrives while the first
  // runs.
  server_.hold();
  auto first =
      std::async(std::launch::async, [&] { return updater->download_and_install("1.11.0"); });
  // The first download has reached the server and is parked.
  ASSERT_TRUE(server_.wait_for_package_requests(1));
  auto second =
      std::async(std::launch::async, [&] { return updater->download_and_install("1.11.0"); });
  // waiting() reaching 1 shows the second call has joined the running install rather than starting
  // its own download.
  ASSERT_TRUE(wait_until([&] { return updater->waiting() == 1; }, 60s));
  server_.release();
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // The two calls share a single package request.
  EXPECT_EQ(server_.package_requests(), 1);
  EXPECT_EQ(test::read_file(program_), new_program_);
  EXPECT_EQ(updater->waiting(), 0);
}

// A download waits beside the program, unpacked, for the install; an
// updater that goes without installing it leaves nothing behind.
TEST_F(UpdaterTest, ADownloadIsKeptForTheInstall) {
  const std::vector<std::string> before = test::names_in(dir_.path());
  const auto staged = [&] {
    std::vector<std::string> extra;
    for (const auto& name : test::names_in(dir_.path())) {
      if (std::find(before.begin(), before.end(), name) == before.end()) extra.push_back(name);
    }
    return extra;
  };
  auto updater = make();
  ASSERT_TRUE(updater->check());
  // install before a download is refused.
  EXPECT_EQ(updater->install("1.11.0").error(), "The update 1.11.0 has not been downloaded");
  ASSERT_TRUE(updater->download("1.11.0"));
  EXPECT_EQ(test::read_file(program_), "old program");
  // The program and its gateway client, each in a fresh file beside its
  // target, and neither in place yet.
  ASSERT_EQ(staged().size(), 2u);
  // The staged files' contents, as a set because their names do not say which is which.
  std::set<std::string> contents;
  for (const auto& name : staged()) {
    EXPECT_TRUE(name.starts_with(".quorl") && name.find(".update-") != std::string::npos) << name;
    contents.insert(test::read_file(dir_ / name));
  }
  EXPECT_EQ(contents, (std::set<std::string>{new_program_, new_library_}));
  ASSERT_TRUE(updater->install("1.11.0"));
  EXPECT_EQ(test::read_file(program_), new_program_);
  // After install only the new library is an extra name; the program's staged file now holds the
  // name quorl.
  EXPECT_EQ(staged(), (std::vector<std::string>{"quorl-gateway-1.11.0.so"}));
  // Installing the same version again fetches nothing.
  ASSERT_TRUE(updater->download_and_install("1.11.0"));
  EXPECT_EQ(server_.package_requests(), 1);

  test::write_file(program_, "old program");
  auto unused = make();
  ASSERT_TRUE(unused->check());
  ASSERT_TRUE(unused->download("1.11.0"));
  // Three extras: the installed 1.11.0 library and the new updater's two staged files.
  EXPECT_EQ(staged().size(), 3u);
  unused.reset();
  // Destroying the updater removes the files it staged.
  EXPECT_EQ(staged(), (std::vector<std::string>{"quorl-gateway-1.11.0.so"}));
}

}  // namespace
}  // namespace quorl::updater
