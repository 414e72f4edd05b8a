/*
 * Checks the compact form of a list of runs, a RunBlob of pair bytes with a 16-bit resident value,
 * and the way it is saved to a stream. Lists and arrays are encoded and decoded back, while pair
 * bytes written by hand bring in what an encoder would not produce: pairs cut short, widths too
 * large, no closing header. Loading takes pair bytes as they come, so decoding and length counting
 * have to stay within the bytes held. Small helpers turn byte lists into blobs or saved forms and
 * back.
 */
#include "model/run_blob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/model/run_testing.h"
#include "tests/support/memory_stream.h"

namespace refsdig {
namespace {

using test::MemoryStream;
using test::RunsOf;
using ByteList = std::vector<std::uint8_t>;

constexpr std::int64_t kMaxStart = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinStart = std::numeric_limits<std::int64_t>::min();

// (0x1000, 0x10), (0x800, 0x80), (sparse, 5), (0x900, 1).
const std::vector<DataRun> kExampleRuns = {{0x1000, 0x10}, {0x800, 0x80}, {-1, 5}, {0x900, 1}};
// The low four bits of a header give the width of the length, the high four that of the start
// delta, and both values come low byte first. 0x21 brings length 0x10 and delta 0x1000. 0x22
// brings length 0x80 and delta 0xF800, which is -0x800, so the start is 0x800. 0x01 has length 5
// and no delta: a sparse run, which leaves the previous start alone. The last delta, 0x100, thus
// counts from 0x800 and gives 0x900. A header of 0 closes the pairs.
const ByteList kExamplePairs = {0x21, 0x10, 0x00, 0x10, 0x22, 0x80, 0x00, 0x00,
                                0xF8, 0x01, 0x05, 0x21, 0x01, 0x00, 0x01, 0x00};

RunBlobPtr BlobOf(const ByteList& pairs, std::uint16_t residentValue = 0) {
  RunBlobPtr blob = RunBlob::Make(static_cast<std::uint32_t>(pairs.size()), residentValue);
  // A blob without pair bytes can have a null Pairs(), which memcpy must not be given even for a
  // count of 0.
  if (!pairs.empty()) std::memcpy(blob->Pairs(), pairs.data(), pairs.size());
  return blob;
}

ByteList PairsOf(const RunBlob& blob) {
  return ByteList(blob.Pairs(), blob.Pairs() + blob.PairsSize);
}

// Goes by way of a list and returns just the pair bytes, or none if there is no blob. It also
// expects a resident value of 0, so each test that uses it checks that too.
ByteList Encode(const std::vector<DataRun>& runs) {
  CReFSDataRunList list;
  test::AddUnmerged(list, runs);
  RunBlobPtr blob = EncodeRunBlob(&list);
  if (!blob) return {};
  EXPECT_EQ(blob->ResidentValue, 0);
  return PairsOf(*blob);
}

TEST(EncodeRunBlob, WritesHeaderLengthAndStartDeltaPerRun) {
  struct Case {
    const char* name;
    std::vector<DataRun> runs;
    ByteList pairs;
  };
  // Values are written as signed numbers in as few bytes as hold them. 0x80 alone would read as
  // -128, so a length of 128 gets a second byte of 0. Three bytes reach from -0x800000 to
  // 0x7FFFFF, so the step from 0x800000 down to 0 fits in three while the step up from 0 needs a
  // fourth.
  const Case kCases[] = {
      {"the four-run example", kExampleRuns, kExamplePairs},
      {"one run", {{0, 0x10}}, {0x11, 0x10, 0x00, 0x00}},
      {"a length of 128 takes two bytes", {{0, 0x80}}, {0x12, 0x80, 0x00, 0x00, 0x00}},
      {"delta of -0x800000 takes three bytes, +0x800000 four",
       {{0x800000, 1}, {0, 1}},
       {0x41, 0x01, 0x00, 0x00, 0x80, 0x00, 0x31, 0x01, 0x00, 0x00, 0x80, 0x00}},
      {"the largest start takes eight bytes",
       {{kMaxStart, 1}},
       {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
      {"a sparse run first has no offset", {{-1, 3}, {2, 1}}, {0x01, 0x03, 0x11, 0x01, 0x02, 0x00}},
      // From the smallest start to the largest the delta wraps to -1.
      {"extreme starts",
       {{kMinStart, 1}, {kMaxStart, 1}},
       {0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x11, 0x01, 0xFF, 0x00}},
  };
  for (const Case& c : kCases) EXPECT_EQ(Encode(c.runs), c.pairs) << c.name;
}

TEST(EncodeRunBlob, GivesNoneForNoRunsAndKeepsTheResidentValueTo16Bits) {
  CReFSDataRunList empty;
  EXPECT_EQ(EncodeRunBlob(&empty), nullptr);
  EXPECT_EQ(EncodeRunBlob(nullptr), nullptr);

  CResidentNTFSDataRunList resident;
  resident.AppendRun({0x10, 2});
  resident.SetResidentValue(0x12345);
  RunBlobPtr blob = EncodeRunBlob(&resident);
  ASSERT_NE(blob, nullptr);
  // The field has 16 bits, so 0x12345 loses its top digit. The pairs are encoded as for any other
  // list.
  EXPECT_EQ(blob->ResidentValue, 0x2345);
  EXPECT_EQ(PairsOf(*blob), (ByteList{0x11, 0x02, 0x10, 0x00}));
}

TEST(DecodeRunBlob, GivesBackTheRunsThatWereEncoded) {
  // These go to the edges: a length of 0, the largest lengths, and starts so far apart that the
  // delta wraps at 64 bits. From kMaxStart to -2 it wraps to 0x7FFFFFFFFFFFFFFF, and adding that
  // with wrap gives -2 again. The starts -2 and -0x800000 have to come back as they are, not as
  // the -1 of a sparse run.
  const std::vector<DataRun> kSequences[] = {
      kExampleRuns,
      {{0, 0}},
      {{-1, 7}, {-1, 1}, {5, 5}},
      {{kMaxStart, 1}, {0, 1}, {kMaxStart, 2}},
      {{kMinStart, 1}, {kMaxStart, 1}, {-2, 3}},
      {{1, std::numeric_limits<std::uint64_t>::max()}, {2, std::uint64_t{1} << 63}},
      {{0x7FFFFF, 1}, {0x800000, 1}, {0, 1}, {-0x800000, 1}},
  };
  for (const auto& runs : kSequences) {
    CReFSDataRunList list;
    test::AddUnmerged(list, runs);
    RunBlobPtr blob = EncodeRunBlob(&list);
    ASSERT_NE(blob, nullptr);
    std::unique_ptr<IDataRunList> decoded = DecodeRunBlob(blob.get());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->GetKind(), kRunListKindNonResidentNTFS);
    EXPECT_EQ(decoded->IsResident(), 0);
    EXPECT_EQ(RunsOf(*decoded), runs);
  }
}

TEST(EncodeRuns, EncodesAnArrayAsAnUnmergedListOfTheSameRuns) {
  // Forty runs of every width, past what is encoded on the stack.
  std::vector<DataRun> many;
  // Every third run is sparse. The other starts grow from 511 at i = 1 to 2^46 - 38 at i = 38, and
  // the lengths from 2^20 to 2^59.
  for (int i = 0; i < 40; ++i)
    many.push_back({i % 3 == 0 ? kSparseStart : (std::int64_t{1} << (i + 8)) - i,
                    std::uint64_t{1} << (i + 20)});
  const std::vector<DataRun> kSequences[] = {
      kExampleRuns, {{0, 0x10}}, {{-1, 3}, {2, 1}}, {{kMinStart, 1}, {kMaxStart, 1}}, many};
  for (const auto& runs : kSequences) {
    RunBlobPtr blob = EncodeRuns(runs);
    ASSERT_NE(blob, nullptr) << runs.size();
    EXPECT_EQ(blob->ResidentValue, 0);
    EXPECT_EQ(PairsOf(*blob), Encode(runs)) << runs.size();
  }
  EXPECT_EQ(EncodeRuns({}), nullptr);
}

TEST(DecodeRunBlob, KeepsTheRunsBeforeAMalformedPair) {
  struct Case {
    const char* name;
    ByteList pairs;
    std::vector<DataRun> runs;
  };
  // Decoding stops at the first pair it cannot take and returns what it has, which is an empty
  // list if that is the first one. In the third case 0x21 needs three more bytes and two are left,
  // so its run is dropped. When the bytes end right after a complete pair, that run still counts.
  // A length width of 0 is accepted and means a length of 0.
  const Case kCases[] = {
      {"offset width 9", {0x90, 0x00}, {}},
      {"length width 9", {0x09, 0x00}, {}},
      {"pair runs past the bytes held", {0x11, 0x10, 0x00, 0x21, 0x01, 0x00}, {{0, 0x10}}},
      {"no closing header", {0x11, 0x10, 0x00, 0x11, 0x05, 0x01}, {{0, 0x10}, {1, 5}}},
      {"bytes after the closing header", {0x11, 0x10, 0x00, 0x00, 0x11, 0x05, 0x01}, {{0, 0x10}}},
      {"a zero-width length", {0x10, 0x04, 0x00}, {{4, 0}}},
  };
  for (const Case& c : kCases) {
    RunBlobPtr blob = BlobOf(c.pairs);
    std::unique_ptr<IDataRunList> decoded = DecodeRunBlob(blob.get());
    ASSERT_NE(decoded, nullptr) << c.name;
    EXPECT_EQ(RunsOf(*decoded), c.runs) << c.name;
  }
  // A blob of size 0 is different from one with unusable bytes: it gives null, not an empty list.
  EXPECT_EQ(DecodeRunBlob(RunBlob::Make(0).get()), nullptr);
}

// The value 0x55 makes this blob resident; its pairs have the usual form. The second pair would
// give a run at 0x31, but it is left out. If the first pair cannot be decoded the result is null,
// where a blob with value 0 would give an empty list.
TEST(DecodeRunBlob, AResidentBlobGivesItsFirstRunOnly) {
  RunBlobPtr blob = BlobOf({0x11, 0x04, 0x30, 0x11, 0x02, 0x01, 0x00}, 0x55);
  std::unique_ptr<IDataRunList> decoded = DecodeRunBlob(blob.get());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->GetKind(), kRunListKindResidentNTFS);
  EXPECT_EQ(decoded->IsResident(), 1);
  EXPECT_EQ(decoded->GetResidentValue(), 0x55u);
  EXPECT_EQ(RunsOf(*decoded), (std::vector<DataRun>{{0x30, 4}}));

  RunBlobPtr nothing = BlobOf({0x90, 0x00}, 0x55);
  EXPECT_EQ(DecodeRunBlob(nothing.get()), nullptr);
}

TEST(RunBlobLength, CountsUpToTheClosingHeaderWithinTheBytesHeld) {
  struct Case {
    const char* name;
    ByteList pairs;
    std::uint32_t length;
  };
  // The closing header is counted and bytes after it are not, so the example is 4 + 5 + 2 + 4 + 1
  // = 16. A header advances by 1 plus its two widths, with no check of the widths: 0xFF asks for 1
  // + 15 + 15 = 31 bytes, and the result is cut to the 3 held.
  const Case kCases[] = {
      {"the example", kExamplePairs, 16},
      {"closing header before the end", {0x11, 0x10, 0x00, 0x00, 0xAA, 0xBB}, 4},
      {"no closing header", {0x11, 0x10, 0x00, 0x11}, 4},
      {"header jumps past the end", {0xFF, 0x00, 0x00}, 3},
  };
  for (const Case& c : kCases) EXPECT_EQ(RunBlobLength(BlobOf(c.pairs).get()), c.length) << c.name;
  EXPECT_EQ(RunBlobLength(RunBlob::Make(0).get()), 0u);
}

// Builds the saved form by hand, low byte first, so the stream tests do not depend on SaveRunBlob
// for their input.
ByteList SavedBlob(const ByteList& pairs, std::uint16_t residentValue) {
  ByteList saved;
  const auto count = static_cast<std::uint32_t>(pairs.size());
  for (int shift = 0; shift < 32; shift += 8)
    saved.push_back(static_cast<std::uint8_t>(count >> shift));
  for (const std::uint8_t byte : pairs) saved.push_back(byte);
  saved.push_back(static_cast<std::uint8_t>(residentValue));
  saved.push_back(static_cast<std::uint8_t>(residentValue >> 8));
  return saved;
}

TEST(SavedRunBlob, IsTheLengthThePairsAndTheResidentValue) {
  const ByteList expected = {0x10, 0x00, 0x00, 0x00, 0x21, 0x10, 0x00, 0x10, 0x22, 0x80, 0x00,
                             0x00, 0xF8, 0x01, 0x05, 0x21, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  const std::vector<std::uint32_t> calls = {4, 16, 2};

  CReFSDataRunList list;
  test::AddUnmerged(list, kExampleRuns);
  MemoryStream out;
  SaveRunBlob(EncodeRunBlob(&list).get(), &out);
  EXPECT_EQ(out.Bytes(), expected);
  EXPECT_EQ(out.WriteCalls(), calls);

  MemoryStream in(expected);
  RunBlobPtr loaded = LoadRunBlob(&in);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(in.ReadCalls(), calls);
  EXPECT_EQ(RunsOf(*DecodeRunBlob(loaded.get())), kExampleRuns);
}

TEST(SavedRunBlob, ALoadedBlobSavesAgainAsItWasRead) {
  // Pairs that cannot be decoded in full still have to survive a load and a save byte for byte:
  // not trimmed, and not given a closing header. A form without pairs loads as an empty blob,
  // since null is kept for failure.
  const ByteList kForms[] = {
      SavedBlob({0x21, 0x10, 0x00}, 0),             // no closing header, pair cut short
      SavedBlob({0x11, 0x10, 0x00, 0x11}, 0),       // no closing header
      SavedBlob({0x11, 0x04, 0x30, 0x00}, 0xBEEF),  // resident
      SavedBlob({}, 0),                             // no pairs at all
  };
  for (const ByteList& form : kForms) {
    MemoryStream in(form);
    RunBlobPtr blob = LoadRunBlob(&in);
    ASSERT_NE(blob, nullptr);
    MemoryStream out;
    SaveRunBlob(blob.get(), &out);
    EXPECT_EQ(out.Bytes(), form);
    DecodeRunBlob(blob.get());  // must stay within the bytes loaded
  }
}

TEST(SavedRunBlob, ZeroLengthReadsNoPairs) {
  MemoryStream in(SavedBlob({}, 7));
  RunBlobPtr blob = LoadRunBlob(&in);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->Pairs(), nullptr);
  EXPECT_EQ(blob->ResidentValue, 7);
  // The resident value is read right after the count; a read of 0 bytes in between would show up
  // as a third call.
  EXPECT_EQ(in.ReadCalls(), (std::vector<std::uint32_t>{4, 2}));
}

TEST(SavedRunBlob, AShortReadGivesNoBlob) {
  const ByteList whole = SavedBlob(kExamplePairs, 0);
  // The cuts reach all three parts: 0 and 3 fall in the count, 10 comes after 6 of the 16 pair
  // bytes, and 21 leaves one byte of the resident value.
  for (std::size_t kept : {std::size_t{0}, std::size_t{3}, std::size_t{10}, whole.size() - 1}) {
    MemoryStream in(ByteList(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(kept)));
    EXPECT_EQ(LoadRunBlob(&in), nullptr) << kept << " bytes";
  }
  EXPECT_EQ(LoadRunBlob(nullptr), nullptr);
  // Saving without a stream only has to return without a crash.
  SaveRunBlob(BlobOf(kExamplePairs).get(), nullptr);
}

// Five bytes of a host file announce 3.6 GiB of pairs: the load must ask the
// stream for bounded pieces and keep only what was delivered.
TEST(SavedRunBlob, AHugeCountInAShortFileAllocatesOnlyWhatArrives) {
  const ByteList fiveBytes = {0x00, 0x00, 0x00, 0xD6, 0x11};
  MemoryStream in(fiveBytes);
  EXPECT_EQ(LoadRunBlob(&in), nullptr);
  ASSERT_GE(in.ReadCalls().size(), 2u);
  // Read 0 is the count itself, so the bound of 65,536 bytes applies from the second read on. The
  // check for at least two reads keeps this loop from passing with nothing to look at.
  for (std::size_t i = 1; i < in.ReadCalls().size(); ++i)
    EXPECT_LE(in.ReadCalls()[i], 64u * 1024) << "read " << i;
}

TEST(SavedRunBlob, ABlobLongerThanOneReadPieceLoadsWhole) {
  ByteList pairs;
  for (int i = 0; i < 100000; ++i) pairs.insert(pairs.end(), {0x11, 0x01, 0x02});
  pairs.push_back(0x00);  // 300,001 bytes: five pieces, the last one short
  const ByteList form = SavedBlob(pairs, 0);
  MemoryStream in(form);
  RunBlobPtr blob = LoadRunBlob(&in);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(PairsOf(*blob), pairs);
  MemoryStream out;
  SaveRunBlob(blob.get(), &out);
  EXPECT_EQ(out.Bytes(), form);

  // The three bytes cut off are the resident value and the closing header, so the last piece comes
  // up one byte short. The pieces already read have to be given up, not returned as a shorter
  // blob.
  MemoryStream cut(ByteList(form.begin(), form.end() - 3));  // the last pair bytes missing
  EXPECT_EQ(LoadRunBlob(&cut), nullptr);
}

}  // namespace
}  // namespace refsdig
