// The partition to which the blocks now being decoded are attributed: a
// record the store holds, or a candidate guessed from a lone block, which
// the controller owns until its first directory or file is found.
#pragma once

#include "complete/result_store.h"
#include "registry/partition_record.h"

namespace refsdig {

class CurrentPartition {
 public:
  // A record the store holds.
  void SetRegistered(CReFSSearchedPartitionInfo* record) {
    owned_.reset();
    record_ = record;
  }
  // A candidate of the controller's own; the one before it, if the
  // controller owned that too, is destroyed.
  void SetCandidate(PartitionRecord candidate) {
    owned_ = std::move(candidate);
    record_ = owned_.get();
  }
  // Hands a candidate to the store with a root of its own, so that nodes
  // may be published under it; true when the partition is the store's.
  bool Register(ScanResultStore& store);
  // Forgets the partition; a candidate is destroyed.
  void Clear() { SetCandidate(nullptr); }

  [[nodiscard]] CReFSSearchedPartitionInfo* Get() const { return record_; }
  [[nodiscard]] bool IsRegistered() const { return record_ && !owned_; }

 private:
  CReFSSearchedPartitionInfo* record_ = nullptr;
  PartitionRecord owned_;  // the candidate, while the controller owns it
};

}  // namespace refsdig
