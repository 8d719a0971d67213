/*
 * Plays the agent's side on each connection: Serve counts it, RunDialogue sends a challenge,
 * compares the answer with one built here and sends the result and the relay list, and the
 * connection is then drained until it ends. The mode decides where the dialogue leaves the normal
 * order; some modes return before any challenge and so leave the proof counters and last_answer
 * untouched. Connection threads share the counters and the last answer under the mutex, while the
 * options stay constant.
 */
#include "relay_agent_fake.h"

#include <openssl/evp.h>

#include "fake_io.h"

namespace qn_fake {
namespace {

// A longer announced length is turned down before ReadExactly, which allocates the whole buffer
// before it reads.
constexpr std::size_t kMaxAnswer = 64 * 1024;

std::string Base64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends. The
  // 16-byte challenge needs 4 * (18 / 3) + 1 = 25 bytes, of which the resize keeps 24.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string Sha512(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

const std::string kAccepted = R"({"message_type":3,"value":0})";
const std::string kRefused = R"({"message_type":3,"value":-1})";

}  // namespace

std::string RelayAgentFake::Framed(const std::string& json) {
  return BigEndian32(static_cast<std::uint32_t>(json.size())) + json;
}

RelayAgentFake::RelayAgentFake(Options options)
    : options_(std::move(options)),
      listener_(options_.tls, [this](const std::shared_ptr<QNSSLSocket>& socket) { Serve(socket); }) {}

int RelayAgentFake::connections() const {
  QNMutexLock lock(mutex_);
  return connections_;
}
int RelayAgentFake::valid_proofs() const {
  QNMutexLock lock(mutex_);
  return valid_proofs_;
}
int RelayAgentFake::invalid_proofs() const {
  QNMutexLock lock(mutex_);
  return invalid_proofs_;
}
std::string RelayAgentFake::last_answer() const {
  QNMutexLock lock(mutex_);
  return last_answer_;
}

// The hash covers the raw challenge bytes, not the Base64 text that was sent. RunDialogue compares
// the whole string, so different spacing or key order also counts as an invalid proof.
std::string RelayAgentFake::ExpectedAnswer(const std::string& challenge) const {
  return R"({"message_type":2,"rs_list":[],"value":")" + Base64(Sha512(challenge + options_.shared_text)) + R"("})";
}

std::string RelayAgentFake::RelayList() const {
  // This mode needs at least one relay host, because front() is undefined on an empty vector; the
  // array form below copes with none and gives [].
  if (options_.mode == Mode::kListAsString) {
    return R"({"message_type":7,"rs_list":")" + options_.relay_hosts.front() + R"("})";
  }
  std::string list;
  for (const auto& host : options_.relay_hosts) {
    list += (list.empty() ? "\"" : ",\"") + host + "\"";
  }
  return R"({"message_type":7,"rs_list":[)" + list + "]}";
}

bool RelayAgentFake::Send(QNSSLSocket& socket, const std::string& json) const {
  const std::string frame = Framed(json);
  if (options_.mode != Mode::kSplitRecords) {
    return WriteAll(socket, frame);
  }
  // An offset into the frame, prefix included. The refused result has 29 characters, so half is 4
  // + 14 = 18 and the pieces are 4, 14 and 15 bytes.
  const std::size_t half = 4 + json.size() / 2;
  return WriteAll(socket, frame.substr(0, 4)) && WriteAll(socket, frame.substr(4, half - 4)) &&
         WriteAll(socket, frame.substr(half));
}

void RelayAgentFake::Serve(const std::shared_ptr<QNSSLSocket>& socket) {
  {
    QNMutexLock lock(mutex_);
    ++connections_;
  }
  RunDialogue(*socket);
  // The server closes once it has what it wants.
  DrainUntilClosed(*socket);
}

bool RelayAgentFake::RunDialogue(QNSSLSocket& socket) {
  switch (options_.mode) {
    case Mode::kSilence:
      return false;
    case Mode::kHugeLength:
      return WriteAll(socket, BigEndian32(0xFFFFFFF0u) + R"({"message_type":)");
    case Mode::kNoChallenge:
      return Send(socket, RelayList());
    case Mode::kScript:
      return WriteAll(socket, options_.script);
    default:
      break;
  }
  const std::string challenge = RandomBytes(16);
  if (!Send(socket, R"({"message_type":1,"value":")" + Base64(challenge) + R"("})")) {
    return false;
  }
  const auto prefix = ReadExactly(socket, 4);
  if (!prefix) {
    return false;
  }
  // The casts keep bytes of 0x80 and above from being sign-extended over the higher bits. The
  // bytes 00 00 01 02 give 258.
  const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>((*prefix)[0])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>((*prefix)[1])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>((*prefix)[2])} << 8) |
                               static_cast<unsigned char>((*prefix)[3]);
  const auto answer = length <= kMaxAnswer ? ReadExactly(socket, length) : std::nullopt;
  if (!answer) {
    return false;
  }
  const bool valid = *answer == ExpectedAnswer(challenge);
  {
    QNMutexLock lock(mutex_);
    last_answer_ = *answer;
    // Counted before the mode is looked at, so kRefuse still counts a correct proof as valid
    // although it answers with -1.
    ++(valid ? valid_proofs_ : invalid_proofs_);
  }
  if (!valid || options_.mode == Mode::kRefuse) {
    return Send(socket, kRefused);
  }
  switch (options_.mode) {
    case Mode::kMerged:
      return WriteAll(socket, Framed(kAccepted) + Framed(RelayList()));
    case Mode::kEndlessResults: {
      // In batches: the server may stop reading and close at any point.
      std::string batch;
      for (unsigned i = 1; i <= options_.endless_results; ++i) {
        batch += Framed(kAccepted);
        // The second condition sends the remainder: 1200 results go out as 500, 500 and 200. With
        // zero results the loop is skipped and the list follows at once.
        if (i % 500 == 0 || i == options_.endless_results) {
          if (!WriteAll(socket, batch)) {
            return false;
          }
          batch.clear();
        }
      }
      return Send(socket, RelayList());
    }
    default:
      return Send(socket, kAccepted) && Send(socket, RelayList());
  }
}

}  // namespace qn_fake
