#include "host/recovery/earlier_list.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>

namespace refsdig::host {
namespace {

constexpr std::size_t kReadBytes = 1 << 20;
constexpr std::string_view kFileStart = "{\"type\":\"file\",";
constexpr std::string_view kHeaderStart = "{\"type\":\"recovery\",";
// A quote inside a JSON string is escaped, so this cannot occur inside a
// name or a path: its first occurrence ends what names the file.
constexpr std::string_view kOutputField = ",\"output\":";

std::uint64_t KeyOf(std::string_view identity) { return std::hash<std::string_view>{}(identity); }

}  // namespace

std::optional<std::string_view> EarlierList::IdentityOf(std::string_view line) {
  if (!line.starts_with(kFileStart)) return std::nullopt;
  const std::size_t at = line.find(kOutputField);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(0, at);
}

bool EarlierList::Load(int fd, std::string& error) {
  fd_ = fd;
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadBytes]);
  if (!buffer) {
    error = std::strerror(ENOMEM);
    return false;
  }
  std::string line;       // the line being read, unless too long
  bool overlong = false;  // the line being read is past kMaxLineBytes
  off_t lineStart = 0;
  off_t at = 0;
  const auto take = [&](off_t end) {
    // A whole line from lineStart to end (its newline excluded).
    if (!overlong) {
      const std::string_view text = line;
      if (lineStart == 0 && text.starts_with(kHeaderStart)) {
        nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, false);
        if (parsed.is_object()) {
          header_ = std::move(parsed);
          whole_ = end + 1;
        }
      } else if (const std::optional<std::string_view> identity = IdentityOf(text)) {
        if (lines_.size() < kMaxLines)
          lines_.push_back({KeyOf(*identity), lineStart, static_cast<std::uint32_t>(text.size())});
        whole_ = end + 1;
      }
      // Any other line (a summary, or one not ours) stays where it is when
      // a line of ours follows it, and is cut off when none does.
    }
    line.clear();
    overlong = false;
    lineStart = end + 1;
  };
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.get(), kReadBytes, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    const std::string_view chunk(buffer.get(), static_cast<std::size_t>(got));
    std::size_t from = 0;
    while (from < chunk.size()) {
      const std::size_t newline = chunk.find('\n', from);
      const std::size_t to = newline == std::string_view::npos ? chunk.size() : newline;
      if (!overlong) {
        if (line.size() + (to - from) > kMaxLineBytes) {
          overlong = true;
          line.clear();
        } else {
          line.append(chunk.substr(from, to - from));
        }
      }
      if (newline == std::string_view::npos) break;
      take(at + static_cast<off_t>(newline));
      from = newline + 1;
    }
    at += got;
  }
  // What is left without a newline is a torn line: cut off with the rest.
  std::sort(lines_.begin(), lines_.end(), [](const Line& a, const Line& b) {
    return a.key != b.key ? a.key < b.key : a.offset < b.offset;
  });
  return true;
}

std::pair<std::vector<EarlierList::Line>::iterator, std::vector<EarlierList::Line>::iterator>
EarlierList::Range(std::uint64_t key) {
  const auto below = [](const Line& line, std::uint64_t k) { return line.key < k; };
  const auto above = [](std::uint64_t k, const Line& line) { return k < line.key; };
  return {std::lower_bound(lines_.begin(), lines_.end(), key, below),
          std::upper_bound(lines_.begin(), lines_.end(), key, above)};
}

std::optional<std::string> EarlierList::TextAt(const Line& line) const {
  std::string text(line.length, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::pread(fd_, text.data() + done, text.size() - done,
                                line.offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return text;
}

bool EarlierList::Holds(std::string_view identity) const {
  const std::uint64_t key = KeyOf(identity);
  const auto found =
      std::lower_bound(lines_.begin(), lines_.end(), key,
                       [](const Line& line, std::uint64_t k) { return line.key < k; });
  return found != lines_.end() && found->key == key;
}

std::optional<std::string> EarlierList::LineText(std::size_t number) const {
  return number < lines_.size() ? TextAt(lines_[number]) : std::nullopt;
}

std::vector<EarlierList::Found> EarlierList::LinesOf(std::string_view identity) {
  std::vector<Found> found;
  auto [first, last] = Range(KeyOf(identity));
  for (auto it = last; it != first;) {
    --it;
    std::optional<std::string> text = TextAt(*it);
    if (!text || IdentityOf(*text) != identity) continue;
    it->met = true;
    found.push_back({static_cast<std::size_t>(it - lines_.begin()), std::move(*text)});
  }
  return found;
}

std::vector<std::string> EarlierList::Unmet() {
  std::map<off_t, std::string> unmet;  // by offset: the list's order
  for (auto first = lines_.begin(); first != lines_.end();) {
    auto [from, to] = Range(first->key);
    first = to;
    if (std::all_of(from, to, [](const Line& line) { return line.met; })) continue;
    // Lines of files that were reached (a hash shared by two files is rare).
    std::set<std::string> reached;
    std::map<std::string, std::pair<off_t, std::string>> newest;  // by identity
    for (auto it = from; it != to; ++it) {
      std::optional<std::string> text = TextAt(*it);
      if (!text) continue;
      const std::optional<std::string_view> identity = IdentityOf(*text);
      if (!identity) continue;
      if (it->met)
        reached.emplace(*identity);
      else
        newest[std::string(*identity)] = {it->offset, std::move(*text)};
    }
    for (auto& [identity, line] : newest)
      if (reached.count(identity) == 0) unmet.emplace(line.first, std::move(line.second));
  }
  std::vector<std::string> lines;
  lines.reserve(unmet.size());
  for (auto& [offset, text] : unmet) lines.push_back(std::move(text));
  return lines;
}

}  // namespace refsdig::host
