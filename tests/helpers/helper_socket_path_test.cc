// The helper programs' claim on their socket path: a path that is served
// already is left to its server, a leftover of an ended one is taken over,
// and a path that does not fit a socket address is refused rather than cut.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "helpers/helper_program.h"
#include "support/temp_dir.h"

namespace qn_helpers_test {
namespace {

namespace fs = std::filesystem;

ino_t InodeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

struct ProgramCase {
  const char* program;
  const char* socketName;
};

class HelperSocketPathTest : public ::testing::TestWithParam<ProgramCase> {
 protected:
  HelperProgram Program(const qn_test::TempDir& folder, const fs::path& socketFolder = {}) const {
    return HelperProgram(folder, GetParam().program, GetParam().socketName, socketFolder);
  }
  static int ExitStatus(HelperProgram& program) {
    const auto status = program.WaitExit();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
};

// Another instance with a lock folder of its own (a stray one, or a second
// daemon) must not unlink the running one's socket and take its place.
TEST_P(HelperSocketPathTest, ASecondInstanceOnAServedSocketRefusesToStart) {
  qn_test::TempDir firstFolder;
  qn_test::TempDir secondFolder;
  HelperProgram first = Program(firstFolder);
  ASSERT_TRUE(first.StartAndWait()) << first.Log();
  const ino_t served = InodeOf(first.socket_path());

  HelperProgram second = Program(secondFolder, first.sockets());
  second.Start();
  EXPECT_EQ(ExitStatus(second), 2);
  EXPECT_NE(second.Log().find("Socket " + first.socket_path() + " is served by another process!"), std::string::npos)
      << second.Log();

  EXPECT_EQ(InodeOf(first.socket_path()), served);
  auto socket = first.Connect();
  ASSERT_NE(socket, nullptr) << "the first instance lost its socket";
  EXPECT_TRUE(Exchange(*socket, "hello").has_value());
}

// The socket file of an instance that ended without removing it answers no
// connection: the next start takes the path over.
TEST_P(HelperSocketPathTest, ALeftoverSocketFileIsTakenOver) {
  qn_test::TempDir folder;
  HelperProgram program = Program(folder);
  const int leftover = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  program.socket_path().copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(leftover);
  ASSERT_TRUE(fs::exists(program.socket_path()));

  ASSERT_TRUE(program.StartAndWait()) << program.Log();
  auto socket = program.Connect();
  ASSERT_NE(socket, nullptr);
  EXPECT_TRUE(Exchange(*socket, "hello").has_value());
}

// A socket address holds a path of at most 107 bytes. A longer one used to
// be cut, binding (and first unlinking) a different file.
TEST_P(HelperSocketPathTest, ASocketPathTooLongForTheAddressIsRefused) {
  qn_test::TempDir folder;
  constexpr size_t kLongestPath = sizeof(sockaddr_un::sun_path) - 1;
  const size_t fixed = folder.str().size() + 2 + std::string(GetParam().socketName).size();
  ASSERT_LT(fixed, kLongestPath);
  const fs::path fits = folder / std::string(kLongestPath - fixed, 'f');
  const fs::path tooLong = folder / std::string(kLongestPath - fixed + 1, 'l');
  fs::create_directories(fits);
  fs::create_directories(tooLong);

  HelperProgram longest = Program(folder, fits);
  ASSERT_EQ(longest.socket_path().size(), kLongestPath);
  ASSERT_TRUE(longest.StartAndWait()) << longest.Log();
  longest.Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(longest), 0);

  qn_test::TempDir otherFolder;
  HelperProgram refused = Program(otherFolder, tooLong);
  const std::string cut = refused.socket_path().substr(0, kLongestPath);
  qn_test::WriteFile(cut, "not to be unlinked");
  refused.Start();
  EXPECT_EQ(ExitStatus(refused), 0);
  EXPECT_NE(refused.Log().find("Socket " + refused.socket_path() + " path too long"), std::string::npos)
      << refused.Log();
  EXPECT_EQ(qn_test::ReadFile(cut), "not to be unlinked");
  EXPECT_FALSE(fs::exists(refused.socket_path()));
}

INSTANTIATE_TEST_SUITE_P(Programs, HelperSocketPathTest,
                         ::testing::Values(ProgramCase{"quarnel_gd", QNProcessHelperSocket::kQNGDSocketName},
                                           ProgramCase{"quarnel_mediainfo",
                                                       QNProcessHelperSocket::kQNMediaInfoSocketName}),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
}  // namespace qn_helpers_test
