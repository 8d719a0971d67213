/*
 * Runs account changes one at a time under operation_mutex_: a transitional status is set, the
 * cloud is called with state_mutex_ free, and the outcome is then committed to the settings, user_
 * and status_ under one hold of state_mutex_. Log-in and registration share logInOrRegister and
 * one request template; log-out, a failed cloud call and a refused commit end in ForgetUser. A
 * record is completed before it is published by replacing the shared pointer, so snapshots already
 * handed out keep their contents. Automatic log-in commits the same way but makes no cloud call.
 */
#include "daemon/qn_account_manager.h"

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_registered_services.h"
#include "daemon/qn_request_login.h"
#include "daemon/qn_request_logout.h"
#include "daemon/qn_request_register_user.h"

namespace {

// The transitional statuses do not count: during kQNAccountLoggingOut, loggedInUser() already
// gives null although user_ still holds the record.
bool IsLoggedInStatus(QNAccountStatus status) { return status == kQNAccountLoggedIn || status == kQNAccountRegistered; }

// The log texts of one of the two session-opening calls.
struct SessionCallTexts {
  const char* building;
  const char* performing;
  // Logged when Perform() fails, so there is no answer to judge; the refused text is for a call
  // that went through but whose success() is false.
  const char* unreachable;
  const char* refused;
  const char* succeeded;
};

constexpr SessionCallTexts kLoginTexts{"\nBuilding login request...", "Performing login request...",
                                       "Could not perform login request. Check network connectivity.\n",
                                       "Login failed. Check email address and password.", "\nLogged in."};

constexpr SessionCallTexts kRegisterTexts{"\nBuilding register user request...", "Performing register user request...",
                                          "Could not perform register user request. Check network connectivity.\n",
                                          "Registration failed.", "\nUser registered."};

// Log-in and registration differ in their request class, their texts and
// the cloud message a refused registration carries.
template <typename Request>
bool PerformSessionCall(const SessionCallTexts& texts, const std::string& email, const std::string& passwordDigest,
                        QNUser& user) {
  // The user is written only after both checks have passed, so a false return leaves it as the
  // caller passed it.
  QN_LOG_DEBUG(texts.building);
  Request request;
  request.set_email(email);
  request.set_encrypted_password(passwordDigest);
  QN_LOG_DEBUG(texts.performing);
  if (!request.Perform()) {
    QN_LOG_ERROR(texts.unreachable);
    return false;
  }
  if (!request.success()) {
    QN_LOG_ERROR(texts.refused);
    // Resolved per instantiation: message() is compiled for the registration request only, so the
    // log-in request need not offer it.
    if constexpr (std::is_same_v<Request, QNRequestRegisterUser>) {
      QN_LOG_ERROR("Server message: " << QNLogText(request.message()));
    }
    return false;
  }
  user.set_session_id(request.session_id());
  user.set_user_id(request.user_id());
  QN_LOG_INFO(texts.succeeded);
  return true;
}

}  // namespace

// Starts with an empty record instead of a null pointer, so user() can be dereferenced before the
// first log-in.
QNAccountManager::QNAccountManager() : user_(std::make_shared<const QNUser>()) {}

QNAccountManager::~QNAccountManager() = default;

void QNAccountManager::login(const std::string& email, const std::string& passwordDigest) {
  QNMethodScopeLogger trace("void QNAccountManager::login(const std::string&, const std::string&)", "");
  logInOrRegister(Kind::kLogin, email, passwordDigest);
}

bool QNAccountManager::registerUser(const std::string& email, const std::string& passwordDigest) {
  QNMethodScopeLogger trace("bool QNAccountManager::registerUser(const std::string&, const std::string&)", "");
  return logInOrRegister(Kind::kRegister, email, passwordDigest);
}

bool QNAccountManager::logInOrRegister(Kind kind, const std::string& email, const std::string& passwordDigest) {
  const bool isLogin = kind == Kind::kLogin;
  QNMutexLock operation(operation_mutex_);
  if (!QNPreferences::IsSafeEmail(email)) {
    // The e-mail names the user's folder: one that cannot be a folder name
    // is refused before anything is sent, and before the current user is
    // logged out for it.
    QN_LOG_ERROR("The email address cannot name a user folder; " << (isLogin ? "login" : "registration")
                                                                 << " refused.");
    return false;
  }
  if (IsLoggedInStatus(status())) {
    // operation_mutex_ is already held, hence the locked variant. The earlier user stays logged
    // out even if the new attempt then fails.
    logoutLocked();
  }
  const auto preferences = Preferences();
  SetStatus(isLogin ? kQNAccountLoggingIn : kQNAccountRegistering);

  QNUser user;
  bool ok = isLogin ? performLoginRequest(email, passwordDigest, user)
                    : performRegisterUserRequest(email, passwordDigest, user);

  if (ok) {
    user.set_email(email);
    user.set_password(passwordDigest);
    // Covers the settings' change and the two assignments, and ends with this block: ForgetUser
    // below takes state_mutex_ itself.
    QNMutexLock state(state_mutex_);
    // Without settings the test is skipped and the log-in still succeeds. A refusal turns a
    // session the cloud has granted into a failed attempt.
    if (preferences && !preferences->UserLoggedin(user)) {
      QN_LOG_ERROR("The settings refused the user record; not logged in.");
      ok = false;
    } else {
      user_ = std::make_shared<const QNUser>(std::move(user));
      status_ = isLogin ? kQNAccountLoggedIn : kQNAccountRegistered;
    }
  }
  if (!ok) {
    // A failed log-in thus goes from status 1 to 5 and a failed registration from 2 to 6, both
    // with an empty record.
    ForgetUser(preferences.get(), isLogin ? kQNAccountLoginFailed : kQNAccountRegistrationFailed);
  }
  return ok;
}

