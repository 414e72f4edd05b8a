/*
 * Collects lines in a batch in memory and writes them to the journal together, then settles the
 * files behind them: those whose lines got there are counted, the others unlinked. While a resume
 * runs, the same lines also go to a second list with its own buffer, which at the summary is
 * synced and renamed over the journal. Any error on that second list drops it and leaves the
 * journal to take the summary.
 */
#include "host/recovery/recovered_jsonl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace refsdig::host {

using Json = nlohmann::ordered_json;

RecoveredList::RecoveredList(Descriptor list, RecoverySummary& summary, off_t listed)
    : fd_(std::move(list)), summary_(summary), whole_(listed) {
  if (listed != 0 && ::lseek(fd_.Get(), listed, SEEK_SET) != listed) broken_ = true;
}

int RecoveredList::CutBack() {
  // `whole_` still equals `listed` here only if no batch was flushed before, so this comes ahead
  // of the first line.
  if (::ftruncate(fd_.Get(), whole_) == 0) return 0;
  broken_ = true;
  return errno;
}

void RecoveredList::AddListed(const Json& line) {
  // With `replace`, bytes that are not valid UTF-8 become U+FFFD; the default handler would throw
  // on them.
  AppendOrdered(line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

int RecoveredList::BeginOrdered(int outDir) {
  outDir_ = outDir;
  // Left by a resume killed as it put its list in place.
  ::unlinkat(outDir, kOrderedName, 0);
  // Opened without O_EXCL, which with O_TMPFILE would forbid linking the file to a name later.
  int fd = ::openat(outDir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kRecoveredFileMode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    fd = ::openat(outDir, kOrderedName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kRecoveredFileMode);
    orderedNamed_ = fd >= 0;
  }
  if (fd < 0) {
    orderedError_ = errno;
    return orderedError_;
  }
  ordered_ = Descriptor(fd);
  return 0;
}

std::size_t RecoveredList::Append(const Json& line) {
  const std::size_t from = text_.size();
  text_ += line.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Passed on before the newline is added, as AppendOrdered adds its own, and before `text_` grows
  // again, which could move the bytes under the view.
  AppendOrdered(std::string_view(text_).substr(from));
  text_ += '\n';
  // Ends count the newline: lines of 9 and 14 bytes end at 10 and 25. Flush relies on this to find
  // whole lines.
  ends_.push_back(text_.size());
  return ends_.size() - 1;
}

void RecoveredList::AppendOrdered(std::string_view text) {
  if (!ordered_.Valid()) return;
  orderedText_ += text;
  orderedText_ += '\n';
}

void RecoveredList::FlushOrdered() {
  if (!ordered_.Valid() || orderedText_.empty()) return;
  std::size_t wrote = 0;
  const int error = WriteAll(
      ordered_.Get(),
      {reinterpret_cast<const std::uint8_t*>(orderedText_.data()), orderedText_.size()}, wrote);
  orderedText_.clear();
  if (error != 0) GiveUpOrdered(error);
}

void RecoveredList::GiveUpOrdered(int error) {
  orderedError_ = error;
  orderedText_.clear();
  if (orderedNamed_) ::unlinkat(outDir_, kOrderedName, 0);
  // From here on AppendOrdered and FlushOrdered do nothing, so callers need not ask whether a list
  // in order is still being made.
  ordered_.Close();
}

int RecoveredList::InstallOrdered() {
  FlushOrdered();
  if (!ordered_.Valid()) return orderedError_;
  // On disk before it replaces the journal, which holds the same lines.
  if (::fsync(ordered_.Get()) != 0) return errno;
  // A link cannot replace an existing name but a rename can, so an unnamed file is first linked as
  // kOrderedName and then renamed over the journal.
  if (!orderedNamed_) {
    if (::linkat(ordered_.Get(), "", outDir_, kOrderedName, AT_EMPTY_PATH) != 0) {
      // Where only the privileged may link a descriptor: through its link
      // in /proc, as the files are.
      constexpr std::string_view kPrefix = "/proc/self/fd/";
      std::array<char, 32> path{};
      std::copy(kPrefix.begin(), kPrefix.end(), path.begin());
      // The prefix takes 14 of the 32 bytes and to_chars writes no terminator: the last byte is
      // kept out of its range and stays zero from the initialisation.
      std::to_chars(path.data() + kPrefix.size(), path.data() + path.size() - 1, ordered_.Get());
      if (::linkat(AT_FDCWD, path.data(), outDir_, kOrderedName, AT_SYMLINK_FOLLOW) != 0)
        return errno;
    }
    // Set before the rename, so that if it fails GiveUpOrdered removes the name.
    orderedNamed_ = true;
  }
  if (::renameat(outDir_, kOrderedName, outDir_, kRecoveredListName) != 0) return errno;
  orderedNamed_ = false;
  ordered_.Close();
  return 0;
}

void RecoveredList::AddKept(std::string text, std::uint64_t RecoverySummary::*counted,
                            std::uint64_t bytes) {
  AppendOrdered(text);
  ++(summary_.*counted);
  summary_.bytes += bytes;
  // Kept lines never enter `text_`, so FlushWhenFull would not notice this buffer growing.
  if (orderedText_.size() >= kBatchBytes) FlushOrdered();
}

int RecoveredList::AddLine(const Json& line) {
  Append(line);
  return FlushWhenFull();
}

int RecoveredList::AddFile(const Json& line, SharedFolder folder, std::string name,
                           std::uint64_t RecoverySummary::*counted, std::uint64_t bytes) {
  // The line's number is its place in the current batch only; Flush empties `ends_` and
  // `unlisted_` together, so numbers never outlive their batch.
  unlisted_.push_back({Append(line), std::move(folder), std::move(name), counted, bytes});
  return FlushWhenFull();
}

int RecoveredList::AddSummary(bool searchInterrupted) {
  Json line;
  line["type"] = "summary";
  line["interrupted"] = searchInterrupted || summary_.interrupted;
  line["search_interrupted"] = searchInterrupted;
  line["files"] = summary_.files;
  line["complete"] = summary_.complete;
  line["short"] = summary_.incomplete;
  line["overwritten"] = summary_.overwritten;
  line["partly_overwritten"] = summary_.partlyOverwritten;
  line["partly_unreadable"] = summary_.partlyUnreadable;
  line["failed"] = summary_.failed;
  line["bytes"] = summary_.bytes;
  line["error"] = summary_.fatal.empty() ? Json(nullptr) : Json(summary_.fatal);
  line["selected"] = summary_.selected;
  // The min keeps the unsigned difference from wrapping: 10 selected and 7 files give 3, while 12
  // files would give 0.
  line["not_tried"] = summary_.selected - std::min(summary_.selected, summary_.files);
  line["resumed"] = summary_.resumed;
  line["kept"] = summary_.kept;
  if (ordered_.Valid()) {
    // The journal gets the waiting lines first, so it is complete if the list in order cannot take
    // its place. If this fails, the list in order is given up, InstallOrdered returns the error,
    // and the summary goes to the journal below.
    const int error = Flush();
    AppendOrdered(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    const int installed = InstallOrdered();
    if (installed == 0) return error;
    GiveUpOrdered(installed);
  }
  Append(line);
  return Flush();
}

int RecoveredList::Flush() {
  FlushOrdered();
  if (ends_.empty()) return 0;
  int error = 0;
  std::size_t lines = 0;  // the batch's first lines that are on disk whole
  if (broken_) {
    error = EIO;
  } else {
    std::size_t wrote = 0;
    error = WriteAll(fd_.Get(), {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()},
                     wrote);
    // Counts the ends at or before `wrote`: with ends 10, 25 and 40 and 30 bytes written, two
    // lines are whole and the file is cut back to 25 bytes past the old `whole_`.
    lines = error == 0 ? ends_.size()
                       : static_cast<std::size_t>(
                             std::upper_bound(ends_.begin(), ends_.end(), wrote) - ends_.begin());
    const std::size_t whole = lines == 0 ? 0 : ends_[lines - 1];
    whole_ += static_cast<off_t>(whole);
    // Nothing more can be done for a cut line; later lines would follow
    // it, so none are written.
    if (whole != wrote && ::ftruncate(fd_.Get(), whole_) != 0) broken_ = true;
  }
  // Its lines may name files that now go: a list in order that is not
  // the journal's copy is given up.
  if (error != 0) GiveUpOrdered(error);
  text_.clear();
  ends_.clear();
  for (const Unlisted& file : unlisted_) {
    // Lines reach the disk in order, so the ones below `lines` are whole there. When `broken_` was
    // set, `lines` is 0 and each waiting file goes.
    if (file.line < lines) {
      ++(summary_.*file.counted);
      summary_.bytes += file.bytes;
      continue;
    }
    ::unlinkat(file.folder->Get(), file.name.c_str(), 0);
    ++summary_.failed;
  }
  unlisted_.clear();
  return error;
}

}  // namespace refsdig::host
