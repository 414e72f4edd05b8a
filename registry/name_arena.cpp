#include "registry/name_arena.h"

#include <cstring>
#include <limits>
#include <new>

namespace refsdig {

char* NameArena::Place(std::size_t bytes) {
  if (bytes <= left_) {
    char* at = free_;
    free_ += bytes;
    left_ -= bytes;
    return at;
  }
  const bool own = bytes >= kOwnAllocationBytes;
  // Room for the new piece first (grown geometrically), so that a failure
  // there leaks nothing.
  if (pieces_.size() == pieces_.capacity())
    pieces_.reserve(pieces_.empty() ? 16 : 2 * pieces_.size());
  std::unique_ptr<char[]> piece(new char[own ? bytes : kChunkBytes]);
  char* at = piece.get();
  pieces_.push_back(std::move(piece));
  // A long name leaves the chunk in use as it was.
  if (!own) {
    free_ = at + bytes;
    left_ = kChunkBytes - bytes;
  }
  return at;
}

const char* NameArena::Keep(std::string_view name) {
  if (name.size() > std::numeric_limits<Length>::max()) throw std::bad_alloc();
  const auto length = static_cast<Length>(name.size());
  char* at = Place(sizeof length + name.size());
  std::memcpy(at, &length, sizeof length);
  if (!name.empty()) std::memcpy(at + sizeof length, name.data(), name.size());
  return at;
}

std::string_view NameArena::View(const char* kept) noexcept {
  Length length = 0;
  std::memcpy(&length, kept, sizeof length);
  return std::string_view(kept + sizeof length, length);
}

void NameArena::Clear() noexcept {
  pieces_.clear();
  pieces_.shrink_to_fit();
  free_ = nullptr;
  left_ = 0;
}

}  // namespace refsdig
