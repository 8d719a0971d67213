#pragma once
// QNAccountManager: the daemon's one cloud account: who the owner is, whether
// that owner is logged in to the cloud web service, and the operations that
// change it (log-in, registration, log-out, automatic log-in from the user
// the settings remember). Registered as "QNAccountManager"; lives until the
// daemon ends.
//
// Threads: the changing operations run on the run-loop thread and the
// control-port thread, one at a time (operation_mutex_, held across the cloud
// call). Any thread reads: user() and loggedInUser() hand out an immutable
// snapshot of the record, so a reader never sees the fields of two log-ins
// mixed; isUserLoggedIn() and status() read under state_mutex_, which is
// never held during a cloud call.
//
// The account's record and the settings' current user change as one unit:
// state_mutex_ is held while QNPreferences takes the same change
// (UserLoggedin / UserLoggedOut), so no reader of the account sees a user
// the settings have not got yet, or still sees one they have forgotten.
// Lock order: operation_mutex_, state_mutex_, then the settings' own locks.
//
// No log line holds the password digest or the session id.

#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "daemon/qn_user.h"

class QNPreferences;

enum QNAccountStatus {
  kQNAccountLoggedOut = 0,
  kQNAccountLoggingIn = 1,
  kQNAccountRegistering = 2,
  kQNAccountLoggedIn = 3,
  kQNAccountRegistered = 4,
  kQNAccountLoginFailed = 5,
  kQNAccountRegistrationFailed = 6,
  kQNAccountLoggingOut = 7,
};

class QNAccountManager : public QNService {
 public:
  QNAccountManager();
  ~QNAccountManager() override;

  // A log-in while logged in logs out first. The outcome is read with
  // isUserLoggedIn().
  void login(const std::string& email, const std::string& passwordDigest) EXCLUDES(operation_mutex_);
  // True when the new account was registered and is now logged in.
  bool registerUser(const std::string& email, const std::string& passwordDigest) EXCLUDES(operation_mutex_);
  // Only while logged in: tells the cloud, and forgets the user whatever the
  // cloud answered.
  void logout() EXCLUDES(operation_mutex_);
  // Adopts the complete user record the settings read at start-up, without
  // asking the cloud.
  void attemptAutologin() EXCLUDES(operation_mutex_);

  bool isUserLoggedIn() const EXCLUDES(state_mutex_);
  QNAccountStatus status() const EXCLUDES(state_mutex_);
  // The current record (empty fields while nobody is logged in); never empty.
  std::shared_ptr<const QNUser> user() const EXCLUDES(state_mutex_);
  // The record only while logged in, else empty: one read for "who, if
  // anyone" (the cloud calls made for the user need both at once).
  std::shared_ptr<const QNUser> loggedInUser() const EXCLUDES(state_mutex_);

 private:
  enum class Kind { kLogin, kRegister };

  bool logInOrRegister(Kind kind, const std::string& email, const std::string& passwordDigest)
      EXCLUDES(operation_mutex_);
  void logoutLocked() REQUIRES(operation_mutex_) EXCLUDES(state_mutex_);

  // The cloud calls; on success the user carries the cloud's ids.
  bool performLoginRequest(const std::string& email, const std::string& passwordDigest, QNUser& user);
  bool performRegisterUserRequest(const std::string& email, const std::string& passwordDigest, QNUser& user);
  bool performLogoutRequest(const std::string& userId, const std::string& sessionId);

  void SetStatus(QNAccountStatus status) EXCLUDES(state_mutex_);
  // Forgets the user here and in the settings (one unit); then the status.
  void ForgetUser(QNPreferences* preferences, QNAccountStatus status) EXCLUDES(state_mutex_);

  QNMutex operation_mutex_ ACQUIRED_BEFORE(state_mutex_);
  mutable QNMutex state_mutex_;
  std::shared_ptr<const QNUser> user_ GUARDED_BY(state_mutex_);
  QNAccountStatus status_ GUARDED_BY(state_mutex_) = kQNAccountLoggedOut;
};
