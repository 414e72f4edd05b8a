#include "host/session/scan_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "host/image/raw_file.h"
#include "host/session/saved_form.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

// "rdSJ" and "rdJF": a file or a record of anything else is none of these.
constexpr std::uint32_t kShapeMagic = 0x4A536472;
constexpr std::uint32_t kFeedMagic = 0x464A6472;
constexpr std::size_t kDigestBytes = 32;
// Magic, version, the stamp, three sizes, the restart's flag, byte and
// sector size, then the digest.
constexpr std::size_t kShapeBytes = 4 + 4 + 8 + 32 + 32 + 4 + 4 + 4 + 1 + 8 + 4 + kDigestBytes;
// Magic and the body's length.
constexpr std::size_t kFeedHeadBytes = 4 + 8;
// First sector, accepted, the boot sector's flag, byte and sector size,
// and the two counts.
constexpr std::size_t kLeastFeedBody = 8 + 1 + 1 + 8 + 4 + 8 + 8;
constexpr std::size_t kReadBytes = 8 + 8;
constexpr std::size_t kLeastKeptBytes = 8 + 4 + 1;
// The sector sizes the complete search reads in.
constexpr std::uint32_t kLeastSectorSize = 512;
constexpr std::uint32_t kMostSectorSize = 16384;
// Records written between two flushes to the disk: 64 MiB of the image in
// ranges of 4 MiB.
constexpr std::uint32_t kRecordsPerSync = 16;

using Digest = std::array<std::uint8_t, kDigestBytes>;

Digest DigestOf(std::span<const std::uint8_t> bytes) {
  mkimage::Sha256 sha;
  sha.Update(bytes);
  return sha.Finish();
}

std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void PutSeen(FormWriter& writer, const std::optional<ImageDevice::SeenBootSector>& seen) {
  writer.Put(static_cast<std::uint8_t>(seen.has_value()));
  writer.Put(seen ? seen->imageByte : 0);
  writer.Put(seen ? seen->bytesPerSector : 0);
}

// A flag of 0 leaves both values 0, so that what is read writes back alike.
bool GetSeen(FormReader& reader, std::optional<ImageDevice::SeenBootSector>& seen) {
  const std::optional<bool> has = reader.GetFlag();
  const auto byte = reader.Get<std::uint64_t>();
  const auto size = reader.Get<std::uint32_t>();
  if (!size) return false;
  if (!*has) return *byte == 0 && *size == 0;
  if (*size < kLeastSectorSize || *size > kMostSectorSize || *size % kLeastSectorSize != 0)
    return false;
  seen = ImageDevice::SeenBootSector{*byte, *size};
  return true;
}

bool IsSectorSize(std::uint32_t size) {
  return size >= kLeastSectorSize && size <= kMostSectorSize && size % kLeastSectorSize == 0;
}

// Everything a record's body says, checked against the journal's shape and
// the range it must be: ranges in order, kept bytes inside the range.
bool GetFeed(FormReader& reader, const JournalShape& shape, std::uint64_t index,
             JournalFeed& feed) {
  const auto first = reader.Get<std::uint64_t>();
  const std::optional<bool> accepted = reader.GetFlag();
  // Bounded so that the range's bytes below cannot wrap.
  constexpr std::uint64_t kMostFirstSector = (std::uint64_t{1} << 62) / kMostSectorSize;
  if (!accepted || *first > kMostFirstSector || *first / shape.sectorsPerFeed != index ||
      *first % shape.sectorsPerFeed != 0)
    return false;
  feed.firstSector = *first;
  feed.accepted = *accepted;
  feed.firstBootSector.reset();
  if (!GetSeen(reader, feed.firstBootSector)) return false;
  const std::optional<std::size_t> failed = reader.GetCount(kReadBytes);
  if (!failed) return false;
  feed.failedReads.clear();
  for (std::size_t i = 0; i < *failed; ++i) {
    const auto start = reader.Get<std::uint64_t>();
    const auto count = reader.Get<std::uint64_t>();
    feed.failedReads.push_back({start.value_or(0), count.value_or(0)});
  }
  const std::optional<std::size_t> kept = reader.GetCount(kLeastKeptBytes);
  if (!kept) return false;
  // The range's bytes, without overflow: sectors and sizes are bounded.
  const std::uint64_t begin = *first * shape.sectorSize;
  const std::uint64_t end = begin + std::uint64_t{shape.sectorsPerFeed} * shape.sectorSize;
  std::uint64_t after = begin;
  feed.kept.clear();
  for (std::size_t i = 0; i < *kept; ++i) {
    const auto at = reader.Get<std::uint64_t>();
    const auto length = reader.Get<std::uint32_t>();
    if (!length || *length == 0 || *at < after || (i != 0 && *at == after) || *at >= end ||
        *length > end - *at || *length > reader.Left())
      return false;
    JournalBytes& bytes = feed.kept.emplace_back();
    bytes.deviceByte = *at;
    bytes.bytes.resize(*length);
    if (!reader.GetBytes(bytes.bytes)) return false;
    after = *at + *length;
  }
  return reader.Left() == 0;
}

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

