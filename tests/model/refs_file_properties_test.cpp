/*
 * Checks how a ReFS properties object holds a file's name, size, attributes, times, deleted flag,
 * mark and runs, and how Save and Load move them through a stream. The main saved forms are
 * spelled out as bytes together with the size of each read or write, so the same bytes moved in
 * other pieces still fail. MakeExampleFile builds the object whose saved form is kFileSaved, and
 * the tests start from one or the other to see what is replaced and what stays. The rest covers
 * reference counting, the cutting of long names, and names held in the object's own allocation.
 */
#include "model/refs_file_properties.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/model/run_testing.h"
#include "tests/support/bytes.h"
#include "tests/support/memory_stream.h"

namespace refsdig {
namespace {

using test::Bytes;
using test::MemoryStream;
using ByteList = std::vector<std::uint8_t>;
using Calls = std::vector<std::uint32_t>;

// Name length, size, attributes, three times, deleted, change time, runs present.
const Calls kCallsWithoutName = {2, 8, 2, 8, 8, 8, 1, 8, 4};

// Reads a time through a pointer to its getter, so one helper serves creation, modification and
// access. The value starts as 0xDEAD, so a getter that returns the pointer without writing to it
// gives a number no caller expects.
std::uint64_t Time(IFileProperties& p, std::uint64_t* (IFileProperties::*get)(std::uint64_t*)) {
  std::uint64_t value = 0xDEAD;
  EXPECT_EQ((p.*get)(&value), &value);
  return value;
}

// With no name and no runs the fields add up to 2 + 8 + 2 + 8 + 8 + 8 + 1 + 8 + 4 = 49 bytes. An
// empty name causes no write at all, and a runs field of 0 ends the form, with no count, pairs or
// resident value after it.
TEST(ReFSFileProperties, ANewObjectSavesAs49Bytes) {
  ReFSPropertiesRef properties = CreateReFSFileProperties();
  ASSERT_NE(properties, nullptr);
  MemoryStream out;
  EXPECT_EQ(properties->Save(&out), 1);
  EXPECT_EQ(out.Bytes(), ByteList(49, 0));
  EXPECT_EQ(out.WriteCalls(), kCallsWithoutName);
}

TEST(ReFSFileProperties, TheRootSavesAs53BytesAndLoadsBack) {
  const ByteList expected = {4, 0, 'R',  'E', 'F', 'S', 0, 0, 0, 0, 0, 0,
                             0, 0, 0x10, 0,   0,   0,   0, 0, 0, 0, 0, 0,  // creation
                             0, 0, 0,    0,   0,   0,   0, 0,              // modification
                             0, 0, 0,    0,   0,   0,   0, 0,              // access
                             0,                                            // deleted
                             0, 0, 0,    0,   0,   0,   0, 0,              // change
                             0, 0, 0,    0};                               // no runs
  const Calls calls = {2, 4, 8, 2, 8, 8, 8, 1, 8, 4};
  ReFSPropertiesRef root = CreateVolumeRootProperties(nullptr);
  ASSERT_NE(root, nullptr);
  MemoryStream out;
  root->Save(&out);
  EXPECT_EQ(out.Bytes(), expected);
  EXPECT_EQ(out.WriteCalls(), calls);

  ReFSPropertiesRef loaded = CreateReFSFileProperties();
  MemoryStream in(expected);
  EXPECT_EQ(loaded->Load(&in), 1);
  EXPECT_EQ(in.ReadCalls(), calls);
  EXPECT_EQ(loaded->GetNameLength(), 4);
  // The saved length of 4 covers just the letters and no NUL follows them in the stream, so Load
  // has to end the string itself.
  EXPECT_STREQ(loaded->GetName(), "REFS");
  EXPECT_EQ(loaded->GetAttributes(), kAttributeDirectory);
}

// A file named abc through SetName, every field distinct, and the example
// runs (0x1000, 0x10), (0x800, 0x80), (sparse, 5), (0x900, 1).
const ByteList kExamplePairs = {0x21, 0x10, 0x00, 0x10, 0x22, 0x80, 0x00, 0x00,
                                0xF8, 0x01, 0x05, 0x21, 0x01, 0x00, 0x01, 0x00};
// The offsets follow from a name of 4 bytes, NUL included: the size starts at 2 + 4 = 6 and the
// later fields shift with it. The one-byte deleted flag at 40 puts the change time at 41, with no
// padding. The pairs take bytes 57 to 72, and the resident value brings the whole to 75 bytes.
const Bytes kFileSaved = Bytes()
                             .Put<std::uint16_t>(0, 4)
                             .PutText(2, std::string("abc\0", 4))
                             .Put<std::uint64_t>(6, 0x1122334455667788)   // size
                             .Put<std::uint16_t>(14, 0x21)                // attributes
                             .Put<std::uint64_t>(16, 0x01D0000000000001)  // creation
                             .Put<std::uint64_t>(24, 0x01D0000000000002)  // modification
                             .Put<std::uint64_t>(32, 0x01D0000000000003)  // access
                             .Put<std::uint8_t>(40, 1)                    // deleted
                             .Put<std::uint64_t>(41, 0x01D0000000000004)  // change
                             .Put<std::uint32_t>(49, 1)                   // runs present
                             .Put<std::uint32_t>(53, 16)
                             .PutText(57, std::string(kExamplePairs.begin(), kExamplePairs.end()))
                             .Put<std::uint16_t>(73, 0);
const Calls kFileCalls = {2, 4, 8, 2, 8, 8, 8, 1, 8, 4, 4, 16, 2};

// Has to agree with kFileSaved field by field, because the tests save this object and compare it
// with those bytes. The runs are encoded into a blob that the info keeps, so the list may go out
// of scope at the return.
ReFSPropertiesRef MakeExampleFile() {
  ReFSPropertiesRef p = CreateReFSFileProperties();
  p->SetName("abc");
  ReFSFileInfo& info = p->Info();
  info.Size = 0x1122334455667788;
  info.Attributes = 0x21;
  info.CreationTime = 0x01D0000000000001;
  info.ModificationTime = 0x01D0000000000002;
  info.AccessTime = 0x01D0000000000003;
  info.ChangeTime = 0x01D0000000000004;
  p->SetDeleted(1);
  CReFSDataRunList list;
  test::AddUnmerged(list, {{0x1000, 0x10}, {0x800, 0x80}, {-1, 5}, {0x900, 1}});
  info.Runs = EncodeRunBlob(&list);
  return p;
}

TEST(ReFSFileProperties, SavesEveryFieldInItsPlace) {
  ReFSPropertiesRef file = MakeExampleFile();
  EXPECT_EQ(file->GetNameLength(), 4) << "SetName counts the NUL";
  MemoryStream out;
  file->Save(&out);
  EXPECT_EQ(out.Bytes(), kFileSaved.b);
  EXPECT_EQ(out.WriteCalls(), kFileCalls);
}

TEST(ReFSFileProperties, LoadsEveryFieldBack) {
  ReFSPropertiesRef p = CreateReFSFileProperties();
  // Set to something other than 0 first, so that the 0 expected below shows Load clearing the
  // mark.
  p->ExchangeMark(1);
  MemoryStream in(kFileSaved.b);
  EXPECT_EQ(p->Load(&in), 1);
  EXPECT_EQ(in.ReadCalls(), kFileCalls);
  EXPECT_STREQ(p->GetName(), "abc");
  EXPECT_EQ(p->GetNameLength(), 4);
  EXPECT_EQ(p->GetSize(), 0x1122334455667788u);
  EXPECT_EQ(p->GetAttributes(), 0x21);
  EXPECT_EQ(Time(*p, &IFileProperties::GetCreationTime), 0x01D0000000000001u);
  EXPECT_EQ(Time(*p, &IFileProperties::GetModificationTime), 0x01D0000000000002u);
  EXPECT_EQ(Time(*p, &IFileProperties::GetAccessTime), 0x01D0000000000003u);
  EXPECT_EQ(p->Info().ChangeTime, 0x01D0000000000004u);
  EXPECT_EQ(p->IsDeleted(), 1);
  EXPECT_EQ(p->GetMark(), 0) << "the mark is never saved";
  // The caller owns the list it gets and has to delete it, hence the unique_ptr.
  std::unique_ptr<IDataRunList> runs(p->CreateDataRunList());
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(test::RunsOf(*runs),
            (std::vector<DataRun>{{0x1000, 0x10}, {0x800, 0x80}, {-1, 5}, {0x900, 1}}));

  MemoryStream again;
  p->Save(&again);
  EXPECT_EQ(again.Bytes(), kFileSaved.b);
}

TEST(ReFSFileProperties, LoadReplacesWhatTheObjectHeld) {
  // Saved with no runs and a name of length 0.
  Bytes noName = Bytes().Put<std::uint64_t>(2, 99);
  // Without a name the size sits at offset 2, right behind the length. Filling up to 49 bytes with
  // zeros supplies the other fields, among them a runs field of 0.
  noName.b.resize(49);
  ReFSPropertiesRef p = MakeExampleFile();
  MemoryStream in(noName.b);
  EXPECT_EQ(p->Load(&in), 1);
  EXPECT_EQ(p->GetNameLength(), 0);
  EXPECT_STREQ(p->GetName(), "abc") << "a length of 0 leaves the name";
  EXPECT_EQ(p->GetSize(), 99u);
  EXPECT_EQ(p->CreateDataRunList(), nullptr) << "the runs held are dropped";

  // Loads twice into one object, so the second load meets a name and runs that themselves came
  // from a stream. A count of 4 and not 8 shows that runs are replaced, not added.
  MemoryStream twice(kFileSaved.b);
  p->Load(&twice);
  MemoryStream thrice(kFileSaved.b);
  p->Load(&thrice);  // the name and runs of the previous load are released
  std::unique_ptr<IDataRunList> runs(p->CreateDataRunList());
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->GetRunCount(), 4u);
}

// A failed Load is not rolled back: what was read before the cut is new, what comes after it is
// old. The size is set to 7 before each load, so it tells whether reading got that far.
TEST(ReFSFileProperties, LoadStopsAtTheFirstShortRead) {
  struct Case {
    const char* name;
    std::size_t keptBytes;
    std::size_t readCalls;
    std::uint64_t size;
    bool runs;
  };
  // The kept bytes are offsets into kFileSaved. At 4 only two of the four name bytes are there and
  // the second read fails; at 14 the size is whole and the fourth read, the attributes, fails. At
  // 60 three of the 16 pair bytes arrive, so the twelfth read fails and the old runs are already
  // gone. At 73 the pairs are whole, but without the resident value no blob is kept.
  const Case kCases[] = {
      {"nothing", 0, 1, 7, true},
      {"name cut", 4, 2, 7, true},
      {"up to the size", 14, 4, 0x1122334455667788, true},
      {"runs cut", 60, 12, 0x1122334455667788, false},
      {"resident value missing", 73, 13, 0x1122334455667788, false},
  };
  for (const Case& c : kCases) {
    ReFSPropertiesRef p = MakeExampleFile();
    p->Info().Size = 7;
    MemoryStream in(ByteList(kFileSaved.b.begin(),
                             kFileSaved.b.begin() + static_cast<std::ptrdiff_t>(c.keptBytes)));
    EXPECT_EQ(p->Load(&in), 0) << c.name;
    EXPECT_EQ(in.ReadCalls().size(), c.readCalls) << c.name;
    EXPECT_EQ(p->GetSize(), c.size) << c.name;
    EXPECT_EQ(p->Info().Runs != nullptr, c.runs) << c.name;
    // The old name and the saved one are the same text, so this holds whichever of them the object
    // has; it fails if a cut name leaves a partial string.
    EXPECT_STREQ(p->GetName(), "abc") << c.name;
  }
}

TEST(ReFSFileProperties, WithoutAStreamSaveAndLoadDoNothing) {
  ReFSPropertiesRef p = MakeExampleFile();
  EXPECT_EQ(p->Save(nullptr), 0);
  EXPECT_EQ(p->Load(nullptr), 0);
  EXPECT_EQ(p->GetSize(), 0x1122334455667788u);
}

TEST(ReFSFileProperties, MarkIsExchangedAndClearedByLoad) {
  ReFSPropertiesRef p = CreateReFSFileProperties();
  // The exchange returns the mark held before: 0 on a new object, then the 1 just stored. The 7 is
  // still in place when Save runs.
  EXPECT_EQ(p->ExchangeMark(1), 0);
  EXPECT_EQ(p->GetMark(), 1);
  EXPECT_EQ(p->ExchangeMark(7), 1);
  MemoryStream out;
  p->Save(&out);
  // One stream serves both directions, so it goes back to its start before Load can read what Save
  // wrote.
  out.Rewind();
  p->Load(&out);
  EXPECT_EQ(p->GetMark(), 0);
}

// Without runs the answer is null, not an empty list. With runs each call has to decode anew,
// because the caller owns every list it gets: a shared one would be deleted twice by the two
// unique_ptrs here.
TEST(ReFSFileProperties, EachRunListRequestMakesANewList) {
  ReFSPropertiesRef none = CreateReFSFileProperties();
  EXPECT_EQ(none->CreateDataRunList(), nullptr);

  ReFSPropertiesRef file = MakeExampleFile();
  std::unique_ptr<IDataRunList> first(file->CreateDataRunList());
  std::unique_ptr<IDataRunList> second(file->CreateDataRunList());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(test::RunsOf(*first), test::RunsOf(*second));
}

TEST(ReFSFileProperties, TimesGoToThePointerGiven) {
  ReFSPropertiesRef p = MakeExampleFile();
  // A null pointer is allowed, and null comes back.
  EXPECT_EQ(p->GetCreationTime(nullptr), nullptr);
  EXPECT_EQ(Time(*p, &IFileProperties::GetAccessTime), 0x01D0000000000003u)
      << "access is the third saved time, change the fourth";
}

// Pins the object layout: a 32-bit count at offset sizeof(void*), which is 8 on a 64-bit build. A
// member placed ahead of the count would move it and make the callers' checks fail. The copy by
// memcpy avoids reading the object through a pointer to another type.
std::uint32_t CountSeenByHost(IFileProperties* p) {
  // Hosts find the count right after the pointer to the virtual table.
  std::uint32_t count = 0;
  std::memcpy(&count, reinterpret_cast<const unsigned char*>(p) + sizeof(void*), sizeof count);
  return count;
}

TEST(ReFSFileProperties, IsDestroyedByTheLastRelease) {
  // Taking the pointer out of its smart holder leaves the count alone, so the reference made at
  // creation now has to be given back by hand. The count goes 1, 2, 1 and then 0, where the object
  // is gone and must not be touched.
  IFileProperties* shared = MakeExampleFile().release();
  EXPECT_EQ(CountSeenByHost(shared), 1u);
  EXPECT_EQ(shared->AddRef(), 2u);
  EXPECT_EQ(CountSeenByHost(shared), 2u);
  EXPECT_EQ(shared->Release(), 1u);
  EXPECT_STREQ(shared->GetName(), "abc") << "one holder left";
  EXPECT_EQ(shared->Release(), 0u);  // a leak or a double free shows under the sanitizers
}

// A 16-bit NameLength holds 65535 at most. AssignName leaves the NUL out of the length, unlike
// SetName: report.txt gives 10 here, while abc through SetName gives 4. In the last case the
// two-byte character would end at 65536, so it is dropped whole and the length is 65534, not 65535
// with half a character at the end.
TEST(ReFSFileInfo, AssignNameCutsToWhatTheLengthCanCount) {
  struct Case {
    const char* name;
    std::string text;
    std::uint16_t length;
  };
  const Case kCases[] = {
      {"short", "report.txt", 10},
      {"the longest", std::string(65535, 'a'), 65535},
      {"one byte more", std::string(65536, 'a'), 65535},
      {"character across the limit", std::string(65534, 'a') + "\xC3\xA9", 65534},
  };
  for (const Case& c : kCases) {
    ReFSFileInfo info;
    ASSERT_TRUE(info.AssignName(c.text)) << c.name;
    EXPECT_EQ(info.NameLength, c.length) << c.name;
    EXPECT_EQ(std::string(info.Name.get()), c.text.substr(0, c.length)) << c.name;
  }
}

// A search that keeps every node makes the name in the properties' own
// allocation; everything a host can do with the properties must go as it
// goes with a name of its own allocation.
TEST(ReFSFileProperties, ANameKeptInPlaceActsAsAnyName) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case kCases[] = {
      {"short", "report.txt"},
      {"empty", ""},
      {"the longest", std::string(65535, 'a')},
      {"one byte more", std::string(65536, 'a')},
      {"character across the limit", std::string(65534, 'a') + "\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    // Makes a fresh info at each call, because each of the two objects needs a runs blob of its
    // own.
    const auto fields = [] {
      ReFSFileInfo info;
      info.Size = 5;
      info.Attributes = 0x20;
      info.CreationTime = 1;
      info.ModificationTime = 2;
      info.AccessTime = 3;
      info.ChangeTime = 4;
      info.Deleted = 1;
      info.Runs = EncodeRuns(std::vector<DataRun>{{100, 1}});
      return info;
    };
    ReFSPropertiesRef separate = CreateReFSFileProperties();
    ASSERT_NE(separate, nullptr);
    separate->Info() = fields();
    ASSERT_TRUE(separate->Info().AssignName(c.text));
    ReFSFileInfo withOldName = fields();
    ASSERT_TRUE(withOldName.AssignName("old")) << "replaced, and freed with the info";
    ReFSPropertiesRef inPlace = CreateReFSFileProperties(std::move(withOldName), c.text);
    ASSERT_NE(inPlace, nullptr) << c.name;

    EXPECT_EQ(inPlace->GetNameLength(), separate->GetNameLength()) << c.name;
    ASSERT_NE(inPlace->GetName(), nullptr) << c.name;
    EXPECT_STREQ(inPlace->GetName(), separate->GetName()) << c.name;
    MemoryStream inPlaceSaved, separateSaved;
    inPlace->Save(&inPlaceSaved);
    separate->Save(&separateSaved);
    EXPECT_EQ(inPlaceSaved.Bytes(), separateSaved.Bytes()) << c.name << ": every field";

    EXPECT_EQ(inPlace->AddRef(), 2u);
    EXPECT_EQ(inPlace->Release(), 1u);
    // What a host may do next, done to both.
    for (IFileProperties* p : {static_cast<IFileProperties*>(inPlace.get()),
                               static_cast<IFileProperties*>(separate.get())}) {
      // SetName has to leave the in-place name behind, and Load then replaces a name that SetName
      // made, so both ways of changing a name are tried. In the empty case the saved length is 0,
      // so Load leaves renamed in both objects.
      p->SetName("renamed");
      MemoryStream back(inPlaceSaved.Bytes());
      EXPECT_EQ(p->Load(&back), 1) << c.name;
    }
    EXPECT_STREQ(inPlace->GetName(), separate->GetName()) << c.name << ": renamed, loaded back";
  }  // a name freed that was never allocated, or one left behind, shows under the sanitizers
}

TEST(ReFSFileProperties, OnlyReFSObjectsAreSeenAsReFS) {
  ReFSPropertiesRef p = CreateReFSFileProperties();
  // The conversion gives back the same address, and null passes through as null.
  EXPECT_EQ(AsReFSFileProperties(p.get()), p.get());
  EXPECT_EQ(AsReFSFileProperties(nullptr), nullptr);
}

}  // namespace
}  // namespace refsdig
