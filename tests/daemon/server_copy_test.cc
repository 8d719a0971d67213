// Server-to-server copy between two real daemons of one account on
// loopback, each with its own folders, ports and TLS material, and the
// cloud stand-in listing both: a client asks B to copy a file of A.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "server_copy_fixture.h"
#include "support/wait_for.h"

namespace {

using namespace qn_daemon_test;

TEST_F(ServerCopy, BCopiesAFileOfAIntoItsDownloadFolder) {
  const std::string content = PatternedContent();
  const fs::path source = a->dir / "library" / "holiday.mov";
  qn_test::WriteFile(source, content);
  StartBoth();
  std::string id;
  ASSERT_TRUE(qn_test::WaitFor([&] { return !(id = a->IdOf(source)).empty(); })) << a->Log();

  EXPECT_EQ(AskBToCopy(id, "holiday copy.mov"), "ok") << b->Log();
  const fs::path copy = b->downloads() / "holiday copy.mov";
  ASSERT_TRUE(qn_test::WaitFor([&] { return fs::exists(copy) && fs::file_size(copy) == content.size(); }, 30s))
      << b->Log();
  EXPECT_EQ(qn_test::ReadFile(copy), content);
  // B's library takes it in like any new file of its download folder.
  EXPECT_TRUE(qn_test::WaitFor([&] { return !b->IdOf(copy).empty(); }, 30s)) << b->Log();
  for (const auto& entry : fs::directory_iterator(b->downloads())) {
    EXPECT_EQ(entry.path().filename().string().front() != '.', true) << entry.path();
  }
}

TEST_F(ServerCopy, SigtermOfBDuringATransferEndsBAndLeavesNoPartialFile) {
  // A sparse file: quick to make, long enough to be still on its way.
  const fs::path source = a->dir / "library" / "large.bin";
  {
    qn_test::WriteFile(source, "");
    ASSERT_EQ(::truncate(source.c_str(), 2LL << 30), 0);
  }
  StartBoth();
  std::string id;
  ASSERT_TRUE(qn_test::WaitFor([&] { return !(id = a->IdOf(source)).empty(); })) << a->Log();
  EXPECT_EQ(AskBToCopy(id, "large.bin"), "ok");
  // Under way: B writes into its hidden file.
  ASSERT_TRUE(qn_test::WaitFor([&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(b->downloads(), error)) {
      if (entry.path().filename().string().front() == '.' && fs::file_size(entry.path(), error) > 0) return true;
    }
    return false;
  })) << b->Log();
  ASSERT_TRUE(b->process->Signal(SIGTERM));
  EXPECT_EQ(b->process->Wait(20s), std::optional<int>(1)) << b->Log();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(b->downloads())) left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(b->Log().find("DownloadManager: download operation finished"), std::string::npos);
}

// Hidden files of copies that a crash or kill -9 cut short are removed when
// the daemon starts, before it serves anyone; the owner's files stay.
TEST_F(ServerCopy, AStartRemovesLeftoversOfInterruptedCopies) {
  const std::vector<std::string> leftovers = {".quarnel-download-31337", "older/.quarnel-download-42"};
  const std::vector<std::string> kept = {"holiday.mov", "older/.quarnel-download-42.part"};
  for (const auto& name : leftovers) {
    fs::create_directories((b->downloads() / name).parent_path());
    qn_test::WriteFile(b->downloads() / name, "half a copy");
  }
  for (const auto& name : kept) qn_test::WriteFile(b->downloads() / name, "mine");
  b->Start();
  ASSERT_TRUE(b->Online()) << b->Log();
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(b->downloads() / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(qn_test::ReadFile(b->downloads() / name), "mine") << name;
  const std::string log = b->Log();
  const auto removed = log.find("DownloadManager: removed 2 leftover files of interrupted copies from ");
  ASSERT_NE(removed, std::string::npos) << log;
  EXPECT_LT(removed, log.find("Starting servers...")) << log;
}

}  // namespace