bool SameShape(const JournalShape& a, const JournalShape& b) {
  const auto seen = [](const std::optional<ImageDevice::SeenBootSector>& boot) {
    return boot ? std::pair(boot->imageByte, boot->bytesPerSector)
                : std::pair<std::uint64_t, std::uint32_t>(0, 0);
  };
  return a.stamp == b.stamp && a.beganWith == b.beganWith && a.sectorSize == b.sectorSize &&
         a.sectorsPerFeed == b.sectorsPerFeed &&
         a.restartedBy.has_value() == b.restartedBy.has_value() &&
         seen(a.restartedBy) == seen(b.restartedBy);
}

std::string EncodeJournalShape(const JournalShape& shape) {
  FormWriter writer;
  writer.Put(kShapeMagic);
  writer.Put(kScanJournalVersion);
  writer.Put(shape.stamp.size);
  writer.PutBytes(shape.stamp.first);
  writer.PutBytes(shape.stamp.last);
  writer.Put(shape.beganWith);
  writer.Put(shape.sectorSize);
  writer.Put(shape.sectorsPerFeed);
  PutSeen(writer, shape.restartedBy);
  const Digest digest = DigestOf(AsBytes(writer.Written()));
  writer.PutBytes(digest);
  return writer.Take();
}

std::string EncodeJournalFeed(const JournalFeed& feed) {
  FormWriter body;
  body.Put(feed.firstSector);
  body.Put(static_cast<std::uint8_t>(feed.accepted));
  PutSeen(body, feed.firstBootSector);
  body.Put(static_cast<std::uint64_t>(feed.failedReads.size()));
  for (const JournalRead& read : feed.failedReads) {
    body.Put(read.first);
    body.Put(read.count);
  }
  body.Put(static_cast<std::uint64_t>(feed.kept.size()));
  for (const JournalBytes& kept : feed.kept) {
    body.Put(kept.deviceByte);
    body.Put(static_cast<std::uint32_t>(kept.bytes.size()));
    body.PutBytes(kept.bytes);
  }
  FormWriter record;
  record.Put(kFeedMagic);
  record.Put(static_cast<std::uint64_t>(body.Written().size()));
  std::string bytes = record.Take() + body.Take();
  const Digest digest = DigestOf(AsBytes(bytes));
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return bytes;
}

