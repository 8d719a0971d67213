// GetFileFromId and thumbExists against a registered service on a real library.

#include <gtest/gtest.h>

#include <string>

#include "common/qn_service_registry.h"
#include "library/qn_database_service.h"
#include "library/qn_db_utils.h"
#include "library_test_support.h"
#include "support/log_capture.h"

namespace {

using qn_library_test::LibraryFixture;

class LookupsTest : public LibraryFixture {
 protected:
  // The rows cover every flag state: 10 has only the small thumbnail, 11 has a NULL path, a NULL
  // small flag and a big flag of 2, and -5 has only the big one.
  void SetUp() override {
    LibraryFixture::SetUp();
    StartService();
    // -5 is the 64-bit pattern of 2^64 - 5.
    ASSERT_TRUE(
        service_->Execute("INSERT INTO t_resources (id, path, smallThumbGenerated, bigThumbGenerated) VALUES "
                          "(10, '/r/a.jpg', 1, 0), (11, NULL, NULL, 2), (-5, '/r/high.jpg', 0, 1)"));
  }
};

TEST_F(LookupsTest, PathOfAnId) {
  qn_test::LogCapture log;
  EXPECT_EQ(GetFileFromId(10), "/r/a.jpg");
  // The table holds signed 64-bit ids, so the unsigned argument 2^64 - 5 has to find the row
  // stored as -5.
  EXPECT_EQ(GetFileFromId(18446744073709551611ULL), "/r/high.jpg");
  EXPECT_EQ(GetFileFromId(11), "");  // NULL path: empty, silently
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(LookupsTest, UnknownIdIsEmptyAndLoggedUnsigned) {
  qn_test::LogCapture log;
  // This is 2^64 - 6, one below the stored high id. Printed as signed it would read -6, which the
  // expected log line rules out.
  EXPECT_EQ(GetFileFromId(18446744073709551610ULL), "");
  EXPECT_TRUE(log.Contains("There is no resource with id 18446744073709551610"));
}

struct ThumbCase {
  long long id;
  bool big;
  bool made;
  bool logged;
};

class ThumbExistsTest : public LookupsTest, public ::testing::WithParamInterface<ThumbCase> {};

TEST_P(ThumbExistsTest, ReadsTheFlag) {
  qn_test::LogCapture log;
  EXPECT_EQ(thumbExists(GetParam().id, GetParam().big), GetParam().made);
  EXPECT_EQ(log.Contains("Could not execute select statement."), GetParam().logged);
}

// Id 11 shows that a NULL flag means not made, without a log line, and that 2 counts as made. Only
// id 99, which has no row, also logs the failed select.
INSTANTIATE_TEST_SUITE_P(Flags, ThumbExistsTest,
                         ::testing::Values(ThumbCase{10, false, true, false}, ThumbCase{10, true, false, false},
                                           ThumbCase{11, false, false, false}, ThumbCase{11, true, true, false},
                                           ThumbCase{-5, true, true, false}, ThumbCase{99, false, false, true}));

TEST_F(LookupsTest, WithoutServiceBothFailWithTheirLines) {
  QNServiceRegistry::RemoveService(QNDatabaseService::kName);
  qn_test::LogCapture log;
  EXPECT_EQ(GetFileFromId(10), "");
  EXPECT_FALSE(thumbExists(10, false));
  EXPECT_TRUE(log.Contains("No database service"));
  EXPECT_TRUE(log.Contains("Error preparing thumbExist query"));
}

// The stopped service is still registered, so GetFileFromId gets past the registry lookup and
// fails when preparing its statement. thumbExists logs the same line in both cases.
TEST_F(LookupsTest, AfterStopBothFailWithTheirLines) {
  service_->Stop();
  qn_test::LogCapture log;
  EXPECT_EQ(GetFileFromId(10), "");
  EXPECT_FALSE(thumbExists(10, false));
  EXPECT_TRUE(log.Contains("Prepare statement failed"));
  EXPECT_TRUE(log.Contains("Error preparing thumbExist query"));
}

}  // namespace
