// The relay agent dialogue over real TLS on loopback against the agent
// stand-in, which checks the SHA-512 proof against its own copy of a shared
// text made for the test: the relay list of a genuine server, the refusal of
// another one, and the agent's misbehaviour (merged and split records,
// floods, huge lengths, silence), each ending the dialogue with bounded
// time and memory.

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>
#include <vector>

#include "fakes/relay/relay_agent_fake.h"
#include "fakes/relay/silent_hosts.h"
#include "net/qn_agent_connection_handler.h"
#include "support/wait_for.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using qn_fake::RelayAgentFake;
using qn_test::WaitFor;

// Lets a QNAgentConnectionHandler hold its dialogue with a RelayAgentFake and compares the relay
// hosts it ends up with. The fixture gives both sides matching TLS settings and one shared text,
// and a test then changes one thing: the text, the agent's mode or the scripted bytes. Apart from
// the test that closes from another thread, start() returns once the dialogue is over, so the
// results are read straight after it. Its return value tells only whether the connection came up;
// whether the agent gave relays is read from haveRelayServers() and relayServers().
const std::vector<std::string> kRelayHosts = {"127.0.0.2", "127.0.0.3"};

// Makes a text of exactly the length the handler demands, new at each call, so two calls give two
// texts that both pass the length check but do not match.
std::string RandomSharedText() {
  static const char* digits = "0123456789abcdef";
  std::random_device seed;
  std::mt19937 random(seed());
  std::string text(QNAgentConnectionHandler::kSharedTextLength, '0');
  // The generator yields 32-bit values and 2^32 is a multiple of 16, so the remainder favours no
  // digit. A draw of 26 gives 26 % 16 = 10, which is 'a'.
  for (char& c : text) c = digits[random() % 16];
  return text;
}

class RelayAgentTest : public qn_test::TlsFixture {
 protected:
  std::unique_ptr<RelayAgentFake> StartAgent(RelayAgentFake::Mode mode) {
    RelayAgentFake::Options options;
    options.tls = Settings();
    options.shared_text = shared_text_;
    options.relay_hosts = kRelayHosts;
    options.mode = mode;
    auto agent = std::make_unique<RelayAgentFake>(options);
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_TRUE(agent->Start());
    return agent;
  }

  // Takes the text as a parameter so that a test can give the handler another one than the agent
  // holds.
  QNAgentConnectionSettings HandlerSettings(const std::string& sharedText) const {
    QNAgentConnectionSettings settings;
    settings.connection.transport = Settings();
    // The handler needs the test's own CA to accept the agent's certificate, which no system store
    // knows.
    settings.connection.transport.ca_file = certs_.ca.string();
    settings.shared_text = sharedText;
    return settings;
  }

  // GoogleTest builds a new fixture for each test, so each test has its own text.
  const std::string shared_text_ = RandomSharedText();
};

TEST_F(RelayAgentTest, GenuineServerGetsTheRelayHostsAndNeverShowsTheSharedText) {
  auto agent = StartAgent(RelayAgentFake::Mode::kNormal);
  std::vector<std::string> answers;
  for (int dialogue = 0; dialogue < 2; ++dialogue) {
    QNAgentConnectionHandler handler("127.0.0.1", agent->port(), HandlerSettings(shared_text_));
    ASSERT_TRUE(handler.start());
    EXPECT_TRUE(handler.haveRelayServers());
    EXPECT_EQ(handler.relayServers(), kRelayHosts);
    handler.close();
    // The agent keeps only the last answer, so it is copied before the next dialogue replaces it.
    answers.push_back(agent->last_answer());
  }
  EXPECT_EQ(agent->valid_proofs(), 2);
  EXPECT_EQ(agent->invalid_proofs(), 0);
  // The shared text is the same in both dialogues, so only the challenge can make the answers
  // differ.
  EXPECT_NE(answers[0], answers[1]) << "each challenge gives another proof";
  EXPECT_TRUE(log_.Contains("Authentication Success"));
  // Looking for the first 32 characters finds a shortened copy of the text as well as a whole one.
  EXPECT_FALSE(log_.Contains(shared_text_.substr(0, 32)));
  EXPECT_EQ(answers[0].find(shared_text_.substr(0, 32)), std::string::npos);
}

