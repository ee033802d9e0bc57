// Is-compiled questions sent ahead of their answers, against the scriptable
// peer on loopback: answers matched in order, the window, a server request
// among the answers, and the faults that must end the run as a broken
// connection without an unconfirmed answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "is_compiled_questions.h"
#include "korvo_connection_manager.h"
#include "message_ids.h"
#include "messages_requests.h"
#include "sealing.h"
#include "test_peer.h"
#include "test_support.h"

namespace {

using namespace plexa_test::ids;
using namespace std::chrono_literals;

using korvo::devserver::BodyReader;
using korvo::devserver::BodyWriter;
using korvo::devserver::Bytes;
using korvo::devserver::Exchange;
using korvo::devserver::Frame;
using korvo::devserver::hexBytes;
using korvo::devserver::TestPeer;
using korvo::lib_base::askIsCompiled;
using korvo::lib_base::IsCompiledQuestions;
using korvo::lib_base::KorvoConnectionManager;

std::string nameOf(std::size_t i) { return "Q" + std::to_string(i) + ".PRW"; }
double checksumOf(std::size_t i) { return 1000.0 + static_cast<double>(i); }
// The answer the peer gives to question i in these tests.
bool heldByPeer(std::size_t i) { return i % 3 == 0; }

class IsCompiledQuestionsTest : public ::testing::Test {
 protected:
  std::unique_ptr<KorvoConnectionManager> connect(TestPeer& peer) {
    korvo::compile::EnvironmentInfo env;
    env.server = "127.0.0.1";
    env.port = std::to_string(peer.port());
    env.serverVersion = "131227A";
    env.environment = "ENV01";
    env.user = "admin";
    env.passwordCipher = korvo::sealText("secret", korvo::passwordPassPhrase());
    auto connection = std::make_unique<KorvoConnectionManager>(env);
    // Every wait of the client is bounded, so a test that goes wrong ends.
    connection->setWaitLimit(20000);
    EXPECT_TRUE(connection->start());
    return connection;
  }

  // Scripts the replies to questions [from, to): question i is answered heldByPeer(i).
  static void scriptAnswers(TestPeer& peer, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      peer.on(kIsCompiled).reply(BodyWriter().flag(heldByPeer(i)));
  }

  static std::vector<std::pair<std::string, double>> questions(std::size_t n) {
    std::vector<std::pair<std::string, double>> list;
    for (std::size_t i = 0; i < n; ++i) list.emplace_back(nameOf(i), checksumOf(i));
    return list;
  }

  // The questions the peer received, as asked: name and checksum in order.
  static void expectQuestionsInOrder(const TestPeer& peer, std::size_t n) {
    std::vector<Frame> asked;
    for (const Frame& f : peer.requests())
      if (f.id == kIsCompiled) asked.push_back(f);
    ASSERT_EQ(asked.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      BodyReader r(asked[i].body);
      EXPECT_EQ(r.string(), nameOf(i));
      EXPECT_EQ(r.uint32(), static_cast<std::uint32_t>(checksumOf(i)));
    }
  }

  plexa_test::TempDir dir_;
  plexa_test::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
};

struct OrderCase {
  const char* name;
  std::size_t questions;
  std::size_t window;
};

class AnswersInOrder : public IsCompiledQuestionsTest,
                       public ::testing::WithParamInterface<OrderCase> {};

TEST_P(AnswersInOrder, EachAnswerGoesToItsQuestion) {
  const OrderCase& c = GetParam();
  TestPeer peer;
  scriptAnswers(peer, 0, c.questions);
  auto connection = connect(peer);
  const std::vector<bool> held = askIsCompiled(*connection, questions(c.questions), c.window);
  ASSERT_EQ(held.size(), c.questions);
  for (std::size_t i = 0; i < c.questions; ++i) EXPECT_EQ(held[i], heldByPeer(i)) << i;
  expectQuestionsInOrder(peer, c.questions);
  EXPECT_TRUE(peer.scriptDone());
  EXPECT_TRUE(peer.errors().empty());
  // The connection is still one request at a time after the questions.
  peer.on(kTmpDir).reply(BodyWriter().string("C:\\tmp"));
  korvo::lib_base::MessageDbgTmpDir request(connection->component(), "ENV01");
  connection->sendMessage(&request);
  EXPECT_EQ(request.dir, "C:\\tmp");
}

INSTANTIATE_TEST_SUITE_P(Windows, AnswersInOrder,
                         ::testing::Values(OrderCase{"OneAtATime", 10, 1},
                                           OrderCase{"FewerThanTheWindow", 5, 64},
                                           OrderCase{"ManyWindows", 500, 64},
                                           OrderCase{"SmallWindow", 37, 4},
                                           OrderCase{"WindowNotAMultipleOfTheChunk", 100, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IsCompiledQuestionsTest, SendsAheadUpToTheWindowAndNoFurther) {
  constexpr std::size_t kWindow = 16;
  constexpr std::size_t kQuestions = 40;
  TestPeer peer;
  // No answer leaves until the test lets it.
  peer.on(kIsCompiled).holdUntilReleased(20s).reply(BodyWriter().flag(heldByPeer(0)));
  scriptAnswers(peer, 1, kQuestions);
  auto connection = connect(peer);
  IsCompiledQuestions asker(*connection, kWindow);
  // A whole window is asked without an answer.
  auto window = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < kWindow; ++i) asker.ask(nameOf(i), checksumOf(i), i);
  });
  ASSERT_EQ(window.wait_for(20s), std::future_status::ready) << "the window waited for an answer";
  window.get();
  EXPECT_EQ(asker.unanswered(), kWindow);
  EXPECT_TRUE(asker.takeAnswers().empty());
  // One more needs the first answer first.
  auto beyond = std::async(std::launch::async,
                           [&] { asker.ask(nameOf(kWindow), checksumOf(kWindow), kWindow); });
  EXPECT_EQ(beyond.wait_for(300ms), std::future_status::timeout) << "asked beyond the window";
  peer.releaseHeld();
  beyond.get();
  for (std::size_t i = kWindow + 1; i < kQuestions; ++i) asker.ask(nameOf(i), checksumOf(i), i);
  asker.finish();
  EXPECT_EQ(asker.unanswered(), 0u);
  const auto answers = asker.takeAnswers();
  ASSERT_EQ(answers.size(), kQuestions);
  for (std::size_t i = 0; i < kQuestions; ++i) {
    EXPECT_EQ(answers[i].token, i);
    EXPECT_EQ(answers[i].compiled, heldByPeer(i)) << i;
  }
  expectQuestionsInOrder(peer, kQuestions);
}

