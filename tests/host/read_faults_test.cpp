// The map of what a run read of an image, the device the searches read
// through it, and ddrescue mapfiles written and read.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "host/image/mapfile.h"
#include "host/image/mapfile_image.h"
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
  // A byte marked read stays read when a later mark says failed or unreadable, while a failed one
  // can still become either. In the narrowed case bytes 0 to 8 begin as failed and the three later
  // marks replace them all. The mark at 2^64 - 5 has length 100, which would run past the last
  // offset, so it is cut to 4 bytes.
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
  // The limit is on separate ranges, not on marks or bytes. The range at 20 would be a third and
  // is counted as left out, but the mark at 1 joins the one at 0 and needs no new place.
  ReadMap map(2);
  map.Mark({0, 1}, S::kUnreadable);
  map.Mark({10, 1}, S::kUnreadable);
  map.Mark({20, 1}, S::kUnreadable);  // a third apart: no room
  map.Mark({1, 1}, S::kUnreadable);   // grows the first: room
  EXPECT_EQ(map.RangesIn(S::kUnreadable), (std::vector<ImageRange>{{0, 2}, {10, 1}}));
  EXPECT_EQ(map.LeftOut(), 1u);

  // Reads take three quarters of the room; a failure still finds some.
  ReadMap full(4);
  // With room for 4, reads may use 3: the one at 30 is left out, and the fourth place goes to the
  // unreadable byte at 40. Without that reserve, scattered reads could crowd out the failures.
  for (const std::uint64_t at : std::initializer_list<std::uint64_t>{0, 10, 20, 30})
    full.Mark({at, 1}, S::kRead);
  full.Mark({40, 1}, S::kUnreadable);
  EXPECT_EQ(full.RangesIn(S::kRead).size(), 3u);
  EXPECT_EQ(full.RangesIn(S::kUnreadable), (std::vector<ImageRange>{{40, 1}}));
  EXPECT_EQ(full.LeftOut(), 1u);
}

// The bytes run 1, 2 and so on to 255, then 0 and round again, so a sector filled with zeros
// differs from the image's own content.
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
  // The whole read is tried three times before it goes sector by sector. So a range that fails
  // twice is read on the third try, and one that fails three times has no failures left when the
  // single sectors are read; neither leaves anything unreadable.
  for (const Case& c : kCases) {
    test::MemoryImage image(Counting(1024 + 8192));
    image.FailRange(c.failAt, c.failLength, c.times);
    DeviceWindow window;
    window.byteOffset = 1024;
    ImageDevice device(image, window);
    // Filled with a value other than zero, so that sectors the device left untouched would differ
    // from the zeros expected for unreadable ones.
    std::vector<std::uint8_t> out(8192, 0xEE);
    // The read succeeds even with unreadable sectors, so what was lost has to be learnt from
    // UnreadableRanges and FailedReads.
    EXPECT_EQ(device.ReadSectors(out.data(), 0, 16), 1) << c.name;
    EXPECT_EQ(device.UnreadableRanges(), c.unreadable) << c.name;
    EXPECT_EQ(device.FailedReads(), c.unreadable.empty() ? 0u : 1u) << c.name;
    const std::vector<std::uint8_t> all = Counting(1024 + 8192);
    std::vector<std::uint8_t> expected(all.begin() + 1024, all.end());
    // Unreadable ranges are in image bytes, and the buffer begins at image byte 1024. The failure
    // at 1024 + 700 costs the sector at 1024 + 512, so bytes 512 to 1024 of the buffer are zeros.
    for (const ImageRange& r : c.unreadable)
      std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(r.offset - 1024), r.length, 0);
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST(Mapfile, WritesContiguousBlocksOverTheImage) {
  // The ranges leave holes at the start, in the middle and at the end, which the text has to fill
  // with ? blocks, since a gap between blocks is refused on reading. The last one runs from 0x2010
  // for 0xFF0 bytes to the image's end at 0x3000.
  const std::vector<StateRange> ranges = {
      {0x1000, 0x200, S::kRead}, {0x1200, 0x200, S::kUnreadable}, {0x2000, 0x10, S::kFailed}};
  const std::string text = MapfileText(ranges, 0x3000, {"refsdig version 1", "refsdig ls x", 0, 0});
  const std::string blocks = text.substr(text.find("#      pos        size  status\n"));
  EXPECT_EQ(blocks,
            "#      pos        size  status\n"
            "0x00000000  0x00001000  ?\n"
            "0x00001000  0x00000200  +\n"
            "0x00001200  0x00000200  -\n"
            "0x00001400  0x00000C00  ?\n"
            "0x00002000  0x00000010  *\n"
            "0x00002010  0x00000FF0  ?\n");
  EXPECT_EQ(
      text.rfind("# Mapfile. Created by refsdig version 1\n# Command line: refsdig ls x\n", 0), 0u);
  // It reads back as it was written.
  const ParsedMapfile parsed = ParseMapfile(text);
  ASSERT_EQ(parsed.error, "");
  // Blocks with a status other than + are unrescued, and neighbours are joined: the four from
  // 0x1200 on become one range of 0x1E00 bytes ending at 0x3000.
  EXPECT_EQ(parsed.unrescued, (std::vector<ImageRange>{{0, 0x1000}, {0x1200, 0x1E00}}));
  EXPECT_EQ(parsed.end, 0x3000u);
}

