/*
 * Checks how IdRegistry numbers directories and files, and how GetNodeId applies it to parsed
 * records. Directories are keyed by object number and files by directory, value and name, each
 * kind with its own count. A key gets the next number when first asked for and the same one
 * afterwards, until Reset. The growth test keeps its own maps of the answers to compare against.
 */
#include "registry/id_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "registry/name_arena.h"
#include "registry/node_ids.h"
#include "tests/support/bytes.h"

namespace refsdig {
namespace {

TEST(IdRegistry, GivesDirectoriesStableIdentifiers) {
  IdRegistry ids;
  // 0x600 is the root and has the fixed identifier 1; other objects count from 2 in the order they
  // are first asked for.
  EXPECT_EQ(ids.NodeIdForObject(0x600), 1u);
  EXPECT_EQ(ids.NodeIdForObject(0x701), 2u) << "the root does not use up 2";
  EXPECT_EQ(ids.NodeIdForObject(0x705), 3u);
  EXPECT_EQ(ids.NodeIdForObject(0x701), 2u);
  EXPECT_EQ(ids.NodeIdForObject(0x600), 1u);
  EXPECT_EQ(ids.NodeIdForObject(0x800), 4u);
}

TEST(IdRegistry, GivesFilesStableIdentifiersByDirectoryValueAndName) {
  IdRegistry ids;
  EXPECT_EQ(ids.FileNodeId(0x701, 5, "A"), 0x60000001u);
  EXPECT_EQ(ids.FileNodeId(0x701, 5, "B"), 0x60000002u);
  EXPECT_EQ(ids.FileNodeId(0x701, 6, "A"), 0x60000003u);
  EXPECT_EQ(ids.FileNodeId(0x701, 5, "A"), 0x60000001u);
  EXPECT_EQ(ids.FileNodeId(0x702, 5, "A"), 0x60000004u) << "another directory";
  EXPECT_EQ(ids.FileNodeId(0x701, 5, "a"), 0x60000005u) << "case matters";
  // The explicit length keeps the zero byte in the name; built from the bare literal, the view
  // would end before it and equal "A".
  EXPECT_EQ(ids.FileNodeId(0x701, 5, std::string_view("A\0", 2)), 0x60000006u)
      << "names are compared as bytes";
  EXPECT_EQ(ids.FileNodeId(0x701, 5, "B"), 0x60000002u);
  EXPECT_EQ(ids.NodeIdForObject(0x701), 2u) << "files and directories count apart";
}

// Enough directories and files to grow every index and page several
// times, with names of every length the arena treats apart: each key keeps
// its identifier, and no two keys share one.
TEST(IdRegistry, KeepsEveryIdentifierWhileItGrows) {
  IdRegistry ids;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, std::uint64_t> files;
  std::map<std::uint64_t, std::uint64_t> directories;
  const auto nameOf = [](int i) {
    // Long names repeat, but their keys don't: 997 and 7976 both leave 3 when divided by 7 and so
    // give the same name, yet their parents differ, 997 % 50 being 47 and 7976 % 50 being 26.
    if (i % 997 == 0) return std::string(NameArena::kOwnAllocationBytes + i % 7, 'L');
    return std::string(static_cast<std::size_t>(i % 23), 'a') + std::to_string(i);
  };
  // The second round asks for the same keys again, after all the growth, and must get the first
  // round's answers.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20000; ++i) {
      const std::uint64_t object = 0x700 + static_cast<std::uint64_t>(i) * 7919;
      const auto directory = ids.NodeIdForObject(object);
      ASSERT_TRUE(directory);
      // emplace leaves an existing entry alone, so in the second round d still holds the first
      // answer and the next check compares old with new.
      const auto [d, newDirectory] = directories.emplace(object, *directory);
      EXPECT_EQ(d->second, *directory) << object;
      EXPECT_EQ(newDirectory, round == 0);

      const std::uint64_t parent = 0x700 + static_cast<std::uint64_t>(i % 50);
      const std::uint64_t value = static_cast<std::uint64_t>(i % 3);
      const auto file = ids.FileNodeId(parent, value, nameOf(i));
      ASSERT_TRUE(file);
      const auto [f, newFile] = files.emplace(std::make_tuple(parent, value, nameOf(i)), *file);
      EXPECT_EQ(f->second, *file) << i;
    }
  }
  EXPECT_EQ(directories.size(), 20000u);
  std::set<std::uint64_t> given;
  for (const auto& [key, id] : files) EXPECT_TRUE(given.insert(id).second) << id;
  EXPECT_EQ(*given.begin(), IdRegistry::kFirstFileId);
  // Distinct identifiers whose lowest and highest lie exactly files.size() - 1 apart leave no
  // gaps, so the second round used up none either.
  EXPECT_EQ(*given.rbegin(), IdRegistry::kFirstFileId + files.size() - 1) << "counted up densely";
  // A new key: the loop did use parent 0x700 with value 0, but never with an empty name.
  EXPECT_EQ(ids.FileNodeId(0x700, 0, ""), IdRegistry::kFirstFileId + files.size())
      << "the empty name is a name like any other";
  EXPECT_EQ(ids.FileNodeId(0x700, 0, ""), IdRegistry::kFirstFileId + files.size());
}

