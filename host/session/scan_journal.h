// What a scan that is to be saved has done so far, written down beside the
// saved scan as it goes (FILE.journal), so that a scan cut short by a
// crash, a stop or a full disk goes on from there instead of reading the
// disk again: for every range fed to the complete search, the bytes its
// result rests on (what the library said it recognised) and the reads of
// it that failed. Fed again from those bytes, zeros elsewhere, the search
// comes to the same result; the rest is read from the image.
//
// The form, every value little-endian: a header ("rdSJ", a 32-bit version,
// the image's stamp as a saved scan names it, the sector size the scan
// began with and the one its ranges were fed in, the sectors of a range,
// and the ReFS boot sector that made the scan begin again in other
// sectors, if it did; then the SHA-256 of those bytes); then one record per
// range fed, in order: "rdJF", the 64-bit length of its body, the body (its
// first sector, whether the search accepted it, the first ReFS boot sector
// seen so far, the failed reads, the bytes kept) and the SHA-256 of all
// three. Records are appended and flushed one by one, so the last one of a
// run killed while writing it may be torn: it and what follows are
// dropped, never half read. The file is a host file and read as hostile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/session/image_device.h"
#include "host/session/saved_scan.h"

namespace refsdig::host {

constexpr std::uint32_t kScanJournalVersion = 1;

struct JournalShape {
  ImageStamp stamp;
  std::uint32_t beganWith = 0;   // the sector size of the scan's first pass
  std::uint32_t sectorSize = 0;  // the one the recorded ranges were fed in
  std::uint32_t sectorsPerFeed = 0;
  // Set when the ranges are those of a second pass: the boot sector the
  // first pass met, whose sector size the second one reads in.
  std::optional<ImageDevice::SeenBootSector> restartedBy;
};
bool SameShape(const JournalShape& a, const JournalShape& b);

// Device sectors of a range that could not be read: the search was handed
// zeros for them.
struct JournalRead {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const JournalRead&) const = default;
};

// Bytes of the device from `deviceByte` on.
struct JournalBytes {
  std::uint64_t deviceByte = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const JournalBytes&) const = default;
};

struct JournalFeed {
  std::uint64_t firstSector = 0;
  bool accepted = false;
  std::optional<ImageDevice::SeenBootSector> firstBootSector;  // seen up to this range's end
  std::vector<JournalRead> failedReads;
  // In order, neither overlapping nor touching, inside the range.
  std::vector<JournalBytes> kept;
};

std::string EncodeJournalShape(const JournalShape& shape);
std::string EncodeJournalFeed(const JournalFeed& feed);

// Reads a journal front to back through `read` (false when the bytes at an
// offset cannot be read whole), of `size` bytes.
class JournalReader {
 public:
  using ReadBytes = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;
  JournalReader(ReadBytes read, std::uint64_t size) : read_(std::move(read)), size_(size) {}

  // The header; none, with why in `problem` ("is not a scan journal", "is
  // damaged or cut short: ..."), when it is not whole and sound.
  std::optional<JournalShape> ReadShape(std::string& problem);
  enum class Next { kFeed, kEnd, kRefused };
  // After the header: the next record into `feed`. kEnd at the end of the
  // file and at a record that is not whole (torn: DroppedBytes says how
  // much was left); kRefused, with why in `problem`, for a whole record
  // that holds what no journal holds, or a range out of order.
  Next ReadFeed(JournalFeed& feed, std::string& problem);
  // Through the last whole record read.
  [[nodiscard]] std::uint64_t GoodBytes() const { return at_; }
  [[nodiscard]] std::uint64_t DroppedBytes() const { return size_ - at_; }
  [[nodiscard]] std::uint64_t FeedsRead() const { return feeds_; }

 private:
  ReadBytes read_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
  std::uint64_t feeds_ = 0;
  JournalShape shape_;
};

// The journal of one `scan --save FILE`, kept at FILE.journal: the ranges
// to replay, when it goes on from one, and the file it appends to.
class ScanJournal {
 public:
  static std::string PathFor(const std::string& savedScan) { return savedScan + ".journal"; }

  // A new journal for the image `stamp` names, written once a pass begins.
  ScanJournal(std::string path, const ImageStamp& stamp);
  ScanJournal(ScanJournal&&) noexcept;
  ScanJournal& operator=(ScanJournal&&) = delete;
  ~ScanJournal();
  // The journal at `path`, to go on from; none, with why in `problem`, when
  // it cannot be read, is damaged or was made from another image (then
  // `problem` begins with "was made from"). A torn last record is dropped.
  static std::optional<ScanJournal> Resume(std::string path, const ImageStamp& stamp,
                                           std::string& problem);

  // Empty when a scan of the whole image that begins in sectors of
  // `sectorSize`, fed `sectorsPerFeed` at a time, can go on from the
  // journal; else why not.
  [[nodiscard]] std::string Mismatch(std::uint32_t sectorSize, std::uint32_t sectorsPerFeed) const;
  // The boot sector that made the journaled scan begin again in its
  // sectors: the first pass is not run again then.
  [[nodiscard]] const std::optional<ImageDevice::SeenBootSector>& RestartedBy() const {
    return shape_.restartedBy;
  }
  [[nodiscard]] std::uint32_t SectorSize() const { return shape_.sectorSize; }

  // Makes the file, empty, so that a scan whose journal cannot be written
  // is not begun; false, with Problem() set, when it cannot be.
  bool Create();
  // A pass of the scan over the whole image begins: the recorded ranges are
  // replayed when they are this pass's, else the file starts over. False,
  // with Problem() set, when the file cannot be written.
  bool BeginPass(std::uint32_t sectorSize, std::uint32_t sectorsPerFeed, std::uint32_t beganWith,
                 const std::optional<ImageDevice::SeenBootSector>& restartedBy);
  // The record of the range at `first` to replay; none once the recorded
  // ones are done (or are found not to follow on), and the image is read.
  const JournalFeed* NextReplay(std::uint64_t first);
  // Appends and flushes the record of a range read from the image; false,
  // with Problem() set, when it cannot be written whole.
  bool Append(const JournalFeed& feed);
  // Every range of the pass was fed, none left to resume.
  void MarkDone() { done_ = true; }
  [[nodiscard]] bool Done() const { return done_; }
  // The scan is over and its outcome saved, or there was none to save.
  void Remove();

  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] const std::string& Problem() const { return problem_; }
  void SetProblem(std::string problem) { problem_ = std::move(problem); }
  // Ranges recorded, replayed or appended.
  [[nodiscard]] std::uint64_t FeedsKept() const { return feedsKept_; }
  [[nodiscard]] std::uint64_t FeedsReplayed() const { return replayed_; }
  // Bytes of a torn last record dropped when it was opened.
  [[nodiscard]] std::uint64_t DroppedBytes() const { return dropped_; }

 private:
  bool Write(const std::string& bytes);
  // Reads the first `size` bytes of the file through readFd_.
  void OpenReader(std::uint64_t size);

  std::string path_;
  JournalShape shape_;
  int readFd_ = -1;
  int writeFd_ = -1;
  std::optional<JournalReader> reader_;
  JournalFeed replay_;
  bool replaying_ = false;
  bool done_ = false;
  std::uint64_t goodBytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t feedsKept_ = 0;
  std::uint64_t replayed_ = 0;
  std::uint64_t writtenBytes_ = 0;  // the file's size, through whole records
  std::uint32_t unsynced_ = 0;      // records written since the last flush
  std::string problem_;
};

}  // namespace refsdig::host
