#include "host/session/complete_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "host/base/stop_request.h"
#include "host/session/version_collector.h"

namespace refsdig::host {
namespace {

// What the search reads while a journal is kept: the image through the
// device, noting the sectors it could not read (and handed over as zeros);
// or, for a range the journal holds, its kept bytes and zeros elsewhere,
// with the sectors that could not be read then taken as unreadable again.
class JournalDevice final : public ISectorDevice {
 public:
  explicit JournalDevice(ImageDevice& device) : device_(device) {
    FileSystemType = device.FileSystemType;
  }

  void Replay(const JournalFeed& feed) { replay_ = &feed; }
  void ReadImage() {
    replay_ = nullptr;
    failed_.clear();
  }
  [[nodiscard]] std::vector<JournalRead> TakeFailedReads() { return std::move(failed_); }

  std::int32_t ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) override {
    if (!replay_) {
      const std::uint64_t failedBefore = device_.FailedReads();
      const std::int32_t read = device_.ReadSectors(destination, first, count);
      if (device_.FailedReads() != failedBefore) NoteUnreadableIn(first, count);
      return read;
    }
    if (count == 0) return 1;
    if (!destination) return 0;
    // Refused as the device refuses a read past its end.
    const std::uint64_t sectors = device_.SectorCount();
    const std::uint64_t size = device_.GetSectorSize();
    if (first > sectors || count > sectors - first ||
        count > std::numeric_limits<std::size_t>::max() / size)
      return 0;
    const std::uint64_t begin = first * size;
    const std::uint64_t end = begin + count * size;
    auto* out = static_cast<std::uint8_t*>(destination);
    std::memset(out, 0, static_cast<std::size_t>(count * size));
    for (const JournalBytes& kept : replay_->kept) {
      const std::uint64_t keptEnd = kept.deviceByte + kept.bytes.size();
      if (keptEnd <= begin || kept.deviceByte >= end) continue;
      const std::uint64_t from = std::max(begin, kept.deviceByte);
      const std::uint64_t to = std::min(end, keptEnd);
      std::memcpy(out + (from - begin), kept.bytes.data() + (from - kept.deviceByte),
                  static_cast<std::size_t>(to - from));
    }
    std::vector<ImageRange> unreadable;
    for (const JournalRead& failed : replay_->failedReads) {
      const std::uint64_t from = std::max(first, failed.first);
      const std::uint64_t to = std::min(first + count, failed.first + failed.count);
      if (from < to)
        unreadable.push_back({device_.Window().byteOffset + from * size, (to - from) * size});
    }
    device_.ReplayFailedRead(unreadable);
    return 1;
  }
  std::int64_t GetSectorCount() override { return device_.GetSectorCount(); }
  std::uint32_t GetSectorSize() override { return device_.GetSectorSize(); }

 private:
  // The device's unreadable ranges inside the read, in its sectors; the
  // ones a read before already noted are not noted twice.
  void NoteUnreadableIn(std::uint64_t first, std::uint64_t count) {
    const std::uint64_t size = device_.GetSectorSize();
    const std::uint64_t origin = device_.Window().byteOffset;
    for (const ImageRange& range : device_.UnreadableRanges()) {
      if (range.offset < origin) continue;
      const std::uint64_t from = std::max(first, (range.offset - origin) / size);
      const std::uint64_t to =
          std::min(first + count, (range.offset - origin + range.length + size - 1) / size);
      if (from >= to) continue;
      const JournalRead read{from, to - from};
      if (std::find(failed_.begin(), failed_.end(), read) == failed_.end()) failed_.push_back(read);
    }
  }

  ImageDevice& device_;
  const JournalFeed* replay_ = nullptr;  // the journal's
  std::vector<JournalRead> failed_;
};

// The bytes a range's scan recognised, inside the range, merged into
// pieces that neither overlap nor touch. What it recognised of the tail
// carried in from the range before is that range's: it was kept there.
class RecognisedBytes final : public IRecognitionObserver {
 public:
  // Zeros need not be kept: a replayed range reads zeros where nothing is.
  // Runs of them are left out at this grain (metadata blocks hold many).
  static constexpr std::size_t kZeroGrain = 64;

