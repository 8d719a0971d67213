/*
 * Decides whether one more client connection may come in and keeps the counts that the decision
 * needs. Under one mutex, entries_ holds each admitted connection by id and sources_ holds the
 * totals per source, while open_unsigned_ counts the entries not yet marked signed; the three must
 * change together. Admit has Decide choose under the lock, then logs and runs an eviction after
 * letting it go. A Ticket knows its entry only by id, so calls on it after an eviction find no
 * entry and leave the counts alone.
 */
#include "net/qn_client_admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/qn_logger.h"
#include "net/qn_transport_settings.h"

QNClientAdmission::Caps QNClientAdmission::Caps::From(const QNTransportSettings& settings) {
  Caps caps;
  caps.total = settings.max_client_connections;
  caps.per_address = settings.max_connections_per_address;
  caps.unsigned_connections = settings.max_unsigned_connections;
  caps.drop_start = settings.unsigned_drop_start;
  return caps;
}

// ---------------------------------------------------------------- Ticket

QNClientAdmission::Ticket::~Ticket() { ledger_.Release(id_); }

void QNClientAdmission::Ticket::MarkSigned() { ledger_.MarkSigned(id_); }

void QNClientAdmission::Ticket::SetEviction(std::function<void()> evict) { ledger_.SetEviction(id_, std::move(evict)); }

// ---------------------------------------------------------------- ledger

QNClientAdmission::QNClientAdmission(std::uint32_t seed) : random_(seed) {}

QNClientAdmission::~QNClientAdmission() = default;

QNClientAdmission& QNClientAdmission::Process() {
  // Never destroyed: connections that end after main has returned still
  // give their tickets back to it.
  static QNClientAdmission* const ledger = new QNClientAdmission();
  return *ledger;
}

std::size_t QNClientAdmission::open() const {
  QNLockGuard lock(mutex_);
  return entries_.size();
}

std::size_t QNClientAdmission::open_unsigned() const {
  QNLockGuard lock(mutex_);
  return open_unsigned_;
}

std::shared_ptr<QNClientAdmission::Ticket> QNClientAdmission::AdmitAccepted(const in_addr& peer, const Caps& caps) {
  // The address text without the port is the source key, so all connections from one IPv4 address
  // are counted together.
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &peer, text, sizeof(text));
  return Admit(text, false, std::string("a connection from ") + text, caps);
}

std::shared_ptr<QNClientAdmission::Ticket> QNClientAdmission::AdmitRelayed(const std::string& relayHost,
                                                                           const Caps& caps) {
  // Apart from a direct peer at the relay's own address.
  return Admit("relay " + relayHost, true, "a relayed client of " + relayHost, caps);
}

std::shared_ptr<QNClientAdmission::Ticket> QNClientAdmission::Admit(const std::string& source, bool relayed,
                                                                    const std::string& who, const Caps& caps) {
  Decision decision;
  try {
    {
      // The lock covers the decision only. By the time it is released the ledger already shows the
      // newcomer in and the evicted connection out, so logging and closing need no lock.
      QNLockGuard lock(mutex_);
      decision = Decide(source, relayed, caps);
    }
    if (!decision.ticket) {
      QN_LOG_WARN("Refusing " << who << ": " << decision.refusal);
    } else if (!decision.evicted.empty()) {
      QN_LOG_WARN("Closing the oldest unsigned connection of " << decision.evicted << " to admit " << who << ".");
    }
  } catch (const std::exception&) {
    // Out of memory: the newcomer is turned away, nothing else changes. A
    // connection already chosen to make room still goes.
  }
  // Must run without the mutex: closing a connection can destroy its ticket, and Release locks the
  // same mutex. The function is empty when the chosen connection has not set its eviction yet;
  // SetEviction then finds the entry gone and closes it.
  if (decision.evict) {
    decision.evict();
  }
  return decision.ticket;
}

