// Signature bases and HMACs against vectors computed apart with Python's
// hmac and hashlib, the salts, the client tables and the refusals.

#include <gtest/gtest.h>

#include <optional>

#include "protocol/qn_signable.h"
#include "protocol_fixture.h"

namespace {

using qn_test::kServerUuid;

// Reads two hex digits per byte, so "8d4c" gives 0x8D, 0x4C. An odd last digit is dropped without
// a word, and std::stoi throws on a pair that does not start with a hex digit.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The layout a signature has on the wire: the type byte 0xD2, a big-endian length of 22, then the
// client type, the version 1 and the 20 bytes of the HMAC, 27 bytes in all. The length counts what
// follows it: 1 + 1 + 20.
std::vector<unsigned char> SignatureMessage(unsigned char type, const std::string& hmacHex) {
  std::vector<unsigned char> out{0xD2, 0, 0, 0, 22, type, 1};
  const auto hmac = FromHex(hmacHex);
  out.insert(out.end(), hmac.begin(), hmac.end());
  return out;
}

// A signer with a salt chosen by the test (or the default one).
class TestSigner : public QNSignable {
 public:
  // Leaves the server pointer unused, so a check depends on the signer's own base and salt alone.
  bool ValidateRequestSignature(QNMsgServerBase*, QNMsgSignature* signature) override {
    return MatchesReceivedSignature(signature);
  }
  // A salt that is set replaces the default even when it is empty; std::nullopt alone falls
  // through to the account's salt.
  std::string SignatureSalt() const override { return salt ? *salt : QNSignable::SignatureSalt(); }
  using QNSignable::MatchesReceivedSignature;

