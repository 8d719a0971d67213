// Get thumbnail over real TLS: the size snapping rules, the job through the
// real thumbnail job stack to the fake quarnel_gd (a real child process), the
// details reply and chunks, the stack's eviction answer and the refusals.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "library/thumb_test_support.h"
#include "library_protocol_fixture.h"
#include "protocol/qn_handle_get_thumbnail.h"
#include "support/wait_for.h"

namespace qn_proto_test {
namespace {

// Tests thumbnail requests at two levels. SnapSize is called directly with a stubbed existence
// test, so its size choice is checked without a server. The other tests send signed requests over
// TLS to the fixture's server, read the answer until the connection closes, and compare it with
// the jobs the fake helper recorded. Each of those tests starts the job stack itself, because some
// need a different queue limit or no stack at all.
TEST(ThumbnailSnapTest, SnappingTable) {
  struct Case {
    std::uint32_t width, height;
    bool fullScreen, small, large;
    std::uint32_t jobWidth, jobHeight;
    std::size_t asks;  // existence tests made
  };
  // Both sides must fit a size: for 191 x 10 the width passes 190, so the small size is ruled out
  // although 10 fits, and the single existence test leads to 480 x 800.
  const std::vector<Case> cases = {
      {100, 100, false, true, true, 190, 190, 1},   // small exists
      {100, 100, false, false, true, 100, 100, 1},  // small never made: stays, large not asked
      {190, 190, false, true, false, 190, 190, 1},  // inclusive
      {191, 10, false, true, true, 480, 800, 1},    // not small, fits large
      {191, 191, false, false, true, 480, 800, 1}, {480, 800, false, false, true, 480, 800, 1},
      {800, 480, true, false, true, 480, 800, 1},   // large on its side, full screen
      {800, 480, false, false, true, 800, 480, 0},  // on its side without full screen
      {800, 480, true, false, false, 800, 480, 1},  // large never made
      {481, 800, false, true, true, 481, 800, 0},  {1000, 1000, true, true, true, 1000, 1000, 0},  // never snapped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.fullScreen ? " full" : ""));
    std::vector<bool> asked;
    // The callback stands in for the lookup of made thumbnails: true asks about the large size,
    // false about the small one. Recording the calls lets the row check how many lookups were
    // made.
    const auto job = QNHandleGetThumbnail::SnapSize(c.width, c.height, c.fullScreen, [&](bool big) {
      asked.push_back(big);
      return big ? c.large : c.small;
    });
    EXPECT_EQ(job.first, c.jobWidth);
    EXPECT_EQ(job.second, c.jobHeight);
    EXPECT_EQ(asked.size(), c.asks);
  }
}

class GetThumbnailTest : public LibraryProtocolTest {
 protected:
  static constexpr std::int64_t kPictureId = 5100;

  void SetUp() override {
    // The ThreadSanitizer run builds only the test programs it names.
    if (!std::filesystem::exists(qn_test::FakeHelperFolder::FakeProgram())) {
      // The skip returns before anything is set up, but GoogleTest still runs TearDown, which
      // therefore has to cope with gd_ being null.
      GTEST_SKIP() << "the fake quarnel_gd (" << qn_test::FakeHelperFolder::FakeProgram() << ") is not built";
    }
    LibraryProtocolTest::SetUp();
    gd_ = std::make_unique<qn_thumb_test::GDStack>();
    picture_ = gd_->Picture("holiday.jpg");
    AddResource(kPictureId, 1, picture_.string(), "f", 2);
  }
  void TearDown() override {
    // The job stack goes first, while the server, database and services that the base class takes
    // down still exist.
    gd_.reset();
    LibraryProtocolTest::TearDown();
  }

  void StartStack(unsigned maxQueuedJobs = 20) {
    auto options = qn_thumb_test::GDStack::FastOptions();
    options.maxQueuedJobs = maxQueuedJobs;
    gd_->Start(std::move(options));
  }

  using Answer = Transfer;
  // Reads one whole answer, with 0xCE as the details type and 0xCF as the chunk type. The server
  // must close afterwards, so every request needs its own connection.
  static Answer Read(qn_test::TlsTestClient& client) {
    Answer answer = ReadTransfer(client, 0xCE, 0xCF);
    EXPECT_TRUE(answer.closed);
    return answer;
  }
  Answer Get(const Bytes& request) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(request));
    return Read(*client);
  }

  std::unique_ptr<qn_thumb_test::GDStack> gd_;
  std::filesystem::path picture_;
};

TEST_F(GetThumbnailTest, SmallSizeSnapsWhenMadeAndThePictureComesInChunks) {
  StartStack();
  // AddResource leaves this column unset. With it at 1, the 100 x 100 request becomes a 190 x 190
  // job.
  Sql("UPDATE t_resources SET smallThumbGenerated = 1 WHERE id = " + std::to_string(kPictureId));
  const Answer answer = Get(GetThumbnailRequest(kPictureId, 100, 100, 0));
  ASSERT_FALSE(answer.error);
  ASSERT_TRUE(answer.details);
  // The details payload is 16 bytes, two big-endian 64-bit numbers: a zero, then at offset 8 the
  // picture's size, which the joined chunks must match.
  const std::uint64_t size = ReadBE64(answer.details->payload.data() + 8);
  EXPECT_EQ(ReadBE64(answer.details->payload.data()), 0u);
  EXPECT_EQ(answer.details_signature, ServerSignature(0xCE, 16, {"0", std::to_string(size)}, kDefaultSalt));
  const Bytes& picture = answer.data;
  EXPECT_EQ(picture.size(), size);
  // Must stop the test on failure, since the next line reads the first eight bytes.
  ASSERT_GE(picture.size(), 8u);
  EXPECT_EQ(std::string(picture.begin(), picture.begin() + 8), "\x89PNG\r\n\x1a\n");

  const auto requests = gd_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].width, 190);
  EXPECT_EQ(requests[0].height, 190);
  EXPECT_EQ(requests[0].resourceId, kPictureId);
  EXPECT_FALSE(requests[0].cacheOnly);
}

