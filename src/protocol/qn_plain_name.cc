#include "protocol/qn_plain_name.h"

#include <climits>

bool QNPlainName::Valid(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}
