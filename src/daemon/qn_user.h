#pragma once
// QNUser: the owner's cloud account record, six texts (e-mail, password
// digest, user id, session id, first and last name). A plain value: the
// settings and the account hand out copies, so a reader never shares one
// record with a writer. The password field holds the Base64 MD5 digest that
// the cloud and the client-protocol signatures use, never the clear password.

#include <string>

class QNUser {
 public:
  QNUser() = default;
  QNUser(std::string email, std::string password, std::string userId, std::string sessionId, std::string firstName = {},
         std::string lastName = {});

  std::string email() const { return email_; }
  std::string password() const { return password_; }
  std::string user_id() const { return user_id_; }
  std::string session_id() const { return session_id_; }
  std::string first_name() const { return first_name_; }
  std::string last_name() const { return last_name_; }

  void set_email(const std::string& email) { email_ = email; }
  void set_password(const std::string& password) { password_ = password; }
  void set_user_id(const std::string& userId) { user_id_ = userId; }
  void set_session_id(const std::string& sessionId) { session_id_ = sessionId; }
  void set_first_name(const std::string& firstName) { first_name_ = firstName; }
  void set_last_name(const std::string& lastName) { last_name_ = lastName; }

  // Empties all six fields.
  void resetUser();

  bool operator==(const QNUser&) const = default;

 private:
  std::string email_;
  std::string password_;
  std::string user_id_;
  std::string session_id_;
  std::string first_name_;
  std::string last_name_;
};
