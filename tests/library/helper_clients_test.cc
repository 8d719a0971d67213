// The two helper clients: their requests and the reading of the replies, and
// the exchange with its attempts, restarts and per-thread connections, over
// real sockets to the fake helper program.

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/json_parser.h"
#include "library/fake_helper_folder.h"
#include "library/qn_gd_client.h"
#include "library/qn_mediainfo_client.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

using qn_test::FakeHelperFolder;
using qn_test::WaitFor;
using std::chrono::milliseconds;

// The array deleter is needed because the buffer comes from new[]. The extra byte stays unset and
// is left out of the length passed on, so a reader that counted on a terminator would go wrong.
std::shared_ptr<unsigned char> Bytes(const std::string& text) {
  std::shared_ptr<unsigned char> bytes(new unsigned char[text.size() + 1], std::default_delete<unsigned char[]>());
  std::memcpy(bytes.get(), text.data(), text.size());
  return bytes;
}

// Judges a reply without any helper process; the length is that of the text, not of the larger
// buffer behind it.
std::shared_ptr<QNMediaInfoCommandResult> Interpret(const std::string& reply) {
  return QNMediaInfoClient::InterpretResult(Bytes(reply), static_cast<unsigned>(reply.size()));
}

// The values go into the JSON unescaped, so a quote or backslash in an argument would break the
// reply. Numbers are sent as JSON strings, and the duration is in milliseconds: "2500" is read as
// 2.5 seconds.
std::string Reply(const std::string& releasedDate, const std::string& duration, const std::string& track) {
  return R"({"Title":"Song","Released_Date":")" + releasedDate + R"(","Genre":"Jazz","Duration":")" + duration +
         R"(","Performer":"Singer","Album":"Record","Album/Performer":"Band","Track/Position":")" + track +
         R"(","Description":"Live","Rating":"5","FileExtension":"mp3"})";
}

TEST(MediaInfoReplyTest, ReadsEveryField) {
  const auto result = Interpret(Reply("2009-05-01", "2500", "7"));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->title, "Song");
  EXPECT_EQ(result->year, 2009);
  EXPECT_EQ(result->genre, "Jazz");
  EXPECT_DOUBLE_EQ(result->duration, 2.5);
  EXPECT_EQ(result->artist, "Singer");
  EXPECT_EQ(result->album, "Record");
  EXPECT_EQ(result->albumArtist, "Band");
  EXPECT_EQ(result->track, 7);
  EXPECT_EQ(result->description, "Live");
  EXPECT_EQ(result->rating, "5");
  EXPECT_EQ(result->extension, "mp3");
  // The reply carries none of these three, so they must keep their empty values.
  EXPECT_EQ(result->rowid, 0);
  EXPECT_TRUE(result->path.empty());
  EXPECT_EQ(result->libType, 0);
}

// The first three members are the texts put into the reply, the last three the numbers expected
// from them.
struct NumberCase {
  const char* releasedDate;
  const char* duration;
  const char* track;
  int year;
  double seconds;
  int trackNumber;
};

class MediaInfoNumbersTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(MediaInfoNumbersTest, ReadsLeadingNumbers) {
  const auto& c = GetParam();
  const auto result = Interpret(Reply(c.releasedDate, c.duration, c.track));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->year, c.year);
  EXPECT_DOUBLE_EQ(result->duration, c.seconds);
  EXPECT_EQ(result->track, c.trackNumber);
}

// Reading stops at the first character that does not fit: "3/12" gives 3 and "2009-05-01 UTC"
// gives 2009. Text that starts with a letter gives 0, as does a number out of range, here a year
// too large for an int and a duration beyond a double. A negative track is kept.
INSTANTIATE_TEST_SUITE_P(Texts, MediaInfoNumbersTest,
                         ::testing::Values(NumberCase{"2009", "2500", "7", 2009, 2.5, 7},
                                           NumberCase{"2009-05-01 UTC", "1234.5", "3/12", 2009, 1.2345, 3},
                                           NumberCase{"", "", "", 0, 0.0, 0},
                                           NumberCase{"UTC 2009", "abc", "x7", 0, 0.0, 0},
                                           NumberCase{"99999999999", "1e309", "-2", 0, 0.0, -2}));

