// Reading images: split segments joined, the device's sector view of a
// window, its rounding to whole feeds and the zeros past the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/image/image_source.h"
#include "host/image/read_window.h"
#include "host/image/split_names.h"
#include "host/session/image_device.h"
#include "tests/host/memory_image.h"
#include "tests/host/temp_dir.h"

namespace refsdig::host {
namespace {

using test::MemoryImage;
using test::Pattern;

// Checks the layers through which image bytes are read, each against a known byte pattern. Split
// segments written to a temporary directory are opened as one ImageSource; ImageDevice shows part
// of a source as sectors, as described by the DeviceWindow that this helper fills in; ReadWindow
// stands before a source and gathers neighbouring reads. The two kinds of reading report
// differently: ReadAt returns the number of bytes, which may be short at the end, or no value on
// failure, while ReadSectors returns 1 or 0 for the whole request.
DeviceWindow Window(std::uint32_t sectorSize, std::uint32_t sectorsPerFeed = 0,
                    std::uint64_t byteOffset = 0,
                    std::optional<std::uint64_t> byteLength = std::nullopt) {
  DeviceWindow window;
  window.sectorSize = sectorSize;
  window.sectorsPerFeed = sectorsPerFeed;
  window.byteOffset = byteOffset;
  window.byteLength = byteLength;
  return window;
}

// Copies n bytes starting at the given offset. The caller keeps at + n within the vector, as the
// iterators are not checked.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t at,
                                std::size_t n) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(at),
          bytes.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

TEST(SplitImage, ReadsAcrossSegmentsAsOneImage) {
  test::TempDir dir;
  const std::vector<std::uint8_t> whole = Pattern(1000 + 1000 + 1);
  test::WriteFile(dir / "disk.001", Slice(whole, 0, 1000));
  test::WriteFile(dir / "disk.002", Slice(whole, 1000, 1000));
  test::WriteFile(dir / "disk.003", Slice(whole, 2000, 1));
  test::WriteFile(dir / "disk.013", Pattern(77));  // far past the set: not part of it

  OpenedImage opened = OpenImage((dir / "disk.001").string());
  ASSERT_TRUE(opened.source) << opened.error;
  EXPECT_TRUE(opened.warnings.empty());
  EXPECT_EQ(opened.source->Kind(), "split");
  EXPECT_EQ(opened.source->Size(), whole.size());

  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, 2001, 2001},   // everything
      {990, 20, 20},     // across the first boundary
      {1995, 6, 6},      // into the one-byte last segment
      {2000, 1, 1},      // the one-byte segment alone
      {1900, 500, 101},  // past the end: what is there
      {2001, 10, 0},     // at the end
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.length, 0xEE);
    const std::optional<std::size_t> got = opened.source->ReadAt(c.offset, out);
    ASSERT_TRUE(got) << c.offset;
    ASSERT_EQ(*got, c.expected) << c.offset;
    EXPECT_EQ(Slice(out, 0, *got), Slice(whole, c.offset, *got)) << c.offset;
  }
}

