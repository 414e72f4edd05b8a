// The recovered.jsonl of a recovery being resumed, as a host file: hostile
// like the disk. Its lines are indexed by what names the file each is of
// (every field before "output", which a new line of the same file repeats
// byte for byte), not held: a list of a million files costs a few words a
// line. A last line that a kill or a full disk cut (no newline, or not
// JSON) and the summary line that ended the run are cut off once the
// resume may go on, so that the lines it adds follow the last whole one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace refsdig::host {

class EarlierList {
 public:
  // A line longer than this is no line of ours, and is passed over.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;
  // Lines indexed at most: far more than any disk's files.
  static constexpr std::size_t kMaxLines = std::size_t{1} << 28;

  // Reads the list open on `fd` (kept open by the caller while this
  // lives). False, with `error` set, when it cannot be read.
  bool Load(int fd, std::string& error);

  // Its first line, {"type":"recovery",...}, when it has one.
  [[nodiscard]] const std::optional<nlohmann::ordered_json>& Header() const { return header_; }
  // Bytes from its start up to the end of the last whole line that is no
  // summary: where the lines a resume adds go.
  [[nodiscard]] off_t WholeBytes() const { return whole_; }
  // Whether it holds no whole line at all (a recovery killed before its
  // first line was on disk).
  [[nodiscard]] bool Empty() const { return whole_ == 0; }

  // What names the file of a line: the line's text up to the comma before
  // "output"; none for a line that is not a file's.
  static std::optional<std::string_view> IdentityOf(std::string_view line);

  // The lines of files, numbered from 0 below LineCount (in no order of
  // the list's); a line's text without its newline, none when it cannot be
  // read again. May be called from several threads at once.
  [[nodiscard]] std::size_t LineCount() const { return lines_.size(); }
  [[nodiscard]] std::optional<std::string> LineText(std::size_t number) const;

  struct Found {
    std::size_t number;  // as LineText takes it
    std::string text;
  };
  // The lines of the file named `identity`, newest first; each is marked as
  // met, so that Unmet leaves it out.
  std::vector<Found> LinesOf(std::string_view identity);
  // Whether any line names `identity` (without marking it).
  [[nodiscard]] bool Holds(std::string_view identity) const;
  // The newest line of each file that no LinesOf asked for, in the
  // list's order: what a stopped resume did not reach and still lists.
  std::vector<std::string> Unmet();

 private:
  struct Line {
    std::uint64_t key = 0;  // hash of the identity
    off_t offset = 0;
    std::uint32_t length = 0;  // without the newline
    bool met = false;
  };
  [[nodiscard]] std::optional<std::string> TextAt(const Line& line) const;
  // The index's lines with `key`, in the list's order.
  std::pair<std::vector<Line>::iterator, std::vector<Line>::iterator> Range(std::uint64_t key);

  int fd_ = -1;
  std::optional<nlohmann::ordered_json> header_;
  off_t whole_ = 0;
  std::vector<Line> lines_;  // sorted by key, then offset
};

}  // namespace refsdig::host
