#include "host/mount/shown_names.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>

#include "host/base/text_escape.h"

namespace refsdig::host {
namespace {

// The longest start of `text` of at most `bytes` bytes that ends on a
// character.
std::string_view CutAtCharacter(std::string_view text, std::size_t bytes) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = std::max<std::size_t>(1, Utf8SequenceLength(text.substr(at)));
    if (length > bytes - at) break;
    at += length;
  }
  return text.substr(0, at);
}

}  // namespace

std::string ShownName(std::string_view name) {
  if (name == "." || name == "..") {
    std::string escaped;
    for (std::size_t i = 0; i < name.size(); ++i) escaped += "\\x2e";
    return escaped;
  }
  return EscapeForText(name, "/");
}

std::string WithSuffix(std::string_view name, std::string_view suffix) {
  std::string_view stem = name;
  std::string_view extension;
  const std::size_t dot = name.rfind('.');
  // An extension that leaves no room for the suffix and some of the stem
  // is taken as part of the stem.
  if (dot != std::string_view::npos && dot != 0 &&
      name.size() - dot + suffix.size() < kLongestShownName) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const std::size_t room = kLongestShownName - std::min(kLongestShownName, suffix.size()) -
                           std::min(kLongestShownName, extension.size());
  std::string out(CutAtCharacter(stem, room));
  out += suffix;
  out += extension;
  if (out.size() > kLongestShownName) out = CutAtCharacter(out, kLongestShownName);
  return out;
}

std::vector<std::string> UniqueNames(std::vector<WantedName> wanted) {
  // The names wanted, sorted, tell which are wanted twice and which a
  // suffixed name must not take: a sort, not a set of strings, so that a
  // folder of a million entries costs an index apiece.
  std::vector<std::size_t> sorted(wanted.size());
  std::iota(sorted.begin(), sorted.end(), std::size_t{0});
  std::sort(sorted.begin(), sorted.end(),
            [&wanted](std::size_t a, std::size_t b) { return wanted[a].name < wanted[b].name; });
  const auto isWanted = [&](const std::string& name) {
    const auto found = std::lower_bound(
        sorted.begin(), sorted.end(), name,
        [&wanted](std::size_t index, const std::string& key) { return wanted[index].name < key; });
    return found != sorted.end() && wanted[*found].name == name;
  };
  std::vector<bool> clash(wanted.size(), false);
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (wanted[sorted[i]].name == wanted[sorted[i - 1]].name)
      clash[sorted[i]] = clash[sorted[i - 1]] = true;

  std::vector<std::string> names(wanted.size());
  std::unordered_set<std::string> given;  // the suffixed names, few
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const WantedName& want = wanted[i];
    const bool keep =
        want.reserved || (!clash[i] && !want.name.empty() && want.name.size() <= kLongestShownName);
    if (keep) {
      names[i] = want.name;
      continue;
    }
    // Every item of a clash is suffixed, the first one too: no name then
    // depends on which of them the folder happens to list first.
    std::string candidate = WithSuffix(want.name, fmt::format("~{}", want.id));
    for (std::uint64_t round = 2; isWanted(candidate) || given.count(candidate); ++round)
      candidate = WithSuffix(want.name, fmt::format("~{}~{}", want.id, round));
    given.insert(candidate);
    names[i] = std::move(candidate);
  }
  return names;
}

}  // namespace refsdig::host
