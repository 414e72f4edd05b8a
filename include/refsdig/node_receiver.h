// The host's object that takes the result nodes of both searches.
#pragma once

#include <cstdint>

namespace refsdig {

class CFileNode;
class CFileSystemNode;
class CSearchedPartitionInfo;

constexpr std::int32_t kReFSKind = 6;

class INodeReceiver {
 public:
  // Slots the library never calls.
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual void Reserved2() {}

  // Non-zero: the host has taken the node and owns it from now on.
  virtual std::int32_t AddRootNode(CFileSystemNode* root, std::int64_t, std::int64_t) = 0;
  // The chosen copy of a directory or file; the host owns the node.
  virtual std::int64_t CommitNode(CFileNode* node, CSearchedPartitionInfo* partition) = 0;
  // `kind` is kReFSKind; `out` points to a 0 the library does not read back.
  // Non-zero: the host has taken the node.
  virtual std::int32_t AddNode(CFileNode* node, std::int32_t kind, std::uint64_t* out) = 0;

 protected:
  ~INodeReceiver() = default;
};

}  // namespace refsdig
