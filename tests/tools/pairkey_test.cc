// pairkey as a process under the stand-in button driver
// (tests/fakes/btncpy_fake): the test plays the driver's presses with
// SIGUSR1 to the registered process id and reads the fifo.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "piped_process.h"
#include "proc_state.h"
#include "support/temp_dir.h"

namespace {

const std::string kPairkey = std::string(QN_BIN_DIR) + "/pairkey";

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class PairkeyTest : public ::testing::Test {
 protected:
  PairkeyTest() { qn_test::WriteFile(device(), ""); }
  ~PairkeyTest() override {
    if (reader_ >= 0) ::close(reader_);
  }

  std::string device() const { return (dir_ / "btncpy").string(); }
  std::string fifo() const { return (dir_ / "my_fifo").string(); }
  std::string log() const { return (dir_ / "requests.log").string(); }
  std::string Requests() const {
    std::error_code ec;
    return std::filesystem::exists(log(), ec) ? qn_test::ReadFile(log()) : "";
  }

  // Starts pairkey under the stand-in driver and waits until the driver has
  // its process id.
  void Start(const std::vector<std::string>& results = {}) {
    std::vector<std::string> argv = {std::string(QN_FAKES_DIR) + "/btncpy_fake", device(), log()};
    argv.insert(argv.end(), results.begin(), results.end());
    argv.push_back("--");
    argv.push_back(kPairkey);
    ASSERT_TRUE(fake_.Start(
        {argv, {{"QUARNEL_BTNCPY_DEVICE", device()}, {"QUARNEL_PAIRKEY_FIFO", fifo()}}, std::nullopt, std::nullopt}));
    fake_.CloseStdin();
    ASSERT_TRUE(qn_test::WaitFor([&] {
      fake_.Drain();
      return fake_.out().find('\n') != std::string::npos;
    }));
    ASSERT_EQ(fake_.out().rfind("pid = ", 0), 0u) << fake_.out();
    pid_ = std::stoi(fake_.out().substr(6));
  }

  void WaitRegistered() {
    char expected[64];
    std::snprintf(expected, sizeof(expected), "0x6701 0x%x\n", static_cast<unsigned>(pid_));
    ASSERT_TRUE(qn_test::WaitFor([&] { return Requests() == expected; })) << Requests();
  }

  void MakeFifo() { ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0); }
  void OpenReader() {
    reader_ = ::open(fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
  }
  std::string& ReadFifo() {
    char buffer[256];
    ssize_t n;
    while ((n = ::read(reader_, buffer, sizeof(buffer))) > 0) fifo_text_.append(buffer, static_cast<size_t>(n));
    return fifo_text_;
  }

  // A press is the driver's SIGUSR1; the next one is sent only after this
  // one has been handled, as button releases are seconds apart.
  void Press() { ASSERT_TRUE(::kill(pid_, SIGUSR1) == 0); }
  bool Output(size_t presses) {
    fake_.Drain();
    return Count(fake_.out(), "SIGUSR1 catched\n") == presses;
  }

  // Asleep in the open of the fifo (waiting for a reader), with no signal
  // left to deliver.
  bool WaitingForReader() {
    return qn_test::BlockedSyscall(pid_) == SYS_openat && !qn_test::SignalPending(pid_, SIGUSR1);
  }

  void ExpectStopsOn(int signal, const std::string& line) {
    ASSERT_TRUE(::kill(pid_, signal) == 0);
    ASSERT_TRUE(fake_.WaitExit());
    EXPECT_EQ(fake_.exit_code(), 0);
    EXPECT_NE(fake_.out().find(line), std::string::npos) << fake_.out();
  }

  qn_test::TempDir dir_;
  qn_test::PipedProcess fake_;
  pid_t pid_ = -1;
  int reader_ = -1;
  std::string fifo_text_;
};

// The first press comes the moment the driver has the process id: the
// handlers must already be in place, or SIGUSR1's default action ends it.
TEST_F(PairkeyTest, EveryPressWritesOnePairLineInOrder) {
  MakeFifo();
  OpenReader();
  Start();
  WaitRegistered();
  for (size_t press = 1; press <= 3; ++press) {
    Press();
    ASSERT_TRUE(qn_test::WaitFor([&] { return Output(press) && Count(ReadFifo(), "pair\n") == press; }))
        << fake_.out() << "|" << fifo_text_;
  }
  EXPECT_EQ(ReadFifo(), "pair\npair\npair\n");
  ExpectStopsOn(SIGTERM, "SIGUSR1 catched\nSIGUSR1 catched\nSIGUSR1 catched\nSIGTERM catched\n");
}

TEST_F(PairkeyTest, StopsOnInterrupt) {
  Start();
  WaitRegistered();
  ExpectStopsOn(SIGINT, "SIGINT catched\n");
  EXPECT_EQ(fake_.out().find("SIGUSR1"), std::string::npos);
}

// Without a reader the write waits; a press meanwhile is handled after it.
TEST_F(PairkeyTest, PressesWaitForTheReader) {
  MakeFifo();
  Start();
  WaitRegistered();
  Press();
  ASSERT_TRUE(qn_test::WaitFor([&] { return Output(1) && WaitingForReader(); }));
  Press();
  ASSERT_TRUE(qn_test::WaitFor([&] { return WaitingForReader(); }));
  EXPECT_TRUE(Output(1));

  OpenReader();
  ASSERT_TRUE(qn_test::WaitFor([&] { return Output(2) && ReadFifo() == "pair\npair\n"; }))
      << fake_.out() << "|" << fifo_text_;
  ExpectStopsOn(SIGTERM, "SIGTERM catched\n");
}

// A stop while the write waits for a reader ends the program at once.
TEST_F(PairkeyTest, StopWhileWaitingForTheReader) {
  MakeFifo();
  Start();
  WaitRegistered();
  Press();
  ASSERT_TRUE(qn_test::WaitFor([&] { return Output(1) && WaitingForReader(); }));
  ExpectStopsOn(SIGTERM, "SIGUSR1 catched\nSIGTERM catched\n");
}

// The long press (SIGUSR2) keeps its default action and ends the program.
TEST_F(PairkeyTest, LongPressEndsIt) {
  Start();
  WaitRegistered();
  ASSERT_EQ(::kill(pid_, SIGUSR2), 0);
  ASSERT_TRUE(fake_.WaitExit());
  EXPECT_EQ(fake_.exit_code(), 128 + SIGUSR2);
}

TEST_F(PairkeyTest, WithoutFifoAPlainFileIsWritten) {
  Start();
  WaitRegistered();
  Press();
  ASSERT_TRUE(qn_test::WaitFor([&] {
    std::error_code ec;
    return std::filesystem::exists(fifo(), ec) && qn_test::ReadFile(fifo()) == "pair\n";
  }));
  Press();
  ASSERT_TRUE(qn_test::WaitFor([&] { return Output(2); }));
  ExpectStopsOn(SIGTERM, "SIGTERM catched\n");
  EXPECT_EQ(qn_test::ReadFile(fifo()), "pair\n");
  EXPECT_EQ(std::filesystem::status(fifo()).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
}

// The fifo's folder is world-writable on the NAS and pairkey runs as root:
// a symlink planted in the fifo's place must not redirect the write.
TEST_F(PairkeyTest, PlantedSymlinkIsNotFollowed) {
  const std::string victim = (dir_ / "victim").string();
  qn_test::WriteFile(victim, "keep");
  std::filesystem::create_symlink(victim, fifo());
  Start();
  WaitRegistered();
  Press();
  ASSERT_TRUE(qn_test::WaitFor([&] {
    fake_.Drain();
    return fake_.err().find("open " + fifo() + " failed") != std::string::npos;
  })) << fake_.err();
  EXPECT_EQ(qn_test::ReadFile(victim), "keep");
  ExpectStopsOn(SIGTERM, "SIGUSR1 catched\nSIGTERM catched\n");
}

// Names planted in the fifo's place that the write must not reach: a hard
// link to a file of root's (where the kernel's protected_hardlinks is off)
// and a file of another user. Neither is truncated nor written.
struct PlantedCase {
  const char* name;
  void (*plant)(const std::string& victim, const std::string& fifo);
};

class PairkeyPlantedTest : public PairkeyTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PairkeyPlantedTest, PlantedFileIsNotWritten) {
  const std::string victim = (dir_ / "victim").string();
  qn_test::WriteFile(victim, "keep");
  GetParam().plant(victim, fifo());
  Start();
  WaitRegistered();
  Press();
  const std::string refusal = fifo() + " is neither a fifo nor a file of our own; not written\n";
  ASSERT_TRUE(qn_test::WaitFor([&] {
    fake_.Drain();
    return fake_.err().find(refusal) != std::string::npos || qn_test::ReadFile(fifo()) != "keep";
  }));
  EXPECT_EQ(qn_test::ReadFile(victim), "keep");
  EXPECT_EQ(fake_.err(), refusal);
  EXPECT_EQ(qn_test::ReadFile(fifo()), "keep");
  ExpectStopsOn(SIGTERM, "SIGUSR1 catched\nSIGTERM catched\n");
}

INSTANTIATE_TEST_SUITE_P(Names, PairkeyPlantedTest,
                         ::testing::Values(PlantedCase{"HardLink",
                                                       [](const std::string& victim, const std::string& fifo) {
                                                         std::filesystem::create_hard_link(victim, fifo);
                                                       }},
                                           PlantedCase{"FileOfAnotherUser",
                                                       [](const std::string& victim, const std::string& fifo) {
                                                         std::filesystem::copy_file(victim, fifo);
                                                         ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0);
                                                         ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
                                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file of its own with one link is the plain file of an earlier press
// without a reader: it is rewritten.
TEST_F(PairkeyTest, OwnPlainFileIsRewritten) {
  qn_test::WriteFile(fifo(), "an older and longer text\n");
  Start();
  WaitRegistered();
  Press();
  ASSERT_TRUE(qn_test::WaitFor([&] { return qn_test::ReadFile(fifo()) == "pair\n"; })) << qn_test::ReadFile(fifo());
  ExpectStopsOn(SIGTERM, "SIGTERM catched\n");
}

TEST_F(PairkeyTest, DeviceFailures) {
  // No device node: before any handler or request.
  qn_test::PipedRun run = qn_test::RunPiped(
      {{kPairkey}, {{"QUARNEL_BTNCPY_DEVICE", (dir_ / "missing").string()}}, std::nullopt, std::nullopt});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out.rfind("pid = ", 0), 0u);
  EXPECT_EQ(run.err, "open /dev/btncpy failed\n: No such file or directory\n");

  // The driver refuses the registration.
  Start({"0x6701=-1"});
  ASSERT_TRUE(fake_.WaitExit());
  EXPECT_EQ(fake_.exit_code(), 1);
  EXPECT_EQ(fake_.err(), "ioctl failed\n: Operation not permitted\n");
}

}  // namespace