std::optional<JournalShape> JournalReader::ReadShape(std::string& problem) {
  std::array<std::uint8_t, kShapeBytes> bytes{};
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kShapeBytes));
  if (!read_(0, std::span(bytes).first(have))) {
    problem = "could not be read";
    return std::nullopt;
  }
  FormReader reader(std::span<const std::uint8_t>(bytes).first(have));
  const auto magic = reader.Get<std::uint32_t>();
  if (size_ == 0) {
    problem =
        "is empty: the scan stopped before it scanned anything, and `scan --save` begins it again";
    return std::nullopt;
  }
  if (!magic || *magic != kShapeMagic) {
    problem = "is not a scan journal";
    return std::nullopt;
  }
  const auto version = reader.Get<std::uint32_t>();
  if (version && *version != kScanJournalVersion) {
    problem = fmt::format("is a scan journal of form {}, and this refsdig reads form {} only",
                          *version, kScanJournalVersion);
    return std::nullopt;
  }
  if (have < kShapeBytes) {
    problem = "is cut short: it ends inside its header";
    return std::nullopt;
  }
  const std::span<const std::uint8_t> head =
      std::span<const std::uint8_t>(bytes).first(kShapeBytes - kDigestBytes);
  const Digest digest = DigestOf(head);
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - kDigestBytes)) {
    problem = "is damaged: the checksum of its header does not match it";
    return std::nullopt;
  }
  JournalShape shape;
  const auto imageSize = reader.Get<std::uint64_t>();
  reader.GetBytes(shape.stamp.first);
  reader.GetBytes(shape.stamp.last);
  const auto beganWith = reader.Get<std::uint32_t>();
  const auto sectorSize = reader.Get<std::uint32_t>();
  const auto perFeed = reader.Get<std::uint32_t>();
  const bool whole = perFeed && GetSeen(reader, shape.restartedBy);
  // A second pass reads in the sectors its boot sector states, which are
  // not those the first pass began with.
  if (!whole || !IsSectorSize(*beganWith) || !IsSectorSize(*sectorSize) || *perFeed == 0 ||
      (shape.restartedBy
           ? shape.restartedBy->bytesPerSector != *sectorSize || *beganWith == *sectorSize
           : *beganWith != *sectorSize)) {
    problem = "holds a header no scan journal holds";
    return std::nullopt;
  }
  shape.stamp.size = *imageSize;
  shape.beganWith = *beganWith;
  shape.sectorSize = *sectorSize;
  shape.sectorsPerFeed = *perFeed;
  shape_ = shape;
  at_ = kShapeBytes;
  feeds_ = 0;
  return shape;
}

JournalReader::Next JournalReader::ReadFeed(JournalFeed& feed, std::string& problem) {
  if (at_ < kShapeBytes || at_ >= size_) return Next::kEnd;
  std::array<std::uint8_t, kFeedHeadBytes> head{};
  if (size_ - at_ < kFeedHeadBytes + kDigestBytes || !read_(at_, head)) return Next::kEnd;
  const auto magic = LoadLE<std::uint32_t>(head, 0);
  const auto length = LoadLE<std::uint64_t>(head, 4);
  // A record is at most its range's bytes kept, each piece with its place,
  // and a failed read or two: a longer one was never written whole.
  const std::uint64_t rangeBytes = std::uint64_t{shape_.sectorsPerFeed} * shape_.sectorSize;
  const std::uint64_t most = kLeastFeedBody + 2 * rangeBytes + 64 * kReadBytes;
  const std::uint64_t left = size_ - at_ - kFeedHeadBytes - kDigestBytes;
  if (*magic != kFeedMagic || *length > most || *length > left) return Next::kEnd;
  std::vector<std::uint8_t> record;
  try {
    record.resize(static_cast<std::size_t>(kFeedHeadBytes + *length + kDigestBytes));
  } catch (const std::bad_alloc&) {
    problem = "holds a record larger than the memory there is to read it";
    return Next::kRefused;
  }
  if (!read_(at_, record)) return Next::kEnd;
  const std::span<const std::uint8_t> signedPart =
      std::span<const std::uint8_t>(record).first(record.size() - kDigestBytes);
  const Digest digest = DigestOf(signedPart);
  if (!std::equal(digest.begin(), digest.end(), record.end() - kDigestBytes)) return Next::kEnd;
  FormReader reader(signedPart.subspan(kFeedHeadBytes));
  if (!GetFeed(reader, shape_, feeds_, feed)) {
    problem = fmt::format("holds a record no scan journal holds, at byte {}", at_);
    return Next::kRefused;
  }
  at_ += record.size();
  ++feeds_;
  return Next::kFeed;
}