TEST_F(GetThumbnailTest, UnmadeSizeGoesToTheHelperAsAsked) {
  StartStack();
  const Answer answer = Get(GetThumbnailRequest(kPictureId, 100, 120, 1));
  ASSERT_TRUE(answer.details);
  const auto requests = gd_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].width, 100);
  EXPECT_EQ(requests[0].height, 120);
  EXPECT_TRUE(requests[0].fullScreen);
}

TEST_F(GetThumbnailTest, KeyedRequestIsCheckedAndSignedWithTheKey) {
  StartStack();
  const Key key = MakeKey('t');
  ASSERT_TRUE(cloud_->AddShare(KeyHex(key), "friend@example.org"));
  const Answer answer = Get(GetThumbnailRequest(kPictureId, 100, 100, 0, key));
  ASSERT_TRUE(answer.details);
  const std::uint64_t size = ReadBE64(answer.details->payload.data() + 8);
  // With a key in the request, the reply is signed with the raw key bytes as salt instead of the
  // account's e-mail and digest.
  EXPECT_EQ(answer.details_signature, ServerSignature(0xCE, 16, {"0", std::to_string(size)}, KeyText(key)));

  // This key was never shared, but the request is correctly signed with it, so the answer is 104
  // and not the 109 of a wrong signature.
  EXPECT_EQ(Get(GetThumbnailRequest(kPictureId, 100, 100, 0, MakeKey('u'))).error, 104);
}

TEST_F(GetThumbnailTest, Refusals) {
  std::filesystem::create_directories(library_ / "folder");
  // The folder exists on disk, so its refusal comes from what it is, not from a missing path.
  AddResource(5200, 1, (library_ / "folder").string(), "d");
  AddResource(5201, 1, (library_ / "gone.jpg").string(), "f", 2);
  Signer wrongSalt;
  // The default salt's form, e-mail and digest around a colon, with both parts empty.
  wrongSalt.salt = ":";
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t error;
    bool withStack;
  };
  const std::vector<Case> cases = {
      {"unknown id", GetThumbnailRequest(999, 100, 100, 0), 101, true},
      {"folder", GetThumbnailRequest(5200, 100, 100, 0), 101, true},
      {"missing file", GetThumbnailRequest(5201, 100, 100, 0), 101, true},
      {"zero width", GetThumbnailRequest(kPictureId, 0, 100, 0), 105, true},
      {"huge height", GetThumbnailRequest(kPictureId, 100, 65535, 0), 105, true},
      {"wrong signature", GetThumbnailRequest(kPictureId, 100, 100, 0, std::nullopt, wrongSalt), 109, true},
      {"no job stack", GetThumbnailRequest(kPictureId, 100, 100, 0), 105, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first row starts the stack and later rows reuse it. The row without a stack must stay
    // last, because a row after it would start gd_ a second time.
    if (c.withStack && !QNServiceRegistry::RetriveService<QNService>(kQNThumbStackManagerName)) StartStack();
    if (!c.withStack) QNServiceRegistry::RemoveService(kQNThumbStackManagerName);
    const Answer answer = Get(c.request);
    EXPECT_FALSE(answer.details);
    EXPECT_EQ(answer.error, c.error);
  }
  EXPECT_TRUE(gd_->Requests().empty());
}

TEST_F(GetThumbnailTest, JobEvictedFromAFullStackAnswers111) {
  qn_test::FakeHelperFolder::SetMode("never_reply");
  StartStack(1);
  // The helper holds the first job; of the two that queue behind it, the
  // stack drops one to keep at most one queued.
  auto first = Connect();
  ASSERT_TRUE(first->Send(GetThumbnailRequest(kPictureId, 100, 100, 0)));
  // Until the helper has the first job, that job could still be queued and be the one dropped.
  ASSERT_TRUE(qn_test::WaitFor([&] { return gd_->Requests().size() == 1; }, std::chrono::seconds(10)));
  auto second = Connect();
  auto third = Connect();
  ASSERT_TRUE(second->Send(GetThumbnailRequest(kPictureId, 101, 101, 0)));
  ASSERT_TRUE(third->Send(GetThumbnailRequest(kPictureId, 102, 102, 0)));

  // The error code each answered with; -1 while none came.
  std::atomic<int> secondError{-1};
  std::atomic<int> thirdError{-1};
  // Either request may be the one dropped, and Read blocks until its connection ends, so each gets
  // a thread. A 0 means an answer without an error.
  std::thread readSecond([&] { secondError = Read(*second).error.value_or(0); });
  std::thread readThird([&] { thirdError = Read(*third).error.value_or(0); });
  // Kept for later instead of asserted here: an early return would destroy joinable threads and
  // end the program.
  const bool oneAnswered =
      qn_test::WaitFor([&] { return secondError >= 0 || thirdError >= 0; }, std::chrono::seconds(10));
  gd_.reset();  // stops the stack: what is still waiting fails
  readSecond.join();
  readThird.join();
  ASSERT_TRUE(oneAnswered);
  // Only the dropped job counts here; the one still queued fails when the stack stops, with a
  // different code.
  const int evicted = (secondError == 111) + (thirdError == 111);
  EXPECT_EQ(evicted, 1);
  EXPECT_EQ(Read(*first).error, 105);
}

}  // namespace
}  // namespace qn_proto_test
