// The own inotify calls against a real temporary folder.
#include "common/inotify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/temp_dir.h"

namespace {

// Reads the next event name within a bounded wait ("" when none came).
std::string NextEvent(int fd, uint32_t* mask) {
  // The wait ends after ten seconds, so an event that never comes makes the caller's check fail
  // instead of hanging the test on a blocking read.
  pollfd waiter{fd, POLLIN, 0};
  if (poll(&waiter, 1, 10000) != 1) return "";
  // The buffer is later read through an inotify_event pointer, so it needs that type's alignment.
  alignas(inotify_event) char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof(buffer));
  if (got < static_cast<ssize_t>(sizeof(inotify_event))) return "";
  // Only the first event of a read is looked at and others in the same buffer are lost, so a test
  // should cause one event per call.
  const auto* event = reinterpret_cast<const inotify_event*>(buffer);
  *mask = event->mask;
  // An event about the watched folder itself carries no name (len 0). It gives "" just like a
  // timeout, but it has set the mask, and a timeout leaves the mask alone.
  return event->len > 0 ? event->name : "";
}

TEST(Inotify, WatchesAFolderAndRemovesTheWatch) {
  qn_test::TempDir dir;
  const int fd = qn_inotify::inotify_init();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);

  const int wd = qn_inotify::inotify_add_watch(fd, dir.str().c_str(), IN_CREATE);
  ASSERT_GE(wd, 0);
  qn_test::WriteFile(dir / "new.jpg", "x");
  uint32_t mask = 0;
  EXPECT_EQ(NextEvent(fd, &mask), "new.jpg");
  EXPECT_TRUE(mask & IN_CREATE);

  EXPECT_EQ(qn_inotify::inotify_rm_watch(fd, wd), 0);
  // Removing a watch queues a nameless IN_IGNORED event. The mask still holds IN_CREATE from the
  // first event, so the next check passes only if a second event really arrived.
  EXPECT_EQ(NextEvent(fd, &mask), "");
  EXPECT_TRUE(mask & IN_IGNORED);
  close(fd);
}

TEST(Inotify, FailuresReturnMinusOneKeepErrnoAndSayWhichCall) {
  qn_test::TempDir dir;
  const int fd = qn_inotify::inotify_init();
  ASSERT_GE(fd, 0);

  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(qn_inotify::inotify_add_watch(fd, (dir / "missing").c_str(), IN_CREATE), -1);
  // errno is read straight after the call, before the capture functions can change it.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "command inotify_add_watch failed, errno = " + std::to_string(ENOENT) + "\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(qn_inotify::inotify_rm_watch(fd, 12345), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "command inotify_rm_watch failed, errno = " + std::to_string(EINVAL) + "\n");
  close(fd);
}

}  // namespace