ScanJournal::ScanJournal(std::string path, const ImageStamp& stamp) : path_(std::move(path)) {
  shape_.stamp = stamp;
}

ScanJournal::ScanJournal(ScanJournal&& other) noexcept
    : path_(std::move(other.path_)),
      shape_(other.shape_),
      // The reader reads through the descriptor's number, which stays open
      // as this one's.
      readFd_(std::exchange(other.readFd_, -1)),
      writeFd_(std::exchange(other.writeFd_, -1)),
      reader_(std::move(other.reader_)),
      replay_(std::move(other.replay_)),
      replaying_(other.replaying_),
      done_(other.done_),
      goodBytes_(other.goodBytes_),
      dropped_(other.dropped_),
      feedsKept_(other.feedsKept_),
      replayed_(other.replayed_),
      writtenBytes_(other.writtenBytes_),
      unsynced_(other.unsynced_),
      problem_(std::move(other.problem_)) {
  other.reader_.reset();
}

ScanJournal::~ScanJournal() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

void ScanJournal::OpenReader(std::uint64_t size) {
  const int fd = readFd_;
  reader_.emplace(
      [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
          const ssize_t got =
              ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) return false;
          done += static_cast<std::size_t>(got);
        }
        return true;
      },
      size);
}

std::optional<ScanJournal> ScanJournal::Resume(std::string path, const ImageStamp& stamp,
                                               std::string& problem) {
  ScanJournal journal(std::move(path), stamp);
  // Read as any host file given: a FIFO is refused at once.
  std::string error;
  std::optional<RawFile> file = RawFile::Open(journal.path_, error);
  if (!file) {
    const std::string prefix = journal.path_ + ": ";
    problem =
        "cannot be read: " + (error.starts_with(prefix) ? error.substr(prefix.size()) : error);
    return std::nullopt;
  }
  journal.readFd_ = ::dup(file->Descriptor());
  const std::uint64_t size = file->Size();
  if (journal.readFd_ < 0) {
    problem = "cannot be read: " + ErrnoText();
    return std::nullopt;
  }
  journal.OpenReader(size);
  std::optional<JournalShape> shape = journal.reader_->ReadShape(problem);
  if (!shape) return std::nullopt;
  if (const std::string difference = StampDifference(shape->stamp, stamp); !difference.empty()) {
    problem = "was made from another image: this one " + difference;
    return std::nullopt;
  }
  // Every record is checked before the first is replayed: a journal that
  // is refused is refused before anything is read from the image.
  JournalFeed feed;
  JournalReader::Next next;
  while ((next = journal.reader_->ReadFeed(feed, problem)) == JournalReader::Next::kFeed) {
  }
  if (next == JournalReader::Next::kRefused) return std::nullopt;
  journal.shape_ = *shape;
  journal.goodBytes_ = journal.reader_->GoodBytes();
  journal.dropped_ = journal.reader_->DroppedBytes();
  journal.feedsKept_ = journal.reader_->FeedsRead();
  // Read again from the start by the replay, to the last whole record.
  journal.OpenReader(journal.goodBytes_);
  if (!journal.reader_->ReadShape(problem)) return std::nullopt;
  return journal;
}

std::string ScanJournal::Mismatch(std::uint32_t sectorSize, std::uint32_t sectorsPerFeed) const {
  if (!reader_) return {};  // a new journal fits any scan
  if (sectorSize != shape_.beganWith)
    return fmt::format(
        "was made by a scan in sectors of {} bytes, and this one reads sectors of {} (-b)",
        shape_.beganWith, sectorSize);
  // A scan begun again reads in the sectors its boot sector states.
  if (!shape_.restartedBy && sectorsPerFeed != shape_.sectorsPerFeed)
    return fmt::format("was made by a scan fed {} sectors at a time, and this refsdig feeds {}",
                       shape_.sectorsPerFeed, sectorsPerFeed);
  return {};
}