  explicit RecognisedBytes(std::uint64_t sectorSize) : sectorSize_(sectorSize) {}

  void Begin(std::uint64_t firstSector, std::uint64_t sectors) {
    begin_ = firstSector * sectorSize_;
    end_ = begin_ + sectors * sectorSize_;
    told_.clear();
    lost_ = false;
  }
  void Recognised(std::uint64_t firstSector, const std::uint8_t* bytes,
                  std::uint64_t length) override {
    if (!bytes || firstSector > std::numeric_limits<std::uint64_t>::max() / sectorSize_) return;
    const std::uint64_t at = firstSector * sectorSize_;
    if (length > std::numeric_limits<std::uint64_t>::max() - at) return;
    const std::uint64_t from = std::max(at, begin_);
    const std::uint64_t to = std::min(at + length, end_);
    if (from >= to) return;
    const std::uint8_t* start = bytes + (from - at);
    // Nothing may be thrown back into the library's scan.
    try {
      told_.push_back({from, std::vector<std::uint8_t>(start, start + (to - from))});
    } catch (const std::bad_alloc&) {
      lost_ = true;
    }
  }
  // Set when memory ran out for what a range recognised: its record would
  // not hold all the range's result rests on.
  [[nodiscard]] bool Lost() const { return lost_; }
  // The pieces, in order; the same bytes told twice are the same bytes.
  std::vector<JournalBytes> Take() {
    std::sort(told_.begin(), told_.end(), [](const JournalBytes& a, const JournalBytes& b) {
      return a.deviceByte < b.deviceByte;
    });
    std::vector<JournalBytes> merged;
    for (JournalBytes& piece : told_) {
      if (!merged.empty()) {
        JournalBytes& last = merged.back();
        const std::uint64_t lastEnd = last.deviceByte + last.bytes.size();
        if (piece.deviceByte <= lastEnd) {
          const std::uint64_t pieceEnd = piece.deviceByte + piece.bytes.size();
          if (pieceEnd > lastEnd)
            last.bytes.insert(
                last.bytes.end(),
                piece.bytes.begin() + static_cast<std::ptrdiff_t>(lastEnd - piece.deviceByte),
                piece.bytes.end());
          continue;
        }
      }
      merged.push_back(std::move(piece));
    }
    told_.clear();
    return WithoutZeros(merged);
  }

 private:
  static bool IsZero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  }
  // The pieces cut where a whole grain of the device's bytes is zero.
  static std::vector<JournalBytes> WithoutZeros(const std::vector<JournalBytes>& pieces) {
    std::vector<JournalBytes> kept;
    for (const JournalBytes& piece : pieces) {
      const std::span<const std::uint8_t> bytes(piece.bytes);
      std::size_t start = 0;  // of the run of bytes kept so far
      bool open = false;
      for (std::size_t at = 0; at < bytes.size();) {
        // Grains are aligned to the device's bytes, so that pieces cut
        // apart never touch.
        const std::size_t next = std::min<std::size_t>(
            bytes.size(), at + kZeroGrain - (piece.deviceByte + at) % kZeroGrain);
        const bool zero = next - at == kZeroGrain && IsZero(bytes.subspan(at, next - at));
        if (!zero && !open) {
          start = at;
          open = true;
        } else if (zero && open) {
          kept.push_back(
              {piece.deviceByte + start,
               std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(at))});
          open = false;
        }
        at = next;
      }
      if (open)
        kept.push_back({piece.deviceByte + start,
                        std::vector<std::uint8_t>(
                            bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end())});
    }
    return kept;
  }

  std::uint64_t sectorSize_;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
  std::vector<JournalBytes> told_;
  bool lost_ = false;
};

}  // namespace

