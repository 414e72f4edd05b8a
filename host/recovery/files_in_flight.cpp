#include "host/recovery/files_in_flight.h"

#include <algorithm>
#include <utility>

namespace refsdig::host {
namespace {

// What may wait for the writers at once: enough to keep them all busy in
// different folders, little enough to hold.
constexpr std::size_t kMaxWaiting = 8192;
constexpr std::size_t kMaxWaitingBytes = 64 << 20;

}  // namespace

void FilesInFlight::Push(Waiting waiting, bool withJob, std::size_t bytes) {
  bytes_ += bytes;
  waiting_.push_back({std::move(waiting), ++handed_, withJob, bytes});
}

void FilesInFlight::Hand(Waiting waiting) { Push(std::move(waiting), false, 0); }

void FilesInFlight::HandToWriters(Waiting waiting, std::unique_ptr<WriteJob> job, unsigned writer) {
  job->sequence = NextSequence();
  const std::size_t bytes = job->bytes.size();
  writers_.Submit(writer, std::move(job));
  Push(std::move(waiting), true, bytes);
}

void FilesInFlight::HandMade(Waiting waiting, std::unique_ptr<WriteJob> job) {
  job->sequence = NextSequence();
  writers_.Keep(std::move(job));
  Push(std::move(waiting), true, 0);
}

bool FilesInFlight::OldestDone() const {
  return !waiting_.empty() && (!waiting_.front().withJob || writers_.OldestDone());
}

bool FilesInFlight::Full() const {
  return waiting_.size() > kMaxWaiting || bytes_ > kMaxWaitingBytes;
}

bool FilesInFlight::OverHalfFull() const {
  return waiting_.size() > kMaxWaiting / 2 || bytes_ > kMaxWaitingBytes / 2;
}

FilesInFlight::Retired FilesInFlight::TakeOldest() {
  Entry entry = std::move(waiting_.front());
  waiting_.pop_front();
  bytes_ -= std::min(bytes_, entry.bytes);
  retired_ = entry.sequence;
  // The writers hold every job in the order handed over, so theirs is this one's.
  return {std::move(entry.waiting), entry.withJob ? writers_.TakeOldest() : nullptr};
}

}  // namespace refsdig::host
