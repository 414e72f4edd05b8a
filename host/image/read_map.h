// What a run learnt of the image's bytes: which ranges it read, which failed
// to read and which of those stayed unreadable sector by sector. Each byte
// has one state; a range is merged with its neighbours of the same state.
// A failing disk may fail everywhere, so the ranges kept are bounded and
// what could not be kept is counted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/image/image_source.h"

namespace refsdig::host {

// In the order a later finding replaces an earlier one: a read that failed
// whole and was then read sector by sector is what the sectors gave.
enum class ByteState : std::uint8_t {
  kUntried = 0,     // never read
  kFailed = 1,      // a read that touched it failed, and it was not read alone
  kUnreadable = 2,  // read sector by sector, and still failed
  kRead = 3,        // read
};

struct ImageRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ImageRange&) const = default;
};

struct StateRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  ByteState state = ByteState::kUntried;
  bool operator==(const StateRange&) const = default;
};

class ReadMap {
 public:
  // Ranges of a state other than kUntried kept apart from their neighbours.
  static constexpr std::size_t kDefaultMaxRanges = std::size_t{1} << 18;
  explicit ReadMap(std::size_t maxRanges = kDefaultMaxRanges) : maxRanges_(maxRanges) {}

  // Gives the bytes of `range` the state `state` where they had a lower
  // one. A range past the bound is counted in LeftOut, not kept; ranges
  // read may take three quarters of it, failures all.
  void Mark(ImageRange range, ByteState state);

  // Every range marked, in image order, none untried; neighbours of one
  // state merged.
  [[nodiscard]] std::vector<StateRange> Ranges() const;
  // Those of `state` only.
  [[nodiscard]] std::vector<ImageRange> RangesIn(ByteState state) const;
  [[nodiscard]] std::uint64_t LeftOut() const { return leftOut_; }

 private:
  struct Span {
    std::uint64_t end = 0;
    ByteState state = ByteState::kUntried;
  };
  std::map<std::uint64_t, Span> spans_;  // by first byte; never overlapping
  std::size_t maxRanges_;
  std::uint64_t leftOut_ = 0;

  void Put(std::uint64_t offset, std::uint64_t end, ByteState state);
};

// What the reading commands learn of the image: every read through a
// source from WithReadMapping, and the ranges the layers that read sector by
// sector found unreadable. It is the process's (the children the tool forks
// keep what they learn). Safe from several threads.
class ImageReadLog {
 public:
  void Mark(ImageRange range, ByteState state);
  [[nodiscard]] std::vector<StateRange> Ranges() const;
  [[nodiscard]] std::uint64_t LeftOut() const;

 private:
  mutable std::mutex mutex_;
  ReadMap map_;
};

ImageReadLog& ProcessReadLog();

// Bytes a layer read sector by sector and found unreadable.
inline void NoteUnreadable(std::uint64_t offset, std::uint64_t length) {
  ProcessReadLog().Mark({offset, length}, ByteState::kUnreadable);
}

// `source` with every read it answers marked in ProcessReadLog: read, or
// failed.
std::unique_ptr<ImageSource> WithReadMapping(std::unique_ptr<ImageSource> source);

}  // namespace refsdig::host