// A segment missing or cut short in the middle of a set keeps the bytes
// after it where they belong; its own missing bytes cannot be read, and the
// user is told which segment it is.
TEST(SplitImage, AMissingOrCutSegmentIsUnreadableAndTheRestStaysInPlace) {
  struct Case {
    const char* name;
    std::size_t secondSegment;  // bytes of d.002 there; none: missing
    bool secondThere;
    const char* warns;
  };
  const Case cases[] = {
      {"cut short", 300, true,
       "d.002 holds 300 bytes where the segments before the last hold 1000"},
      {"cut to nothing", 0, true, "d.002 holds 0 bytes"},
      {"missing", 0, false, "d.002 is missing from the split image: its 1000 bytes"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::vector<std::uint8_t> whole = Pattern(3 * 1000 + 500, 5);
    test::WriteFile(dir / "d.001", Slice(whole, 0, 1000));
    if (c.secondThere) test::WriteFile(dir / "d.002", Slice(whole, 1000, c.secondSegment));
    test::WriteFile(dir / "d.003", Slice(whole, 2000, 1000));
    test::WriteFile(dir / "d.004", Slice(whole, 3000, 500));
    OpenedImage opened = OpenImage((dir / "d.001").string());
    ASSERT_TRUE(opened.source) << c.name << ": " << opened.error;
    EXPECT_EQ(opened.source->Size(), whole.size()) << c.name;
    ASSERT_EQ(opened.warnings.size(), 1u) << c.name;
    EXPECT_NE(opened.warnings[0].find(c.warns), std::string::npos) << opened.warnings[0];

    std::vector<std::uint8_t> out(400);
    // After the hole, every byte is where the writer put it.
    ASSERT_EQ(opened.source->ReadAt(2900, out), out.size()) << c.name;
    EXPECT_EQ(out, Slice(whole, 2900, out.size())) << c.name;
    // What the segment holds still reads; what it lacks does not.
    if (c.secondSegment >= 100) {
      std::vector<std::uint8_t> head(100);
      ASSERT_EQ(opened.source->ReadAt(1000, head), head.size()) << c.name;
      EXPECT_EQ(head, Slice(whole, 1000, head.size())) << c.name;
    }
    EXPECT_FALSE(opened.source->ReadAt(1000 + c.secondSegment, out)) << c.name;
    // A read that begins before the hole and reaches into it.
    std::vector<std::uint8_t> reaching(100 + c.secondSegment + 1);
    EXPECT_FALSE(opened.source->ReadAt(900, reaching)) << c.name;
  }
}

// A set split unevenly on purpose (a segment larger than the first) is
// read back to back; a hole in it cannot be placed, so the image ends there
// and the user is told.
TEST(SplitImage, AnUnevenSetEndsAtAMissingSegment) {
  test::TempDir dir;
  const std::vector<std::uint8_t> whole = Pattern(100 + 200, 7);
  test::WriteFile(dir / "e.001", Slice(whole, 0, 100));
  test::WriteFile(dir / "e.002", Slice(whole, 100, 200));
  test::WriteFile(dir / "e.004", Pattern(50));
  const OpenedImage opened = OpenImage((dir / "e.001").string());
  ASSERT_TRUE(opened.source) << opened.error;
  EXPECT_EQ(opened.source->Size(), whole.size());
  ASSERT_EQ(opened.warnings.size(), 1u);
  EXPECT_NE(opened.warnings[0].find("e.003 is missing"), std::string::npos) << opened.warnings[0];
  std::vector<std::uint8_t> out(whole.size());
  ASSERT_EQ(opened.source->ReadAt(0, out), out.size());
  EXPECT_EQ(out, whole);
}

TEST(SplitImage, MoreSegmentsThanItKeepsOpenReadInAnyOrder) {
  test::TempDir dir;
  const std::vector<std::uint8_t> whole = Pattern(9 * 100, 3);
  for (int i = 0; i < 9; ++i)
    test::WriteFile(dir / ("d.00" + std::to_string(i + 1)), Slice(whole, i * 100, 100));
  OpenedImage opened = OpenSplitImage((dir / "d.001").string());
  ASSERT_TRUE(opened.source) << opened.error;
  // The offsets jump back and forth between segments, so ones used earlier are needed again after
  // others. Some reads also cross a boundary: 60 bytes at 90 take 10 from the first segment and 50
  // from the second.
  for (std::uint64_t at : {850, 10, 450, 90, 620, 250, 899, 0, 350, 750, 150, 550}) {
    std::vector<std::uint8_t> out(60);
    const std::optional<std::size_t> got = opened.source->ReadAt(at, out);
    ASSERT_TRUE(got);
    // Every offset is below 900, so the subtraction cannot wrap; at 850 it leaves 50 bytes and at
    // 899 just one.
    const std::size_t expected = std::min<std::size_t>(60, 900 - at);
    ASSERT_EQ(*got, expected);
    EXPECT_EQ(Slice(out, 0, expected), Slice(whole, at, expected)) << at;
  }
}

// Only what can be read by position is an image; a FIFO must be refused
// at once, not waited on for a writer.
TEST(RawImage, RefusesWhatCannotBeReadByPosition) {
  test::TempDir dir;
  const std::filesystem::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  for (const std::filesystem::path& path :
       {fifo, dir / "folder", std::filesystem::path("/dev/null")}) {
    const OpenedImage opened = OpenImage(path.string());
    EXPECT_FALSE(opened.source) << path;
    EXPECT_EQ(opened.error, path.string() + ": not a regular file or block device") << path;
  }
}

TEST(SplitImage, SegmentNames) {
  struct Case {
    const char* path;
    bool split;
    const char* second;
  };
  // The number keeps its width when it grows, so 0099 is followed by 0100. For names that are no
  // segments the third value is not looked at.
  const Case cases[] = {
      {"/x/disk.001", true, "/x/disk.002"},
      {"/x/disk.0099", true, "/x/disk.0100"},
      {"/x/disk.img", false, ""},
      {"/x/disk.01", false, ""},  // two digits: not a segment name
      {"/x/.001", false, ""},     // no stem
      {"/x/disk001", false, ""},  // no dot
  };
  for (const Case& c : cases) {
    const std::optional<SplitName> name = ParseSplitName(c.path);
    ASSERT_EQ(name.has_value(), c.split) << c.path;
    if (name) {
      EXPECT_EQ(name->SegmentPath(name->number + 1), c.second);
    }
  }
}

TEST(ImageDevice, ShowsThePartialLastSectorAndRoundsToWholeFeeds) {
  MemoryImage image(Pattern(1300));
  ImageDevice device(image, Window(512, 4));
  EXPECT_EQ(device.GetSectorCount(), 4);  // 3 sectors hold the bytes, rounded up to one feed
  // Filled with a byte other than zero, so that the zeros expected after byte 1300 can only come
  // from the read itself.
  std::vector<std::uint8_t> out(4 * 512, 0xEE);
  ASSERT_EQ(device.ReadSectors(out.data(), 0, 4), 1);
  EXPECT_EQ(Slice(out, 0, 1300), Pattern(1300));
  EXPECT_EQ(Slice(out, 1300, 4 * 512 - 1300), std::vector<std::uint8_t>(4 * 512 - 1300, 0));

  EXPECT_EQ(device.ReadSectors(out.data(), 3, 2), 0);  // past the device's end
  // Start plus count wraps round to 0 here, so a range check that simply adds the two would let
  // the request through.
  EXPECT_EQ(device.ReadSectors(out.data(), ~0ull, 1), 0);
  // With a count of zero neither the null buffer nor the start beyond the last sector matters.
  EXPECT_EQ(device.ReadSectors(nullptr, 9, 0), 1);  // nothing to read always succeeds
}

TEST(ImageDevice, CarriesTheFileSystemTypeTheSearchesRead) {
  MemoryImage image(Pattern(4096));
  for (const std::uint32_t type : {kFileSystemTypeReFS, kFileSystemTypeUnknown}) {
    DeviceWindow window = Window(512);
    window.fileSystemType = type;
    ImageDevice device(image, window);
    // The member is read through the base class, because a field of the same name in ImageDevice
    // would hide the base's and the searches would not see its value.
    const ISectorDevice& seen = device;
    EXPECT_EQ(seen.FileSystemType, type);
  }
}

TEST(ImageDevice, WindowShowsOnlyItsPart) {
  const std::vector<std::uint8_t> bytes = Pattern(8192);
  MemoryImage image(bytes);
  ImageDevice device(image, Window(1024, 0, 1024, 2048));
  EXPECT_EQ(device.GetSectorSize(), 1024u);
  ASSERT_EQ(device.GetSectorCount(), 2);
  std::vector<std::uint8_t> out(1024);
  // Sector 1 of the window begins at image byte 1024 + 1 * 1024 = 2048.
  ASSERT_EQ(device.ReadSectors(out.data(), 1, 1), 1);
  EXPECT_EQ(out, Slice(bytes, 2048, 1024));
  // The image has bytes there, but the window ends after two sectors, so the read is refused.
  EXPECT_EQ(device.ReadSectors(out.data(), 2, 1), 0);
}

// The library is handed zeros for what the image will not give, so that a
// search goes on past it; the device counts and keeps what it zeroed.
TEST(ImageDevice, FailedReadsAreZerosAndCounted) {
  const std::vector<std::uint8_t> bytes = Pattern(4096);
  MemoryImage image(bytes);
  image.FailFrom(2048);
  ImageDevice device(image, Window(512));
  std::vector<std::uint8_t> out(1024);
  EXPECT_EQ(device.ReadSectors(out.data(), 2, 2), 1);
  EXPECT_EQ(device.ReadSectors(out.data(), 3, 2), 1);
  std::vector<std::uint8_t> expected = Slice(bytes, 1536, 512);
  expected.resize(1024, 0);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(device.FailedReads(), 1u);
  EXPECT_EQ(device.UnreadableRanges(), (std::vector<ImageRange>{{2048, 512}}));
}

TEST(ImageDevice, WindowPastTheImageShowsNothing) {
  MemoryImage image(Pattern(100));
  ImageDevice device(image, Window(512, 0, 4096));
  // The offset is larger than the image, so the size left has to come out as zero and not as a
  // wrapped difference.
  EXPECT_EQ(device.GetSectorCount(), 0);
}

// A source that counts the reads that reach it.
class CountingImage final : public ImageSource {
 public:
  explicit CountingImage(ImageSource& source) : source_(source) {}
  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // Counted before the call is passed on, so reads that fail count too.
    ++reads;
    return source_.ReadAt(offset, out);
  }
  [[nodiscard]] std::uint64_t Size() const override { return source_.Size(); }
  [[nodiscard]] std::string Kind() const override { return "counting"; }
  std::uint64_t reads = 0;

 private:
  // Not owned: the wrapped source has to outlive this object.
  ImageSource& source_;
};