  std::optional<std::string> salt;
};

class SignableTest : public qn_test::ProtocolFixture {};

struct Vector {
  // Becomes the last part of the test's name, where GoogleTest takes letters, digits and
  // underscores.
  const char* name;
  unsigned char client_type;
  unsigned char msg_type;
  unsigned value;
  const char* extra;
  // Added to the base before number_fields whatever the case, so a vector cannot put a number in
  // front of a text.
  std::vector<std::string> text_fields;
  std::vector<std::int64_t> number_fields;
  std::optional<std::string> salt;  // empty optional: the default salt
  bool with_uuid;
  std::string base;
  std::string hmac;
};

class SignableVectorTest : public SignableTest, public ::testing::WithParamInterface<Vector> {};

// Android's ping shows how a base is joined: client type 2 gives "Android-1.0", then come the
// uuid, the extra "1.3", the message type 0xC0 in decimal (192) and the value 0, with "&" between
// them. A part that is missing, as the uuid without a connection manager or an empty extra, takes
// its separator with it.
TEST_P(SignableVectorTest, BaseAndSignatureMatchTheIndependentVector) {
  const Vector& v = GetParam();
  // Has to come before InitSignatureBase, which puts the uuid into the base.
  if (!v.with_uuid) RemoveConnectionManager();
  TestSigner signer;
  signer.salt = v.salt;
  signer.InitSignatureBase(v.client_type, v.msg_type, v.value, v.extra);
  for (const auto& text : v.text_fields) signer.AddSignatureBaseParameter(text);
  for (auto number : v.number_fields) signer.AddSignatureBaseParameter(number);
  // Compared before signing, because SignRequestData empties the base.
  EXPECT_EQ(signer.signature_base(), v.base);
  EXPECT_EQ(signer.SignRequestData(v.client_type, nullptr, 0), SignatureMessage(v.client_type, v.hmac));
  EXPECT_TRUE(signer.signature_base().empty()) << "signing clears the base";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Vectors, SignableVectorTest,
    ::testing::Values(
        Vector{"ping_from_android", 2, 0xC0, 0, "1.3", {}, {}, "", true,
               "Android-1.0&" + kServerUuid + "&1.3&192&0", "8d4cfc13accf01d9ebb6a6bd4be034080b2bb2ba"},
        Vector{"ping_without_connection_manager", 2, 0xC0, 0, "1.3", {}, {}, "", false, "Android-1.0&1.3&192&0",
               "ca1ed9d2389be47107153b0b4e10956b91b5ebd0"},
        Vector{"ping_reply_empty_extra", 1, 0xC0, 13, "", {"{\"stat\":\"ok\"}"}, {}, "", true,
               "Tolvane-1.0&" + kServerUuid + "&192&13&{\"stat\":\"ok\"}", "87c7aef327856182b2b91bc9ba0da3c035acb8e5"},
        Vector{"ipad_with_default_salt_and_fields", 3, 0xC1, 42, "1.3", {}, {-7}, std::nullopt, true,
               "iPad-1.0&" + kServerUuid + "&1.3&193&42&-7", "0160f32f221f604e665329596d91827f406709b3"},
        Vector{"cws_falls_back_to_the_web_api_token", 5, 7, 4294967295u, "x", {}, {}, "", true,
               "CWS-1.0&" + kServerUuid + "&x&7&4294967295", "2f17b6bed5222764e1fee1083b34dd56a22d8178"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The default salt: the logged-in user's e-mail, ":" and password digest
// (vector: "iPad-1.0&<uuid>&1.3&193&42&-7&hello" under token 3 + salt).
TEST_F(SignableTest, DefaultSaltIsTheAccountsEmailAndDigest) {
  TestSigner signer;
  EXPECT_EQ(signer.SignatureSalt(), qn_test::kDefaultSalt);
  // The key is plain concatenation, token first and salt second, with nothing between them.
  EXPECT_EQ(signer.ClientSignatureKey(3), qn_test::kTokeniPad + qn_test::kDefaultSalt);
  signer.InitSignatureBase(3, 0xC1, 42, "1.3");
  // The brace cast picks the number overload. The number goes in before the text here, an order
  // the vectors above cannot express.
  signer.AddSignatureBaseParameter(std::int64_t{-7});
  signer.AddSignatureBaseParameter("hello");
  EXPECT_EQ(signer.SignRequestData(3, nullptr, 0), SignatureMessage(3, "f6d3424ffb751101260574690c1111e6119a91f8"));
}

// Being logged out still joins an empty e-mail and an empty digest with the colon, while a missing
// account service gives no salt at all. The logout comes first because it needs the account that
// is then removed from the registry.
TEST_F(SignableTest, SaltWithoutAccountIsEmptyAndLoggedOutIsAColon) {
  TestSigner signer;
  account_->logout();
  EXPECT_EQ(signer.SignatureSalt(), ":");
  QNServiceRegistry::RemoveService(kQNAccountManagerServiceName);
  EXPECT_EQ(signer.SignatureSalt(), "");
}

TEST_F(SignableTest, SigningTwiceSignsAnEmptyBaseTheSecondTime) {
  TestSigner signer;
  signer.InitSignatureBase(2, 0xC0, 0, "1.3");
  (void)signer.GenerateSignature(2);
  // The expected value is the HMAC of an empty message under the same key, token 2 and the default
  // salt. A caller that signs again without a new InitSignatureBase gets this valid-looking result
  // and no error.
  EXPECT_EQ(signer.GenerateSignature(2), FromHex("792eb55b03866b4b1b6e6228f23d5d865b91efa2"));
}

TEST_F(SignableTest, ClientTablesKnowOnlyTypesOneToNine) {
  EXPECT_EQ(QNSignable::ClientId(1), "Tolvane-1.0");
  EXPECT_EQ(QNSignable::ClientId(9), "Android_Tolvane-1.0");
  EXPECT_EQ(QNSignable::ClientToken(2), qn_test::kTokenAndroid);
  EXPECT_EQ(QNSignable::ClientToken(5), qn_test::kTokenTolvane);
  // 0 and 10 are the neighbours of the known range and 255 is the largest type byte. The casts to
  // int make a failure print a number instead of a character.
  for (unsigned char type : {0, 10, 255}) {
    EXPECT_EQ(QNSignable::ClientId(type), "") << int(type);
    EXPECT_EQ(QNSignable::ClientToken(type), "") << int(type);
  }
  // Type 4 lies inside the known range, so an empty token does not by itself mean an unknown type.
  EXPECT_EQ(QNSignable::ClientToken(4), "") << "not configured";
}

// Signed and claimed type are kept apart so that a case can sign as one client and pose as
// another.
struct RefusalCase {
  const char* name;
  unsigned char signed_type;   // whose id and token make the HMAC
  unsigned char claimed_type;  // the type byte of the message
  std::string key;             // token + salt used by the forger
};

class SignableRefusalTest : public SignableTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each message carries an HMAC its maker could compute; none may verify.
TEST_P(SignableRefusalTest, SignaturesThatMustNotVerify) {
  const RefusalCase& c = GetParam();
  // The forger's base comes from the fixture's helper rather than from the signer, so both sides
  // have to agree on the format independently.
  const std::string base = qn_test::SignatureBase(c.signed_type, kServerUuid, "1.3", 0xC0, 0);
  const auto message = qn_test::SignatureMessage(c.claimed_type, qn_test::HmacSha1(base, c.key));
  TestSigner signer;
  signer.salt = "";
  // The verifier starts from the claimed type, as that is what the message says. With 2 signed and
  // 3 claimed, both the id in the base and the token in the key then differ from the forger's.
  signer.InitSignatureBase(c.claimed_type, 0xC0, 0, "1.3");
  EXPECT_FALSE(signer.MatchesReceivedSignature(reinterpret_cast<const QNMsgSignature*>(message.data())));
}

// The first three cases use types whose token is empty, which leaves no secret in the key: there
// the HMAC itself may be right, and the refusal has to come from the missing token.
INSTANTIATE_TEST_SUITE_P(Refusals, SignableRefusalTest,
                         ::testing::Values(RefusalCase{"type_0_with_empty_key", 0, 0, ""},
                                           RefusalCase{"type_10_with_empty_key", 10, 10, ""},
                                           RefusalCase{"type_without_configured_token", 4, 4, ""},
                                           RefusalCase{"signed_as_2_claimed_as_3", 2, 3, qn_test::kTokenAndroid}),
                         [](const auto& info) { return std::string(info.param.name); });

// The accepted check comes first as a control: it shows that the message, salt and base fit
// together, so the refusal after it can be put down to the changed byte.
TEST_F(SignableTest, ASignatureVerifiesOnlyWithItsOwnType) {
  const std::string base = qn_test::SignatureBase(2, kServerUuid, "1.3", 0xC0, 0);
  auto message = qn_test::SignatureMessage(2, qn_test::HmacSha1(base, qn_test::kTokenAndroid));
  TestSigner signer;
  signer.salt = "";
  signer.InitSignatureBase(2, 0xC0, 0, "1.3");
  EXPECT_TRUE(signer.MatchesReceivedSignature(reinterpret_cast<const QNMsgSignature*>(message.data())));
  message[6] = 2;  // client version
  // The base is built afresh so that the second check differs from the first in byte 6 alone, not
  // in what the first one left behind.
  signer.InitSignatureBase(2, 0xC0, 0, "1.3");
  EXPECT_FALSE(signer.MatchesReceivedSignature(reinterpret_cast<const QNMsgSignature*>(message.data())));
}

}  // namespace