// An empty object is valid JSON but holds no field, so it counts as unusable just like an array,
// plain text or an object that breaks off inside a string.
TEST(MediaInfoReplyTest, UnusableRepliesGiveNothing) {
  for (const std::string reply : {"{}", "", "not json", "[1,2]", R"({"Title":"cut)"}) {
    EXPECT_EQ(Interpret(reply), nullptr) << reply;
  }
  // Differs from the empty text above, which still comes with a buffer.
  EXPECT_EQ(QNMediaInfoClient::InterpretResult(nullptr, 0), nullptr);
}

// One known field is enough for a result; absent texts come out empty and an absent year as 0.
TEST(MediaInfoReplyTest, MissingFieldsReadEmpty) {
  const auto result = Interpret(R"({"Title":"Only"})");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->title, "Only");
  EXPECT_TRUE(result->artist.empty());
  EXPECT_EQ(result->year, 0);
}

// Runs a client against the fake helper. A test sets the fake's mode through the environment first
// and starts the client afterwards, because a process gets its environment when it starts. The
// folder's constructor clears the mode, so that must not be set any earlier.
class HelperExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.Install("quarnel_mediainfo");
    folder_.Install("quarnel_gd");
  }
  // Also runs after a failed ASSERT in the test body, so no helper outlives the temporary folder.
  // A test starts one client or none, hence the null checks.
  void TearDown() override {
    if (client_ != nullptr) {
      client_->StopProcess();
    }
    if (gd_ != nullptr) {
      gd_->StopProcess();
    }
  }

  // EXPECT instead of ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. The client is kept in the fixture so that TearDown can stop it.
  QNMediaInfoClient& StartMediaInfo(QNHelperProcessTiming timing = FakeHelperFolder::FastTiming()) {
    client_ = std::make_shared<QNMediaInfoClient>(3, folder_.logs(), folder_.helpers(), timing);
    EXPECT_TRUE(client_->StartProcess());
    return *client_;
  }

  QNGDClient& StartGD() {
    gd_ = std::make_shared<QNGDClient>(3, folder_.logs(), folder_.helpers(), FakeHelperFolder::FastTiming());
    EXPECT_TRUE(gd_->StartProcess());
    return *gd_;
  }

  // Members are destroyed in reverse order: the clients go first, then the folder their helpers
  // use, and the log capture last, so it still takes what the others write on their way out.
  qn_test::LogCapture log_{3};
  FakeHelperFolder folder_;
  std::shared_ptr<QNMediaInfoClient> client_;
  std::shared_ptr<QNGDClient> gd_;
};

TEST_F(HelperExchangeTest, MediaInfoRequestAndReply) {
  auto& client = StartMediaInfo();
  const auto file = folder_.MediaFile("Blue Train.flac");
  bool answered = false;
  const auto result = client.ExecuteCommand(file.string(), answered);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(answered);
  EXPECT_EQ(result->title, "Blue Train");
  EXPECT_DOUBLE_EQ(result->duration, 2.5);
  EXPECT_EQ(result->extension, "flac");

  // A file the helper cannot open: an answer, but no metadata.
  EXPECT_EQ(client.ExecuteCommand((folder_.root() / "gone.mp3").string(), answered), nullptr);
  // The flag tells the two kinds of null result apart: true means the helper replied without
  // usable metadata, false means the exchange itself failed.
  EXPECT_TRUE(answered);

  // The request for the missing file reached the helper too, which shows that the client leaves
  // the check for existence to it.
  ASSERT_EQ(folder_.Requests().size(), 2U);
  JSON::JSONParser request;
  const auto text = folder_.Requests().front();
  ASSERT_EQ(request.parse(text.data(), static_cast<unsigned>(text.size())), JSON::JSONParser::kParseOk);
  EXPECT_EQ(request.nodes().size(), 1U);
  ASSERT_NE(request.node("filePath"), nullptr);
  EXPECT_EQ(request.node("filePath")->stringValue, file.string());
}

// Tells how a reply is judged: with cacheOnly set, a missing thumbnail counts as success without
// an image; with it clear, the same situation is a failure.
struct ThumbnailCase {
  const char* name;
  bool fileExists;
  bool cacheOnly;
  bool success;
  bool pngReply;
};

