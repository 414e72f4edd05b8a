/*
 * Checks the partition record in its general and ReFS forms: its layout in memory, its saved
 * bytes, and the calls it forwards to an attached object. One literal byte table and one list of
 * field widths serve as the reference for saving and loading, so both the values and the size of
 * each stream call are pinned. Small test doubles number the stream calls or note the forwarded
 * arguments. Most calls that matter go through a reference or pointer to the general type, as
 * virtual dispatch must then pick the ReFS behaviour.
 */
#include "refsdig/partition_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/registry/record_fixture.h"
#include "tests/support/memory_stream.h"

namespace refsdig {
namespace {

using test::MemoryStream;

// The saved form of test::FillRecord, written out from the layout table.
const std::vector<std::uint8_t> kSavedReFSRecord = {
    0x0A, 0x00, 0x00, 0x00,                          //  0 FileSystemType
    0x20, 0x00, 0x00, 0x00,                          //  4 SectorsPerCluster
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  //  8 FirstSector
    0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // 16 StartSector
    0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // 24 FoundFiles
    0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 32 FoundDirectories
    0xA4, 0xA3, 0xA2, 0xA1,                          // 40 HostValue1
    0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,  // 44 SizeInSectors
    0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 52 Score
    0x58, 0x57, 0x56, 0x55, 0x54, 0x53, 0x52, 0x51,  // 60 HostValue2
    0xB4, 0xB3, 0xB2, 0xB1,                          // 68 HostValue4
    0x00, 0x10, 0x00, 0x00,                          // 72 BytesPerSector
    0x03, 0x00, 0x00, 0x00,                          // 76 SourceFlags
    0x68, 0x67, 0x66, 0x65, 0x64, 0x63, 0x62, 0x61,  // 80 BlockCount
};
// One entry for each field in saved order, 88 bytes in all. Saved order is not memory order:
// BytesPerSector lies before HostValue1 in memory but is saved after HostValue4.
const std::vector<std::uint32_t> kReFSFieldWidths = {4, 4, 8, 8, 8, 8, 4, 8, 8, 8, 4, 4, 4, 8};
// The first twelve widths add up to 76, which ends just after BytesPerSector. SourceFlags and
// BlockCount follow only in the ReFS form.
constexpr std::size_t kGeneralPartBytes = 76;
constexpr std::size_t kGeneralPartFields = 12;

// Answers each call with its number, so "the result of the last call" shows.
class NumberingStream final : public IByteStream {
 public:
  // Fills the destination with zeros so that Load never takes in indeterminate bytes, then answers
  // the call's number instead of a byte count.
  std::int64_t ReadBytes(void* destination, std::uint32_t count) override {
    std::memset(destination, 0, count);
    return ++calls;
  }
  std::int64_t WriteBytes(const void*, std::uint32_t) override { return ++calls; }
  std::int64_t calls = 0;
};

// Notes the last forwarded call. The answers 111 and 222 differ from each other and from the 0
// given when nothing is forwarded, so a result shows which handler produced it. A slot of 0 means
// no handler ran.
class RecordingAttached final : public IAttachedObject {
 public:
  std::int64_t HandleForwardA(std::int64_t first, CSearchedPartitionInfo* record,
                              std::int64_t third) override {
    Note('A', first, record, third);
    return 111;
  }
  std::int64_t HandleForwardB(std::int64_t first, CSearchedPartitionInfo* record,
                              std::int64_t third) override {
    Note('B', first, record, third);
    return 222;
  }
  char slot = 0;
  std::int64_t first = 0, third = 0;
  CSearchedPartitionInfo* record = nullptr;

 private:
  void Note(char s, std::int64_t f, CSearchedPartitionInfo* r, std::int64_t t) {
    slot = s;
    first = f;
    record = r;
    third = t;
  }
};

// Measures by address on a live object, since offsetof is only conditionally supported for types
// with virtual functions. The field must be passed by reference, as a copy would have an address
// of its own.
template <class Field>
std::size_t OffsetIn(const void* object, const Field& field) {
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&field) -
                                  static_cast<const char*>(object));
}