QNClientAdmission::Decision QNClientAdmission::Decide(const std::string& source, bool relayed, const Caps& caps) {
  Decision decision;
  SourceCount mine;
  // Looked up with find, not operator[], so a newcomer that is refused leaves no empty record
  // behind. An unknown source counts as zero.
  if (const auto found = sources_.find(source); found != sources_.end()) {
    mine = found->second;
  }
  const std::size_t open = entries_.size();
  if (open >= caps.total) {
    decision.refusal =
        std::to_string(open) + " client connections are open (limit " + std::to_string(caps.total) + ").";
    return decision;
  }
  // Signed and unsigned connections both count here; relayed clients skip this test.
  if (!relayed && mine.open >= caps.per_address) {
    decision.refusal = std::to_string(mine.open) + " connections from that address are open (limit " +
                       std::to_string(caps.per_address) + ").";
    return decision;
  }
  // Clamped so that start <= cap <= total whatever the settings say. Without this, cap - start
  // below could wrap around.
  const unsigned cap = std::min(caps.unsigned_connections, caps.total);
  const unsigned start = std::min(caps.drop_start, cap);
  if (open_unsigned_ < start || (open_unsigned_ < cap && mine.open_unsigned == 0)) {
    decision.ticket = Enter(source);
    return decision;
  }
  const std::string state = std::to_string(open_unsigned_) + " unsigned connections are open (";
  if (open_unsigned_ < cap) {
    // Early drop: the nearer the cap, the likelier.
    std::uniform_int_distribution<unsigned> draw(0, cap - start);
    // With start 10 and cap 30 the draw is one of 0 to 20. At 10 unsigned only a 0 refuses, 1
    // chance in 21; at 29 the values 0 to 19 refuse, 20 in 21.
    if (draw(random_) <= open_unsigned_ - start) {
      decision.refusal = state + "early drop from " + std::to_string(start) + ", limit " + std::to_string(cap) + ").";
      return decision;
    }
    decision.ticket = Enter(source);
    return decision;
  }
  const auto victim = HeaviestOldest();
  const unsigned heaviest = victim == entries_.end() ? 0 : sources_[victim->second.source].open_unsigned;
  // Only a source that would still hold fewer than the heaviest gains by
  // the exchange; any other newcomer is turned away, which costs nothing.
  if (mine.open_unsigned + 1 >= heaviest) {
    decision.refusal = state + "limit " + std::to_string(cap) + ") and no other source holds more of them.";
    return decision;
  }
  // Built while the entry and its count still exist, because Remove erases the entry and perhaps
  // its source.
  decision.evicted = victim->second.source + " (it holds " +
                     std::to_string(sources_[victim->second.source].open_unsigned) + " of the " +
                     std::to_string(open_unsigned_) + " unsigned, limit " + std::to_string(cap) + ")";
  // Enters the newcomer before removing the victim: if Enter throws, the victim keeps its place.
  // Inserting into a std::map does not invalidate the victim iterator.
  decision.ticket = Enter(source);
  decision.evict = std::move(victim->second.evict);
  Remove(victim);
  return decision;
}

std::map<std::uint64_t, QNClientAdmission::Entry>::iterator QNClientAdmission::HeaviestOldest() {
  unsigned heaviest = 0;
  for (const auto& [name, count] : sources_) {
    heaviest = std::max(heaviest, count.open_unsigned);
  }
  if (heaviest == 0) {
    return entries_.end();
  }
  // Ids only grow and the map is sorted by id, so the first match is the oldest. When several
  // sources tie for the heaviest, the oldest unsigned connection among all of them is found.
  return std::find_if(entries_.begin(), entries_.end(), [this, heaviest](const auto& entry) REQUIRES(mutex_) {
    const auto source = sources_.find(entry.second.source);
    return !entry.second.is_signed && source != sources_.end() && source->second.open_unsigned == heaviest;
  });
}

std::shared_ptr<QNClientAdmission::Ticket> QNClientAdmission::Enter(const std::string& source) {
  SourceCount& count = sources_[source];
  const std::uint64_t id = next_id_++;
  try {
    auto entry = entries_.emplace(id, Entry{source, false, {}}).first;
    try {
      std::shared_ptr<Ticket> ticket(new Ticket(*this, id));
      ++count.open;
      ++count.open_unsigned;
      ++open_unsigned_;
      return ticket;
    } catch (const std::exception&) {
      // The ticket never existed, so nobody gives this entry back.
      entries_.erase(entry);
      throw;
    }
  } catch (const std::exception&) {
    // The lookup at the top may have just created this record; a source with nothing open must not
    // stay in the map.
    if (count.open == 0) {
      sources_.erase(source);
    }
    throw;
  }
}

void QNClientAdmission::Remove(std::map<std::uint64_t, Entry>::iterator entry) {
  const auto source = sources_.find(entry->second.source);
  if (source != sources_.end()) {
    --source->second.open;
    // A signed entry already left both unsigned counts in MarkSigned, so taking it off again here
    // would count it twice.
    if (!entry->second.is_signed) {
      --source->second.open_unsigned;
    }
    // Records go with their last connection, so the map does not grow with every address ever
    // seen.
    if (source->second.open == 0) {
      sources_.erase(source);
    }
  }
  if (!entry->second.is_signed) {
    --open_unsigned_;
  }
  entries_.erase(entry);
}

void QNClientAdmission::Release(std::uint64_t id) {
  // Declared before the lock guard because locals are destroyed in reverse order: the mutex is
  // released first, then the function.
  std::function<void()> evict;
  QNLockGuard lock(mutex_);
  if (const auto found = entries_.find(id); found != entries_.end()) {
    // Destroyed after the lock is let go: it may hold the last reference
    // to what it would have closed.
    evict = std::move(found->second.evict);
    Remove(found);
  }
}

void QNClientAdmission::MarkSigned(std::uint64_t id) {
  QNLockGuard lock(mutex_);
  const auto found = entries_.find(id);
  // Does nothing for an evicted entry or a second call, so each connection leaves the unsigned
  // counts once.
  if (found == entries_.end() || found->second.is_signed) {
    return;
  }
  found->second.is_signed = true;
  // Signed connections are never evicted: nothing more to close it with.
  found->second.evict = nullptr;
  // The source's total in open stays as it is, since a signed connection still counts towards the
  // per-address and total caps.
  --sources_[found->second.source].open_unsigned;
  --open_unsigned_;
}

void QNClientAdmission::SetEviction(std::uint64_t id, std::function<void()> evict) {
  {
    QNLockGuard lock(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) {
      // An entry that is already signed does not store the function, as it can no longer be chosen
      // to make room.
      if (!found->second.is_signed) {
        found->second.evict = std::move(evict);
      }
      return;
    }
  }
  // Chosen to make room before its connection existed.
  if (evict) {
    evict();
  }
}
