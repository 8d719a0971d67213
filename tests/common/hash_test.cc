// FNV-1a values from the FNV reference test vectors; resource ids computed
// independently with a few lines of Python (64-bit FNV-1a of "dev&ino",
// shifted right by 11).
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "common/hash_32a.h"
#include "common/hash_64a.h"
#include "common/qn_utils.h"

namespace {

// Pins the FNV-1a hashes and the resource ids built on them to fixed numbers, so a change to the
// algorithm, the start values or the hashed text fails here. An empty string returns the start
// value unchanged, and this is also what lets one call continue from another's result.
TEST(Fnv1a, ThirtyTwoAndSixtyFourBitReferenceValues) {
  EXPECT_EQ(fnv_32a_str("", kFnv32Init), 0x811c9dc5u);
  EXPECT_EQ(fnv_32a_str("a", kFnv32Init), 0xe40c292cu);
  EXPECT_EQ(fnv_32a_str("foobar", kFnv32Init), 0xbf9cf968u);
  EXPECT_EQ(fnv_64a_str("", kFnv64Init), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv_64a_str("a", kFnv64Init), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv_64a_str("foobar", kFnv64Init), 0x85944171f73967e8ull);
}

TEST(Fnv1a, StartValueContinuesAnEarlierHashAndHighBytesAreUnsigned) {
  EXPECT_EQ(fnv_32a_str("bar", fnv_32a_str("foo", kFnv32Init)), fnv_32a_str("foobar", kFnv32Init));
  EXPECT_EQ(fnv_64a_str("bar", fnv_64a_str("foo", kFnv64Init)), fnv_64a_str("foobar", kFnv64Init));
  // A byte above 0x7F is XORed in as unsigned (Python: FNV-1a 32 of b"\xe9").
  EXPECT_EQ(fnv_32a_str("\xe9", kFnv32Init), 0x6c0b6c44u);
}

// The 64-bit return type adds no strength against collisions: the upper 32 bits stay zero.
TEST(StringHash64, IsTheThirtyTwoBitHashWidened) {
  EXPECT_EQ(StringHash64("2049&12"), 3528632601ull);
  EXPECT_EQ(StringHash64("0&0"), 1637110017ull);
  EXPECT_EQ(StringHash64("jpg") >> 32, 0u);
}

// The largest device and inode have to be written as unsigned numbers; treated as signed they
// would hash "-1&-1" and give another id.
TEST(ResourceId, MatchesIndependentlyComputedValues) {
  const struct {
    std::uint64_t device, inode, id;
  } cases[] = {
      {2049, 12, 4936850393747562ull},
      {0, 0, 2751586954880059ull},
      {2050, 12, 8921115785809675ull},
      {64768, 1311768, 5410924115491790ull},
      {UINT64_MAX, UINT64_MAX, 5474060716613126ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeResourceIdFrom(c.device, c.inode), c.id) << c.device << "&" << c.inode;
  }
}

// Dropping 11 of 64 bits leaves 53, which a double holds exactly. The set discards duplicates, so
// 2 devices times 1000 inodes yield 2000 entries only if no two ids collide.
TEST(ResourceId, FitsFiftyThreeBitsAndSeparatesDevicesAndNeighbours) {
  std::set<std::uint64_t> ids;
  for (std::uint64_t device : {2049ull, 2050ull}) {
    for (std::uint64_t inode = 1; inode <= 1000; ++inode) {
      const std::uint64_t id = MakeResourceIdFrom(device, inode);
      EXPECT_LT(id, 1ull << 53);
      ids.insert(id);
    }
  }
  EXPECT_EQ(ids.size(), 2000u);
}

}  // namespace
