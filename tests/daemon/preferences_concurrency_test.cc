// Readers on many threads while the control port and the run loop change the
// settings: every read is a whole value, and the files end up holding the
// last change. Build with -fsanitize=thread to let the sanitizer check the
// locking as well.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/preferences_fixture.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_user.h"

namespace {

// Every round rewrites the settings files with an fsync each: the many
// rounds that give ThreadSanitizer interleavings to look at are run under it
// only.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QN_UNDER_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QN_UNDER_THREAD_SANITIZER)
constexpr int kRounds = 60;
#else
constexpr int kRounds = 6;
#endif
constexpr int kReaders = 4;

QNUser MakeUser(const std::string& name) {
  return QNUser(name + "@example.org", "digest-" + name, "uid-" + name, "sid-" + name);
}

class PreferencesConcurrency : public qn_test::PreferencesFixture {};

TEST_F(PreferencesConcurrency, ReadersSeeWholeValuesWhileWritersChangeThem) {
  WriteConfig("RootFolder=/srv/default\n");
  const auto prefs = Start();
  std::atomic<int> writersLeft{2};
  std::atomic<int> torn{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // log-ins, log-outs and the user's values
    for (int i = 0; i < kRounds; ++i) {
      const QNUser user = MakeUser(i % 2 == 0 ? "alice" : "bob");
      EXPECT_TRUE(prefs->UserLoggedin(user));
      (void)prefs->add_root_folder("/srv/r" + std::to_string(i));
      (void)prefs->set_db_version("v" + std::to_string(i));
      if (i % 3 == 0) prefs->UserLoggedOut();
    }
    --writersLeft;
  });
  threads.emplace_back([&] {  // machine values
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(prefs->set_tolvane_name(i % 2 == 0 ? "first-name" : "second-name"));
      EXPECT_TRUE(prefs->set_port_number(i % 2 == 0 ? 8080 : 9090));
      prefs->set_manual_port_forward(i % 2 == 0);
    }
    --writersLeft;
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writersLeft > 0) {
        if (const auto user = prefs->last_loggedin_user()) {
          const std::string name = user->email().substr(0, user->email().find('@'));
          if (user->session_id() != "sid-" + name || user->password() != "digest-" + name) ++torn;
        }
        for (const auto& folder : prefs->root_folders()) {
          if (folder.rfind("/srv/", 0) != 0) ++torn;
        }
        const std::string serverName = prefs->tolvane_name();
        if (!serverName.empty() && serverName != "first-name" && serverName != "second-name") ++torn;
        const int port = prefs->port_number();
        if (port != 19500 && port != 8080 && port != 9090) ++torn;
        (void)prefs->db_version();
        (void)prefs->current_user_database_path();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn, 0);

  // The files hold the state after the last change.
  const auto reread = Start();
  EXPECT_EQ(reread->tolvane_name(), prefs->tolvane_name());
  EXPECT_EQ(reread->port_number(), prefs->port_number());
  EXPECT_EQ(reread->manual_port_forward(), prefs->manual_port_forward());
  EXPECT_EQ(reread->last_logged_in_user_email(), prefs->last_logged_in_user_email());
  ASSERT_TRUE(reread->UserLoggedin(*prefs->last_loggedin_user()));
  EXPECT_EQ(reread->db_version(), prefs->db_version());
  EXPECT_EQ(reread->root_folders(), prefs->root_folders());
}

}  // namespace
