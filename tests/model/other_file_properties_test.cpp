/*
 * Pins the saved form of the file properties of five file systems and the small rules in which the
 * classes differ. Each saved form goes through ExpectSavedForm, which compares bytes and call
 * sizes, loads them into a new object and saves again. Rules the classes share in outline, such as
 * marks, name lengths and empty names, are run from case tables that find the class by name in
 * kClasses. The last tests cover the raw time text and who owns a list of runs that replaces the
 * old one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/exfat_file_properties.h"
#include "model/ext2_file_properties.h"
#include "model/fat_file_properties.h"
#include "model/ntfs_file_properties.h"
#include "model/raw_file_properties.h"
#include "model/refs_file_properties.h"
#include "tests/model/run_testing.h"
#include "tests/support/bytes.h"
#include "tests/support/memory_stream.h"

namespace refsdig {
namespace {

using test::Bytes;
using test::MemoryStream;
using ByteList = std::vector<std::uint8_t>;
using Calls = std::vector<std::uint32_t>;

constexpr std::uint64_t kCreation = 0x01D0000000000011;
constexpr std::uint64_t kModification = 0x01D0000000000022;
constexpr std::uint64_t kAccess = 0x01D0000000000033;
constexpr std::uint64_t kSize = 0x0102030405060708;

// One run (0, 0x10): pairs 11 10 00 00.
RunBlobPtr OneRunBlob() {
  CReFSDataRunList list;
  list.AppendRun({0, 0x10});
  // The four encoded bytes 11 10 00 00 appear in the saved forms below as 0x00001011, written low
  // byte first.
  return EncodeRunBlob(&list);
}

void FillCommon(CCommonFileProperties& p, std::uint16_t attributes, std::uint8_t deleted) {
  p.SetSize(kSize);
  p.SetAttributes(attributes);
  p.SetTimes(kCreation, kModification, kAccess);
  p.SetDeleted(deleted);
}

// Size, attributes, three times and the deleted flag from `at` on.
Bytes& PutSizeToDeleted(Bytes& b, std::size_t at, std::uint16_t attributes, std::uint8_t deleted) {
  // These fields take 35 bytes, so whatever follows starts at the given offset plus 35: 42 behind
  // a five-byte name with its two-byte length, 41 behind a four-byte one.
  return b.Put<std::uint64_t>(at, kSize)
      .Put<std::uint16_t>(at + 8, attributes)
      .Put<std::uint64_t>(at + 10, kCreation)
      .Put<std::uint64_t>(at + 18, kModification)
      .Put<std::uint64_t>(at + 26, kAccess)
      .Put<std::uint8_t>(at + 34, deleted);
}

// Saving gives `expected` in `calls`; loading it into a new object reads
// the same calls and saves the same bytes again.
void ExpectSavedForm(IFileProperties& filled, PropertiesRef fresh, const Bytes& expected,
                     const Calls& calls) {
  MemoryStream out;
  EXPECT_EQ(filled.Save(&out), 1);
  EXPECT_EQ(out.Bytes(), expected.b);
  EXPECT_EQ(out.WriteCalls(), calls);

  // Load must ask for the same sizes in the same order as Save wrote them, and a second save shows
  // that no saved field was lost on the way.
  MemoryStream in(expected.b);
  EXPECT_EQ(fresh->Load(&in), 1);
  EXPECT_EQ(in.ReadCalls(), calls);
  MemoryStream again;
  fresh->Save(&again);
  EXPECT_EQ(again.Bytes(), expected.b);
  EXPECT_EQ(std::string(fresh->GetName()), std::string(filled.GetName()));
  EXPECT_EQ(fresh->GetNameLength(), filled.GetNameLength());

  // Cut one byte short, the load reports that it stopped.
  ByteList cut = expected.b;
  // Dropping one byte makes the last read fall short, whatever field the format ends with.
  cut.pop_back();
  MemoryStream shortIn(cut);
  EXPECT_EQ(fresh->Load(&shortIn), 0);
}

TEST(NTFSFileProperties, SavedForm) {
  auto p = CreateNTFSFileProperties();
  p->SetName("NTFS");
  FillCommon(*p, 0x10, 1);
  p->SetExtraValue64(0xAABBCCDD00112233);
  p->SetRuns(OneRunBlob());
  p->SetPairList(std::vector<ValuePair>{{1, 2}, {3, 4}});
  // The mark is set but stands nowhere in the expected bytes, because it is not saved; a load puts
  // it back to 0.
  p->ExchangeMark(1);
  // The name length counts the NUL, so "NTFS" is 5 and the size starts at 2 + 5 = 7. The flag at
  // 50 says that a blob follows: its length 4 at 54, its bytes at 58 and a 16-bit zero at 62. The
  // pairs come last, 16 bytes each, behind an eight-byte count.
  const Bytes expected =
      PutSizeToDeleted(Bytes().Put<std::uint16_t>(0, 5).PutText(2, std::string("NTFS\0", 5)), 7,
                       0x10, 1)
          .Put<std::uint64_t>(42, 0xAABBCCDD00112233)
          .Put<std::uint32_t>(50, 1)  // runs present
          .Put<std::uint32_t>(54, 4)
          .Put<std::uint32_t>(58, 0x00001011)
          .Put<std::uint16_t>(62, 0)
          .Put<std::uint64_t>(64, 2)  // pair count
          .Put<std::uint64_t>(72, 1)
          .Put<std::uint64_t>(80, 2)
          .Put<std::uint64_t>(88, 3)
          .Put<std::uint64_t>(96, 4);
  ExpectSavedForm(*p, CreateNTFSFileProperties(), expected,
                  {2, 5, 8, 2, 8, 8, 8, 1, 8, 4, 4, 4, 2, 8, 8, 8, 8, 8});

  auto loaded = CreateNTFSFileProperties();
  loaded->ExchangeMark(1);
  MemoryStream in(expected.b);
  loaded->Load(&in);
  EXPECT_EQ(loaded->GetMark(), 0);
  ASSERT_TRUE(loaded->PairList().has_value());
  EXPECT_EQ(loaded->PairList()->size(), 2u);
  EXPECT_EQ((*loaded->PairList())[1].Second, 4u);
  EXPECT_EQ(loaded->ExtraValue64(), 0xAABBCCDD00112233u);
}

// A missing list and an empty one look the same once saved, so a loaded count of 0 gives no list
// at all.
TEST(NTFSFileProperties, NoPairListSavesACountOfZeroAndLoadsBackWithoutOne) {
  auto none = CreateNTFSFileProperties();
  MemoryStream out;
  none->Save(&out);
  ASSERT_GE(out.Bytes().size(), 8u);
  EXPECT_EQ(ByteList(out.Bytes().end() - 8, out.Bytes().end()), ByteList(8, 0));

  auto held = CreateNTFSFileProperties();
  held->SetPairList(std::vector<ValuePair>{{5, 6}});
  out.Rewind();
  EXPECT_EQ(held->Load(&out), 1);
  EXPECT_FALSE(held->PairList().has_value()) << "the list held before is dropped";
}

TEST(NTFSFileProperties, APairCountBeyondTheStreamKeepsThePairsDelivered) {
  auto p = CreateNTFSFileProperties();
  p->SetPairList(std::vector<ValuePair>{{1, 2}});
  MemoryStream out;
  p->Save(&out);
  Bytes hostile;
  hostile.b = out.Bytes();
  // Behind the count stands one pair of 16 bytes, so the eight-byte count begins 24 bytes before
  // the end.
  hostile.Put<std::uint64_t>(hostile.size() - 24, ~std::uint64_t{0});  // the count
  auto loaded = CreateNTFSFileProperties();
  MemoryStream in(hostile.b);
  // Load reports the short read yet keeps the one pair that arrived. Room for 2^64 - 1 pairs
  // cannot be had, so the list has to grow with what is delivered.
  EXPECT_EQ(loaded->Load(&in), 0);
  ASSERT_TRUE(loaded->PairList().has_value());
  EXPECT_EQ(loaded->PairList()->size(), 1u);
}

TEST(FATFileProperties, SavedForm) {
  auto p = CreateFATFileProperties();
  p->SetName("FAT32");
  FillCommon(*p, 0x20, 0);
  p->SetExtraValues(0x01020304, 0x05060708);
  // This length leaves the NUL out, yet the size starts at 7 as for NTFS, because "FAT32" has five
  // letters of its own. With the runs flag 0 the form ends right there, with no blob after it.
  const Bytes expected =
      PutSizeToDeleted(Bytes().Put<std::uint16_t>(0, 5).PutText(2, "FAT32"), 7, 0x20, 0)
          .Put<std::uint32_t>(42, 0x01020304)
          .Put<std::uint32_t>(46, 0x05060708)
          .Put<std::uint32_t>(50, 0);  // no runs
  ExpectSavedForm(*p, CreateFATFileProperties(), expected, {2, 5, 8, 2, 8, 8, 8, 1, 4, 4, 4});
}

TEST(Ext2FileProperties, SavedForm) {
  auto p = CreateExt2FileProperties();
  p->SetName("EXT4");
  FillCommon(*p, 0x10, 1);
  p->SetRuns(OneRunBlob());
  // Four letters without a NUL put the size at 6 and the runs flag at 41; no extra value stands
  // between the deleted flag and the runs flag.
  const Bytes expected =
      PutSizeToDeleted(Bytes().Put<std::uint16_t>(0, 4).PutText(2, "EXT4"), 6, 0x10, 1)
          .Put<std::uint32_t>(41, 1)  // runs present
          .Put<std::uint32_t>(45, 4)
          .Put<std::uint32_t>(49, 0x00001011)
          .Put<std::uint16_t>(53, 0);
  ExpectSavedForm(*p, CreateExt2FileProperties(), expected, {2, 4, 8, 2, 8, 8, 8, 1, 4, 4, 4, 2});
}

TEST(RAWFileProperties, SavedForm) {
  auto p = CreateRAWFileProperties();
  p->SetName("RAW");
  p->SetSize(kSize);
  p->SetAttributes(0x01);
  p->SetDeleted(1);
  ASSERT_TRUE(p->SetTimeText("2010:05:01 12:30:00"));
  ASSERT_TRUE(p->SetFileType(0x1234, "JPG"));
  p->SetRawValues(0x1111111111111111, 0x2222222222222222);
  // The raw form has one-byte text lengths and a single time text in place of three times. Its
  // blob has no flag in front: without runs it is still written, with length 0.
  const Bytes expected = Bytes()
                             .Put<std::uint8_t>(0, 3)
                             .PutText(1, "RAW")
                             .Put<std::uint8_t>(4, 19)
                             .PutText(5, "2010:05:01 12:30:00")
                             .Put<std::uint64_t>(24, kSize)
                             .Put<std::uint16_t>(32, 0x01)
                             .Put<std::uint8_t>(34, 1)
                             .Put<std::int32_t>(35, 0x1234)
                             .Put<std::uint8_t>(39, 3)
                             .PutText(40, "JPG")
                             .Put<std::uint64_t>(43, 0x1111111111111111)
                             .Put<std::uint64_t>(51, 0x2222222222222222)
                             .Put<std::uint32_t>(59, 0)   // a blob of no pairs
                             .Put<std::uint16_t>(63, 0);  // and no resident value
  const Calls calls = {1, 3, 1, 19, 8, 2, 1, 4, 1, 3, 8, 8, 4, 2};
  ExpectSavedForm(*p, CreateRAWFileProperties(), expected, calls);

  auto loaded = CreateRAWFileProperties();
  loaded->ExchangeMark(9);
  MemoryStream in(expected.b);
  loaded->Load(&in);
  EXPECT_EQ(loaded->GetMark(), 9) << "a raw load leaves the mark";
  EXPECT_EQ(ViewOf(TakeTimeText(*loaded)), "2010:05:01 12:30:00");
  std::int32_t code = 0;
  HostString type;
  loaded->GetFileType(&code, &type);
  EXPECT_EQ(code, 0x1234);
  EXPECT_EQ(ViewOf(type), "JPG");
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  loaded->GetRawValues(&first, &second);
  EXPECT_EQ(first, 0x1111111111111111u);
  EXPECT_EQ(second, 0x2222222222222222u);
  EXPECT_EQ(loaded->Runs(), nullptr) << "an empty saved blob means no runs";
}

TEST(RAWFileProperties, RunsTravelInTheAlwaysPresentBlob) {
  auto p = CreateRAWFileProperties();
  p->SetRuns(OneRunBlob());
  MemoryStream out;
  p->Save(&out);
  // The last ten bytes are the blob length, the four bytes of the blob and the 16-bit field behind
  // it.
  const ByteList tail(out.Bytes().end() - 10, out.Bytes().end());
  EXPECT_EQ(tail, (ByteList{4, 0, 0, 0, 0x11, 0x10, 0, 0, 0, 0}));
  auto loaded = CreateRAWFileProperties();
  out.Rewind();
  EXPECT_EQ(loaded->Load(&out), 1);
  std::unique_ptr<IDataRunList> runs(loaded->CreateDataRunList());
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(test::RunsOf(*runs), (std::vector<DataRun>{{0, 0x10}}));
}

TEST(ExFatFileProperties, SavedForm) {
  auto p = CreateExFatFileProperties();
  p->SetName("EXFAT");
  FillCommon(*p, 0x10, 0);
  p->SetExtraValues(7, 8);
  p->SetRuns(OneRunBlob());
  const Bytes expected =
      PutSizeToDeleted(Bytes().Put<std::uint16_t>(0, 5).PutText(2, "EXFAT"), 7, 0x10, 0)
          .Put<std::uint32_t>(42, 7)
          .Put<std::uint32_t>(46, 8)
          .Put<std::uint32_t>(50, 1)
          .Put<std::uint32_t>(54, 4)
          .Put<std::uint32_t>(58, 0x00001011)
          .Put<std::uint16_t>(62, 0);
  ExpectSavedForm(*p, CreateExFatFileProperties(), expected,
                  {2, 5, 8, 2, 8, 8, 8, 1, 4, 4, 4, 4, 4, 2});

  auto loaded = CreateExFatFileProperties();
  loaded->ExchangeMark(3);
  MemoryStream in(expected.b);
  loaded->Load(&in);
  EXPECT_EQ(loaded->GetMark(), 0);
}

// Lets the tests below make a new object of a class by its name, so that a mark or name from one
// case cannot reach the next.
struct PropertiesClass {
  const char* name;
  std::function<PropertiesRef()> make;
};

const PropertiesClass kClasses[] = {
    {"NTFS", [] { return PropertiesRef(CreateNTFSFileProperties().release()); }},
    {"FAT", [] { return PropertiesRef(CreateFATFileProperties().release()); }},
    {"ext", [] { return PropertiesRef(CreateExt2FileProperties().release()); }},
    {"raw", [] { return PropertiesRef(CreateRAWFileProperties().release()); }},
    {"exFAT", [] { return PropertiesRef(CreateExFatFileProperties().release()); }},
    {"ReFS", [] { return PropertiesRef(CreateReFSFileProperties().release()); }},
};

const PropertiesClass& ClassNamed(const std::string& name) {
  for (const PropertiesClass& c : kClasses)
    if (name == c.name) return c;
  // A misspelt class in a case table ends the test with this error instead of passing without a
  // check.
  throw std::logic_error("no class " + name);
}

TEST(OtherFileProperties, MarksFollowEachClassOwnRule) {
  struct Case {
    const char* cls;
    std::uint8_t answer;  // of ExchangeMark(5) on a new object
    std::uint8_t mark;    // GetMark afterwards
  };
  // The answer and the mark kept are separate: FAT answers 1 and keeps nothing, raw and exFAT
  // answer 1 and keep 5, NTFS answers 0 and keeps 5, and ext answers 0 and keeps the 5 as 1.
  const Case kCases[] = {
      {"NTFS", 0, 5}, {"FAT", 1, 0}, {"ext", 0, 1}, {"raw", 1, 5}, {"exFAT", 1, 5},
  };
  for (const Case& c : kCases) {
    PropertiesRef p = ClassNamed(c.cls).make();
    EXPECT_EQ(p->ExchangeMark(5), c.answer) << c.cls;
    EXPECT_EQ(p->GetMark(), c.mark) << c.cls;
  }
  PropertiesRef ext = ClassNamed("ext").make();
  ext->ExchangeMark(5);
  EXPECT_EQ(ext->ExchangeMark(0), 1) << "the old mark as 1";
  EXPECT_EQ(ext->GetMark(), 0);
}

TEST(OtherFileProperties, NamesAndTheirLengths) {
  struct Case {
    const char* cls;
    const char* given;  // none: SetName(nullptr) after "x"
    std::string name;
    std::uint16_t length;
  };
  // SetName(nullptr) leaves the earlier name in place except for ext, which falls back to
  // "Unknown". NTFS counts the NUL, so its "x" has length 2 where FAT, raw and exFAT have 1.
  const Case kCases[] = {
      {"NTFS", "NTFS", "NTFS", 5}, {"FAT", "FAT16", "FAT16", 5},   {"ext", "EXT3", "EXT3", 4},
      {"raw", "RAW", "RAW", 3},    {"exFAT", "EXFAT", "EXFAT", 5}, {"NTFS", nullptr, "x", 2},
      {"FAT", nullptr, "x", 1},    {"ext", nullptr, "Unknown", 7}, {"raw", nullptr, "x", 1},
      {"exFAT", nullptr, "x", 1},
  };
  for (const Case& c : kCases) {
    PropertiesRef p = ClassNamed(c.cls).make();
    p->SetName("x");
    p->SetName(c.given);
    EXPECT_EQ(std::string(p->GetName()), c.name) << c.cls;
    EXPECT_EQ(p->GetNameLength(), c.length) << c.cls;
  }
}

TEST(OtherFileProperties, LongNamesAreCutToTheirLengthField) {
  struct Case {
    const char* cls;
    std::uint16_t length;
    std::size_t bytes;
  };
  // 70000 letters exceed all of these fields. NTFS keeps 65534 because the NUL takes the last
  // count; raw has a one-byte length and keeps 255.
  const Case kCases[] = {
      {"NTFS", 65535, 65534}, {"FAT", 65535, 65535},   {"ext", 65535, 65535},
      {"raw", 255, 255},      {"exFAT", 65535, 65535},
  };
  const std::string longName(70000, 'n');
  for (const Case& c : kCases) {
    PropertiesRef p = ClassNamed(c.cls).make();
    p->SetName(longName.c_str());
    EXPECT_EQ(p->GetNameLength(), c.length) << c.cls;
    EXPECT_EQ(std::string(p->GetName()).size(), c.bytes) << c.cls;
    MemoryStream out;
    p->Save(&out);
    PropertiesRef loaded = ClassNamed(c.cls).make();
    out.Rewind();
    // A wrapped length would make the load take name bytes for the fields that follow, so a full
    // load shows that the cut name and its length agree.
    EXPECT_EQ(loaded->Load(&out), 1) << c.cls;
    EXPECT_EQ(loaded->GetNameLength(), c.length) << c.cls;
  }
}

TEST(OtherFileProperties, ASavedLengthOfZeroKeepsOrClearsTheName) {
  struct Case {
    const char* cls;
    std::string after;
  };
  const Case kCases[] = {
      {"NTFS", "old"}, {"FAT", ""}, {"ext", "old"}, {"raw", ""}, {"exFAT", ""}, {"ReFS", "old"},
  };
  for (const Case& c : kCases) {
    MemoryStream unnamed;
    // A new object saves a name length of 0, and loading that over "old" shows which classes clear
    // the name. A cleared name reads as empty text, not null, which the std::string below needs.
    ClassNamed(c.cls).make()->Save(&unnamed);
    PropertiesRef p = ClassNamed(c.cls).make();
    p->SetName("old");
    unnamed.Rewind();
    EXPECT_EQ(p->Load(&unnamed), 1) << c.cls;
    EXPECT_EQ(std::string(p->GetName()), c.after) << c.cls;
  }
}

TEST(OtherFileProperties, WithoutAStreamSaveAndLoadReturn0) {
  for (const PropertiesClass& c : kClasses) {
    PropertiesRef p = c.make();
    EXPECT_EQ(p->Save(nullptr), 0) << c.name;
    EXPECT_EQ(p->Load(nullptr), 0) << c.name;
  }
}

TEST(RAWFileProperties, TimesComeFromTheTimeText) {
  // Counts of 100 nanoseconds since the start of 1601; the two differ by 450000000000, which is
  // twelve and a half hours.
  constexpr std::uint64_t kMay1st2010At1230 = 129171906000000000;
  constexpr std::uint64_t kMay1st2010AtMidnight = 129171456000000000;
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t time;
  };
  // The year cases aim at 16 bits: 67137 - 65536 and -63935 + 65536 are both 1601, which would
  // pass as a valid year if the number were narrowed before its range is checked. Text that gives
  // no valid date yields 0, but a valid date without a time counts as midnight.
  const Case kCases[] = {
      {"colons", "2010:05:01 12:30:00", kMay1st2010At1230},
      {"dashes", "2010-05-01 12-30-00", kMay1st2010At1230},
      {"date only: the time stays 0", "2010-05-01", kMay1st2010AtMidnight},
      {"empty", "", 0},
      {"no numbers", "yesterday", 0},
      {"month 13", "2010:13:01 12:30:00", 0},
      {"year that would wrap to 1601", "67137:05:01 12:30:00", 0},
      {"negative year that would wrap to 1601", "-63935:05:01 12:30:00", 0},
      {"too many digits", "99999999999:05:01 12:30:00", 0},
  };
  for (const Case& c : kCases) {
    auto p = CreateRAWFileProperties();
    ASSERT_TRUE(p->SetTimeText(c.text));
    // Starting at 1 shows that a time of 0 was written and not just left.
    std::uint64_t creation = 1;
    std::uint64_t modification = 1;
    std::uint64_t access = 1;
    p->GetCreationTime(&creation);
    p->GetModificationTime(&modification);
    p->GetAccessTime(&access);
    EXPECT_EQ(creation, c.time) << c.name;
    EXPECT_EQ(modification, c.time) << c.name;
    EXPECT_EQ(access, 0u) << c.name;
  }
}

TEST(RAWFileProperties, ReplaceDataRunsOnlyWhenRunsAreHeld) {
  CReFSDataRunList list;
  list.AppendRun({0x40, 2});

  auto fresh = CreateRAWFileProperties();
  // Without runs of its own the object takes neither the list nor the size 99.
  fresh->ReplaceDataRuns(&list, 99);
  EXPECT_EQ(fresh->Runs(), nullptr);
  EXPECT_EQ(fresh->GetSize(), 0u);

  auto held = CreateRAWFileProperties();
  held->SetRuns(OneRunBlob());
  // Now runs are held, so both are taken. The list is on the stack and must be copied from, not
  // deleted.
  held->ReplaceDataRuns(&list, 99);
  EXPECT_EQ(held->GetSize(), 99u);
  std::unique_ptr<IDataRunList> runs(held->CreateDataRunList());
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(test::RunsOf(*runs), (std::vector<DataRun>{{0x40, 2}}));
  EXPECT_EQ(list.GetRunCount(), 1u) << "the list stays the caller's";
}

TEST(ExFatFileProperties, ReplaceDataRunsTakesTheListOver) {
  auto p = CreateExFatFileProperties();
  p->SetRuns(OneRunBlob());
  // The list has to come from new, because the properties delete it; the test must not use or
  // delete it after handing it over.
  auto* list = new CReFSDataRunList;
  list->AppendRun({0x40, 2});
  p->ReplaceDataRuns(list, 99);  // the sanitizers see a leak or a double free
  std::unique_ptr<IDataRunList> runs(p->CreateDataRunList());
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(test::RunsOf(*runs), (std::vector<DataRun>{{0x40, 2}}));
  EXPECT_EQ(p->GetSize(), 0u) << "the size is not taken";

  // Null drops the runs held instead of being ignored.
  p->ReplaceDataRuns(nullptr, 0);
  EXPECT_EQ(p->Runs(), nullptr);
}

}  // namespace
}  // namespace refsdig