TEST_F(RelayAgentTest, AnotherSharedTextIsRefusedAndGivesNoRelayHosts) {
  auto agent = StartAgent(RelayAgentFake::Mode::kNormal);
  // The other text has the right length, so it gets past the configuration check and fails only at
  // the agent's comparison.
  QNAgentConnectionHandler handler("127.0.0.1", agent->port(), HandlerSettings(RandomSharedText()));
  EXPECT_TRUE(handler.start()) << "the connection itself came up";
  EXPECT_FALSE(handler.haveRelayServers());
  EXPECT_TRUE(handler.relayServers().empty());
  EXPECT_EQ(agent->invalid_proofs(), 1);
  EXPECT_TRUE(log_.Contains("[QNAgentConnectionHandler] invalid hash"));
}

TEST_F(RelayAgentTest, SharedTextThatIsNotConfiguredStopsBeforeAnyTraffic) {
  auto agent = StartAgent(RelayAgentFake::Mode::kNormal);
  // One text is empty and the other is one character short, so a text that is merely not empty is
  // not enough.
  for (const std::string& text : {std::string(), shared_text_.substr(1)}) {
    QNAgentConnectionHandler handler("127.0.0.1", agent->port(), HandlerSettings(text));
    EXPECT_FALSE(handler.start());
    EXPECT_FALSE(handler.haveRelayServers());
  }
  EXPECT_EQ(agent->connections(), 0);
  EXPECT_TRUE(log_.Contains("shared text is not configured"));
}

TEST_F(RelayAgentTest, UnreachableAgentFailsTheStart) {
  int port = 0;
  {
    // This agent lives only to get a port number; once the block ends, nothing listens there and
    // the connection is refused.
    auto agent = StartAgent(RelayAgentFake::Mode::kNormal);
    port = agent->port();
  }
  QNAgentConnectionHandler handler("127.0.0.1", port, HandlerSettings(shared_text_));
  EXPECT_FALSE(handler.start());
  EXPECT_FALSE(handler.haveRelayServers());
  EXPECT_TRUE(log_.Contains("Couldn't connect socket"));
}

TEST_F(RelayAgentTest, CloseEndsAStartHeldInTheHandshakeOfAnAgentThatNeverAnswers) {
  qn_fake::SilentHosts agent({"127.0.0.1"});
  ASSERT_NE(agent.port(), 0);
  auto settings = HandlerSettings(shared_text_);
  // Longer than the test waits: only the close can end the handshake in time.
  settings.connection.transport.io_timeout = 30s;
  settings.dialogue_timeout = 30s;
  QNAgentConnectionHandler handler("127.0.0.1", agent.port(), settings);
  // start() blocks in the handshake, so it runs on a second thread. The future is declared after
  // the handler and is destroyed first, which waits for that thread while the handler still
  // exists.
  auto starting = std::async(std::launch::async, [&] { return handler.start(); });
  // Closing before the agent was reached would test a start that had not got as far as the
  // handshake.
  ASSERT_TRUE(WaitFor([&] { return agent.HostsReached() == 1; }));
  handler.close();
  ASSERT_EQ(starting.wait_for(5s), std::future_status::ready) << "the close waited for the handshake";
  EXPECT_FALSE(starting.get());
  EXPECT_FALSE(handler.haveRelayServers());
}

// One way for the agent to misbehave and what the handler must be left with. The 10 s default is
// ample for agents that do answer; the silence case sets 200 ms so that the test itself stays
// short.
struct MisbehaviourCase {
  const char* name;
  RelayAgentFake::Mode mode;
  std::vector<std::string> hosts;
  const char* log_text;  // a line the dialogue's end must leave; empty: none
  std::chrono::milliseconds dialogue_timeout = 10s;
};