CompleteRun RunComplete(ImageDevice& device, NodeStore& store, bool assemble,
                        TerminalProgress& progress, bool keepVersions,
                        std::optional<JournalPass> journal) {
  CompleteRun run;
  const std::uint32_t feed = device.Window().sectorsPerFeed;
  const std::uint64_t sectors = device.SectorCount();
  const std::uint64_t sectorSize = device.GetSectorSize();
  // Outlive the session, which reads through them.
  JournalDevice journalDevice(device);
  RecognisedBytes recognised(sectorSize);
  if (journal && !journal->journal.BeginPass(static_cast<std::uint32_t>(sectorSize), feed,
                                             journal->beganWith, journal->restartedBy)) {
    run.journalFailed = true;
    run.interrupted = true;
    return run;
  }
  std::optional<CompleteSession> search = CompleteSession::Open({device, progress, store});
  if (!search) return run;
  search->Start(keepVersions);
  if (journal) search->ReadThrough(journalDevice, &recognised);
  // What the journal recorded stands for what its ranges would have shown
  // the device.
  std::optional<ImageDevice::SeenBootSector> replayedBoot;
  for (std::uint64_t first = 0; first < sectors; first += feed) {
    if (StopRequested()) {
      run.interrupted = true;
      break;
    }
    const JournalFeed* replay = journal ? journal->journal.NextReplay(first) : nullptr;
    if (journal && !replay && !journal->journal.Problem().empty()) {
      run.journalFailed = run.interrupted = true;
      break;
    }
    bool accepted = false;
    if (replay) {
      journalDevice.Replay(*replay);
      accepted = search->Feed(first, feed);
      replayedBoot = replay->firstBootSector;
      if (accepted != replay->accepted) {
        journal->journal.SetProblem(
            fmt::format("{} does not replay as it was written (the range at sector {})",
                        journal->journal.Path(), first));
        run.journalFailed = run.interrupted = true;
        break;
      }
    } else {
      journalDevice.ReadImage();
      recognised.Begin(first, feed);
      accepted = search->Feed(first, feed);
    }
    if (!accepted) ++run.refusedFeeds;
    run.firstBootSector = replayedBoot ? replayedBoot : device.FirstBootSector();
    if (journal && !replay) {
      if (recognised.Lost())
        journal->journal.SetProblem(
            fmt::format("memory ran out for what the range at sector {} holds", first));
      if (recognised.Lost() ||
          !journal->journal.Append({first, accepted, run.firstBootSector,
                                    journalDevice.TakeFailedReads(), recognised.Take()})) {
        run.journalFailed = run.interrupted = true;
        break;
      }
    }
    // A volume's boot sector, read at a position where its own sectors
    // begin, names the sector size of the whole disk.
    if (const auto& seen = run.firstBootSector;
        seen && seen->bytesPerSector != sectorSize && seen->imageByte % seen->bytesPerSector == 0) {
      run.restartWithSectorSize = seen->bytesPerSector;
      break;
    }
    const std::uint64_t done = std::min(device.VisibleBytes(), (first + feed) * sectorSize);
    progress.ShowScan(done, device.VisibleBytes());
    PassStopPoint(StopPoint::kSearchStep);
  }
  progress.Finish();
  if (journal && !run.interrupted && !run.restartWithSectorSize) journal->journal.MarkDone();
  const std::vector<CSearchedPartitionInfo*>& found = search->Finish(assemble);
  // The versions are plain data the search keeps until its next Start.
  if (IVersionReport* versions = search->VersionReport(); versions && assemble)
    for (CSearchedPartitionInfo* record : found) {
      VersionCollector collector(run.versions[record], device.Window().byteOffset,
                                 static_cast<std::uint32_t>(sectorSize));
      versions->ListVersions(record, &collector);
    }
  run.damage.Add(search->DamageReport());
  run.records = std::move(*search).Close();
  return run;
}

}  // namespace refsdig::host
