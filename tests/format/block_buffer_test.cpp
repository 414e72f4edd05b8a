/*
 * Checks the buffer between a sector device and the structure parsers, using an in-memory device
 * that logs reads and can be made to fail. ReadFromDevice fills the allocation, Data and
 * ValidLength then describe what may be decoded, and DecodeAt hands a parser only bytes inside
 * that range. Bytes carried over are put in the headroom before a read, which uses them up.
 * Pointers are compared as well as lengths, to show where the data lies after a good or a failed
 * read.
 */
#include "format/block_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/memory_device.h"

namespace refsdig {
namespace {

using test::MemoryDevice;

// Counts Parse calls, accepting everything it is shown.
class CountingParser final : public IReFSStructBase {
 public:
  explicit CountingParser(std::uint32_t size) : size_(size) {}
  std::int32_t Parse(ByteView bytes) override {
    ++calls;
    seen = bytes;
    return valid_ = 1;
  }
  std::uint32_t GetSize() const override { return size_; }
  const char* StructureName() const override { return "counted"; }
  int calls = 0;
  ByteView seen;

 private:
  // This parser has no rule of its own, so a refusal seen through Why comes from where the
  // structure lies.
  FieldRefusal BrokenRule() const override { return {}; }

  std::uint32_t size_;
};

// Neighbouring bytes differ, so data shifted by one byte shows up; the values repeat every 256
// bytes.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

TEST(BlockBuffer, DecodesOnlyStructuresWhollyInsideTheValidBytes) {
  MemoryDevice device(Pattern(16384 * 2), 512);
  BlockBuffer buffer(16384, 0);
  ASSERT_EQ(buffer.ReadFromDevice(device, 0, 32), kOk);
  ASSERT_EQ(buffer.ValidLength(), 16384u);

  struct Case {
    const char* name;
    std::uint32_t size;
    std::uint64_t offset;
    bool decoded;
    std::uint64_t held;  // of a structure refused: its bytes that were there
  };
  // The offset near 2^64 is 2^64 - 11, and adding 48 wraps to 37, so a check on the plain sum
  // would take it for one inside the block. An empty structure still needs an offset below the
  // valid length: 16383 passes, 16384 does not.
  const Case kCases[] = {
      {"48 bytes ending at the last byte", 48, 16336, true, 0},
      {"48 bytes one past the end", 48, 16337, false, 47},
      {"offset at the valid length", 0, 16384, false, 0},
      {"empty structure inside", 0, 16383, true, 0},
      {"offset near 2^64", 48, ~0ull - 10, false, 0},
      {"size larger than the block", 16385, 0, false, 16384},
  };
  for (const Case& c : kCases) {
    CountingParser parser(c.size);
    EXPECT_EQ(DecodeAt(buffer, parser, c.offset), c.decoded ? 1 : 0) << c.name;
    EXPECT_EQ(parser.calls, c.decoded ? 1 : 0) << c.name;
    if (c.decoded) {
      // The same address, not just equal bytes: the parser looks into the buffer itself and not at
      // a copy.
      EXPECT_EQ(parser.seen.data(), buffer.Data().data() + c.offset) << c.name;
      EXPECT_EQ(parser.seen.size(), c.size) << c.name;
      EXPECT_FALSE(parser.Why().IsRefusal()) << c.name;
    } else {
      // Refused for where it lies: the bytes that were there, from where it
      // would begin.
      const FieldRefusal why = parser.Why();
      EXPECT_STREQ(why.structure, "counted") << c.name;
      EXPECT_STREQ(why.field, "extent") << c.name;
      EXPECT_EQ(why.found, c.held) << c.name;
      EXPECT_EQ(why.at, c.offset) << c.name;
    }
  }
}

TEST(BlockBuffer, NothingDecodesBeforeARead) {
  BlockBuffer buffer(16384, 0);
  CountingParser parser(1);
  EXPECT_EQ(DecodeAt(buffer, parser, 0), 0);
  EXPECT_EQ(parser.calls, 0);
}

TEST(BlockBuffer, CarriedBytesGoAheadOfTheNewData) {
  const auto disk = Pattern(512 * 64);
  MemoryDevice device(disk, 512);
  BlockBuffer buffer(16384 + 16384, 16384);
  // The 100 bytes handed out end where device data will begin, so carry and new sectors join
  // without a gap: 100 + 32 * 512 = 16484 valid bytes.
  std::uint8_t* headroom = buffer.Headroom(100);
  ASSERT_NE(headroom, nullptr);
  std::memset(headroom, 0xAB, 100);
  ASSERT_TRUE(buffer.SetCarriedBytes(100));

  ASSERT_EQ(buffer.ReadFromDevice(device, 0, 32), kOk);
  EXPECT_EQ(buffer.ValidLength(), 16484u);
  EXPECT_EQ(buffer.CarriedBytes(), 0u);
  EXPECT_EQ(buffer.Data().data(), headroom);
  EXPECT_EQ(buffer.Data().data()[99], 0xAB);
  EXPECT_EQ(buffer.Data().data()[100], disk[0]);

  // A read of no sectors still asks the device and leaves the carry alone.
  ASSERT_TRUE(buffer.SetCarriedBytes(100));
  device.ClearReadLog();
  ASSERT_EQ(buffer.ReadFromDevice(device, 40, 0), kOk);
  EXPECT_EQ(device.ReadLog(), (std::vector<MemoryDevice::Read>{{40, 0}}));
  EXPECT_EQ(buffer.ValidLength(), 100u);
  EXPECT_EQ(buffer.CarriedBytes(), 0u);
  EXPECT_FALSE(buffer.SetCarriedBytes(16385)) << "more than the headroom";
}

TEST(BlockBuffer, FailedReadKeepsThePreviousData) {
  MemoryDevice device(Pattern(512 * 64), 512);
  BlockBuffer buffer(16384, 0);
  ASSERT_EQ(buffer.ReadFromDevice(device, 0, 32), kOk);
  const ByteView before = buffer.Data();
  // Sector 40 lies in the second read, sectors 32 to 63, so the first one is unaffected.
  device.FailSector(40);
  EXPECT_EQ(buffer.ReadFromDevice(device, 32, 32), kDeviceReadFailed);
  EXPECT_EQ(buffer.Data().data(), before.data());
  EXPECT_EQ(buffer.ValidLength(), 16384u);
}

TEST(BlockBuffer, RefusesReadsThatWouldOverrunTheAllocation) {
  MemoryDevice device(Pattern(4096 * 16), 4096);
  BlockBuffer buffer(16384, 0);
  EXPECT_EQ(buffer.ReadFromDevice(device, 0, 5), kDeviceReadFailed) << "20 KiB into 16 KiB";
  EXPECT_TRUE(device.ReadLog().empty()) << "the device must not be asked to overrun";
  EXPECT_EQ(buffer.ReadFromDevice(device, 0, 4), kOk);

  // A device whose sector size grows after the buffer was sized.
  device.ReportSectorSize(8192);
  // Four sectors are now 32 KiB, so the byte count must be worked out afresh at each read.
  EXPECT_EQ(buffer.ReadFromDevice(device, 0, 4), kDeviceReadFailed);
  device.ReportSectorSize(0);
  EXPECT_EQ(buffer.ReadFromDevice(device, 0, 4), kDeviceReadFailed);
}

TEST(BlockBuffer, WithoutAllocationEveryReadFails) {
  MemoryDevice device(Pattern(512 * 64), 512);
  // Construction itself reports nothing; the caller learns of the missing memory from
  // HasAllocation or from kBufferNotMade.
  BlockBuffer impossible(~0ull, 0);
  EXPECT_FALSE(impossible.HasAllocation());
  EXPECT_EQ(impossible.ReadFromDevice(device, 0, 1), kBufferNotMade);
  EXPECT_TRUE(device.ReadLog().empty());
  BlockBuffer misplaced(100, 200);
  EXPECT_FALSE(misplaced.HasAllocation()) << "start offset beyond the capacity";
}

}  // namespace
}  // namespace refsdig
