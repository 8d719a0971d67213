/*
 * Checks a process-wide registry that maps names to shared services: registering a name again
 * replaces its service, and removing it drops only the registry's own reference. A service
 * therefore lives on while a caller holds the pointer it looked up. The last test runs lookups on
 * several threads against a writer that keeps replacing and removing the same name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/qn_service_registry.h"

namespace {

// The optional counter goes up on construction and down on destruction, so a test can see exactly
// when a service dies. The counter must outlive the service.
struct CountedService : QNService {
  explicit CountedService(int v, std::atomic<int>* alive = nullptr) : value(v), alive_(alive) {
    if (alive_) ++*alive_;
  }
  ~CountedService() override {
    if (alive_) --*alive_;
  }
  int value;
  std::atomic<int>* alive_;
};

TEST(ServiceRegistry, RegisterReplacesAndRemoveForgets) {
  auto first = std::make_shared<CountedService>(1);
  QNServiceRegistry::RegisterService("svc", first);
  QNServiceRegistry::RegisterService("svc", std::make_shared<CountedService>(2));
  EXPECT_EQ(QNServiceRegistry::RetriveService<CountedService>("svc")->value, 2);
  EXPECT_EQ(first->value, 1) << "an earlier pointer still reaches the replaced service";
  QNServiceRegistry::RemoveService("svc");
  EXPECT_EQ(QNServiceRegistry::RetriveService<CountedService>("svc"), nullptr);
  QNServiceRegistry::RemoveService("svc");  // unknown name: harmless
  EXPECT_EQ(QNServiceRegistry::RetriveService<CountedService>("never"), nullptr);
}

TEST(ServiceRegistry, RemovedServiceLivesWhileAUserHoldsIt) {
  std::atomic<int> alive{0};
  QNServiceRegistry::RegisterService("held", std::make_shared<CountedService>(7, &alive));
  auto held = QNServiceRegistry::RetriveService<CountedService>("held");
  QNServiceRegistry::RemoveService("held");
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(held->value, 7);
  held.reset();
  EXPECT_EQ(alive, 0);
}

TEST(ServiceRegistry, ConcurrentLookupsWhileRegisteringAndRemoving) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&stop] {
      while (!stop) {
        // A null result is normal here, as the writer removes the name on every third round.
        if (auto s = QNServiceRegistry::RetriveService<CountedService>("busy")) {
          ASSERT_GE(s->value, 0);
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    QNServiceRegistry::RegisterService("busy", std::make_shared<CountedService>(i));
    if (i % 3 == 0) QNServiceRegistry::RemoveService("busy");
  }
  // The readers loop until this is set, so it must come before the joins.
  stop = true;
  for (auto& r : readers) r.join();
}

}  // namespace
