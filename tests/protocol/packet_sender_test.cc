// The packet sender of long replies: order, the bound of one waiting packet,
// the end of a reply after a failed packet, and sending without a thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "net/qn_transport_settings.h"
#include "protocol/qn_packet_sender.h"
#include "support/wait_for.h"

namespace {

// Drives QNPacketSender with send functions that record what reaches them, and checks order,
// waiting, failure and destruction. Wire takes the place of the connection: its gate can hold a
// send halfway, and one chosen packet can be made to fail. Sends normally run on the sender's
// thread, so the tests call Finish, or let the sender go out of scope, before they compare the
// final lists.
constexpr std::size_t kStack = kQNConnectionThreadStackSize;

// What a send function saw, and a gate that holds sends back until opened.
class Wire {
 public:
  // The returned function keeps a pointer to this Wire, so the Wire must outlive the sender; the
  // tests declare it first for that reason. A failing packet is still recorded as sent, because
  // false is returned only after the lists are filled.
  QNPacketSender::SendFunction Function(const std::string& failing = "") {
    return [this, failing](const std::string& packet) {
      {
        std::unique_lock lock(mutex_);
        started_.push_back(packet);
        // Waiting releases the mutex, so Open and Started can run while a send is held. Such a
        // packet is in started_ but not yet in sent_.
        opened_.wait(lock, [this] { return open_; });
        sent_.push_back(packet);
        threads_.push_back(std::this_thread::get_id());
      }
      return packet != failing;
    };
  }
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // The getters return copies made under the lock, since the sender's thread may be appending
  // meanwhile.
  std::vector<std::string> Started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
  std::vector<std::string> started_;
  std::vector<std::string> sent_;
  std::vector<std::thread::id> threads_;
};

std::vector<std::string> Numbers(int count) {
  std::vector<std::string> packets;
  for (int i = 0; i < count; ++i) packets.push_back(std::to_string(i));
  return packets;
}

TEST(PacketSender, EveryPacketGoesOutOnceInOrderOffTheCallersThread) {
  Wire wire;
  QNPacketSender sender(wire.Function(), kStack);
  for (const auto& packet : Numbers(200)) ASSERT_TRUE(sender.Post(packet));
  EXPECT_TRUE(sender.Finish());
  EXPECT_EQ(wire.Sent(), Numbers(200));
  for (auto id : wire.Threads()) EXPECT_NE(id, std::this_thread::get_id());

  // Once finished, a further packet goes out on the caller's thread.
  EXPECT_TRUE(sender.Post("late"));
  EXPECT_EQ(wire.Sent().back(), "late");
  EXPECT_EQ(wire.Threads().back(), std::this_thread::get_id());
}

TEST(PacketSender, OnePacketWaitsAtMostWhileAnotherGoesOut) {
  Wire wire;
  wire.Close();
  QNPacketSender sender(wire.Function(), kStack);
  ASSERT_TRUE(sender.Post("first"));
  // The first packet must have left the queue and be inside the send function. Otherwise the
  // second Post could block behind it with the gate still closed, and the test would hang.
  ASSERT_TRUE(qn_test::WaitFor([&] { return wire.Started().size() == 1; }));
  ASSERT_TRUE(sender.Post("second"));  // waits while the first is held

  std::atomic<bool> thirdPosted{false};
  // The third Post is expected to block until Open, so it needs a thread of its own.
  std::thread poster([&] { thirdPosted = sender.Post("third"); });
  // Gives a Post that does not block time to return and set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(thirdPosted) << "a third packet was taken while two were in hand";
  wire.Open();
  poster.join();
  EXPECT_TRUE(thirdPosted);
  EXPECT_TRUE(sender.Finish());
  EXPECT_EQ(wire.Sent(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(PacketSender, NothingGoesOutAfterAFailedPacket) {
  Wire wire;
  QNPacketSender sender(wire.Function("2"), kStack);
  bool refused = false;
  // Post may accept a few packets before the sender's thread has met the failure, so the loop
  // looks for a refusal somewhere in the 50, not right after \"2\".
  for (const auto& packet : Numbers(50)) {
    if (!sender.Post(packet)) {
      refused = true;
      break;
    }
  }
  EXPECT_TRUE(refused) << "every packet was taken after the third one failed";
  EXPECT_FALSE(sender.Finish());
  // Packets 0, 1 and the failing 2 reached the wire, and nothing after them.
  EXPECT_EQ(wire.Sent(), Numbers(3));
  EXPECT_FALSE(sender.Post("late"));
  EXPECT_EQ(wire.Sent(), Numbers(3));
}

TEST(PacketSender, APacketThatThrowsEndsTheReplyLikeAFailedOne) {
  std::vector<std::string> sent;
  QNPacketSender sender(
      [&](const std::string& packet) {
        // Thrown before the packet is recorded, so only \"0\" ends up in the list.
        if (packet == "1") throw std::bad_alloc();
        sent.push_back(packet);
        return true;
      },
      kStack);
  for (const auto& packet : Numbers(10)) {
    if (!sender.Post(packet)) break;
  }
  // Comes before the look at sent, which has no lock of its own.
  EXPECT_FALSE(sender.Finish());
  EXPECT_EQ(sent, Numbers(1));
}

// A stack larger than the address space: the system refuses the thread.
TEST(PacketSender, WithoutAThreadTheCallerSendsAndAFailureStays) {
  Wire wire;
  // 2 to the power of 50 bytes is 1 PiB.
  QNPacketSender sender(wire.Function("1"), std::size_t{1} << 50);
  EXPECT_TRUE(sender.Post("0"));
  // Sending on the caller's thread lets Post return this packet's own result at once. The next
  // one, \"2\", is refused without reaching the wire.
  EXPECT_FALSE(sender.Post("1"));
  EXPECT_FALSE(sender.Post("2"));
  EXPECT_FALSE(sender.Finish());
  EXPECT_EQ(wire.Sent(), Numbers(2));
  for (auto id : wire.Threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(PacketSender, TheEndOfTheSenderWaitsForItsPackets) {
  Wire wire;
  {
    QNPacketSender sender(wire.Function(), kStack);
    // Finish is left out on purpose: the destructor at the end of the scope has to send what is
    // still waiting. The Wire lives outside the scope so that it can be read afterwards.
    for (const auto& packet : Numbers(20)) ASSERT_TRUE(sender.Post(packet));
  }
  EXPECT_EQ(wire.Sent(), Numbers(20));
}

}  // namespace
