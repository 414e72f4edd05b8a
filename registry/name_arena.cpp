#include "registry/name_arena.h"

#include <cstring>

namespace refsdig {

std::string_view NameArena::Keep(std::string_view name) {
  if (name.empty()) return std::string_view();
  if (name.size() > left_) {
    const bool own = name.size() >= kOwnAllocationBytes;
    // Room for the new piece first (grown geometrically), so that a failure
    // there leaks nothing.
    if (pieces_.size() == pieces_.capacity())
      pieces_.reserve(pieces_.empty() ? 16 : 2 * pieces_.size());
    std::unique_ptr<char[]> piece(new char[own ? name.size() : kChunkBytes]);
    char* at = piece.get();
    pieces_.push_back(std::move(piece));
    std::memcpy(at, name.data(), name.size());
    // A long name leaves the chunk in use as it was.
    if (!own) {
      free_ = at + name.size();
      left_ = kChunkBytes - name.size();
    }
    return std::string_view(at, name.size());
  }
  char* at = free_;
  std::memcpy(at, name.data(), name.size());
  free_ += name.size();
  left_ -= name.size();
  return std::string_view(at, name.size());
}

void NameArena::Clear() noexcept {
  pieces_.clear();
  pieces_.shrink_to_fit();
  free_ = nullptr;
  left_ = 0;
}

}  // namespace refsdig
