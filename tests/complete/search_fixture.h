// Runs the complete search as a host does: make the controller, set it up,
// feed the whole device range after range, collect and assemble.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "refsdig/refsdig.h"
#include "tests/complete/node_fixture.h"
#include "tests/complete/taking_receiver.h"
#include "tests/support/memory_device.h"

namespace refsdig::test {

// Deletes through the interface pointer, so a test can also hand over a controller it made with
// new.
struct ControllerDeleter {
  void operator()(ICompleteFileSystemSearchController* c) const { delete c; }
};
using Controller = std::unique_ptr<ICompleteFileSystemSearchController, ControllerDeleter>;

inline Controller MakeController(ISectorDevice& device, std::int32_t sectorsPerFeed,
                                 INodeReceiver* receiver, IProgress* progress = nullptr) {
  ICompleteFileSystemSearchController* slot = nullptr;
  // The returned pointer and the slot name the same object; only this handle owns it, so the slot
  // must not be deleted as well.
  Controller controller(KyCreateReFSSearcher(&slot));
  EXPECT_EQ(controller.get(), slot);
  controller->SetNodeReceiver(receiver);
  // The device has to be set before the caller runs Start, which does nothing without one.
  controller->SetDevice(&device);
  controller->SetSectorsPerFeed(sectorsPerFeed);
  controller->SetProgress(progress);
  return controller;
}

// Feeds [0, sectors) in ranges of `sectorsPerFeed`; the device must hold a
// whole number of them. False when a range was refused.
inline bool FeedAll(ICompleteFileSystemSearchController& controller, std::uint64_t sectors,
                    std::uint64_t sectorsPerFeed) {
  // Stops at the first refused range. The last range is not shortened: 450 sectors in steps of 100
  // would end with a feed of 400 to 499, past the end.
  for (std::uint64_t first = 0; first < sectors; first += sectorsPerFeed)
    if (controller.Feed(first, sectorsPerFeed) != 1) return false;
  return true;
}

// Zero sectors appended so that the device holds whole ranges.
inline std::vector<std::uint8_t> PadTo(std::vector<std::uint8_t> bytes, std::uint64_t unit) {
  // Here the unit is in bytes and must not be zero. For 12000 sectors of 512 bytes and a unit of 7
  // sectors, 2 are left over, so 5 are added, making 12005.
  if (bytes.size() % unit) bytes.resize(bytes.size() + unit - bytes.size() % unit);
  return bytes;
}

// Gives id<parent, name, deleted flag, size, then each run as start+length, as in "1610612737<2
// a.txt d1 s1000 100+1". A null name prints as empty, and a node without runs ends at its size.
inline std::string Describe(CFileNode* node) {
  std::ostringstream s;
  IFileProperties* p = node->GetProperties();
  s << node->GetId() << "<" << node->GetParentId() << " " << (p->GetName() ? p->GetName() : "")
    << " d" << int(p->IsDeleted()) << " s" << p->GetSize();
  for (const auto& [start, length] : RunsOf(node)) s << " " << start << "+" << length;
  return s.str();
}

inline std::string Describe(const CSearchedPartitionInfo& record) {
  // The downcast is unchecked, so the record must really be a CReFSSearchedPartitionInfo.
  const auto& r = static_cast<const CReFSSearchedPartitionInfo&>(record);
  std::ostringstream s;
  s << "start " << r.StartSector << " size " << r.SizeInSectors << " blocks " << r.BlockCount
    << " flags " << r.SourceFlags << " files " << r.FoundFiles << " dirs " << r.FoundDirectories
    << " score " << r.Score << " adopted " << int(r.Adopted) << " spc " << r.SectorsPerCluster;
  return s.str();
}

// Everything a host sees of one whole search, in order.
struct SearchResult {
  // Keeps the partition records alive as long as the result; the strings below are independent
  // copies.
  HostRecords records;
  std::vector<std::string> partitions;
  std::vector<std::string> added;
  std::vector<std::string> committed;
  bool fedAll = false;
};

inline SearchResult RunSearch(MemoryDevice& device, std::int32_t sectorsPerFeed,
                              TakingReceiver& receiver) {
  SearchResult result;
  Controller controller = MakeController(device, sectorsPerFeed, &receiver);
  controller->Start();
  result.fedAll = FeedAll(*controller, static_cast<std::uint64_t>(device.GetSectorCount()),
                          static_cast<std::uint64_t>(sectorsPerFeed));
  PartitionList list;
  controller->GetFoundPartitions(list);
  for (CSearchedPartitionInfo* r : list) result.partitions.push_back(Describe(*r));
  // Described before assembly, so top.bin still shows no runs here, while its committed line has
  // 300+3.
  for (CFileNode* n : receiver.added) result.added.push_back(Describe(n));
  controller->AssembleTrees(list);
  for (const auto& c : receiver.commits)
    result.committed.push_back(Describe(c.node) + " @" + std::to_string(c.partition->StartSector));
  controller->Reset();
  // Ownership is taken last, after the descriptions and assembly have used the raw pointers in the
  // list.
  result.records = Own(list);
  return result;
}

}  // namespace refsdig::test