class ThumbnailReplyTest : public HelperExchangeTest, public ::testing::WithParamInterface<ThumbnailCase> {};

TEST_P(ThumbnailReplyTest, JudgesTheReplyLength) {
  const auto& c = GetParam();
  auto& gd = StartGD();
  QNGDClient::Request request;
  request.path = c.fileExists ? folder_.MediaFile("p.jpg").string() : (folder_.root() / "none.jpg").string();
  request.width = 480;
  request.height = 800;
  request.fullScreen = true;
  // Equal to 2^53 - 1; it is compared below as an integer, so a detour that lost digits would
  // show.
  request.resourceId = 9007199254740991ULL;
  request.thumbnailFolder = "thumbnail/";
  request.defaultThumbnailFolder = "./res";
  request.cacheOnly = c.cacheOnly;

  // A placeholder image and an odd size, so that a failed call can be shown to leave both outputs
  // untouched.
  auto image = std::shared_ptr<unsigned char>(new unsigned char[1], std::default_delete<unsigned char[]>());
  const auto before = image;
  unsigned size = 12345;
  EXPECT_EQ(gd.ExecuteCommand(request, image, size), c.success);
  if (c.success && c.pngReply) {
    EXPECT_GT(size, 8U);
    EXPECT_EQ(std::memcmp(image.get(), "\x89PNG", 4), 0);
  } else if (c.success) {
    // Success without a thumbnail is handed over as a single zero byte, so callers have to look at
    // the size before they treat the bytes as an image.
    EXPECT_EQ(size, 1U);
    EXPECT_EQ(image.get()[0], 0);
  } else {
    EXPECT_EQ(image, before);
    EXPECT_EQ(size, 12345U);
  }

  // A refusal by the helper is still a reply, so even the failing case sends its request once and
  // is not tried again.
  ASSERT_EQ(folder_.Requests().size(), 1U);
  const auto text = folder_.Requests().front();
  JSON::JSONParser parsed;
  ASSERT_EQ(parsed.parse(text.data(), static_cast<unsigned>(text.size())), JSON::JSONParser::kParseOk);
  // The exact count catches a field added to the request, which the lookups by name below would
  // miss.
  EXPECT_EQ(parsed.nodes().size(), 8U);
  EXPECT_EQ(parsed.node("_path")->stringValue, request.path);
  EXPECT_EQ(parsed.node("_width")->intValue, 480);
  EXPECT_EQ(parsed.node("_height")->intValue, 800);
  EXPECT_TRUE(parsed.node("_full_screen")->boolValue);
  EXPECT_EQ(parsed.node("_resource_id")->intValue, 9007199254740991LL);
  EXPECT_EQ(parsed.node("_thumbnail_folder")->stringValue, "thumbnail/");
  EXPECT_EQ(parsed.node("_default_thumbnail_folder")->stringValue, "./res");
  EXPECT_EQ(parsed.node("_cache_only")->boolValue, c.cacheOnly);
}

