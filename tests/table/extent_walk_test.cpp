#include "table/extent_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/complete/refs_builder.h"

namespace refsdig {
namespace {

using test::Bytes;

// Collects the first block of every record the walk meets.
struct Runs {
  std::vector<std::uint64_t> firsts;
  bool Visit() { return true; }
  void Record(std::uint64_t first, std::uint64_t) { firsts.push_back(first); }
  void Child(std::uint64_t) {}
};

// An extent table entry whose extent node holds one record starting at `first`.
Bytes ExtentTableEntry(std::uint64_t first) {
  Bytes value(40);
  value.Put<std::uint32_t>(0, 40);  // the extent node follows this header
  Bytes node(32);
  node.Put<std::uint32_t>(0, 32);  // node header; element count 0: records back to back
  const Bytes record = test::ExtentRecord(first, 1);
  node.b.insert(node.b.end(), record.b.begin(), record.b.end());
  value.b.insert(value.b.end(), node.b.begin(), node.b.end());
  return test::Entry(test::NumberKey(0), value);
}

// An extent table at offset 0 with two entries (runs from block 100 and from
// block 200) and a key index of two elements; the node header's count and
// index end as given.
Bytes ExtentTable(std::uint32_t count, std::uint32_t indexEndAfterStart) {
  const Bytes a = ExtentTableEntry(100), b = ExtentTableEntry(200);
  const std::uint32_t aAt = 32, bAt = aAt + static_cast<std::uint32_t>(a.size());
  const std::uint32_t start = bAt + static_cast<std::uint32_t>(b.size());
  Bytes t(start + 64);
  t.Put<std::uint32_t>(0, 32).Put<std::uint32_t>(4, start);
  t.Put<std::uint32_t>(16, start).Put<std::uint32_t>(20, count);
  t.Put<std::uint32_t>(24, start + indexEndAfterStart);
  std::memcpy(t.b.data() + aAt, a.data(), a.size());
  std::memcpy(t.b.data() + bAt, b.data(), b.size());
  t.Put<std::uint32_t>(start, aAt).Put<std::uint32_t>(start + 4, bAt);
  return t;
}

TEST(WalkExtentTable, ReadsTheIndexEndInBothFormsAndTakesNothingPastTheArray) {
  struct Case {
    const char* name;
    std::uint32_t count, indexEndAfterStart;
    std::vector<std::uint64_t> firsts;
  };
  // The second element always names a well-formed entry, so that taking it
  // when it lies past the array shows.
  const Case kCases[] = {
      {"one element, exclusive end", 1, 4, {100}},
      {"one element, the last element's position", 1, 0, {100}},
      {"two elements, exclusive end", 2, 8, {100, 200}},
      {"two elements, the last element's position", 2, 4, {100, 200}},
      // An end the count does not explain is read as exclusive.
      {"count 0, exclusive end of two", 0, 8, {100, 200}},
      {"count 5, end of one", 5, 4, {100}},
      {"end before the start", 1, 0xFFFFFFFF, {}},
  };
  for (const Case& c : kCases) {
    Bytes table = ExtentTable(c.count, c.indexEndAfterStart);
    if (c.indexEndAfterStart == 0xFFFFFFFF) table.Put<std::uint32_t>(24, 0);
    Runs runs;
    WalkExtentTable(ByteView(table.data(), table.size()), 0, 0, runs);
    EXPECT_EQ(runs.firsts, c.firsts) << c.name;
  }
}

}  // namespace
}  // namespace refsdig