TEST_F(IsCompiledQuestionsTest, ServerRequestAmongTheAnswersIsServedFirst) {
  constexpr std::size_t kQuestions = 20;
  TestPeer peer;
  scriptAnswers(peer, 0, 5);
  // The sixth answer comes after an idle notice that the client answers.
  peer.on(kIsCompiled)
      .serverRequest(korvo::devserver::dbgIdleRequest(7))
      .reply(BodyWriter().flag(heldByPeer(5)));
  scriptAnswers(peer, 6, kQuestions);
  auto connection = connect(peer);
  const std::vector<bool> held = askIsCompiled(*connection, questions(kQuestions), 64);
  for (std::size_t i = 0; i < kQuestions; ++i) EXPECT_EQ(held[i], heldByPeer(i)) << i;
  const auto answers = peer.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, kAnswer);
  EXPECT_EQ(answers[0].component, 7);
  EXPECT_EQ(answers[0].body, hexBytes("30"));
  expectQuestionsInOrder(peer, kQuestions);
  EXPECT_TRUE(peer.errors().empty());
}

struct FaultCase {
  const char* name;
  // Scripts the reply to the question that goes wrong.
  std::function<void(Exchange&)> script;
  // The error values (generic category) it may end with: a close is seen as
  // the end of the stream, or as a reset when the peer closed with questions
  // unread, or on a write that was still under way.
  std::vector<boost::system::errc::errc_t> errors;
  // Every answer before the fault is read. Not so for a close: the peer
  // closes with questions unread, so its system resets the connection and
  // drops the answers it had not sent yet.
  bool allAnswersBefore;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class BrokenMidWindow : public IsCompiledQuestionsTest,
                        public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BrokenMidWindow, EndsAsABrokenConnectionWithOnlyTheAnswersRead) {
  const FaultCase& c = GetParam();
  constexpr std::size_t kWindow = 64;
  constexpr std::size_t kAnswered = kWindow / 2;
  TestPeer peer;
  // The first answer waits until every question is written, so the fault
  // meets the client while it reads.
  peer.on(kIsCompiled).holdUntilReleased(20s).reply(BodyWriter().flag(heldByPeer(0)));
  scriptAnswers(peer, 1, kAnswered);
  c.script(peer.on(kIsCompiled));
  scriptAnswers(peer, kAnswered + 1, kWindow);
  auto connection = connect(peer);
  IsCompiledQuestions asker(*connection, kWindow);
  // A whole window: written without reading an answer.
  for (std::size_t i = 0; i < kWindow; ++i) asker.ask(nameOf(i), checksumOf(i), i);
  peer.releaseHeld();
  bool raised = false;
  try {
    asker.finish();
  } catch (const boost::system::system_error& e) {
    raised = true;
    EXPECT_TRUE(std::any_of(c.errors.begin(), c.errors.end(),
                            [&](auto error) { return e.code() == error; }))
        << e.code().message() << ": " << e.what();
  }
  EXPECT_TRUE(raised);
  // Only answers the peer sent count, in order; every later question stays unanswered.
  const auto answers = asker.takeAnswers();
  if (c.allAnswersBefore)
    EXPECT_EQ(answers.size(), kAnswered);
  else
    EXPECT_LE(answers.size(), kAnswered);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].token, i);
    EXPECT_EQ(answers[i].compiled, heldByPeer(i));
  }
  EXPECT_EQ(asker.unanswered(), kWindow - answers.size());
}

namespace errc = boost::system::errc;
const std::vector<errc::errc_t> kBadMessage = {errc::bad_message};
const std::vector<errc::errc_t> kClosed = {errc::operation_not_supported, errc::connection_reset,
                                           errc::broken_pipe};

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenMidWindow,
    ::testing::Values(FaultCase{"ClosedAfterHalfTheWindow",
                                [](Exchange& e) { e.closeConnection(); }, kClosed, false},
                      FaultCase{"ClosedInsideAnAnswer",
                                [](Exchange& e) {
                                  const Bytes whole =
                                      korvo::devserver::encodeFrame(1, kAnswer, Bytes{1});
                                  e.raw(Bytes(whole.begin(), whole.begin() + 10)).closeConnection();
                                },
                                kClosed, false},
                      // A compile's answer (status and text) where the question's flag belongs.
                      FaultCase{"AnswerOfACompile",
                                [](Exchange& e) { e.reply(BodyWriter().flag(true).string("")); },
                                kBadMessage, true},
                      FaultCase{"EmptyAnswer", [](Exchange& e) { e.reply(Bytes{}); }, kBadMessage,
                                true},
                      FaultCase{"UnknownMessage",
                                [](Exchange& e) {
                                  e.notice(Frame{1, 0x1234, {}});
                                },
                                kBadMessage, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