TEST(CReFSSearchedPartitionInfo, LaysFieldsOutAsHostsReadThem) {
  CReFSSearchedPartitionInfo r;
  struct Case {
    const char* field;
    std::size_t offset, expected;
  };
  // The fields start at 8 because the virtual table pointer comes first on the 64-bit platforms
  // this expects. The gaps are alignment: HostValue4 ends at 92, but the pointer after it needs
  // 96, and SourceFlags ends at 108 while BlockCount needs 112.
  const Case kCases[] = {
      {"FileSystemType", OffsetIn(&r, r.FileSystemType), 8},
      {"SectorsPerCluster", OffsetIn(&r, r.SectorsPerCluster), 12},
      {"FirstSector", OffsetIn(&r, r.FirstSector), 16},
      {"StartSector", OffsetIn(&r, r.StartSector), 24},
      {"FoundFiles", OffsetIn(&r, r.FoundFiles), 32},
      {"FoundDirectories", OffsetIn(&r, r.FoundDirectories), 40},
      {"BytesPerSector", OffsetIn(&r, r.BytesPerSector), 48},
      {"HostValue1", OffsetIn(&r, r.HostValue1), 52},
      {"SizeInSectors", OffsetIn(&r, r.SizeInSectors), 56},
      {"Score", OffsetIn(&r, r.Score), 64},
      {"HostValue2", OffsetIn(&r, r.HostValue2), 72},
      {"HostValue3", OffsetIn(&r, r.HostValue3), 80},
      {"Adopted", OffsetIn(&r, r.Adopted), 84},
      {"HostValue4", OffsetIn(&r, r.HostValue4), 88},
      {"AttachedObject", OffsetIn(&r, r.AttachedObject), 96},
      {"SourceFlags", OffsetIn(&r, r.SourceFlags), 104},
      {"BlockCount", OffsetIn(&r, r.BlockCount), 112},
      {"SearchOrigin", OffsetIn(&r, r.SearchOrigin), 120},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.offset, c.expected) << c.field;
  // The general part ends with AttachedObject at 96 + 8 = 104, exactly where SourceFlags begins. A
  // field added to the general record would move the whole ReFS part.
  EXPECT_EQ(sizeof(CSearchedPartitionInfo), 104u);
  EXPECT_EQ(sizeof(CReFSSearchedPartitionInfo), 128u);
}

TEST(CReFSSearchedPartitionInfo, TakesOnlyWholeMultiplesOf512AsSectorSize) {
  struct Case {
    std::uint32_t given, kept;
  };
  // Zero is a multiple of 512 yet falls back to 512 as well. 520 is above the minimum but 8 bytes
  // over a multiple, and 0xFFFFFE00 is the largest multiple that fits in 32 bits.
  const Case kCases[] = {{0, 512},     {100, 512},     {520, 512},
                         {511, 512},   {512, 512},     {1024, 1024},
                         {4096, 4096}, {65536, 65536}, {0xFFFFFE00u, 0xFFFFFE00u}};
  for (const Case& c : kCases) {
    EXPECT_EQ(CReFSSearchedPartitionInfo(c.given, 0).BytesPerSector, c.kept) << c.given;
    EXPECT_EQ(CSearchedPartitionInfo(c.given).BytesPerSector, c.kept) << c.given;
  }
}

TEST(CReFSSearchedPartitionInfo, SavesTheLiteralFormOneCallPerField) {
  CReFSSearchedPartitionInfo record;
  test::FillRecord(record);
  MemoryStream stream;
  // Saving through the general type must still write all fourteen fields, which works only while
  // Save is virtual.
  CSearchedPartitionInfo& asHostSeesIt = record;
  asHostSeesIt.Save(&stream);
  EXPECT_EQ(stream.Bytes(), kSavedReFSRecord);
  EXPECT_EQ(stream.WriteCalls(), kReFSFieldWidths);
  EXPECT_TRUE(stream.ReadCalls().empty());
}

TEST(CSearchedPartitionInfo, SavesTheGeneralPartAlone) {
  CReFSSearchedPartitionInfo filled;
  test::FillRecord(filled);
  // Copying into the general type slices the ReFS fields off, and the new object has the general
  // type's virtual functions, so Save stops after twelve fields.
  CSearchedPartitionInfo general(filled);  // the general part of the same values
  MemoryStream stream;
  general.Save(&stream);
  const std::vector<std::uint8_t> expected(kSavedReFSRecord.begin(),
                                           kSavedReFSRecord.begin() + kGeneralPartBytes);
  EXPECT_EQ(stream.Bytes(), expected);
  EXPECT_EQ(stream.WriteCalls(),
            std::vector<std::uint32_t>(kReFSFieldWidths.begin(),
                                       kReFSFieldWidths.begin() + kGeneralPartFields));
}

TEST(CReFSSearchedPartitionInfo, LoadsTheLiteralFormAndKeepsWhatIsNotSaved) {
  RecordingAttached attached;
  CReFSSearchedPartitionInfo record(512, 0);
  // These four fields have no place in the saved form. They get values unlike the defaults, so a
  // Load that reset them would be noticed.
  record.HostValue3 = 9;
  record.Adopted = 1;
  record.SearchOrigin = 5;
  record.AttachedObject = &attached;
  MemoryStream stream(kSavedReFSRecord);
  static_cast<CSearchedPartitionInfo&>(record).Load(&stream);
  EXPECT_EQ(stream.ReadCalls(), kReFSFieldWidths);
  // All 88 bytes are consumed, none left over and none asked for beyond the end.
  EXPECT_EQ(stream.Position(), kSavedReFSRecord.size());

  CReFSSearchedPartitionInfo expected;
  test::FillRecord(expected);
  // Comparing saved forms covers just the fields that are saved; the rest are checked one by one
  // below.
  EXPECT_EQ(test::SavedForm(record), test::SavedForm(expected));
  EXPECT_EQ(record.HostValue3, 9u);
  EXPECT_EQ(record.Adopted, 1);
  EXPECT_EQ(record.SearchOrigin, 5u);
  EXPECT_EQ(record.AttachedObject, &attached);
}

