// The host side of the fuzz targets, as a real host does it: a receiver that
// takes or refuses nodes and owns what it takes, a progress object that may
// stop the search, a stream over memory, and the use a host makes of its
// results (linking nodes into trees by their identifiers, walking runs,
// check marks, saving and loading).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "refsdig/refsdig.h"

namespace refsdig::fuzz {

class FuzzReceiver final : public INodeReceiver {
 public:
  FuzzReceiver(std::uint8_t refusals, bool refuseRoots)
      : refusals_(refusals), refuseRoots_(refuseRoots) {}
  FuzzReceiver(const FuzzReceiver&) = delete;
  FuzzReceiver& operator=(const FuzzReceiver&) = delete;
  ~FuzzReceiver();

  std::int32_t AddRootNode(CFileSystemNode* root, std::int64_t, std::int64_t) override;
  std::int64_t CommitNode(CFileNode* node, CSearchedPartitionInfo* partition) override;
  std::int32_t AddNode(CFileNode* node, std::int32_t kind, std::uint64_t* out) override;

  // Links what was taken into trees by identifiers, as a host does (a
  // hostile disk may make the links loop), and asks what hosts ask of
  // nodes; the links are cleared again after.
  void UseTrees();

 private:
  void Own(CFileNode* node);

  std::uint8_t refusals_;
  bool refuseRoots_;
  unsigned offered_ = 0;
  std::vector<std::unique_ptr<CFileNode>> owned_;  // in the order taken
  std::unordered_set<const CFileNode*> taken_;
};

class FuzzProgress final : public IProgress {
 public:
  explicit FuzzProgress(unsigned stopAfterReports) : stopAfter_(stopAfterReports) {}
  std::int32_t ReportProgress(ProgressReport* report) override;
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override;
  void Reserved4() override {}

 private:
  unsigned stopAfter_;  // 0: never
  unsigned reports_ = 0;
};

class MemoryStream final : public IByteStream {
 public:
  MemoryStream() = default;
  MemoryStream(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  std::int64_t ReadBytes(void* destination, std::uint32_t count) override;
  std::int64_t WriteBytes(const void* source, std::uint32_t count) override;
  [[nodiscard]] const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Empties the two process-wide registries, which outlive a search by
// design (a complete search adopts the quick search before it): each input
// stands alone, so that a finding replays from its input.
void ForgetEarlierInputs();

// Saves `properties` and loads what was saved back into them; walks the
// run list they make.
void UseProperties(IFileProperties& properties);
// Saves the records the host was given and loads them back.
void UseRecords(const std::vector<CSearchedPartitionInfo*>& records);

}  // namespace refsdig::fuzz
