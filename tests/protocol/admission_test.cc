// The admission of signed requests, which every handler shares: a wrong
// signature or database version gets the same binary error from each
// handler, the checks run in the handler's own order, and each refusal line
// names its handler exactly.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "library_protocol_fixture.h"

namespace qn_proto_test {
namespace {

struct HandlerCase {
  const char* name;
  std::function<Bytes(const Signer&)> request;
  const char* signature_line;     // the ERROR line of a wrong signature
  const char* version_line;       // the INFO line of another database version
  std::uint8_t code_when_both;    // which check refuses first
  const char* version_sent_line;  // INFO once the version refusal went out, or nothing
};

class AdmissionTest : public LibraryProtocolTest, public ::testing::WithParamInterface<HandlerCase> {
 protected:
  std::optional<std::uint8_t> RefusalOf(const Signer& signer) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(GetParam().request(signer)));
    auto reply = client->ReadReply();
    EXPECT_TRUE(client->ServerClosed());
    if (!reply || !reply->IsBinaryError()) return std::nullopt;
    return reply->payload[0];
  }
  // A whole log line ends with the text (after its level, thread and time).
  bool Logged(const std::string& text) const {
    for (const std::string& line : log_->Lines()) {
      if (line.size() > text.size() + 1 &&
          line.compare(line.size() - text.size() - 2, std::string::npos, "] " + text) == 0) {
        return true;
      }
    }
    return false;
  }
  static Signer WrongSignature() {
    Signer signer;
    signer.salt = "someone else";
    return signer;
  }
  static Signer WrongVersion() {
    Signer signer;
    signer.db_version = "0.9";
    return signer;
  }
};

TEST_P(AdmissionTest, WrongSignatureIsRefusedWith109AndItsLine) {
  EXPECT_EQ(RefusalOf(WrongSignature()), 109);
  EXPECT_TRUE(Logged(GetParam().signature_line)) << log_->Text();
  EXPECT_FALSE(Logged(GetParam().version_line));
}

TEST_P(AdmissionTest, OtherDatabaseVersionIsRefusedWith107AndItsLines) {
  EXPECT_EQ(RefusalOf(WrongVersion()), 107);
  EXPECT_TRUE(Logged(GetParam().version_line)) << log_->Text();
  EXPECT_FALSE(Logged(GetParam().signature_line));
  EXPECT_EQ(Logged("Responded with error message to get resources request"), GetParam().version_sent_line != nullptr);
  EXPECT_FALSE(log_->Contains("Could not send error message"));
}

TEST_P(AdmissionTest, BothWrongIsRefusedByTheHandlersFirstCheck) {
  Signer signer = WrongSignature();
  signer.db_version = "0.9";
  EXPECT_EQ(RefusalOf(signer), GetParam().code_when_both);
}

Bytes Ping(const Signer& signer) {
  Signer unsalted = signer;
  unsalted.salt = signer.salt == kDefaultSalt ? "" : signer.salt;
  return SignedRequest(0xC0, {}, {}, unsalted);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, AdmissionTest,
    ::testing::Values(
        HandlerCase{"ping", Ping, "(QNHandlePing) signature validation failed", "(QNHandlePing) wrong DB version", 109,
                    nullptr},
        HandlerCase{"get_resources", [](const Signer& s) { return JsonRequest(0xC1, R"({"mid":0,"ipp":10})", s); },
                    "(QNHandleGetResources) signature validation failed.", "(QNHandleGetResources) wrong DB version",
                    107, "Responded with error message to get resources request"},
        HandlerCase{"get_file", [](const Signer& s) { return GetFileRequest(1, 0, std::nullopt, s); },
                    "(QNHandleGetFile) signature validation failed", "(QNHandleGetFile) wrong DB version", 109,
                    nullptr},
        HandlerCase{"mark_favorite",
                    [](const Signer& s) { return JsonRequest(0xCC, R"({"res":[{"id":1,"isFavorite":true}]})", s); },
                    "(QNHandleMarkFavorite) signature validation failed", "(QNHandleMarkFavorite) wrong DB version",
                    109, nullptr},
        HandlerCase{"get_thumbnail",
                    [](const Signer& s) { return GetThumbnailRequest(1, 100, 100, 0, std::nullopt, s); },
                    "(QNHandleGetThumbnail) signature validation failed", "(QNHandleGetThumbnail) wrong DB version",
                    109, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qn_proto_test