TEST(CReFSSearchedPartitionInfo, RoundTripsThroughAStream) {
  CReFSSearchedPartitionInfo original;
  test::FillRecord(original);
  MemoryStream stream;
  original.Save(&stream);
  // Back to the first byte, so that Load reads what Save has just written.
  stream.Rewind();
  CReFSSearchedPartitionInfo loaded;
  loaded.Load(&stream);
  EXPECT_EQ(test::SavedForm(loaded), kSavedReFSRecord);
}

TEST(CReFSSearchedPartitionInfo, LoadLeavesFieldsTheStreamDoesNotDeliver) {
  // The stream ends four bytes into BlockCount; this memory stream then
  // copies nothing for that field.
  MemoryStream stream(
      std::vector<std::uint8_t>(kSavedReFSRecord.begin(), kSavedReFSRecord.end() - 4));
  CReFSSearchedPartitionInfo record;
  // A marker that the stream does not contain; seeing it afterwards proves the field was left
  // alone.
  record.BlockCount = 77;
  record.Load(&stream);
  // SourceFlags ends at byte 80 of the 84 present, so it is the last field delivered whole.
  EXPECT_EQ(record.SourceFlags, 3u);
  EXPECT_EQ(record.BlockCount, 77u);
}

TEST(CSearchedPartitionInfo, SaveAndLoadAnswerTheLastStreamCall) {
  CReFSSearchedPartitionInfo refs;
  CSearchedPartitionInfo general;
  struct Case {
    const char* name;
    CSearchedPartitionInfo* record;
    std::int64_t calls;
  };
  // The numbering stream makes the last answer equal to the number of fields. A sum of the answers
  // would be 105 for the ReFS record and 78 for the general one, so the two cannot be confused.
  const Case kCases[] = {{"ReFS record", &refs, 14}, {"general record", &general, 12}};
  for (const Case& c : kCases) {
    NumberingStream saving;
    EXPECT_EQ(c.record->Save(&saving), c.calls) << c.name;
    // A new stream for loading, so that its count starts again from 1.
    NumberingStream loading;
    EXPECT_EQ(c.record->Load(&loading), c.calls) << c.name;
  }
}

TEST(CSearchedPartitionInfo, WithoutAStreamSaveAndLoadDoNothing) {
  CReFSSearchedPartitionInfo refs;
  test::FillRecord(refs);
  CSearchedPartitionInfo general(refs);
  // The cast gives both list elements one type, without which the braced list could not be
  // deduced.
  for (CSearchedPartitionInfo* record : {static_cast<CSearchedPartitionInfo*>(&refs), &general}) {
    EXPECT_EQ(record->Save(nullptr), 0);
    EXPECT_EQ(record->Load(nullptr), 0);
  }
  // Load without a stream must also leave the fields as they were.
  EXPECT_EQ(test::SavedForm(refs), kSavedReFSRecord);
}

TEST(CReFSSearchedPartitionInfo, ForwardsToTheAttachedObjectWithItself) {
  RecordingAttached attached;
  CReFSSearchedPartitionInfo refs;
  CSearchedPartitionInfo& record = refs;
  // Without an attached object the answer is 0 and no pointer is followed.
  EXPECT_EQ(record.ForwardA(1, 2, 3), 0) << "nothing attached";
  EXPECT_EQ(record.ForwardB(1, 2, 3), 0) << "nothing attached";
  EXPECT_EQ(attached.slot, 0);

  refs.AttachedObject = &attached;
  EXPECT_EQ(record.ForwardA(5, 6, 7), 111);
  EXPECT_EQ(attached.slot, 'A');
  EXPECT_EQ(attached.first, 5);
  // The caller's second argument, 6, is not passed on: the handler receives the record itself in
  // that place, while the first and third arguments arrive unchanged.
  EXPECT_EQ(attached.record, &record);
  EXPECT_EQ(attached.third, 7);
  EXPECT_EQ(record.ForwardB(-8, 9, -10), 222);
  EXPECT_EQ(attached.slot, 'B');
  EXPECT_EQ(attached.first, -8);
  EXPECT_EQ(attached.record, &record);
  EXPECT_EQ(attached.third, -10);
}

// Forwarding belongs to the ReFS record. The general one holds the pointer too, but answers 0
// without using it.
TEST(CSearchedPartitionInfo, GeneralRecordForwardsNothing) {
  RecordingAttached attached;
  CSearchedPartitionInfo general;
  general.AttachedObject = &attached;
  EXPECT_EQ(general.ForwardA(1, 2, 3), 0);
  EXPECT_EQ(general.ForwardB(1, 2, 3), 0);
  EXPECT_EQ(attached.slot, 0);
}

}  // namespace
}  // namespace refsdig
