// The Agents section in the program as it runs: the shell built as main()
// builds it (key-value store, updater, process operations, the account
// state, the set-up step, the real command dispatcher and the built-in
// pages), signed in through the welcome page against the stand-in identity
// service, the sign-in kept in the desktop's keyring, and the agents
// commands and the creator's event stream against the stand-in API service.
// A draft becomes an agent in the creator chat; the list shows it, Run opens
// its detail and finds the run; a link in the creator's Markdown goes to the
// desktop browser while the dashboard stays where it is.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fake_api/fake_api.hpp"
#include "fake_identity/fake_identity.hpp"
#include "program_shell.hpp"
#include "services/agents.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace {

using namespace quorl;
using namespace std::chrono_literals;
using quorl::test::pump_until;
using quorl::test::wait_for_page;

class AgentsInTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.add_simple("xdg-open", "");
    program_.emplace(test::ProgramOptions{data_.path() / "data", [this](const std::string& url) {
                                            std::lock_guard guard(lock_);
                                            navigated_away_.push_back(url);
                                          }});
    ASSERT_EQ(program_->error(), "");
    shell_ = &program_->shell();
  }
  void TearDown() override {
    program_->parts().state.creator_streams.stop();
    program_.reset();
    EXPECT_TRUE(test::wait_for_child_processes());
  }

  std::string js(const std::string& body) { return program_->js(body); }
  std::string errors() { return program_->errors(); }
  std::vector<test::ApiRequest> requests_to(const std::string& method, const std::string& path) {
    std::vector<test::ApiRequest> out;
    for (auto& r : api_.requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> navigated_away() {
    std::lock_guard guard(lock_);
    return navigated_away_;
  }

  test::FakeIdentity identity_;
  test::FakeApi api_;
  test::ScopedEnv identity_url_{"QUORL_IDENTITY_URL", identity_.url()};
  test::ScopedEnv token_url_{"QUORL_TOKEN_URL", identity_.url()};
  test::ScopedEnv gateway_url_{"QUORL_GATEWAY_URL", api_.url()};
  test::ScopedEnv update_url_{"QUORL_UPDATE_URL", api_.url()};
  test::FakePrograms fakes_;
  test::TempDir data_;
  std::mutex lock_;
  std::vector<std::string> navigated_away_;
  std::optional<test::ProgramShell> program_;
  shell::Shell* shell_ = nullptr;
};

TEST_F(AgentsInTheProgram, ADraftBecomesAnAgentInTheCreatorChatThatTheListShowsAndRuns) {
  identity_.add_account({"ada@example.com", "correct horse", "u-ada", std::string("Ada")});
  api_.reply("GET", "/api/agents",
             test::ApiReply::json(
                 200, R"([{"id":"draft-1","status":"draft","description":"Summarize my inbox"}])"));
  auto stream = api_.stream("creator-1");

  // Signed in through the welcome page, past the onboarding, into the
  // dashboard's Agents section by its sidebar.
  ASSERT_TRUE(wait_for_page(*shell_, "main"));
  ASSERT_TRUE(pump_until([&] {
    return js("return !document.getElementById('landing-view').hidden &&"
              " document.getElementById('loading-state').hidden") == "true";
  })) << js("return location.href");
  js("localStorage.setItem('quorl_onboarding_complete', 'true');"
     "document.getElementById('email-btn-toggle').click();"
     "document.getElementById('email').value = 'ada@example.com';"
     "document.getElementById('password').value = 'correct horse';"
     "document.getElementById('sign-in-btn').click(); return 0");
  ASSERT_TRUE(pump_until([&] {
    return js("return location.pathname + location.hash + ':' + document.readyState") ==
           "/app.html#home:complete";
  })) << js("return document.getElementById('error-message').textContent");
  ASSERT_TRUE(wait_for_page(*shell_, "main"));
  js("document.querySelector('.nav-item[data-route=\"agents\"]').click(); return 0");
  ASSERT_TRUE(pump_until([&] {
    return js("return document.querySelectorAll('#agents-list .agents-card.draft').length") == "1";
  })) << errors();
  // The signed-in user's identity token, as the pages get it.
  std::string token;
  ASSERT_TRUE(pump_until([&] {
    token = js("return await appShell.core.invoke('auth_get_token').catch(e => 'error: ' + e)");
    return !token.empty() && !token.starts_with("error:");
  })) << token;

  // The draft opens the creator chat with its description; sending it
  // starts the conversation linked to the draft and opens the stream.
  js("document.querySelector('#agents-list .agents-card').click(); return 0");
  ASSERT_TRUE(pump_until([&] {
    return js("return document.getElementById('agents-chat-input').value") == "Summarize my inbox";
  }));
  js("document.getElementById('agents-chat-send').click(); return 0");
  ASSERT_TRUE(pump_until([&] { return stream->wait_connected(0ms); })) << errors();
  const auto start = requests_to("POST", "/api/creator/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(json::Json::parse(start[0].body),
            json::Json::parse(R"({"initial_message":"Summarize my inbox","connected_services":[],)"
                              R"("agent_id":"draft-1"})"));

  // A question in Markdown with a link and two suggestions.
  stream->send(
      "data: {\"action\":\"thinking\"}\n\n"
      "data: {\"action\":\"ask_user\",\"text\":\"Where should the **summary** go? "
      "See [the guide](https://example.com/guide).\","
      "\"tool_args\":{\"options\":[\"Slack\",\"Email\"]}}\n\n");
  const std::string question =
      "const q = document.querySelectorAll('#agents-chat-messages .agents-chips');"
      "return q.length === 2 ? q[1].parentElement.querySelector('.agents-bubble').innerHTML : ''";
  std::string shown;
  ASSERT_TRUE(pump_until([&] {
    shown = js(question);
    return !shown.empty() && !shown.starts_with("error:");
  })) << errors();
  EXPECT_EQ(shown,
            "<p>Where should the <strong>summary</strong> go? See <a "
            "href=\"https://example.com/guide\">the guide</a>.</p>\n");

  // Its link goes to the desktop browser; the dashboard stays.
  js("document.querySelector('#agents-chat-messages a[href]').click(); return 0");
  ASSERT_TRUE(pump_until([&] { return fakes_.calls("xdg-open").size() == 1; }));
  EXPECT_EQ(fakes_.calls("xdg-open")[0], "https://example.com/guide");
  EXPECT_EQ(js("return location.pathname + location.hash"), "/app.html#agents");
  EXPECT_TRUE(navigated_away().empty());

  // A suggestion answers; the service builds the agent, and its stream ends.
  js("Array.from(document.querySelectorAll('.agents-chip')).find(c => c.textContent === 'Email')"
     ".click(); return 0");
  ASSERT_TRUE(pump_until([&] { return requests_to("POST", "/api/creator/message").size() == 1; }));
  EXPECT_EQ(json::Json::parse(requests_to("POST", "/api/creator/message")[0].body),
            json::Json::parse(R"({"session_id":"creator-1","message":"Email"})"));
  stream->send(
      "data: {\"action\":\"preview\",\"tool_args\":{\"name\":\"Inbox Digest\","
      "\"trigger_type\":\"cron\",\"cron_expression\":\"0 8 * * 1-5\","
      "\"tool_categories\":[\"email\"]}}\n\n"
      "event: progress\ndata: {\"action\":\"agent_created\",\"tool_args\":"
      "{\"agent_id\":\"agent-7\",\"agent_name\":\"Inbox Digest\"}}\n\n"
      "data: {\"action\":\"complete\",\"text\":\"Your agent is *live*.\"}\n\n");
  stream->finish();
  ASSERT_TRUE(pump_until([&] {
    return js("return [document.querySelector('.agents-success-text')?.textContent,"
              " document.querySelector('.agents-preview-name')?.textContent,"
              " document.querySelector('#agents-chat-messages .agents-chat-row:last-child"
              " .agents-bubble')?.innerHTML,"
              " document.getElementById('agents-chat-input').disabled].join('|')") ==
           "Inbox Digest is now ready.|Inbox Digest|<p>Your agent is <em>live</em>.</p>\n|true";
  })) << errors();

  // Back in the list the new agent is there; Run opens its detail, and
  // discovery finds the run in its history.
  api_.reply(
      "GET", "/api/agents",
      test::ApiReply::json(200, R"([{"id":"agent-7","name":"Inbox Digest","status":"active",)"
                                R"("trigger_type":"cron","cron_expression":"0 8 * * 1-5",)"
                                R"("tool_categories":["email"]}])"));
  api_.reply(
      "GET", "/api/agents/agent-7",
      test::ApiReply::json(200, R"({"id":"agent-7","name":"Inbox Digest","status":"active",)"
                                R"("trigger_type":"cron","cron_expression":"0 8 * * 1-5",)"
                                R"("stats":{"run_count":1,"total_tool_calls":4,)"
                                R"("last_run_duration_ms":2500,"consecutive_failures":0}})"));
  api_.reply("GET", "/api/agents/agent-7/executions",
             test::ApiReply::json(200, R"([{"id":"run-1","status":"running"}])"));
  api_.reply("POST", "/api/agents/agent-7/execute",
             test::ApiReply::json(202, R"({"accepted":true})"));
  js("document.getElementById('agents-creator-back').click(); return 0");
  const std::string card =
      "const c = document.querySelector('#agents-list .agents-card');"
      "return c ? c.querySelector('.agents-card-name').textContent + '|' +"
      " c.querySelector('.agents-trigger-badge').textContent : ''";
  ASSERT_TRUE(pump_until([&] { return js(card) == "Inbox Digest|Weekdays at 8:00 AM"; }))
      << js(card);
  js("Array.from(document.querySelectorAll('.agents-card-actions button'))"
     ".find(b => b.textContent === 'Run').click(); return 0");
  ASSERT_TRUE(
      pump_until([&] { return requests_to("POST", "/api/agents/agent-7/execute").size() == 1; }));
  ASSERT_TRUE(pump_until([&] {
    return js("return [document.querySelector('.agents-detail-title')?.textContent,"
              " document.querySelector('.agents-stats-grid')?.textContent,"
              " document.querySelector('.agents-run-widget .agents-run-label')?.textContent,"
              " document.querySelectorAll('.agents-exec').length].join('|')") ==
           "Inbox Digest|1Runs4Tool Calls2.5sLast Duration0Failures|Running...|1";
  })) << errors();
  ASSERT_TRUE(pump_until(
      [&] { return requests_to("GET", "/api/agents/agent-7/executions").size() >= 2; }, 20s));

  // Every call went to the API service with the signed-in user's token.
  for (const auto& r : api_.requests()) {
    if (!r.path.starts_with("/api/")) continue;
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer " + token) << r.target;
  }
  EXPECT_EQ(errors(), "[]");
  EXPECT_TRUE(navigated_away().empty());
}

}  // namespace