class RelayAgentMisbehaviourTest : public RelayAgentTest, public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(RelayAgentMisbehaviourTest, DialogueEndsWithTheListItEarned) {
  auto agent = StartAgent(GetParam().mode);
  auto settings = HandlerSettings(shared_text_);
  settings.dialogue_timeout = GetParam().dialogue_timeout;
  QNAgentConnectionHandler handler("127.0.0.1", agent->port(), settings);
  // True in every mode, the refusal and the silence included, because the TLS connection did come
  // up.
  ASSERT_TRUE(handler.start());
  EXPECT_EQ(handler.relayServers(), GetParam().hosts);
  EXPECT_EQ(handler.haveRelayServers(), !GetParam().hosts.empty());
  if (*GetParam().log_text != '\0') {
    EXPECT_TRUE(log_.Contains(GetParam().log_text)) << log_.Text();
  }
  handler.close();
  EXPECT_TRUE(WaitFor([&] { return agent->connections() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RelayAgentMisbehaviourTest,
    ::testing::Values(
        MisbehaviourCase{"refusal", RelayAgentFake::Mode::kRefuse, {}, "[QNAgentConnectionHandler] invalid hash"},
        MisbehaviourCase{"list_without_challenge", RelayAgentFake::Mode::kNoChallenge, kRelayHosts, ""},
        MisbehaviourCase{"result_and_list_in_one_record", RelayAgentFake::Mode::kMerged, kRelayHosts,
                         "Authentication Success"},
        MisbehaviourCase{"messages_split_over_records", RelayAgentFake::Mode::kSplitRecords, kRelayHosts,
                         "Authentication Success"},
        MisbehaviourCase{"list_as_one_string", RelayAgentFake::Mode::kListAsString, {"127.0.0.2"}, ""},
        MisbehaviourCase{
            "endless_results", RelayAgentFake::Mode::kEndlessResults, {}, "dialogue ended after 16 messages"},
        MisbehaviourCase{"huge_length", RelayAgentFake::Mode::kHugeLength, {}, "exceeds the limit of 65536 bytes"},
        MisbehaviourCase{"silence", RelayAgentFake::Mode::kSilence, {}, "no complete message within 200 ms", 200ms}),
    [](const ::testing::TestParamInfo<MisbehaviourCase>& info) { return std::string(info.param.name); });

// Scripted first messages, each followed at once by the relay list: the list
// is kept only when the message before it let the dialogue go on.
struct ScriptCase {
  const char* name;
  // Raw bytes, with the framing already in them, so that a case can also send something other than
  // a framed message, such as four zero bytes.
  std::string first;
  std::vector<std::string> hosts;
};

class RelayAgentScriptTest : public RelayAgentTest, public ::testing::WithParamInterface<ScriptCase> {};

// A result of -1 ends the dialogue and the list behind it is never used, as with text that is not
// JSON or the unknown type 9. A result whose value is missing or is text counts as accepted, so
// both hosts are kept.
TEST_P(RelayAgentScriptTest, OnlyAnAcceptedResultLetsTheDialogueGoOn) {
  // Filled in here and not by StartAgent, which has no place for a script. The agent gets no
  // shared text, since it sends fixed bytes whatever the handler answers.
  RelayAgentFake::Options options;
  options.tls = Settings();
  options.mode = RelayAgentFake::Mode::kScript;
  options.script =
      GetParam().first + RelayAgentFake::Framed(R"({"message_type":7,"rs_list":["127.0.0.2","127.0.0.3"]})");
  RelayAgentFake agent(options);
  ASSERT_TRUE(agent.Start());
  QNAgentConnectionHandler handler("127.0.0.1", agent.port(), HandlerSettings(shared_text_));
  ASSERT_TRUE(handler.start());
  EXPECT_EQ(handler.relayServers(), GetParam().hosts);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, RelayAgentScriptTest,
    ::testing::Values(
        ScriptCase{"empty_message", std::string(4, '\0'), {}},
        ScriptCase{"not_json", RelayAgentFake::Framed("relay please"), {}},
        ScriptCase{"no_message_type", RelayAgentFake::Framed(R"({"value":"x"})"), {}},
        ScriptCase{"unknown_type", RelayAgentFake::Framed(R"({"message_type":9,"value":1})"), {}},
        ScriptCase{"challenge_not_base64", RelayAgentFake::Framed(R"({"message_type":1,"value":"!!!!"})"), {}},
        ScriptCase{"challenge_without_value", RelayAgentFake::Framed(R"({"message_type":1})"), {}},
        ScriptCase{"refused_result", RelayAgentFake::Framed(R"({"message_type":3,"value":-1})"), {}},
        ScriptCase{"result_value_text", RelayAgentFake::Framed(R"({"message_type":3,"value":"x"})"), kRelayHosts},
        ScriptCase{"result_without_value", RelayAgentFake::Framed(R"({"message_type":3})"), kRelayHosts}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

}  // namespace
