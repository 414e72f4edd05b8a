/*
 * Writes byte states as ddrescue mapfile text, and parses such text back into the ranges a rescue
 * did not read. The writer walks sorted ranges with a running position and fills the holes as
 * untried. The parser takes one line at a time: WordsOf splits it, NumberOf and the status tests
 * check the words, and the first bad line ends the parse through Refused. It needs the status line
 * before the first block, and each later block to begin where the last one ended.
 */
#include "host/image/mapfile.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace refsdig::host {
namespace {

char StatusOf(ByteState state) {
  switch (state) {
    case ByteState::kRead: return '+';
    case ByteState::kUnreadable: return '-';
    case ByteState::kFailed: return '*';
    case ByteState::kUntried: break;
  }
  return '?';
}

std::string TimeText(std::time_t when) {
  std::tm parts{};
  if (!::localtime_r(&when, &parts)) return "?";
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(text, size);
}

}  // namespace

std::string MapfileText(const std::vector<StateRange>& ranges, std::uint64_t imageSize,
                        const MapfileHeading& heading) {
  std::string text;
  text += fmt::format("# Mapfile. Created by {}\n", heading.program);
  text += fmt::format("# Command line: {}\n", heading.commandLine);
  text += fmt::format("# Start time:   {}\n", TimeText(heading.started));
  text += fmt::format("# Current time: {}\n", TimeText(heading.now));
  text += "# Finished\n";
  text += "# current_pos  current_status  current_pass\n";
  text += fmt::format("0x{:08X}     +               1\n", 0);
  text += "#      pos        size  status\n";
  std::uint64_t at = 0;
  const auto block = [&text](std::uint64_t from, std::uint64_t length, char status) {
    text += fmt::format("0x{:08X}  0x{:08X}  {}\n", from, length, status);
  };
  for (const StateRange& range : ranges) {
    // An empty range, or one that starts before `at`, is dropped so that the blocks stay
    // contiguous. With 0 to 512 read and 1024 to 1536 unreadable in an image of 4096 bytes, the
    // blocks are + at 0, ? at 512, - at 1024, and ? at 1536 for the last 2560.
    if (range.length == 0 || range.offset < at) continue;
    if (range.offset > at) block(at, range.offset - at, '?');
    block(range.offset, range.length, StatusOf(range.state));
    at = range.offset + range.length;
  }
  if (at < imageSize) block(at, imageSize - at, '?');
  // An empty image is one empty block, as the form needs one.
  if (at == 0 && imageSize == 0) block(0, 0, '?');
  return text;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words of a line before its comment: '#' at the start of the line or
// after white space begins one.
std::vector<std::string_view> WordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsSpace(line[at])) ++at;
    if (at == line.size() || line[at] == '#') break;
    const std::size_t from = at;
    while (at < line.size() && !IsSpace(line[at])) ++at;
    words.push_back(line.substr(from, at - from));
    // The fourth word is kept so that the caller's count check fails; the rest of a long line is
    // not stored.
    if (words.size() > 3) break;  // more than any line may have: refused
  }
  return words;
}

// An integer as C++ writes one: 0x hexadecimal, a leading 0 octal, else
// decimal; none when it is not one or does not fit 64 bits.
std::optional<std::uint64_t> NumberOf(std::string_view word, bool decimalOnly = false) {
  unsigned base = 10;
  // `decimalOnly` serves the pass number, where 010 is ten rather than eight. A bare "0" stays
  // decimal, while "0x" with nothing after it falls to the octal branch and is refused at the x.
  if (!decimalOnly && word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  } else if (!decimalOnly && word.size() > 1 && word[0] == '0') {
    base = 8;
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A') + 10;
    else
      return std::nullopt;
    if (digit >= base) return std::nullopt;
    // Tests before multiplying, as the product could wrap. In decimal, 1844674407370955161 may
    // take a further digit up to 5, which gives 2^64 - 1, but not 6.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

bool IsBlockStatus(std::string_view word) {
  return word.size() == 1 && std::string_view("?*/-+").find(word[0]) != std::string_view::npos;
}
// The run's status may also be F or G, which a block's may not.
bool IsRunStatus(std::string_view word) {
  return word.size() == 1 && std::string_view("?*/-FG+").find(word[0]) != std::string_view::npos;
}

// Builds a fresh result, so ranges gathered before the bad line are not passed on.
ParsedMapfile Refused(std::size_t line, std::string why) {
  ParsedMapfile refused;
  refused.error = std::move(why);
  refused.errorLine = line;
  return refused;
}

}  // namespace

ParsedMapfile ParseMapfile(std::string_view text) {
  if (text.size() > kMapfileMaxBytes)
    return Refused(0, fmt::format("it is larger than {} bytes", kMapfileMaxBytes));
  ParsedMapfile parsed;
  bool statusSeen = false;
  bool anyBlock = false;
  // Counts comments and blank lines too, so that an error names the line an editor shows.
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lineEnd = text.find('\n', at);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(at, lineEnd - at);
    at = lineEnd + 1;
    if (++number > kMapfileMaxLines)
      return Refused(number, fmt::format("more than {} lines", kMapfileMaxLines));
    if (line.size() > kMapfileMaxLineBytes)
      return Refused(number, fmt::format("a line longer than {} bytes", kMapfileMaxLineBytes));
    const std::vector<std::string_view> words = WordsOf(line);
    if (words.empty()) continue;
    if (!statusSeen) {
      // POS STATUS [PASS]
      if (words.size() < 2 || words.size() > 3 || !NumberOf(words[0]) || !IsRunStatus(words[1]) ||
          (words.size() == 3 && !NumberOf(words[2], true)))
        return Refused(number, "not a status line (\"POS STATUS [PASS]\")");
      statusSeen = true;
      continue;
    }
    if (words.size() != 3) return Refused(number, "not a block line (\"POS SIZE STATUS\")");
    const std::optional<std::uint64_t> pos = NumberOf(words[0]);
    const std::optional<std::uint64_t> size = NumberOf(words[1]);
    if (!pos || !size) return Refused(number, "a position or size that is no 64-bit number");
    if (!IsBlockStatus(words[2]))
      return Refused(number, fmt::format("an unknown block status \"{}\"", words[2]));
    // Written as a subtraction because the sum could wrap. It keeps each block's end at 2^64 - 1
    // or less, which later sums of offset and length rely on.
    if (*size > std::numeric_limits<std::uint64_t>::max() - *pos)
      return Refused(number, "a block that ends past 2^64");
    if (anyBlock && *pos != parsed.end)
      return Refused(number,
                     fmt::format("a block at {} where the one before ended at {} ({})", *pos,
                                 parsed.end, *pos < parsed.end ? "they overlap" : "a gap"));
    if (!anyBlock) parsed.first = *pos;
    anyBlock = true;
    parsed.end = *pos + *size;
    // Finished and empty blocks have already moved `end`, so the contiguity check holds across
    // them. Touching unrescued blocks are joined whatever their status: 512 bytes at 0 marked -
    // and 512 at 512 marked * become one range of 1024.
    if (words[2][0] == '+' || *size == 0) continue;
    if (!parsed.unrescued.empty() &&
        parsed.unrescued.back().offset + parsed.unrescued.back().length == *pos)
      parsed.unrescued.back().length += *size;
    else
      parsed.unrescued.push_back({*pos, *size});
  }
  if (!statusSeen) return Refused(0, "it has no status line");
  if (!anyBlock) return Refused(0, "it has no block");
  return parsed;
}

}  // namespace refsdig::host
