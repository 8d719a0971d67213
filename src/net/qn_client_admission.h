#pragma once
// QNClientAdmission: the ledger of the client connections the process
// serves, accepted and relayed alike, and the decision whether one more may
// come in. Every admitted connection holds a Ticket until it is destroyed;
// the ticket gives its place back.
//
// The caps (from the transport settings): connections in all, connections
// per peer address (accepted peers; relayed clients all come from their
// relay server), and connections that have not yet sent a request whose
// signature verified ("unsigned" below). The unsigned cap is meant to stay
// below the total, so that unsigned peers can never fill the process: the
// total then fills only with signed connections, and a full total turns a
// newcomer away. Among the unsigned ones, in the spirit of OpenSSH's
// MaxStartups:
// - below the drop start every newcomer is admitted;
// - from the drop start up to the unsigned cap, a newcomer whose source
//   already holds an unsigned connection is turned away with a probability
//   that rises linearly towards 1 at the cap; a source holding none is
//   admitted;
// - at the unsigned cap, a newcomer whose source, counting the newcomer,
//   still holds fewer unsigned connections than the heaviest source takes
//   the place of that source's oldest unsigned connection, which is closed;
//   any other newcomer is turned away.
// So a fresh peer, such as the owner's next request, gets in however many
// connections a few other addresses hold and reopen, and is the last of the
// unsigned to be closed. A signed connection is never closed or counted
// against the unsigned cap. Every refusal and every eviction is logged once.
//
// The clients of one relay server are one source: nothing tells them apart.
// A flood of announcements from a relay costs a log line each once the
// relay holds the most unsigned places, and never takes an accepted peer's
// place from a lighter address; relayed peers get in again as the relay's
// unsigned connections reach their first-request time-out. A relay is not
// held to the per-address cap (its peers are many).
//
// Threads: the accept thread and the relay server connections' run threads
// admit; tickets are marked signed on their connections' read threads and
// released wherever their connections are destroyed. One mutex guards the
// ledger; an eviction runs outside it.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "common/qn_mutex.h"

struct QNTransportSettings;

class QNClientAdmission {
 public:
  struct Caps {
    unsigned total = 0;
    unsigned per_address = 0;
    unsigned unsigned_connections = 0;
    unsigned drop_start = 0;
    static Caps From(const QNTransportSettings& settings);
  };

  // One admitted connection. It starts unsigned; the ledger may close it
  // through its eviction until it is marked signed.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // The connection sent a request whose signature verified.
    void MarkSigned();
    // How the ledger ends this connection to make room (without waiting for
    // it). Set once the connection exists; when the ledger chose it before,
    // the eviction runs at once.
    void SetEviction(std::function<void()> evict);

   private:
    friend class QNClientAdmission;
    Ticket(QNClientAdmission& ledger, std::uint64_t id) : ledger_(ledger), id_(id) {}
    QNClientAdmission& ledger_;
    const std::uint64_t id_;
  };

  explicit QNClientAdmission(std::uint32_t seed = std::random_device{}());
  QNClientAdmission(const QNClientAdmission&) = delete;
  QNClientAdmission& operator=(const QNClientAdmission&) = delete;
  ~QNClientAdmission();

  // A ticket, or null when the newcomer is turned away (logged).
  [[nodiscard]] std::shared_ptr<Ticket> AdmitAccepted(const in_addr& peer, const Caps& caps);
  [[nodiscard]] std::shared_ptr<Ticket> AdmitRelayed(const std::string& relayHost, const Caps& caps);

  std::size_t open() const;
  std::size_t open_unsigned() const;

  // The ledger of the process: accepted and relayed clients share its caps.
  static QNClientAdmission& Process();

 private:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    std::string source;
    bool is_signed = false;
    std::function<void()> evict;
  };
  struct SourceCount {
    unsigned open = 0;
    unsigned open_unsigned = 0;
  };
  // What the ledger decided for a newcomer, to be logged and carried out
  // outside the mutex.
  struct Decision {
    std::shared_ptr<Ticket> ticket;
    std::string refusal;  // why the newcomer was turned away
    std::string evicted;  // whose connection makes room, when one does
    std::function<void()> evict;
  };

  std::shared_ptr<Ticket> Admit(const std::string& source, bool relayed, const std::string& who, const Caps& caps);
  Decision Decide(const std::string& source, bool relayed, const Caps& caps) REQUIRES(mutex_);
  // The oldest unsigned connection of the source holding the most of them
  // (the oldest such connection among equals); end() when none is unsigned.
  std::map<std::uint64_t, Entry>::iterator HeaviestOldest() REQUIRES(mutex_);
  std::shared_ptr<Ticket> Enter(const std::string& source) REQUIRES(mutex_);
  void Remove(std::map<std::uint64_t, Entry>::iterator entry) REQUIRES(mutex_);
  void Release(std::uint64_t id);
  void MarkSigned(std::uint64_t id);
  void SetEviction(std::uint64_t id, std::function<void()> evict);

  mutable QNMutex mutex_;
  // In order of admission: the oldest first.
  std::map<std::uint64_t, Entry> entries_ GUARDED_BY(mutex_);
  std::map<std::string, SourceCount> sources_ GUARDED_BY(mutex_);
  std::size_t open_unsigned_ GUARDED_BY(mutex_) = 0;
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  std::minstd_rand random_ GUARDED_BY(mutex_);
};