TEST(IdRegistry, ResetStartsTheCountsAgain) {
  IdRegistry ids;
  ASSERT_EQ(ids.NodeIdForObject(0x705), 2u);
  ASSERT_EQ(ids.NodeIdForObject(0x701), 3u);
  ASSERT_EQ(ids.FileNodeId(0x701, 1, "x"), 0x60000001u);
  ASSERT_EQ(ids.FileNodeId(0x701, 1, "y"), 0x60000002u);
  ids.Reset();
  // Asks for the keys that came second before the Reset: 0x701 had 3 and "y" had 0x60000002, so
  // remembered entries would show here.
  EXPECT_EQ(ids.NodeIdForObject(0x701), 2u);
  EXPECT_EQ(ids.FileNodeId(0x701, 1, "y"), 0x60000001u);
}

TEST(GetNodeId, IdentifiesAcceptedRecordsOnly) {
  IdRegistry ids;
  test::Bytes directory(CDirMTHeaderData::kSize);
  directory.Put<std::uint64_t>(CDirMTHeaderData::kObjectIdAt, 0x700);
  CDirMTHeaderData header;
  header.Parse(ByteView(directory.data(), directory.size()));
  // Object 0x700 is refused by Parse, and GetNodeId then gives nothing instead of a number.
  EXPECT_EQ(GetNodeId(header, ids), std::nullopt) << "refused header";

  directory.Put<std::uint64_t>(CDirMTHeaderData::kObjectIdAt, 0x705);
  ASSERT_EQ(header.Parse(ByteView(directory.data(), directory.size())), 1);
  EXPECT_EQ(GetNodeId(header, ids), 2u) << "the refused header used up no identifier";
  EXPECT_EQ(ids.NodeIdForObject(0x705), 2u);

  test::Bytes file(CFileEntryHeaderData::kSize);
  // The directory's object number is at 80 and the file's value at 88, as the last check confirms
  // by asking the registry with 0x705 and 42.
  file.Put<std::uint32_t>(0, 8).Put<std::uint64_t>(80, 0x705).Put<std::uint64_t>(88, 42);
  CFileEntryHeaderData record;
  // The record names 0x705, so expecting 0x706 gets it refused; the same bytes are accepted below
  // once the expectation matches.
  record.SetExpectedDirectory(0x706);
  record.Parse(ByteView(file.data(), file.size()));
  EXPECT_EQ(GetNodeId(record, "f.txt", ids), std::nullopt) << "refused record";

  record.SetExpectedDirectory(0x705);
  ASSERT_EQ(record.Parse(ByteView(file.data(), file.size())), 1);
  EXPECT_EQ(GetNodeId(record, "f.txt", ids), 0x60000001u);
  EXPECT_EQ(ids.FileNodeId(0x705, 42, "f.txt"), 0x60000001u);
}

}  // namespace
}  // namespace refsdig
