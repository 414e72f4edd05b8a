// The change time and runs read from a ReFS properties object's saved form.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/session/saved_properties.h"

namespace refsdig::host {
namespace {

// Builds saved forms byte by byte and checks what ReadSavedReFSFacts makes of them. SavedHead
// writes the fields up to the presence value, and Saved adds the byte count, the run pairs and the
// resident value, all through PutLE. One test decodes run lists; the other cuts the form at each
// length and checks what is refused and what is still filled in.
constexpr std::uint64_t kChanged = 0x01D9'1234'5678'9ABC;

// Writes the low byte first: 8 in a width of 2 gives 08 00. The width must not exceed 8, as a
// shift by 64 bits is undefined.
void PutLE(std::vector<std::uint8_t>& bytes, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The saved form up to the presence value, of a file named "name.txt".
std::vector<std::uint8_t> SavedHead(bool runsPresent) {
  // The head is 2 + 8 + 8 + 2 + 24 + 1 + 8 + 4 = 57 bytes long, with the change time ending at
  // byte 53.
  std::vector<std::uint8_t> bytes;
  PutLE(bytes, 8, 2);
  for (char c : std::string("name.txt")) bytes.push_back(static_cast<std::uint8_t>(c));
  PutLE(bytes, 4096, 8);  // size
  PutLE(bytes, 0x20, 2);  // attributes
  for (int time = 1; time <= 3; ++time) PutLE(bytes, time, 8);
  bytes.push_back(0);  // deleted
  PutLE(bytes, kChanged, 8);
  PutLE(bytes, runsPresent ? 1 : 0, 4);
  return bytes;
}

std::vector<std::uint8_t> Saved(const std::vector<std::uint8_t>& pairs, std::uint16_t resident) {
  std::vector<std::uint8_t> bytes = SavedHead(true);
  PutLE(bytes, pairs.size(), 4);
  bytes.insert(bytes.end(), pairs.begin(), pairs.end());
  PutLE(bytes, resident, 2);
  return bytes;
}

TEST(SavedReFSFacts, RunsDecodeAsTheLibraryListsThem) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pairs;
    std::uint16_t resident;
    std::vector<ClusterRun> runs;
  };
  // A pair's header gives the width of the length in its low half and that of the start delta in
  // its high half. 21 03 61 1D is thus length 3 and start 0x1D61. Deltas are signed: F0 is -16, so
  // 0x1000 becomes 0x0FF0. A delta width of 0 marks a sparse run, and the next delta counts from
  // the start before it: 0x40 + 8 = 0x48.
  const Case cases[] = {
      {"one run", {0x21, 0x03, 0x61, 0x1D, 0x00}, 0, {{0x1D61, 3}}},
      {"a negative delta from the run before",
       {0x21, 0x01, 0x00, 0x10, 0x11, 0x02, 0xF0, 0x00},
       0,
       {{0x1000, 1}, {0x0FF0, 2}}},
      {"a sparse run keeps the start the next delta counts from",
       {0x11, 0x01, 0x40, 0x01, 0x05, 0x11, 0x01, 0x08, 0x00},
       0,
       {{0x40, 1}, {kSparseRun, 5}, {0x48, 1}}},
      {"a resident list holds its first run only",
       {0x11, 0x01, 0x40, 0x11, 0x01, 0x08, 0x00},
       7,
       {{0x40, 1}}},
      {"a field wider than eight bytes ends the runs",
       {0x11, 0x01, 0x40, 0x19, 0x01},
       0,
       {{0x40, 1}}},
      {"a pair cut by the end of the bytes ends them",
       {0x11, 0x01, 0x40, 0x24, 0x01},
       0,
       {{0x40, 1}}},
      {"no closing header is needed", {0x11, 0x02, 0x40}, 0, {{0x40, 2}}},
      {"an empty list", {0x00}, 0, {}},
      {"no pairs at all", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<SavedReFSFacts> facts = ReadSavedReFSFacts(Saved(c.pairs, c.resident));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->changed, kChanged);
    EXPECT_EQ(facts->runs, c.runs);
  }
}

TEST(SavedReFSFacts, ShortFormsAreRefusedWithoutReadingPastThem) {
  // With the presence value 0 the form ends there, so the head alone is complete.
  const std::vector<std::uint8_t> head = SavedHead(false);
  const std::optional<SavedReFSFacts> directory = ReadSavedReFSFacts(head);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->name, "name.txt");
  EXPECT_EQ(directory->size, 4096u);
  EXPECT_EQ(directory->attributes, 0x20u);
  EXPECT_EQ(directory->created, 1u);
  EXPECT_EQ(directory->modified, 2u);
  EXPECT_EQ(directory->accessed, 3u);
  EXPECT_EQ(directory->deleted, 0u);
  EXPECT_EQ(directory->changed, kChanged);
  EXPECT_TRUE(directory->runs.empty());

  const std::vector<std::uint8_t> whole = Saved({0x11, 0x01, 0x40, 0x00}, 0);
  ASSERT_TRUE(ReadSavedReFSFacts(whole));
  // Every cut of the whole form: before the change time, in the presence
  // value, the byte count, the pairs or the resident value.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> cut(whole.begin(),
                                        whole.begin() + static_cast<std::ptrdiff_t>(size));
    SavedReFSFacts facts;
    EXPECT_FALSE(ReadSavedReFSFacts(cut, facts));
    // No runs come back even at sizes 65 and 66, where all the pairs are there and only the
    // resident value is cut.
    EXPECT_TRUE(facts.runs.empty());
    // The fields are kept once the form reached the change time's end.
    const bool reached = size >= head.size() - 4;
    EXPECT_EQ(facts.changed, reached ? kChanged : 0);
    EXPECT_EQ(facts.size, reached ? 4096u : 0u);
    EXPECT_EQ(facts.name, reached ? "name.txt" : "");
  }
  // A byte count past the bytes, and a name length past them.
  std::vector<std::uint8_t> counted = SavedHead(true);
  // The count claims 0xFFFFFFFF bytes where one follows.
  PutLE(counted, 0xFFFF'FFFF, 4);
  counted.push_back(0);
  EXPECT_FALSE(ReadSavedReFSFacts(counted));
  EXPECT_FALSE(ReadSavedReFSFacts(std::vector<std::uint8_t>{0xFF, 0xFF, 0, 0}));
}

}  // namespace
}  // namespace refsdig::host
