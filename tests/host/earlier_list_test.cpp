// The list of a recovery being resumed, read as the hostile host file it
// may be: a torn last line, a summary, lines that are not ours or too long
// for any of ours. What it keeps, and where a resume's lines go.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <string>

#include "host/recovery/descriptor.h"
#include "host/recovery/earlier_list.h"
#include "tests/host/temp_dir.h"

namespace refsdig::host {
namespace {

const std::string kHeader = R"({"type":"recovery","format":1,"selected":2})";
const std::string kA = R"({"type":"file","id":1,"path":"/a","output":"1/a","status":"complete"})";
const std::string kA2 = R"({"type":"file","id":1,"path":"/a","output":"1/a","status":"stopped"})";
const std::string kB = R"({"type":"file","id":2,"path":"/b","output":"1/b","status":"complete"})";
const std::string kSummary = R"({"type":"summary","files":2})";
const std::string kIdA = R"({"type":"file","id":1,"path":"/a")";
const std::string kIdB = R"({"type":"file","id":2,"path":"/b")";

struct Loaded {
  test::TempDir dir;
  Descriptor fd;
  EarlierList list;
};

std::unique_ptr<Loaded> Load(const std::string& text) {
  auto loaded = std::make_unique<Loaded>();
  const std::filesystem::path path = loaded->dir / "recovered.jsonl";
  std::ofstream(path, std::ios::binary) << text;
  loaded->fd = Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string error;
  EXPECT_TRUE(loaded->list.Load(loaded->fd.Get(), error)) << error;
  return loaded;
}

TEST(EarlierList, KeepsWholeLinesOfFilesAndCutsWhatEndsThem) {
  const std::string overlong(EarlierList::kMaxLineBytes + 10, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::size_t whole;  // bytes a resume keeps
    bool header;
    bool holdsA;
    bool holdsB;
  };
  const std::string h = kHeader + "\n";
  const std::string a = kA + "\n";
  const std::string b = kB + "\n";
  const Case cases[] = {
      {"empty", "", 0, false, false, false},
      {"a torn header", kHeader.substr(0, 20), 0, false, false, false},
      {"a stopped run's list", h + a + b + kSummary + "\n", (h + a + b).size(), true, true, true},
      {"a torn last line", h + a + kB.substr(0, 30), (h + a).size(), true, true, false},
      {"a line that is not JSON at the end", h + a + "}{\n", (h + a).size(), true, true, false},
      {"one in the middle", h + "}{\n" + a, (h + "}{\n" + a).size(), true, true, false},
      {"a line too long for ours", h + overlong + "\n" + b, (h + overlong + "\n" + b).size(), true,
       false, true},
      {"no header", a + b, (a + b).size(), false, true, true},
      {"a header not first", a + h, a.size(), false, true, false},
      {"a file line without its output", h + kIdA + "}\n", h.size(), true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Loaded> loaded = Load(c.text);
    EXPECT_EQ(static_cast<std::size_t>(loaded->list.WholeBytes()), c.whole);
    EXPECT_EQ(loaded->list.Empty(), c.whole == 0);
    EXPECT_EQ(loaded->list.Header().has_value(), c.header);
    EXPECT_EQ(loaded->list.Holds(kIdA), c.holdsA);
    EXPECT_EQ(loaded->list.Holds(kIdB), c.holdsB);
  }
}

std::vector<std::string> TextsOf(const std::vector<EarlierList::Found>& found,
                                 const EarlierList& list) {
  std::vector<std::string> texts;
  for (const EarlierList::Found& line : found) {
    // The number gives the same line again.
    EXPECT_EQ(list.LineText(line.number), line.text);
    texts.push_back(line.text);
  }
  return texts;
}

TEST(EarlierList, GivesAFilesLinesNewestFirstAndWhatWasNotReached) {
  const std::unique_ptr<Loaded> loaded =
      Load(kHeader + "\n" + kA + "\n" + kB + "\n" + kA2 + "\n" + kSummary + "\n");
  EarlierList& list = loaded->list;
  EXPECT_EQ(list.LineCount(), 3u);
  EXPECT_EQ(TextsOf(list.LinesOf(kIdA), list), (std::vector<std::string>{kA2, kA}));
  // A prefix of an identity names no file.
  EXPECT_TRUE(list.LinesOf(R"({"type":"file","id":1)").empty());
  // b was not asked for: it is what a stopped resume still lists.
  EXPECT_EQ(list.Unmet(), std::vector<std::string>{kB});
  EXPECT_EQ(TextsOf(list.LinesOf(kIdB), list), std::vector<std::string>{kB});
  EXPECT_TRUE(list.Unmet().empty());
}

}  // namespace
}  // namespace refsdig::host