// Reads through the window answer exactly what the image answers; files
// laid out one after another reach the image a window at a time, others
// one read each.
TEST(ReadWindow, AnswersAsTheImageAndReadsFollowingFilesAWindowAtATime) {
  constexpr std::size_t kWindow = ReadWindow::kWindowBytes;
  constexpr std::size_t kImage = 2 * kWindow + 5000;  // the last window is cut
  struct Read {
    std::uint64_t offset;
    std::size_t length;
  };
  const auto oneAfterAnother = [](std::uint64_t from, std::size_t count, std::size_t length,
                                  std::uint64_t step) {
    std::vector<Read> reads;
    for (std::size_t i = 0; i < count; ++i) reads.push_back({from + i * step, length});
    return reads;
  };
  // The last number is how many reads may reach the image. In the first case 129 small reads come
  // down to three. Past the image end, the read at kImage finds nothing and costs no image read.
  // Where a window cannot be read, five is one for the first read and two for each later one: the
  // window that fails, then the read itself.
  const struct {
    const char* name;
    std::vector<Read> reads;
    std::optional<std::uint64_t> failFrom;
    std::uint64_t imageReads;
  } cases[] = {
      // The first read alone, then a window for each 1 MiB of the rest.
      {"small files a cluster apart to the image end",
       oneAfterAnother(0, 2 * kWindow / 16384 + 1, 3000, 16384), std::nullopt, 1 + 2},
      {"scattered files",
       {{0, 100}, {kWindow, 100}, {200, 100}, {2 * kWindow, 100}},
       std::nullopt,
       4},
      {"a large read passes through",
       {{0, 100}, {100, kWindow / 2}, {100 + kWindow / 2, 100}},
       std::nullopt,
       3},
      {"reads backwards", {{40000, 100}, {20000, 100}, {0, 100}}, std::nullopt, 3},
      {"past the image end",
       {{kImage - 300, 100}, {kImage - 100, 200}, {kImage, 10}},
       std::nullopt,
       2},
      {"a window that cannot be read leaves the read asked for",
       {{0, 100}, {100, 100}, {200, 100}},
       150000,
       5},
      {"a failing read fails", {{0, 100}, {kWindow, 100}, {kWindow + 200, 100}}, kWindow, 3},
  };
  for (const auto& c : cases) {
    MemoryImage image(Pattern(kImage));
    // A second image with the same bytes and the same failing offset gives the expected answers
    // without adding to the count.
    MemoryImage direct(Pattern(kImage));
    if (c.failFrom) {
      image.FailFrom(*c.failFrom);
      direct.FailFrom(*c.failFrom);
    }
    CountingImage counted(image);
    ReadWindow window(counted);
    for (const Read& read : c.reads) {
      // Both buffers start with the same filler and are compared in full, so bytes beyond a short
      // read must match as well. Comparing the returned values covers failures: no value equals
      // only no value.
      std::vector<std::uint8_t> got(read.length, 0xee), want(read.length, 0xee);
      EXPECT_EQ(window.ReadAt(read.offset, got), direct.ReadAt(read.offset, want))
          << c.name << " @" << read.offset;
      EXPECT_EQ(got, want) << c.name << " @" << read.offset;
    }
    EXPECT_EQ(counted.reads, c.imageReads) << c.name;
  }
}

}  // namespace
}  // namespace refsdig::host
