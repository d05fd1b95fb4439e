/*
 * Tests open_url against a fake xdg-open placed first on PATH, whose calls the test reads back.
 * Web and mail addresses are handed to the opener unchanged, while other schemes and malformed
 * addresses are refused before anything starts. Mail links are checked field by field, and only
 * to, cc, bcc, subject and body may pass. An opener that keeps running is left alone. An opener
 * that fails, or cannot be started, comes back as an error that begins with "Failed to open URL:
 * ".
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/opener.hpp"
#include "test_support.hpp"

namespace quorl::app {
namespace {

TEST(OpenUrl, HandsWebAndMailAddressesToTheOpener) {
  test::FakePrograms fakes;
  fakes.add_simple("xdg-open", "");
  // Each address reaches the opener as its one argument, exactly as given: the space in the query
  // and the upper-case scheme are kept.
  for (const std::string url : {"https://quorl.example/help?q=a b", "http://127.0.0.1:8080/",
                                "mailto:help@quorl.example", "HTTPS://Example.org"}) {
    EXPECT_TRUE(open_url(url)) << url;
  }
  EXPECT_EQ(fakes.calls("xdg-open"),
            (std::vector<std::string>{"https://quorl.example/help?q=a b", "http://127.0.0.1:8080/",
                                      "mailto:help@quorl.example", "HTTPS://Example.org"}));
}

TEST(OpenUrl, AnOpenerThatStaysOnAsTheBrowserIsLeftRunning) {
  test::FakePrograms fakes;
  const auto pid_file = fakes.dir() / "pid";
  // The pid is written to a temporary file and then moved into place, so the test never reads half
  // a number; exec keeps that pid for the sleep.
  fakes.add("xdg-open", "echo $$ > " + pid_file.string() + ".tmp && mv " + pid_file.string() +
                            ".tmp " + pid_file.string() +
                            "\necho 'browser noise' >&2\nexec sleep 600");
  const auto started = std::chrono::steady_clock::now();
  // The opener never exits, so open_url must return on its own within the 200 ms wait and still
  // report success.
  EXPECT_TRUE(open_url("https://quorl.example/", std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }));
  const pid_t browser = std::stoi(test::read_file(pid_file));
  // Signal 0 only checks that the process exists: the opener must still be running after open_url
  // returned.
  EXPECT_EQ(::kill(browser, 0), 0) << "the browser was stopped";
  ::kill(browser, SIGTERM);
  // Reaped once it ends: a zombie would still take the signal.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(browser, 0) != 0; }));
}

TEST(OpenUrl, RefusesOtherAddressesWithoutStartingAnything) {
  test::FakePrograms fakes;
  fakes.add_simple("xdg-open", "");
  // Each refused address stands for one case: another scheme, an empty address, an option-like
  // argument, a bare path, a scheme with one slash, and an embedded line break.
  for (const std::string url :
       {"file:///etc/passwd", "", "javascript:alert(1)", "-h", "/usr/bin/xterm", "smb://host/share",
        "https:/no-slashes", "https://a\nb"}) {
    auto r = open_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().rfind("Failed to open URL: ", 0), 0u) << r.error();
  }
  // Refused addresses never start the opener, not even once.
  EXPECT_TRUE(fakes.calls("xdg-open").empty());
}

// A mail link that would make the mail program attach a file of the user's
// (or set headers of its own) never reaches the opener; a message to write,
// with its recipients, subject and body, does.
TEST(OpenUrl, MailLinksSetOnlyTheRecipientsSubjectAndBody) {
  test::FakePrograms fakes;
  fakes.add_simple("xdg-open", "");
  // Accepted mail links: an upper-case scheme, encoded line breaks inside the body, several
  // recipients with mixed-case field names, a link with no address and an empty subject, and file:
  // text inside a body.
  const std::vector<std::string> opened = {
      "mailto:help@quorl.example",
      "MAILTO:help@quorl.example?subject=Quorl%20help&body=Line%201%0D%0ALine%202",
      "mailto:a@quorl.example,b@quorl.example?cc=c@quorl.example&BCC=d@quorl.example&To=e@x."
      "example",
      "mailto:?to=help@quorl.example&subject=",
      "mailto:help@quorl.example?body=see%20file:///etc/passwd",
  };
  for (const auto& url : opened) EXPECT_TRUE(open_url(url)) << url;
  struct Refused {
    const char* url;
    const char* error;
  };
  // Field names are judged after percent-decoding and ignoring case, as %61ttach and ATTACH show.
  // A line break is refused in any field value or in the address, and bad escapes or an encoded
  // NUL make the link invalid.
  for (const Refused& k : std::initializer_list<Refused>{
           {"mailto:help@quorl.example?attach=/home/user/.ssh/id_rsa",
            "a mail link may set only to, cc, bcc, subject and body, not attach"},
           {"mailto:help@quorl.example?subject=hi&attachment=file:///etc/shadow",
            "a mail link may set only to, cc, bcc, subject and body, not attachment"},
           {"mailto:help@quorl.example?%61ttach=~/.gnupg",
            "a mail link may set only to, cc, bcc, subject and body, not attach"},
           {"mailto:help@quorl.example?ATTACH=x",
            "a mail link may set only to, cc, bcc, subject and body, not attach"},
           {"mailto:help@quorl.example?reply-to=other@evil.example",
            "a mail link may set only to, cc, bcc, subject and body, not reply-to"},
           {"mailto:help@quorl.example?in-reply-to=x&body=y",
            "a mail link may set only to, cc, bcc, subject and body, not in-reply-to"},
           {"mailto:help@quorl.example?=x",
            "a mail link may set only to, cc, bcc, subject and "
            "body, not an unnamed field"},
           {"mailto:help@quorl.example?subject=hi%0D%0AAttach:%20/etc/passwd",
            "the subject of the mail link holds a line break"},
           {"mailto:help@quorl.example?cc=a@x.example%0Abcc:b@x.example",
            "the cc of the mail link holds a line break"},
           {"mailto:help@quorl.example%0D%0Abcc:b@x.example", "the mail address is not valid"},
           {"mailto:help@quorl.example?subject=%zz", "the mail link is not valid"},
           {"mailto:help@quorl.example?body=%00", "the mail link is not valid"},
       }) {
    auto r = open_url(k.url);
    ASSERT_FALSE(r) << k.url;
    EXPECT_EQ(r.error(), std::string("Failed to open URL: ") + k.error) << k.url;
  }
  // Only the accepted links reached the opener, in their order.
  EXPECT_EQ(fakes.calls("xdg-open"), opened);
}

TEST(OpenUrl, OpenerFailuresAreReported) {
  {
    test::FakePrograms fakes;
    fakes.add("xdg-open", "echo 'no method available for opening' >&2; exit 3");
    auto r = open_url("https://quorl.example/");
    ASSERT_FALSE(r);
    // The opener's exit status and its stderr text both go into the error.
    EXPECT_EQ(r.error(),
              "Failed to open URL: xdg-open exited with status 3: no method available for opening");
  }
  {
    test::FakePrograms fakes;
    fakes.isolate({});
    auto r = open_url("https://quorl.example/");
    ASSERT_FALSE(r);
    // Only the start of the error is fixed, since the reason the start failed follows it.
    EXPECT_EQ(r.error().rfind("Failed to open URL: xdg-open could not be started", 0), 0u)
        << r.error();
  }
}

}  // namespace
}  // namespace quorl::app