bool ScanJournal::BeginPass(std::uint32_t sectorSize, std::uint32_t sectorsPerFeed,
                            std::uint32_t beganWith,
                            const std::optional<ImageDevice::SeenBootSector>& restartedBy) {
  JournalShape shape = shape_;
  shape.beganWith = beganWith;
  shape.sectorSize = sectorSize;
  shape.sectorsPerFeed = sectorsPerFeed;
  shape.restartedBy = restartedBy;
  if (reader_ && SameShape(shape, shape_)) {
    replaying_ = true;
    return true;
  }
  // Nothing recorded is of this pass: the file starts over.
  reader_.reset();
  replaying_ = false;
  done_ = false;
  feedsKept_ = 0;
  replayed_ = 0;
  shape_ = shape;
  writtenBytes_ = 0;
  if (!Create() || ::ftruncate(writeFd_, 0) != 0 || ::lseek(writeFd_, 0, SEEK_SET) != 0) {
    if (problem_.empty()) problem_ = fmt::format("{} cannot be written: {}", path_, ErrnoText());
    return false;
  }
  return Write(EncodeJournalShape(shape_));
}

bool ScanJournal::Create() {
  if (writeFd_ >= 0) return true;
  writeFd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (writeFd_ < 0) {
    problem_ = fmt::format("{} cannot be written: {}", path_, ErrnoText());
    return false;
  }
  return true;
}

const JournalFeed* ScanJournal::NextReplay(std::uint64_t first) {
  if (!replaying_) return nullptr;
  std::string problem;
  if (replayed_ < feedsKept_ && reader_->ReadFeed(replay_, problem) == JournalReader::Next::kFeed &&
      replay_.firstSector == first) {
    ++replayed_;
    return &replay_;
  }
  // From here on the image is read, and its ranges appended after the last
  // whole record: a torn one is cut off first.
  replaying_ = false;
  goodBytes_ = reader_->GoodBytes();
  reader_.reset();
  feedsKept_ = replayed_;
  writtenBytes_ = goodBytes_;
  writeFd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (writeFd_ < 0 || ::ftruncate(writeFd_, static_cast<off_t>(goodBytes_)) != 0 ||
      ::lseek(writeFd_, 0, SEEK_END) < 0) {
    problem_ = fmt::format("{} cannot be written: {}", path_, ErrnoText());
    return nullptr;
  }
  return nullptr;
}

bool ScanJournal::Append(const JournalFeed& feed) {
  if (writeFd_ < 0) {
    if (problem_.empty()) problem_ = fmt::format("{} is not open to be written", path_);
    return false;
  }
  if (!Write(EncodeJournalFeed(feed))) {
    // What was written of the record is taken back where the file system
    // lets it (a full disk does), so that the journal ends on a whole one.
    if (::ftruncate(writeFd_, static_cast<off_t>(writtenBytes_)) == 0)
      (void)::lseek(writeFd_, 0, SEEK_END);
    return false;
  }
  ++feedsKept_;
  return true;
}

bool ScanJournal::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(writeFd_, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      problem_ = fmt::format("{} could not be written: {}", path_, ErrnoText());
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  writtenBytes_ += bytes.size();
  // The records reach the disk every few ranges: after a power cut at most
  // those ranges are read again (a record left half written, or never
  // written, ends the journal where it is), and a scan does not wait on
  // the disk range by range.
  if (++unsynced_ < kRecordsPerSync) return true;
  unsynced_ = 0;
  if (::fdatasync(writeFd_) != 0) {
    problem_ = fmt::format("{} could not be written: {}", path_, ErrnoText());
    return false;
  }
  return true;
}

void ScanJournal::Remove() {
  if (writeFd_ >= 0) ::close(writeFd_);
  writeFd_ = -1;
  reader_.reset();
  replaying_ = false;
  ::unlink(path_.c_str());
}

}  // namespace refsdig::host