TEST(Mapfile, RefusesHostileTextWithTheLine) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t line;  // 0: refused as a whole, or accepted when `why` is empty
    const char* why;   // a part of the refusal; empty: accepted
  };
  const std::string status = "# comment\n0 +\n";
  const Case kCases[] = {
      {"ddrescue's own example",
       "# Mapfile. Created by GNU ddrescue version 1.27\n# current_pos  current_status  "
       "current_pass\n0x00120000     ?               1\n#      pos        size  status\n"
       "0x00000000  0x00117000  +\n0x00117000  0x00000200  -\n0x00117200  0x00001000  /\n"
       "0x00118200  0x00007E00  *\n0x00120000  0x00048000  ?\n",
       0, ""},
      {"decimal, octal, comments after words, no pass", "0 +\n0 512 + # good\n512 01000 -\n", 0,
       ""},
      {"a gap", status + "0 512 +\n1024 512 -\n", 4, "a gap"},
      {"an overlap", status + "0 512 +\n256 512 -\n", 4, "overlap"},
      {"out of order", status + "512 512 +\n0 512 -\n", 4, "overlap"},
      {"a number past 64 bits", status + "0 0x10000000000000000 +\n", 3, "64-bit"},
      {"a block past 2^64", status + "0xFFFFFFFFFFFFFF00 0x100 +\n", 3, "2^64"},
      {"an unknown status", status + "0 512 x\n", 3, "unknown block status"},
      {"a status line's status in a block", status + "0 512 F\n", 3, "unknown block status"},
      {"a word too many", status + "0 512 + +\n", 3, "block line"},
      {"a bad digit", status + "0 0x5g2 +\n", 3, "64-bit"},
      {"an octal 8", status + "0 08 +\n", 3, "64-bit"},
      {"no status line", "# only comments\n", 0, "no status line"},
      {"a bad status line", "0 x\n", 1, "status line"},
      {"a pass that is not decimal", "0 + 0x1\n", 1, "status line"},
      {"no block", status, 0, "no block"},
      {"a line too long", status + std::string(kMapfileMaxLineBytes + 1, ' ') + "\n", 3, "longer"},
  };
  for (const Case& c : kCases) {
    const ParsedMapfile parsed = ParseMapfile(c.text);
    if (*c.why == '\0') {
      EXPECT_EQ(parsed.error, "") << c.name;
      continue;
    }
    EXPECT_NE(parsed.error.find(c.why), std::string::npos) << c.name << ": " << parsed.error;
    EXPECT_EQ(parsed.errorLine, c.line) << c.name;
    // A refused mapfile gives no ranges at all, even from the good lines before the error.
    EXPECT_TRUE(parsed.unrescued.empty()) << c.name;
  }
  // Too many lines, refused at the first one past the bound.
  std::string many = status + "0 1 +\n";
  // The added lines are empty and one byte each, so filling to twice the bound in bytes passes it
  // in lines, with none of them too long.
  for (std::size_t i = 1; many.size() < kMapfileMaxLines * 2 + 16; ++i) many += "\n";
  EXPECT_EQ(ParseMapfile(many).errorLine, kMapfileMaxLines + 1);
}

TEST(Mapfile, UnrescuedBlocksFailToRead) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t length;
    bool reads;
  };
  // '-' at [512, 1024), the mapfile from 256 to 4096 of an 8192-byte image.
  const Case kCases[] = {
      {"a finished block", 1024, 512, true},
      {"the last byte before the bad block", 511, 1, true},
      {"touching the bad block's first byte", 500, 13, false},
      {"inside it", 600, 10, false},
      {"its last byte", 1023, 1, false},
      {"before the mapfile's first block", 0, 256, false},
      {"past its last", 4095, 2, false},
      {"the mapfile's last byte", 4095, 1, true},
  };
  // Ranges are half-open: 13 bytes from 500 reach byte 512 and fail, and 2 from 4095 reach 4096,
  // past the mapfile's end. Bytes outside the mapfile's own span fail although the image has them.
  for (const Case& c : kCases) {
    auto image = std::make_unique<test::MemoryImage>(Counting(8192));
    std::unique_ptr<ImageSource> source =
        WithUnrescuedRanges(std::move(image), {{512, 512}}, 256, 4096);
    std::vector<std::uint8_t> out(c.length);
    EXPECT_EQ(source->ReadAt(c.offset, out).has_value(), c.reads) << c.name;
  }
}

}  // namespace
}  // namespace refsdig::host