void QNAccountManager::logout() {
  QNMutexLock operation(operation_mutex_);
  logoutLocked();
}

void QNAccountManager::logoutLocked() {
  QNMethodScopeLogger trace("void QNAccountManager::logout()", "");
  std::shared_ptr<const QNUser> user;
  {
    QNMutexLock state(state_mutex_);
    if (!IsLoggedInStatus(status_)) {
      // Nothing to log out: the status stays as it is, so an earlier kQNAccountLoginFailed remains
      // readable.
      return;
    }
    // Set before the cloud call, so readers stop seeing a logged-in user while it runs. The copied
    // pointer keeps the ids available once the lock is released.
    status_ = kQNAccountLoggingOut;
    user = user_;
  }
  // The cloud's answer changes nothing: the account is forgotten locally.
  (void)performLogoutRequest(user->user_id(), user->session_id());
  ForgetUser(Preferences().get(), kQNAccountLoggedOut);
}

void QNAccountManager::attemptAutologin() {
  QNMutexLock operation(operation_mutex_);
  const auto preferences = Preferences();
  if (!preferences) {
    return;
  }
  const auto remembered = preferences->last_loggedin_user();
  // All four fields are required; if one is empty, the record and status stay untouched.
  if (!remembered || remembered->email().empty() || remembered->password().empty() || remembered->user_id().empty() ||
      remembered->session_id().empty()) {
    return;
  }
  QNMutexLock state(state_mutex_);
  if (!preferences->UserLoggedin(*remembered)) {
    QN_LOG_ERROR("The settings refused the remembered user record; not logged in.");
    // Unlike a refused log-in, this leaves without ForgetUser, so the account keeps the state it
    // had.
    return;
  }
  user_ = std::make_shared<const QNUser>(*remembered);
  status_ = kQNAccountLoggedIn;
}

void QNAccountManager::ForgetUser(QNPreferences* preferences, QNAccountStatus status) {
  QNMutexLock state(state_mutex_);
  // The settings save the user's file before the record is emptied.
  if (preferences != nullptr) {
    preferences->UserLoggedOut();
  }
  // A fresh empty record replaces the old one, which lives on unchanged for readers still holding
  // it.
  user_ = std::make_shared<const QNUser>();
  status_ = status;
}

void QNAccountManager::SetStatus(QNAccountStatus status) {
  QNMutexLock state(state_mutex_);
  status_ = status;
}

bool QNAccountManager::isUserLoggedIn() const { return IsLoggedInStatus(status()); }

QNAccountStatus QNAccountManager::status() const {
  QNMutexLock state(state_mutex_);
  return status_;
}

std::shared_ptr<const QNUser> QNAccountManager::user() const {
  QNMutexLock state(state_mutex_);
  return user_;
}

std::shared_ptr<const QNUser> QNAccountManager::loggedInUser() const {
  QNMutexLock state(state_mutex_);
  // Status and record are read under one lock; isUserLoggedIn() followed by user() could have a
  // log-out fall between them and yield an empty record.
  return IsLoggedInStatus(status_) ? user_ : nullptr;
}

bool QNAccountManager::performLoginRequest(const std::string& email, const std::string& passwordDigest, QNUser& user) {
  return PerformSessionCall<QNRequestLogin>(kLoginTexts, email, passwordDigest, user);
}

bool QNAccountManager::performRegisterUserRequest(const std::string& email, const std::string& passwordDigest,
                                                  QNUser& user) {
  return PerformSessionCall<QNRequestRegisterUser>(kRegisterTexts, email, passwordDigest, user);
}

// False covers both an unreachable cloud and a refusal; only the log line tells them apart.
bool QNAccountManager::performLogoutRequest(const std::string& userId, const std::string& sessionId) {
  QN_LOG_DEBUG("Building logout request...");
  QNRequestLogout request;
  request.set_user_id(userId);
  request.set_session_id(sessionId);
  QN_LOG_DEBUG("Performing logout request...");
  if (!request.Perform()) {
    QN_LOG_ERROR("Could not perform logout request. Check network connectivity.\n");
    return false;
  }
  if (!request.success()) {
    QN_LOG_ERROR("Logout failed.");
    return false;
  }
  return true;
}
