/*
 * Looks the number up in the standard library's system error category.
 */
#include "common/qn_errno_text.h"

#include <system_error>

std::string ErrnoText(int error) { return std::system_category().message(error); }
