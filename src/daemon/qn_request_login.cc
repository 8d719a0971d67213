/*
 * Adds the client's feature number to the credentials call when the request is built.
 */
#include "daemon/qn_request_login.h"

#include <memory>

#include "common/qn_json_type_int.h"

namespace {

constexpr long long kQNClientFeatures = 216;

}  // namespace

QNRequestLogin::QNRequestLogin() { AddField("features", std::make_shared<QNJsonTypeInt>(kQNClientFeatures)); }
