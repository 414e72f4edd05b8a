/*
 * Builds small trees of nodes by hand and checks what node and file-system node do with them:
 * look-ups that climb parent links, the byte layout of saved nodes, cloning, and check marks with
 * their statistics. Item makes a node with its own properties and Link hangs it under a parent
 * without taking ownership, so each test keeps the unique_ptrs. The climbing look-ups get their
 * answer from a root node found on the way, and the selection tests read counters the root keeps.
 * Trees that were linked for counting, and the looping chains, are unlinked with ClearLinks before
 * their nodes are destroyed.
 */
#include "refsdig/file_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "model/node_makers.h"
#include "model/refs_file_properties.h"
#include "model/root_node.h"
#include "tests/support/memory_stream.h"

namespace refsdig {
namespace {

using test::MemoryStream;

// Node fields are byte-packed: the checks read them by value (unary +), never
// through a reference, which would be misaligned.

std::vector<std::uint8_t> Le(std::uint64_t value, int width) {
  std::vector<std::uint8_t> bytes;
  // Lowest byte first: Le(0x60000002, 8) gives 02 00 00 60 00 00 00 00. The width must stay at 8
  // or below, since a shift by 64 or more is undefined.
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return bytes;
}

// A braced byte list can stand beside Le() results, so {0x01, 0x00, 0x01} adds three single bytes
// between wider fields.
std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A file of `size` bytes (or a directory) with its own properties.
std::unique_ptr<CFileNode> Item(std::int64_t id, std::uint64_t size, std::uint16_t attributes) {
  ReFSPropertiesRef properties = CreateReFSFileProperties();
  properties->Info().Size = size;
  properties->SetAttributes(attributes);
  // release() passes the one reference on instead of adding another, so the node is the sole
  // holder. The count of 3 in ClonesShareFileProperties depends on that.
  return MakeFileNode(id, 0, PropertiesRef(properties.release()));
}

void Link(CFileNode& parent, CFileNode& child) {
  child.Parent = &parent;
  // The child goes in front of its siblings, so children end up in reverse order of linking. The
  // old first child has to be saved here before the next line overwrites it.
  child.NextSibling = parent.FirstChild;
  parent.FirstChild = &child;
}

TEST(FileNode, NewNodeAndLookupsTowardsTheRoot) {
  auto lone = CreateFileNode();
  // Both start at 7 so that the zeros expected below prove the failing call writes its outputs and
  // does not leave them alone.
  std::uint64_t first = 7;
  std::uint32_t perCluster = 7;
  EXPECT_EQ(lone->GetId(), -1);
  EXPECT_EQ(lone->GetParentId(), -1);
  EXPECT_EQ(lone->GetFileSystemType(), 11);
  EXPECT_EQ(lone->GetPartitionGeometry(&first, &perCluster), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(perCluster, 0u);

  CReFSSearchedPartitionInfo record(512, 1);
  record.FirstSector = 2048;
  record.SectorsPerCluster = 32;
  auto root = CreateRootNode(record);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetId(), 1);
  // The 1 is the second argument of the record above; the saved-root test passes 0 there and finds
  // 0 in the same field.
  EXPECT_EQ(+root->SearchOrigin, 1u);
  ASSERT_TRUE(root->GetProperties());
  // A root made from a record is named in capitals, while a clone of it is named "ReFS";
  // ClonesGetPropertiesNamedAfterTheFileSystem checks the other spelling.
  EXPECT_STREQ(root->GetProperties()->GetName(), "REFS");
  EXPECT_EQ(root->GetProperties()->GetAttributes(), 0x10);

  auto directory = Item(2, 0, 0x10);
  auto file = Item(0x60000001, 10, 0x20);
  Link(*root, *directory);
  Link(*directory, *file);
  // The root is two links up. Its type 10 comes back here, where the lone node without a parent
  // answered 11.
  EXPECT_EQ(file->GetFileSystemType(), 10);
  EXPECT_EQ(file->GetPartitionGeometry(&first, &perCluster), 1);
  EXPECT_EQ(first, 2048u);
  EXPECT_EQ(perCluster, 32u);
  // The root answers from its own fields, though a file node asks upwards.
  EXPECT_EQ(root->GetPartitionGeometry(&first, &perCluster), 1);
}

TEST(FileNode, LookupsTowardsTheRootEndOnParentLinksThatLoop) {
  // Parent identifiers come from disk, so a host may link a loop: the
  // look-ups must end, and still find a file-system node on the way.
  CReFSSearchedPartitionInfo record(512, 1);
  record.FirstSector = 2048;
  record.SectorsPerCluster = 32;
  struct Case {
    const char* name;
    int loopFrom;  // the last node's parent: the index of a node
    int rootAt;    // the node that is the partition's root, or -1
  };
  // loopFrom is where node 5 points back to. With 4 the chain runs 0, 1, 2, 3, 4, 5, 4, 5 and so
  // on; with 2, nodes 0 and 1 form a tail before a loop of four. In the last case the root is node
  // 5 itself, at the far end of the chain.
  const Case kCases[] = {
      {"a node its own parent", 5, -1},
      {"two nodes", 4, -1},
      {"a loop after a tail", 2, -1},
      {"the whole chain", 0, -1},
      {"a root in the loop, on the way", 1, 3},
      {"a root in the loop, past where the walkers meet", 4, 5},
  };
  for (const Case& c : kCases) {
    std::vector<std::unique_ptr<CFileNode>> chain;
    for (int i = 0; i < 6; ++i) {
      if (i == c.rootAt)
        chain.push_back(CreateRootNode(record));
      else
        chain.push_back(Item(0x60000001 + i, 1, 0));
    }
    // Only Parent is set, as the look-ups climb and need no child links. Node 0 is the start, and
    // node 5 closes the loop on the next line.
    for (int i = 0; i + 1 < 6; ++i) chain[i]->Parent = chain[i + 1].get();
    chain[5]->Parent = chain[c.loopFrom].get();
    std::uint64_t first = 7;
    std::uint32_t perCluster = 7;
    // Without a root the loop must end with the same answers as a lone node: type 11, result 0 and
    // zeroed outputs.
    const bool rooted = c.rootAt >= 0;
    EXPECT_EQ(chain[0]->GetFileSystemType(), rooted ? 10 : 11) << c.name;
    EXPECT_EQ(chain[0]->GetPartitionGeometry(&first, &perCluster), rooted ? 1 : 0) << c.name;
    EXPECT_EQ(first, rooted ? 2048u : 0u) << c.name;
    EXPECT_EQ(perCluster, rooted ? 32u : 0u) << c.name;
    // The vector owns the nodes and the Parent pointers do not, so they are cleared while every
    // node still exists.
    for (auto& node : chain) node->ClearLinks();
  }
}

// The size is two 8-byte identifiers, three flag bytes and a 4-byte value: 8 + 8 + 3 + 4 = 23.
TEST(FileNode, SavedFileNodeIsTwentyThreeBytes) {
  auto node = CreateFileNode();
  node->Id = 0x60000002;
  node->ParentId = 5;
  // Bit 1 is set here as well but does not reach the stream: 0x03 is saved as a flag byte of 1.
  node->FlagByte2 = 0x03;  // host flag 1
  node->FlagByte = 0x01;   // host flag 3
  node->HostValue = 0xA1B2C3D4;
  MemoryStream out;
  EXPECT_EQ(node->Save(&out), 1);
  const auto expected =
      Concat({Le(0x60000002, 8), Le(5, 8), {0x01, 0x00, 0x01}, Le(0xA1B2C3D4, 4)});
  EXPECT_EQ(out.Bytes(), expected);
  // Each field is a write of its own, so joining them into one buffer would fail here even with
  // the same bytes.
  EXPECT_EQ(out.WriteCalls(), (std::vector<std::uint32_t>{8, 8, 1, 1, 1, 4}));

  // The flag bytes hold values other than 0 and 1 on purpose. 0x05 must count as plain "set" and
  // become bit 1 of FlagByte, giving 0x02, not be copied bit by bit.
  MemoryStream in(Concat({Le(9, 8), Le(1, 8), {0x03, 0x05, 0x00}, Le(77, 4)}));
  auto loaded = CreateFileNode();
  EXPECT_EQ(loaded->Load(&in), 1);
  EXPECT_EQ(+loaded->Id, 9);
  EXPECT_EQ(+loaded->ParentId, 1);
  EXPECT_EQ(+loaded->FlagByte2, 0x03) << "host flag 1 from bit 0, the made bit kept";
  EXPECT_EQ(+loaded->FlagByte, 0x02) << "host flag 2 set by a non-zero byte, flag 3 cleared";
  EXPECT_EQ(+loaded->HostValue, 77u);

  EXPECT_EQ(node->Save(nullptr), 0);
  EXPECT_EQ(node->Load(nullptr), 0);
}

// The fixed part adds up to 84 bytes, and the label follows without a terminator, so "Data" makes
// 88 in all. Its length is the 4 stored just after the file system type 10.
TEST(FileSystemNode, SavedRootNodeIsEightyFourBytesAndItsLabel) {
  CReFSSearchedPartitionInfo record(4096, 0);
  record.FirstSector = 0x800;
  record.SectorsPerCluster = 4;
  record.Adopted = 1;
  auto root = CreateRootNode(record);
  root->SetVolumeLabel("Data");
  // The values alternate between a total and its checked counterpart. The checked 1, 100, 1 and 0
  // are written as zeros, so a loaded node starts with nothing counted as checked.
  root->Statistics = {3, 1, 300, 100, 1, 1, 2, 0};
  MemoryStream out;
  EXPECT_EQ(root->Save(&out), 1);
  const auto expected = Concat({Le(1, 8),
                                Le(3, 4),
                                Le(0, 4),
                                Le(300, 8),
                                Le(0, 8),  // checked fields 0
                                Le(1, 4),
                                Le(0, 4),
                                Le(2, 4),
                                Le(0, 4),
                                Le(0x800, 8),
                                Le(4, 4),
                                Le(10, 4),
                                Le(4, 4),
                                Le(0, 4),   // host value A
                                Le(1, 4),   // adopted mark before the search origin
                                Le(0, 4),   // search origin
                                Le(24, 4),  // format value
                                {'D', 'a', 't', 'a'}});
  EXPECT_EQ(out.Bytes(), expected);

  auto loaded = CreateFileSystemNode();
  // A label is already in place, so Load must replace it and not just fill an empty field.
  loaded->SetVolumeLabel("old");
  MemoryStream in(out.Bytes());
  EXPECT_EQ(loaded->Load(&in), 1);
  EXPECT_STREQ(loaded->GetVolumeLabel(), "Data");
  EXPECT_EQ(+loaded->VolumeLabelLength, 4u);
  EXPECT_EQ(+loaded->Statistics.FileCount, 3u);
  EXPECT_EQ(+loaded->Statistics.CheckedFileCount, 0u);
  EXPECT_EQ(+loaded->Statistics.TotalSize, 300u);
  EXPECT_EQ(+loaded->AdoptedMark, 1u);
  EXPECT_EQ(+loaded->PartitionFirstSector, 0x800u);
  EXPECT_EQ(in.Position(), expected.size());
}

TEST(FileSystemNode, HostileLabelLengthsAreBoundedOnLoad) {
  // A length of 2^32 - 1 with only a few bytes behind it: no huge
  // allocation, no read past what is there, at most 400 bytes kept.
  auto saved = Concat({Le(1, 8), std::vector<std::uint8_t>(40), Le(0, 8), Le(4, 4), Le(10, 4),
                       Le(0xFFFFFFFF, 4), Le(0, 4), Le(0, 4), Le(0, 4), Le(24, 4)});
  // The header above is 84 bytes: 8 + 40 + 8 + 4 + 4, then five 4-byte fields. The 500 bytes added
  // here are all label, more than the 400 that may be kept.
  saved.resize(saved.size() + 500, 'x');
  MemoryStream in(saved);
  auto node = CreateFileSystemNode();
  node->Load(&in);
  EXPECT_EQ(+node->VolumeLabelLength, 400u);
  EXPECT_EQ(std::strlen(node->GetVolumeLabel()), 400u);

  auto labelled = CreateFileSystemNode();
  labelled->SetVolumeLabel(std::string(500, 'L').c_str());
  EXPECT_EQ(+labelled->VolumeLabelLength, 400u);
  // Null clears the label: the length drops to 0 and the getter returns null, not an empty string.
  labelled->SetVolumeLabel(nullptr);
  EXPECT_EQ(+labelled->VolumeLabelLength, 0u);
  EXPECT_EQ(labelled->GetVolumeLabel(), nullptr);
}

TEST(FileNode, ClonesShareFileProperties) {
  auto file = Item(0x60000001, 10, 0);
  // Set before cloning, so the unchecked clone below shows that the mark stays with the original.
  file->SetCheckState(kChecked);
  IFileProperties* properties = file->GetProperties();
  std::unique_ptr<CFileNode> clone(file->Clone());
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->GetProperties(), properties);
  EXPECT_EQ(clone->GetCheckState(), kUnchecked);
  EXPECT_EQ(clone->GetId(), 0x60000001);
  // AddRef returns the new count: two holders plus this one make 3. The Release that follows
  // restores 2, and destroying the original leaves 1 for the clone.
  EXPECT_EQ(properties->AddRef(), 3u) << "the node, its clone, and this AddRef";
  properties->Release();
  file.reset();
  EXPECT_EQ(clone->GetProperties()->GetSize(), 10u) << "the clone keeps the properties alive";
}

TEST(FileSystemNode, ClonesGetPropertiesNamedAfterTheFileSystem) {
  CReFSSearchedPartitionInfo record;
  auto root = CreateRootNode(record);
  root->SetVolumeLabel("Vol");
  std::unique_ptr<CFileNode> clone(root->Clone());
  ASSERT_TRUE(clone);
  ASSERT_TRUE(clone->GetProperties());
  // Unlike file nodes, which share one object, a file-system node's clone gets properties of its
  // own.
  EXPECT_NE(clone->GetProperties(), root->GetProperties());
  EXPECT_STREQ(clone->GetProperties()->GetName(), "ReFS");
  EXPECT_EQ(clone->GetProperties()->GetAttributes(), 0x10);
  EXPECT_STREQ(static_cast<CFileSystemNode*>(clone.get())->GetVolumeLabel(), "Vol");

  struct Case {
    std::uint32_t type;
    const char* name;  // none: no properties
    std::int32_t kind;
  };
  const Case kCases[] = {{0, "FAT12", 1}, {2, "FAT32", 1}, {3, "NTFS", 0},
                         {5, "EXT3", 2},  {6, "RAW", 3},   {7, "EXFAT", 4},
                         {9, "EXT4", 2},  {8, nullptr, 0}, {11, nullptr, 0}};
  for (const Case& c : kCases) {
    // The type is changed on the same root for each case, since the clone takes name and kind from
    // the type it finds when it is made. Types 8 and 11 yield no properties at all.
    root->SetFileSystemType(c.type);
    std::unique_ptr<CFileNode> other(root->Clone());
    IFileProperties* properties = other->GetProperties();
    if (!c.name) {
      EXPECT_EQ(properties, nullptr) << c.type;
      continue;
    }
    ASSERT_NE(properties, nullptr) << c.type;
    EXPECT_STREQ(properties->GetName(), c.name);
    EXPECT_EQ(properties->GetAttributes(), 0x10) << c.type;
    EXPECT_EQ(properties->GetFileSystemKind(), c.kind) << c.type;
  }
}

TEST(Selection, TogglingADirectoryChecksItsSubtreeAndCountsWhatChanged) {
  CReFSSearchedPartitionInfo record;
  auto root = CreateRootNode(record);
  auto directory = Item(2, 0, 0x10);
  auto small = Item(0x60000001, 10, 0);
  // Attribute 0x800 marks a compressed file, which makes this the one entry in CompressedCount.
  auto large = Item(0x60000002, 20, 0x800);
  auto bare = CreateFileNode();  // no properties: keeps its mark, counts nothing
  Link(*root, *directory);
  Link(*directory, *small);
  Link(*directory, *large);
  Link(*directory, *bare);

  // The counters are filled before any toggling. The directory and the bare node add nothing, so
  // the result is 2 files and 10 + 20 = 30 bytes.
  ASSERT_EQ(root->RecountStatistics(), 1);
  EXPECT_EQ(+root->Statistics.FileCount, 2u);
  EXPECT_EQ(+root->Statistics.TotalSize, 30u);
  EXPECT_EQ(+root->Statistics.CompressedCount, 1u);

  // Checking one child of several makes both ancestors partly checked, and only this file's 10
  // bytes move into the checked total.
  root->ToggleCheck(small.get(), 0);
  EXPECT_EQ(directory->GetCheckState(), kPartlyChecked);
  EXPECT_EQ(root->GetCheckState(), kPartlyChecked);
  EXPECT_EQ(+root->Statistics.CheckedFileCount, 1u);
  EXPECT_EQ(+root->Statistics.CheckedTotalSize, 10u);

  root->ToggleCheck(directory.get(), 0);  // partly checked: checks the rest
  EXPECT_EQ(large->GetCheckState(), kChecked);
  EXPECT_EQ(bare->GetCheckState(), kUnchecked);
  EXPECT_EQ(+root->Statistics.CheckedFileCount, 2u);
  EXPECT_EQ(+root->Statistics.CheckedTotalSize, 30u);
  EXPECT_EQ(+root->Statistics.CheckedCompressedCount, 1u);

  // The directory now counts as fully checked although the bare node never took a mark, so this
  // toggle clears the subtree.
  root->ToggleCheck(directory.get(), 0);
  EXPECT_EQ(small->GetCheckState(), kUnchecked);
  EXPECT_EQ(directory->GetCheckState(), kUnchecked);
  EXPECT_EQ(+root->Statistics.CheckedFileCount, 0u);
  EXPECT_EQ(+root->Statistics.CheckedTotalSize, 0u);

  // With a second argument of 1 neither the parent's state nor the root's checked counters follow
  // the mark.
  root->ToggleCheck(large.get(), 1);  // the node alone
  EXPECT_EQ(large->GetCheckState(), kChecked);
  EXPECT_EQ(directory->GetCheckState(), kUnchecked);
  EXPECT_EQ(+root->Statistics.CheckedFileCount, 0u);

  EXPECT_EQ(root->ExchangeFileMark(bare.get(), 1), 0);
  // The call returns the mark it replaces: 0 the first time, then the 5 stored here. A node
  // without properties answers 0.
  EXPECT_EQ(root->ExchangeFileMark(small.get(), 5), 0);
  EXPECT_EQ(root->ExchangeFileMark(small.get(), 0), 5);
  EXPECT_EQ(root->ToggleCheck(nullptr, 0), 0);

  // Nodes die with their own unique_ptrs; unlink so no one reads freed links.
  for (CFileNode* n :
       {static_cast<CFileNode*>(root.get()), directory.get(), small.get(), large.get(), bare.get()})
    n->ClearLinks();
}

// Siblings run a, b, a and so on, and a's child link leads back to the root. Each file must still
// be counted once, giving 2 files and 1 + 2 = 3 bytes.
TEST(Selection, CyclicHostLinksAreVisitedOnce) {
  CReFSSearchedPartitionInfo record;
  auto root = CreateRootNode(record);
  auto a = Item(0x60000001, 1, 0);
  auto b = Item(0x60000002, 2, 0);
  root->FirstChild = a.get();
  a->NextSibling = b.get();
  b->NextSibling = a.get();  // a host bug, not a reason to hang
  a->FirstChild = root.get();
  EXPECT_EQ(root->RecountStatistics(), 1);
  EXPECT_EQ(+root->Statistics.FileCount, 2u);
  EXPECT_EQ(+root->Statistics.TotalSize, 3u);
  for (CFileNode* n : {static_cast<CFileNode*>(root.get()), a.get(), b.get()}) n->ClearLinks();
}

}  // namespace
}  // namespace refsdig