INSTANTIATE_TEST_SUITE_P(Replies, ThumbnailReplyTest,
                         ::testing::Values(ThumbnailCase{"Png", true, false, true, true},
                                           ThumbnailCase{"NoThumbnail", false, false, false, false},
                                           ThumbnailCase{"NoThumbnailCacheOnly", false, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With all 32 bits set, a detour through a signed int would put -1 into the request instead of
// 4294967295.
TEST(ThumbnailRequestTest, WidthsAreWidenedWithoutSign) {
  QNGDClient::Request request;
  request.width = 0xFFFFFFFFU;
  const std::string text = QNGDClient::RequestText(request);
  JSON::JSONParser parsed;
  ASSERT_EQ(parsed.parse(text.data(), static_cast<unsigned>(text.size())), JSON::JSONParser::kParseOk);
  EXPECT_EQ(parsed.node("_width")->intValue, 4294967295LL);
}

// The expected starts are the first one plus one restart for each dropped reply: 2 drops give 3
// starts, 3 drops give 4.
struct DropCase {
  const char* name;
  int drops;
  bool answered;
  size_t starts;
};

class FailedReceiveTest : public HelperExchangeTest, public ::testing::WithParamInterface<DropCase> {};

// Each failed receive makes the helper quit (SIGQUIT) and start again before
// the next attempt; three failures end the exchange.
TEST_P(FailedReceiveTest, QuitsRestartsAndRetries) {
  FakeHelperFolder::SetMode("drop");
  setenv("FAKE_HELPER_DROP_COUNT", std::to_string(GetParam().drops).c_str(), 1);
  auto& client = StartMediaInfo();
  bool answered = false;
  const auto result = client.ExecuteCommand(folder_.MediaFile("a.mp3").string(), answered);
  EXPECT_EQ(result != nullptr, GetParam().answered);
  EXPECT_EQ(answered, GetParam().answered);
  // The last restart is done, but the new helper may still be starting.
  EXPECT_TRUE(WaitFor([&] { return folder_.Starts().size() == GetParam().starts; })) << folder_.Starts().size();
  EXPECT_TRUE(log_.Contains("Sending SIGQUIT to " + std::to_string(folder_.Starts().front().pid)));
  // Three in both cases: two dropped requests and the answered one, or three dropped ones. The
  // restart after the last failure is not followed by a fourth attempt.
  EXPECT_EQ(folder_.Requests().size(), 3U);
}

INSTANTIATE_TEST_SUITE_P(Attempts, FailedReceiveTest,
                         ::testing::Values(DropCase{"TwoFailuresThenReply", 2, true, 3},
                                           DropCase{"ThreeFailures", 3, false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each of the three attempts runs into the 100 ms receive bound, then the helper outlasts the 100
// ms grace after SIGQUIT and is killed. With the first start that makes four starts, and the last
// helper is left ready for later exchanges.
TEST_F(HelperExchangeTest, HelperThatNeverRepliesIsQuitAndKilledWhenItIgnoresQuit) {
  FakeHelperFolder::SetMode("never_reply,ignore_sigquit");
  auto timing = FakeHelperFolder::FastTiming();
  timing.receiveTimeout = milliseconds(100);
  timing.stopGrace = milliseconds(100);
  auto& client = StartMediaInfo(timing);
  // Starts as true, so the check below proves that the call wrote false.
  bool answered = true;
  EXPECT_EQ(client.ExecuteCommand(folder_.MediaFile("a.mp3").string(), answered), nullptr);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(log_.Contains("Sending SIGKILL to " + std::to_string(folder_.Starts().front().pid)));
  EXPECT_TRUE(WaitFor([&] { return folder_.Starts().size() == 4U; })) << folder_.Starts().size();
  EXPECT_TRUE(client.IsProcessReady());
}

// A reply cut short closes the connection; the next attempt reconnects, and
// the helper itself is fine, so it is not restarted.
TEST_F(HelperExchangeTest, ReplyCutShortIsRetriedOnANewConnection) {
  FakeHelperFolder::SetMode("cut");
  setenv("FAKE_HELPER_DROP_COUNT", "1", 1);
  auto& client = StartMediaInfo();
  const auto result = client.ExecuteCommand(folder_.MediaFile("a.mp3").string());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->title, "a");
  EXPECT_EQ(folder_.Starts().size(), 1U);
  // The request with the cut reply and its repeat, both taken by the same helper process.
  EXPECT_EQ(folder_.Requests().size(), 2U);
  EXPECT_NE(client.ExecuteCommand(folder_.MediaFile("b.mp3").string()), nullptr);
  // The new connection took the place of the closed one for this thread, so the count stays at
  // one.
  EXPECT_EQ(client.ConnectionCount(), 1U);
}

TEST_F(HelperExchangeTest, LaterExchangesReconnectAfterTheHelperRestarted) {
  auto& client = StartMediaInfo();
  const auto file = folder_.MediaFile("a.mp3");
  // Leaves this thread with an open connection to the helper that is killed next; the last
  // exchange has to replace it.
  ASSERT_NE(client.ExecuteCommand(file.string()), nullptr);
  const pid_t first = client.pid();
  // -1 (no helper) would signal every process of this user.
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  // Both conditions are needed: right after the kill the client may still report the old helper as
  // ready, and a new pid alone does not mean that the new helper can be reached.
  ASSERT_TRUE(WaitFor([&] { return client.pid() != first && client.IsProcessReady(); }));
  EXPECT_NE(client.ExecuteCommand(file.string()), nullptr);
}

TEST_F(HelperExchangeTest, EachThreadHasItsOwnConnection) {
  auto& client = StartMediaInfo();
  const auto file = folder_.MediaFile("a.mp3").string();
  ASSERT_NE(client.ExecuteCommand(file), nullptr);
  std::thread::id otherId;
  std::thread other([&] {
    // Taken inside the thread, because a joined std::thread gives back an empty id.
    otherId = std::this_thread::get_id();
    EXPECT_NE(client.ExecuteCommand(file), nullptr);
  });
  other.join();
  // The connection of the finished thread is still counted; it goes away when StopCommunication is
  // called with that thread's id.
  EXPECT_EQ(client.ConnectionCount(), 2U);
  EXPECT_TRUE(log_.Contains("Add socket for [quarnel_mediainfo] Thread/socket count:2"));

  client.StopCommunication(otherId);
  EXPECT_EQ(client.ConnectionCount(), 1U);
  EXPECT_TRUE(log_.Contains("Remove socket for [quarnel_mediainfo] Thread/socket count:1"));
  EXPECT_NE(client.ExecuteCommand(file), nullptr);
}

// A thread stopping another thread's work wakes it from a helper that does
// not answer, without waiting for the receive bound and without a restart.
TEST_F(HelperExchangeTest, StopCommunicationWakesABlockedExchange) {
  FakeHelperFolder::SetMode("never_reply");
  auto timing = FakeHelperFolder::FastTiming();
  // Ten minutes, far beyond the ten seconds waited below, so an exchange that ends in time was
  // woken and did not time out.
  timing.receiveTimeout = milliseconds(600000);
  auto& client = StartMediaInfo(timing);
  // std::async does not reveal the id of its thread, so the task hands it out before it blocks.
  std::promise<std::thread::id> id;
  auto exchange = std::async(std::launch::async, [&] {
    id.set_value(std::this_thread::get_id());
    bool answered = true;
    const auto result = client.ExecuteCommand(folder_.MediaFile("a.mp3").string(), answered);
    return result == nullptr && !answered;
  });
  const auto threadId = id.get_future().get();
  // The recorded request shows that the exchange has been sent and is now waiting for a reply;
  // stopping earlier would test a different path.
  ASSERT_TRUE(WaitFor([&] { return folder_.Requests().size() == 1; }));
  client.StopCommunication(threadId);
  ASSERT_EQ(exchange.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(exchange.get());
  EXPECT_EQ(folder_.Starts().size(), 1U);
  EXPECT_FALSE(log_.Contains("Sending SIGQUIT"));
}

TEST_F(HelperExchangeTest, StopWakesABlockedExchange) {
  FakeHelperFolder::SetMode("never_reply");
  auto timing = FakeHelperFolder::FastTiming();
  timing.receiveTimeout = milliseconds(600000);
  auto& client = StartMediaInfo(timing);
  auto exchange = std::async(std::launch::async,
                             [&] { return client.ExecuteCommand(folder_.MediaFile("a.mp3").string()) == nullptr; });
  ASSERT_TRUE(WaitFor([&] { return folder_.Requests().size() == 1; }));
  // No thread id is needed here, as stopping the client also ends an exchange under way in another
  // thread. TearDown stops the same client again, so a second stop has to be harmless.
  client.StopProcess();
  ASSERT_EQ(exchange.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(exchange.get());
  EXPECT_EQ(folder_.Requests().size(), 1U) << "no attempt after the stop";
}

TEST_F(HelperExchangeTest, UnstartedHelperFailsAtOnce) {
  // A local client that is never started and so is not left to TearDown. The empty list of starts
  // shows that an exchange does not launch the helper by itself.
  QNMediaInfoClient client(3, folder_.logs(), folder_.helpers(), FakeHelperFolder::FastTiming());
  bool answered = true;
  EXPECT_EQ(client.ExecuteCommand(folder_.MediaFile("a.mp3").string(), answered), nullptr);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(folder_.Starts().empty());
}

}  // namespace
