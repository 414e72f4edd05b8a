// The map of what a run read of an image, and the device the searches read
// through it.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "host/image/read_map.h"
#include "host/session/image_device.h"
#include "tests/host/memory_image.h"

namespace refsdig::host {
namespace {

using S = ByteState;

struct Mark {
  std::uint64_t offset;
  std::uint64_t length;
  S state;
};

TEST(ReadMap, KeepsOneStatePerByteAndMergesNeighbours) {
  struct Case {
    const char* name;
    std::vector<Mark> marks;
    std::vector<StateRange> expected;
  };
  const Case kCases[] = {
      {"adjacent reads in order", {{0, 4, S::kRead}, {4, 4, S::kRead}}, {{0, 8, S::kRead}}},
      {"adjacent reads backwards", {{4, 4, S::kRead}, {0, 4, S::kRead}}, {{0, 8, S::kRead}}},
      {"a read filling a gap",
       {{0, 2, S::kRead}, {6, 2, S::kRead}, {2, 4, S::kRead}},
       {{0, 8, S::kRead}}},
      {"a failed read narrowed",
       {{0, 8, S::kFailed}, {0, 2, S::kRead}, {2, 2, S::kUnreadable}, {4, 4, S::kRead}},
       {{0, 2, S::kRead}, {2, 2, S::kUnreadable}, {4, 4, S::kRead}}},
      {"a later failure does not undo a read",
       {{0, 8, S::kRead}, {2, 2, S::kUnreadable}, {0, 8, S::kFailed}},
       {{0, 8, S::kRead}}},
      {"sectors read one by one inside a failed read",
       {{0, 8, S::kFailed}, {0, 2, S::kRead}, {2, 2, S::kRead}, {4, 2, S::kRead}},
       {{0, 6, S::kRead}, {6, 2, S::kFailed}}},
      {"a failed read over read parts keeps them",
       {{2, 2, S::kRead}, {0, 8, S::kFailed}},
       {{0, 2, S::kFailed}, {2, 2, S::kRead}, {4, 4, S::kFailed}}},
      {"disjoint ranges stay apart",
       {{10, 2, S::kUnreadable}, {0, 2, S::kUnreadable}},
       {{0, 2, S::kUnreadable}, {10, 2, S::kUnreadable}}},
      {"a range at the top of the offsets is cut, not wrapped",
       {{~std::uint64_t{0} - 4, 100, S::kRead}},
       {{~std::uint64_t{0} - 4, 4, S::kRead}}},
      {"empty marks are nothing", {{5, 0, S::kRead}, {5, 3, S::kUntried}}, {}},
  };
  for (const Case& c : kCases) {
    ReadMap map;
    for (const Mark& m : c.marks) map.Mark({m.offset, m.length}, m.state);
    EXPECT_EQ(map.Ranges(), c.expected) << c.name;
  }
}

TEST(ReadMap, CountsWhatItHasNoRoomFor) {
  ReadMap map(2);
  map.Mark({0, 1}, S::kUnreadable);
  map.Mark({10, 1}, S::kUnreadable);
  map.Mark({20, 1}, S::kUnreadable);  // a third apart: no room
  map.Mark({1, 1}, S::kUnreadable);   // grows the first: room
  EXPECT_EQ(map.RangesIn(S::kUnreadable),
            (std::vector<ImageRange>{{0, 2}, {10, 1}}));
  EXPECT_EQ(map.LeftOut(), 1u);
}

std::vector<std::uint8_t> Counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

TEST(ImageDevice, NarrowsAFailedReadToTheSectorAndGoesOn) {
  struct Case {
    const char* name;
    std::uint64_t failAt;
    std::uint64_t failLength;
    int times;  // -1: always
    std::vector<ImageRange> unreadable;
  };
  // Sectors of 512 bytes, the window from byte 1024 of the image.
  const Case kCases[] = {
      {"one bad sector", 1024 + 2048, 512, -1, {{1024 + 2048, 512}}},
      {"a byte of a sector costs the sector", 1024 + 700, 1, -1, {{1024 + 512, 512}}},
      {"two sectors across a boundary", 1024 + 1000, 100, -1, {{1024 + 512, 1024}}},
      {"a read that fails twice, then answers", 1024, 4096, 2, {}},
      {"a read that fails three times goes by sectors", 1024 + 512, 16, 3, {}},
  };
  for (const Case& c : kCases) {
    test::MemoryImage image(Counting(1024 + 8192));
    image.FailRange(c.failAt, c.failLength, c.times);
    DeviceWindow window;
    window.byteOffset = 1024;
    ImageDevice device(image, window);
    std::vector<std::uint8_t> out(8192, 0xEE);
    EXPECT_EQ(device.ReadSectors(out.data(), 0, 16), 1) << c.name;
    EXPECT_EQ(device.UnreadableRanges(), c.unreadable) << c.name;
    EXPECT_EQ(device.FailedReads(), c.unreadable.empty() ? 0u : 1u) << c.name;
    const std::vector<std::uint8_t> all = Counting(1024 + 8192);
    std::vector<std::uint8_t> expected(all.begin() + 1024, all.end());
    for (const ImageRange& r : c.unreadable)
      std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(r.offset - 1024), r.length, 0);
    EXPECT_EQ(out, expected) << c.name;
  }
}

}  // namespace
}  // namespace refsdig::host
