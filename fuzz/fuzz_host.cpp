/*
 * Plays the host around a search: it takes or refuses offered nodes, counts progress reports until
 * a stop is due, and then exercises the results. Taken nodes pass through Own into owned_;
 * UseTrees later links them by identifier, queries them and clears the links again. UseProperties
 * and UseRecords save an object into one MemoryStream and load it back from a second one that
 * starts at the first byte.
 */
#include "fuzz/fuzz_host.h"

#include <algorithm>
#include <unordered_map>

#include "registry/shared_registries.h"

namespace refsdig::fuzz {
namespace {

// Enough nodes to reach every kind the seed volume holds, few enough that
// an input with thousands of entries still runs fast.
constexpr std::size_t kNodesUsed = 64;
constexpr std::uint32_t kRunsWalked = 4096;

}  // namespace

// owned_ is destroyed after this body, so the links go while all the nodes still exist.
FuzzReceiver::~FuzzReceiver() {
  for (auto& node : owned_) node->ClearLinks();
}

std::int32_t FuzzReceiver::AddRootNode(CFileSystemNode* root, std::int64_t, std::int64_t) {
  if (refuseRoots_ || !root) return 0;
  Own(root);
  return 1;
}

std::int64_t FuzzReceiver::CommitNode(CFileNode* node, CSearchedPartitionInfo*) {
  // The chosen copy may be one the host took before: it is owned once.
  if (node && !taken_.count(node)) Own(node);
  return 1;
}

std::int32_t FuzzReceiver::AddNode(CFileNode* node, std::int32_t, std::uint64_t*) {
  // Null and refused offers count too, and the pattern repeats every eight. With refusals_ at
  // 0x55, offers 0, 2, 4 and 6 are refused, and 1, 3, 5 and 7 taken.
  const unsigned k = offered_++;
  if (!node || (refusals_ >> (k % 8)) & 1) return 0;
  Own(node);
  return 1;
}

void FuzzReceiver::Own(CFileNode* node) {
  taken_.insert(node);
  owned_.emplace_back(node);
}

void FuzzReceiver::UseTrees() {
  std::unordered_map<std::int64_t, CFileNode*> byId;
  // When an identifier repeats, emplace keeps the first node, so later duplicates get no children.
  for (auto& node : owned_) byId.emplace(node->GetId(), node.get());
  for (auto& node : owned_) {
    const auto parent = byId.find(node->GetParentId());
    if (parent == byId.end() || parent->second == node.get()) continue;
    node->Parent = parent->second;
    // Each child goes to the front, so A then B under one parent are listed as B, A.
    node->NextSibling = parent->second->FirstChild;
    parent->second->FirstChild = node.get();
  }
  CFileSystemNode* root = nullptr;
  const std::size_t used = std::min(owned_.size(), kNodesUsed);
  for (std::size_t i = 0; i < used; ++i) {
    CFileNode& node = *owned_[i];
    std::uint64_t firstSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    node.GetFileSystemType();
    node.GetPartitionGeometry(&firstSector, &sectorsPerCluster);
    if (node.IsFileSystemNode() && !root) root = static_cast<CFileSystemNode*>(&node);
    if (IFileProperties* properties = node.GetProperties()) UseProperties(*properties);
    MemoryStream saved;
    node.Save(&saved);
  }
  if (root) {
    for (std::size_t i = 0; i < used; ++i) root->ToggleCheck(owned_[i].get(), i % 2);
    SelectionStatistics statistics;
    root->GetStatistics(&statistics);
    root->RecountStatistics();
  }
  for (auto& node : owned_) node->ClearLinks();
}

std::int32_t FuzzProgress::ReportProgress(ProgressReport*) {
  ++reports_;
  return 1;
}

std::int32_t FuzzProgress::GetRunState() {
  // With stopAfter_ at 4, the state turns to stopped once the fourth report is counted and stays
  // so, as reports_ only grows.
  return stopAfter_ != 0 && reports_ >= stopAfter_ ? kRunStateStopped : 1;
}

// position_ never passes the end, so the subtraction can't wrap; once all is read, this returns 0.
std::int64_t MemoryStream::ReadBytes(void* destination, std::uint32_t count) {
  // A short read delivers what is left, as a file does at its end.
  const std::size_t n = std::min<std::size_t>(count, bytes_.size() - position_);
  if (n) std::memcpy(destination, bytes_.data() + position_, n);
  position_ += n;
  return static_cast<std::int64_t>(n);
}

std::int64_t MemoryStream::WriteBytes(const void* source, std::uint32_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(source);
  bytes_.insert(bytes_.end(), bytes, bytes + count);
  return count;
}

void ForgetEarlierInputs() {
  ResetQuickResultCache();
  ResetIdRegistry();
}

void UseProperties(IFileProperties& properties) {
  std::uint64_t time = 0;
  properties.GetNameLength();
  properties.GetName();
  properties.GetSize();
  properties.GetTimeText();
  properties.GetCreationTime(&time);
  properties.GetModificationTime(&time);
  properties.GetAccessTime(&time);
  MemoryStream saved;
  properties.Save(&saved);
  MemoryStream again(saved.Bytes().data(), saved.Bytes().size());
  properties.Load(&again);
  if (std::unique_ptr<IDataRunList> runs{properties.CreateDataRunList()}) {
    std::uint32_t walked = 0;
    // The cap ends the walk even if a damaged list never yields null.
    for (const DataRun* run = runs->FirstRun(); run && walked < kRunsWalked; run = runs->NextRun())
      ++walked;
    MemoryStream savedRuns;
    runs->Save(&savedRuns);
  }
}

void UseRecords(const std::vector<CSearchedPartitionInfo*>& records) {
  for (CSearchedPartitionInfo* record : records) {
    if (!record) continue;
    record->GetFileSystemKind();
    record->ForwardA(0, 0, 0);
    MemoryStream saved;
    record->Save(&saved);
    MemoryStream again(saved.Bytes().data(), saved.Bytes().size());
    record->Load(&again);
  }
}

}  // namespace refsdig::fuzz
