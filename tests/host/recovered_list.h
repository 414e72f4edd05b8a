// OUTDIR/recovered.jsonl as a reader finds it: the line that opens it (what
// a resume checks), the file lines, the summary line that closes it, and
// whether every line is whole.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace refsdig::host::test {

struct RecoveredList {
  std::optional<nlohmann::json> header;
  std::vector<nlohmann::json> files;
  std::optional<nlohmann::json> summary;
  bool whole = true;  // every line parses and ends in a newline, the summary (if any) last
};

inline RecoveredList ReadRecoveredList(const std::filesystem::path& outDir) {
  RecoveredList list;
  std::ifstream file(outDir / "recovered.jsonl", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!text.empty() && text.back() != '\n') list.whole = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.is_object() || list.summary) {
      list.whole = false;
      continue;
    }
    if (entry.value("type", "") == "recovery" && !list.header && list.files.empty())
      list.header = entry;
    else if (entry.value("type", "") == "summary")
      list.summary = entry;
    else
      list.files.push_back(entry);
  }
  return list;
}

}  // namespace refsdig::host::test
