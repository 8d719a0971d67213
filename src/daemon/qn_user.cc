/*
 * Fills the record by moving the constructor's by-value arguments into the fields, and clears it
 * by assignment.
 */
#include "daemon/qn_user.h"

#include <utility>

QNUser::QNUser(std::string email, std::string password, std::string userId, std::string sessionId,
               std::string firstName, std::string lastName)
    : email_(std::move(email)),
      password_(std::move(password)),
      user_id_(std::move(userId)),
      session_id_(std::move(sessionId)),
      first_name_(std::move(firstName)),
      last_name_(std::move(lastName)) {}

// Assigning a default-constructed record resets fields added later too.
void QNUser::resetUser() { *this = QNUser(); }
