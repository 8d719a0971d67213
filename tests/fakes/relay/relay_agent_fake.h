#pragma once
// Stand-in of the relay agent: a TLS server on a loopback address that runs
// the agent's side of the dialogue with every server that connects. Every
// message is a 4-byte big-endian length and a JSON text.
//
// Normal dialogue: it sends a challenge of 16 random bytes in Base64
// (message 1), reads the answer and checks it against its own copy of the
// shared text: the answer must be exactly
//   {"message_type":2,"rs_list":[],"value":"<Base64 of SHA-512(challenge
//   bytes followed by the shared text)>"}
// (the proof is computed here with OpenSSL directly, apart from the daemon's
// code). A valid proof gets the result {"message_type":3,"value":0} and then
// the relay list {"message_type":7,"rs_list":[hosts]}; a wrong one gets
// {"message_type":3,"value":-1} and the connection ends. The hosts are
// whatever the test gives: loopback addresses only (127.0.0.2, 127.0.0.3...).
//
// A mode plays one kind of misbehaviour of the agent, the same for every
// connection. Thread-safe.

#include <memory>
#include <string>
#include <vector>

#include "common/qn_mutex.h"
#include "fake_tls_listener.h"

namespace qn_fake {

class RelayAgentFake {
 public:
  enum class Mode {
    kNormal,
    kRefuse,          // answers every proof, valid or not, with -1
    kNoChallenge,     // sends the relay list straight away
    kMerged,          // result and relay list in one TLS record
    kSplitRecords,    // each message in pieces: length prefix, then the text in two halves
    kListAsString,    // "rs_list" as one string: the first host
    kEndlessResults,  // after a valid proof, endless_results accepted results, then the list
    kHugeLength,      // a length prefix of almost 4 GiB, a few bytes, then silence
    kSilence,         // says nothing at all
    kScript,          // sends the script's bytes instead of a dialogue
  };

  struct Options {
    QNTransportSettings tls;
    std::string host = "127.0.0.1";
    std::string shared_text;
    std::vector<std::string> relay_hosts;
    Mode mode = Mode::kNormal;
    unsigned endless_results = 10000;
    std::string script;  // raw bytes, length prefixes included
  };
  // A JSON text as one message: its 4-byte length, then the text.
  static std::string Framed(const std::string& json);

  explicit RelayAgentFake(Options options);
  ~RelayAgentFake() { Stop(); }

  bool Start() { return listener_.Listen(options_.host, 0); }
  void Stop() { listener_.Stop(); }
  int port() const { return listener_.port(); }

  int connections() const;
  int valid_proofs() const;
  int invalid_proofs() const;
  // The last answer as it arrived (the JSON text without the prefix).
  std::string last_answer() const;

 private:
  void Serve(const std::shared_ptr<QNSSLSocket>& socket);
  // False when the connection ended before the agent's part was done.
  bool RunDialogue(QNSSLSocket& socket);
  bool Send(QNSSLSocket& socket, const std::string& json) const;
  std::string ExpectedAnswer(const std::string& challenge) const;
  std::string RelayList() const;

  const Options options_;
  mutable QNMutex mutex_;
  int connections_ GUARDED_BY(mutex_) = 0;
  int valid_proofs_ GUARDED_BY(mutex_) = 0;
  int invalid_proofs_ GUARDED_BY(mutex_) = 0;
  std::string last_answer_ GUARDED_BY(mutex_);
  TlsListener listener_;
};

}  // namespace qn_fake
