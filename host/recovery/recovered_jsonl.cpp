#include "host/recovery/recovered_jsonl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace refsdig::host {

using Json = nlohmann::ordered_json;

std::size_t RecoveredList::Append(const Json& line) {
  text_ += line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text_ += '\n';
  ends_.push_back(text_.size());
  return ends_.size() - 1;
}

int RecoveredList::AddLine(const Json& line) {
  Append(line);
  return FlushWhenFull();
}

int RecoveredList::AddFile(const Json& line, SharedFolder folder, std::string name,
                           std::uint64_t RecoverySummary::*counted, std::uint64_t bytes) {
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
  line["not_tried"] = summary_.selected - std::min(summary_.selected, summary_.files);
  Append(line);
  return Flush();
}

int RecoveredList::Flush() {
  if (ends_.empty()) return 0;
  int error = 0;
  std::size_t lines = 0;  // the batch's first lines that are on disk whole
  if (broken_) {
    error = EIO;
  } else {
    std::size_t wrote = 0;
    error = WriteAll(fd_.Get(), {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()},
                     wrote);
    lines = error == 0 ? ends_.size()
                       : static_cast<std::size_t>(
                             std::upper_bound(ends_.begin(), ends_.end(), wrote) - ends_.begin());
    const std::size_t whole = lines == 0 ? 0 : ends_[lines - 1];
    whole_ += static_cast<off_t>(whole);
    // Nothing more can be done for a cut line; later lines would follow
    // it, so none are written.
    if (whole != wrote && ::ftruncate(fd_.Get(), whole_) != 0) broken_ = true;
  }
  text_.clear();
  ends_.clear();
  for (const Unlisted& file : unlisted_) {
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
