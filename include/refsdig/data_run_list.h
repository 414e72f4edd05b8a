// A file's data runs, in clusters counted from the start of its partition.
// Hosts get run lists from a properties object (CreateDataRunList) and own
// them; they may also derive their own lists, so everything here is inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "refsdig/abi.h"
#include "refsdig/byte_stream.h"

#if !defined(_MSC_VER)
#include <deque>
#endif

namespace refsdig {

// A run whose Start is kSparseStart has no clusters on disk.
constexpr std::int64_t kSparseStart = -1;

struct DataRun {
  std::int64_t Start = 0;
  std::uint64_t Length = 0;  // clusters
};

// What GetKind reports.
constexpr std::int32_t kRunListKindResidentNTFS = 1;
constexpr std::int32_t kRunListKindNonResidentNTFS = 2;
constexpr std::int32_t kRunListKindReFS = 6;

class IDataRunList {
 public:
  IDataRunList() = default;
  IDataRunList(const IDataRunList&) = delete;
  IDataRunList& operator=(const IDataRunList&) = delete;

  // The order of the virtual operations below is the interface. Slot 0
  // destroys the list and its runs.
#if REFSDIG_DESTRUCTOR_SLOT
  REFSDIG_DESTRUCTOR_SLOT_OF(IDataRunList)
#else
  virtual ~IDataRunList() = default;
#endif
  virtual std::int32_t IsResident() { return 0; }
  virtual std::uint32_t GetResidentValue() { return 0; }
  // The saved list: a 32-bit run count, then Start and Length of each run.
  // Load appends the saved runs unmerged after those already held; it
  // stops at the first read that does not deliver its full count.
#if !defined(_MSC_VER)
  virtual void Save(IByteStream* stream) {
    if (stream) SaveRuns(*stream);
  }
  virtual void Load(IByteStream* stream) {
    if (stream) LoadRuns(*stream);
  }
#else
  virtual void Save(IByteStream* stream);  // the library's
  virtual void Load(IByteStream* stream);
#endif
  virtual std::int32_t GetKind() = 0;

#if !defined(_MSC_VER)
  // The runs are held in g++'s own containers and reached through the
  // inline operations below. A host built with Microsoft's compiler reads
  // them through Save (slot 3), whose saved list is the same on both.

  // Adds `run` at the end, or lengthens the last run when `run` continues
  // it on disk. Sparse runs never merge, in either direction, and a merge
  // that would overflow the length adds the run instead. False when memory
  // ran out and nothing was added.
  bool AppendRun(const DataRun& run) noexcept {
    if (!runs_.empty()) {
      DataRun& last = runs_.back();
      // Unsigned: starts near the top of the range must not overflow.
      const auto lastStart = static_cast<std::uint64_t>(last.Start);
      const auto start = static_cast<std::uint64_t>(run.Start);
      if (last.Start >= 0 && run.Start >= 0 && start >= lastStart &&
          start - lastStart == last.Length &&
          run.Length <= std::numeric_limits<std::uint64_t>::max() - last.Length) {
        last.Length += run.Length;
        return true;
      }
    }
    return AppendRunUnmerged(run);
  }

  // Adds `run` at the end as it is; false when memory ran out.
  bool AppendRunUnmerged(const DataRun& run) noexcept {
    try {
      runs_.push_back(run);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  [[nodiscard]] std::size_t GetRunCount() const { return runs_.size(); }

  // The run at `index`, or none past the end; the cursor does not move.
  [[nodiscard]] const DataRun* RunAt(std::size_t index) const {
    return index < runs_.size() ? &runs_[index] : nullptr;
  }

  // The usual walk: FirstRun, then while !AtEnd() use the run and NextRun.
  const DataRun* FirstRun() {
    if (runs_.empty()) return nullptr;
    cursor_ = 0;
    return &runs_.front();
  }
  const DataRun* NextRun() {
    if (cursor_ < runs_.size()) ++cursor_;
    return RunAt(cursor_);
  }
  [[nodiscard]] bool AtEnd() const { return cursor_ >= runs_.size(); }

 protected:
  void SaveRuns(IByteStream& stream) const {
    // The count field is 32 bits wide; a longer list saves its first runs.
    const std::size_t saved =
        runs_.size() < kMaxSavedRuns ? runs_.size() : std::size_t{kMaxSavedRuns};
    const auto count = static_cast<std::uint32_t>(saved);
    stream.WriteBytes(&count, sizeof count);
    for (std::size_t i = 0; i < saved; ++i) {
      const DataRun run = runs_[i];
      stream.WriteBytes(&run.Start, sizeof run.Start);
      stream.WriteBytes(&run.Length, sizeof run.Length);
    }
  }

  // False when the stream came up short or memory ran out.
  bool LoadRuns(IByteStream& stream) {
    std::uint32_t count = 0;
    if (!ReadField(stream, count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      DataRun run;
      if (!ReadField(stream, run.Start) || !ReadField(stream, run.Length)) return false;
      if (!AppendRunUnmerged(run)) return false;
    }
    return true;
  }

  template <class T>
  static bool ReadField(IByteStream& stream, T& field) {
    T value{};
    if (stream.ReadBytes(&value, sizeof value) != static_cast<std::int64_t>(sizeof value))
      return false;
    field = value;
    return true;
  }

 private:
  static constexpr std::uint32_t kMaxSavedRuns = std::numeric_limits<std::uint32_t>::max();

  std::deque<DataRun> runs_;  // in file order; appending never moves a run
  std::size_t cursor_ = 0;

#if REFSDIG_DESTRUCTOR_SLOT
 protected:
  ~IDataRunList() = default;
#endif
#else
 private:
  // What the library's lists hold behind the table pointer, never read here.
  alignas(8) unsigned char storage_[88];
#endif
};
// The table pointer, the runs and the cursor, on either compiler.
static_assert(sizeof(IDataRunList) == 96);

}  // namespace refsdig
