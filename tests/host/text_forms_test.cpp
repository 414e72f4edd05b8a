// Names and times as the listing formats write them, and the recovery's
// progress line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <sstream>

#include "host/base/filetime.h"
#include "host/base/terminal_progress.h"
#include "host/base/text_escape.h"
#include "host/output/listing_formats.h"

namespace refsdig::host {
namespace {

// Checks names, paths and times in the forms that listings print. The escaping and time tests call
// the converters directly. The listing tests build a FileTree from items, run a writer through
// Printed, and compare its lines with expected strings or with the tree's own Walk and PathOf.
// JSON output is parsed before comparison, so those expectations are decoded values and not
// escaped text.
TEST(TextEscape, ControlBytesAndInvalidUtf8NeverReachTheOutput) {
  struct Case {
    std::string in;
    // The text form writes a bad byte as a backslash, x and two hex digits. A real backslash is
    // doubled, so the two cannot be confused.
    std::string text;
    // XML cannot carry most control characters even as references, so they become U+FFFD, the
    // bytes EF BF BD, as do invalid UTF-8 and U+FFFE. Carriage return, line feed and tab are
    // allowed and become numeric references. U+009B passes here but is escaped in the text form.
    std::string xml;
  };
  const Case cases[] = {
      {"plain é", "plain é", "plain é"},
      {"a\x1b[2Jb", "a\\x1b[2Jb", "a\xEF\xBF\xBD[2Jb"},
      {"back\\slash", "back\\\\slash", "back\\slash"},
      {"<&'\">", "<&'\">", "&lt;&amp;&apos;&quot;&gt;"},
      {"bad\xc3", "bad\\xc3", "bad\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBE", "\xEF\xBF\xBD"},
      {"c1\xC2\x9B"
       "2J\xC2\xA0",
       "c1\\xc2\\x9b2J\xC2\xA0",
       "c1\xC2\x9B"
       "2J\xC2\xA0"},
      {"cr\rlf\ntab\t", "cr\\x0dlf\\x0atab\\x09", "cr&#13;lf&#10;tab&#9;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeForText(c.in), c.text) << c.text;
    EXPECT_EQ(EscapeForXml(c.in), c.xml) << c.text;
  }
  // The second argument names further characters to escape, here the bar, 0x7c.
  EXPECT_EQ(EscapeForText("a|b", "|"), "a\\x7cb");
}

// What people read must be the name: a character that reorders, hides or
// breaks text goes out as its bytes escaped, as a control character does.
// XML keeps it, as JSON does: a parser reads the exact name.
TEST(TextEscape, CharactersThatDisguiseANameAreEscaped) {
  struct Case {
    std::string in;
    std::string text;  // empty: as it came
  };
  const Case cases[] = {
      {"bidi\u202Egpj.exe", "bidi\\xe2\\x80\\xaegpj.exe"},  // right-to-left override
      {"\u202A\u202B\u202C\u202D", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      {"\u200E\u200F\u061C", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},  // marks
      {"\u2066a\u2067b\u2068c\u2069",
       "\\xe2\\x81\\xa6a\\xe2\\x81\\xa7b\\xe2\\x81\\xa8c\\xe2\\x81\\xa9"},  // isolates
      {"line\u2028para\u2029", "line\\xe2\\x80\\xa8para\\xe2\\x80\\xa9"},
      {"zero\u200Bnon\u200Cjoin\u200D", "zero\\xe2\\x80\\x8bnon\\xe2\\x80\\x8cjoin\\xe2\\x80\\x8d"},
      {"\u2060\u2064", "\\xe2\\x81\\xa0\\xe2\\x81\\xa4"},  // word joiner, invisible plus
      {"\uFEFFbom", "\\xef\\xbb\\xbfbom"},
      {"soft\u00ADhyphen", "soft\\xc2\\xadhyphen"},
      {"tag\U000E0041", "tag\\xf3\\xa0\\x81\\x81"},  // an invisible "A"
      // Their neighbours are ordinary characters and stay.
      {"\u200A\u2027\u202F\u205F\u2070\u00AE\U000E0100", ""},
      {"\u05D0\u05D1.txt", ""},  // right-to-left letters themselves
  };
  for (const Case& c : cases) {
    const std::string text = c.text.empty() ? c.in : c.text;
    EXPECT_EQ(EscapeForText(c.in), text) << text;
    EXPECT_EQ(EscapeForXml(c.in), c.in) << text;
  }
}

// What a listing writer printed, read back from a temporary file.
std::string Printed(void (*write)(std::FILE*, const std::vector<PartitionListing>&,
                                  const ListOptions&),
                    const std::vector<PartitionListing>& partitions, const ListOptions& options) {
  std::FILE* out = std::tmpfile();
  if (!out) return {};
  write(out, partitions, options);
  std::string text;
  // A stream that was just written must be repositioned before it is read; this also flushes what
  // the writer left in the buffer.
  std::rewind(out);
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, out)) > 0;)
    text.append(chunk, got);
  // Closing a tmpfile stream also deletes its file.
  std::fclose(out);
  return text;
}

// Listings write names into one reused line: each hostile name comes out
// escaped as the forms say, inside its own path, and never leaks into the
// next line.
TEST(ListingLines, HostileNamesInPathsAndJson) {
  struct Case {
    std::string name;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"quote\"d", "quote\"d", "quote\"d"},
      {"back\\slash", "back\\\\slash", "back\\slash"},
      {"new\nline\t", "new\\x0aline\\x09", "new\nline\t"},
      {"\x7f del", "\\x7f del", "\x7f del"},
      {"bad\xc3", "bad\\xc3", "bad\xEF\xBF\xBD"},
      {"bidi\u202Egpj.exe", "bidi\\xe2\\x80\\xaegpj.exe", "bidi\u202Egpj.exe"},
      {"caf\xC3\xA9 long enough to leave the small-string buffer",
       "caf\xC3\xA9 long enough to leave the small-string buffer",
       "caf\xC3\xA9 long enough to leave the small-string buffer"},
      {"x", "x", "x"},
  };
  constexpr std::int64_t kDirectoryId = 2;
  ItemList items;
  Item directory;
  directory.id = kDirectoryId;
  directory.parentId = kRootId;
  directory.name = "d\x01ir";
  directory.attributes = kDirectoryAttribute;
  items.push_back(directory);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Item file;
    file.id = 100 + static_cast<std::int64_t>(i);
    file.parentId = kDirectoryId;
    file.name = cases[i].name;
    file.size = i;
    items.push_back(file);
  }
  std::vector<PartitionListing> partitions(1);
  partitions[0].tree = FileTree(items);
  ListOptions options;
  options.recursive = true;
  options.fullPath = true;

  std::istringstream text(Printed(WriteText, partitions, options));
  std::map<std::int64_t, std::string> textPaths;
  for (std::string line; std::getline(text, line);) {
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    textPaths[std::stoll(line.substr(4, tab - 5))] = line.substr(tab + 1);
  }
  std::istringstream json(Printed(WriteJsonLines, partitions, options));
  std::map<std::int64_t, nlohmann::json> jsonLines;
  for (std::string line; std::getline(json, line);) {
    const nlohmann::json object = nlohmann::json::parse(line);
    if (object["type"] != "partition" && object["type"] != "summary")
      jsonLines[object["id"].get<std::int64_t>()] = object;
  }
  ASSERT_EQ(textPaths.size(), std::size(cases) + 1);
  ASSERT_EQ(jsonLines.size(), std::size(cases) + 1);
  EXPECT_EQ(textPaths[kDirectoryId], "d\\x01ir");
  EXPECT_EQ(jsonLines[kDirectoryId]["path"], "/d\x01ir");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::int64_t id = 100 + static_cast<std::int64_t>(i);
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(textPaths[id], "d\\x01ir/" + cases[i].text);
    EXPECT_EQ(jsonLines[id]["name"], cases[i].json);
    EXPECT_EQ(jsonLines[id]["path"], "/d\x01ir/" + cases[i].json);
    EXPECT_EQ(jsonLines[id]["size"], i);
    EXPECT_EQ(jsonLines[id]["parent"], kDirectoryId);
  }
}

// A listing of thousands of entries is formatted in chunks on several
// threads, from a tree whose folders were sorted on several threads: its
// lines still follow the tree's walk, each once, with its own values.
TEST(ListingLines, LongListingsFollowTheTreeWalk) {
  ItemList items;
  for (std::int64_t directory = 0; directory < 3; ++directory) {
    Item folder;
    folder.id = 2 + directory;
    folder.parentId = kRootId;
    folder.name = "dir" + std::to_string(directory);
    folder.attributes = kDirectoryAttribute;
    items.push_back(folder);
    // The multiplier shares no factor with 6007, so the 6000 names in a folder are distinct. For i
    // of 1 and 4 they are f1912.bin and f1641.bin, which sort against the identifiers.
    for (std::int64_t i = 0; i < 6000; ++i) {
      Item file;
      // Steps of 10,000 between folders leave room for 6000 files each without identifiers
      // meeting.
      file.id = 0x60000000 + directory * 10'000 + i;
      file.parentId = folder.id;
      // Names that do not sort as the identifiers do.
      file.name = "f" + std::to_string((i * 7919) % 6007) + ".bin";
      file.size = static_cast<std::uint64_t>(i) + 1;
      file.runs = {{100 + i, 1}};
      items.push_back(file);
    }
  }
  std::vector<PartitionListing> partitions(1);
  partitions[0].tree = FileTree(items);
  partitions[0].geometry = {1 << 20, 16384};
  const FileTree& tree = partitions[0].tree;
  // Holds tree positions in walk order, the reference for both formats below.
  std::vector<std::size_t> walk;
  tree.Walk([&](std::size_t index) { walk.push_back(index); });
  ASSERT_EQ(walk.size(), items.size());
  ListOptions options;
  options.recursive = true;
  options.fullPath = true;

  std::istringstream text(Printed(WriteText, partitions, options));
  std::size_t line = 0;
  for (std::string got; std::getline(text, got); ++line) {
    // Checked before the index is used, so a surplus line fails the test instead of reading past
    // the walk.
    ASSERT_LT(line, walk.size());
    const Item& item = tree.ItemAt(walk[line]);
    ASSERT_EQ(got, fmt::format("{} {}:\t{}", item.IsDirectory() ? "d/d" : "r/r", item.id,
                               tree.PathOf(walk[line]).substr(1)));
  }
  EXPECT_EQ(line, walk.size());

  std::istringstream json(Printed(WriteJsonLines, partitions, options));
  std::vector<nlohmann::json> objects;
  for (std::string got; std::getline(json, got);) objects.push_back(nlohmann::json::parse(got));
  // The two extra objects are the partition line in front and the summary at the end, which is why
  // entry i is found at i + 1 below.
  ASSERT_EQ(objects.size(), walk.size() + 2);
  EXPECT_EQ(objects.front()["type"], "partition");
  EXPECT_EQ(objects.back()["entries"], walk.size());
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const Item& item = tree.ItemAt(walk[i]);
    const nlohmann::json& object = objects[i + 1];
    ASSERT_EQ(object.at("id"), item.id) << i;
    ASSERT_EQ(object.at("path"), tree.PathOf(walk[i]));
    ASSERT_EQ(object.at("size"), item.size);
    // Folders were given no runs, so runs[0] exists for files only.
    if (!item.IsDirectory()) {
      ASSERT_EQ(object.at("runs"),
                nlohmann::json::parse(fmt::format("[[{},1]]", item.runs[0].first)));
      // The image offset is the partition's start plus cluster times cluster size: cluster 100
      // gives 1048576 + 1638400 = 2686976. The length is the file's size, not the full cluster, as
      // no file here exceeds 6000 bytes. Comparing the dumped text works because the library
      // writes object keys in sorted order.
      ASSERT_EQ(object.at("byte_runs").dump(),
                fmt::format(R"([{{"file_offset":0,"img_offset":{},"len":{}}}])",
                            (1 << 20) + item.runs[0].first * 16384, item.size));
    }
  }
}

// A line's path is built from its folder's, kept between lines: it must
// follow the walk into a subfolder and back out to the folder's next files,
// into the orphans, and from one partition's tree to another's, whose
// entries have the same positions.
TEST(ListingLines, JsonPathsFollowTheWalkInAndOutOfFolders) {
  const auto entry = [](std::int64_t id, std::int64_t parent, std::string name, bool folder) {
    Item item;
    item.id = id;
    item.parentId = parent;
    item.name = std::move(name);
    item.attributes = folder ? kDirectoryAttribute : 0;
    return item;
  };
  std::vector<PartitionListing> partitions(2);
  for (std::size_t p = 0; p < partitions.size(); ++p) {
    // Both trees share identifiers and positions, so only this mark reveals a folder path carried
    // over from the first partition.
    const std::string mark = p == 0 ? "" : "second ";
    partitions[p].number = static_cast<int>(p) + 1;
    partitions[p].tree = FileTree({
        entry(2, kRootId, mark + "top", true),
        entry(10, 2, "a", false),
        entry(3, 2, "b", true),
        entry(11, 3, "x", false),
        entry(4, 3, "deeper", true),
        entry(12, 4, "y", false),
        entry(13, 2, "c", false),
        entry(14, 99, mark + "lost", false),  // its folder never arrived
        entry(5, 98, "stray", true),
        entry(15, 5, "z", false),
        entry(16, kRootId, "r", false),
    });
  }
  // Default options are enough here: JSON lines carry the full path and cover subfolders without
  // either option being set.
  std::istringstream json(Printed(WriteJsonLines, partitions, ListOptions{}));
  std::size_t entries = 0;
  for (std::string line; std::getline(json, line);) {
    const nlohmann::json object = nlohmann::json::parse(line);
    if (object["type"] == "partition" || object["type"] == "summary") continue;
    // Partition numbers start at 1 and vector positions at 0.
    const FileTree& tree = partitions.at(object["partition"].get<std::size_t>() - 1).tree;
    const std::optional<std::size_t> index = tree.FindId(object["id"].get<std::int64_t>());
    ASSERT_TRUE(index.has_value()) << line;
    EXPECT_EQ(object["path"], tree.PathOf(*index)) << line;
    ++entries;
  }
  // Without this count, lines that were never written would go unnoticed, since the loop only
  // checks those it finds.
  EXPECT_EQ(entries, 2 * partitions[0].tree.Items().size());
  // Literal paths anchor the test, as the loop compares the writer with PathOf and would miss an
  // error common to both. Identifier 15 lies in a folder whose parent is absent, hence the orphan
  // root.
  EXPECT_EQ(partitions[1].tree.PathOf(*partitions[1].tree.FindId(12)), "/second top/b/deeper/y");
  EXPECT_EQ(partitions[0].tree.PathOf(*partitions[0].tree.FindId(15)), "/$OrphanFiles/stray/z");
}

TEST(CopyProgress, SaysFilesAndBytesOfTheTotalThenRateAndTimeLeft) {
  struct Case {
    std::uint64_t files, filesTotal, bytes, bytesTotal;
    double seconds;
    const char* line;
  };
  const Case cases[] = {
      // Too soon for a rate, or nothing copied yet.
      {0, 66, 0, 18 << 20, 0.1, "copy: 0 of 66 files, 0 B of 18.0 MiB"},
      {3, 66, 512, 18 << 20, 0.4, "copy: 3 of 66 files, 512 B of 18.0 MiB"},
      {0, 66, 0, 18 << 20, 5, "copy: 0 of 66 files, 0 B of 18.0 MiB"},
      // 6 MiB in 2 s: 3 MiB/s, and 12 MiB left take 4 s.
      {22, 66, 6 << 20, 18 << 20, 2,
       "copy: 22 of 66 files, 6.0 MiB of 18.0 MiB  3.0 MiB/s  0:00:04 left"},
      // Hours and minutes of what is left.
      {1, 100000, 1 << 20, 3601ull << 20, 1,
       "copy: 1 of 100000 files, 1.0 MiB of 3.5 GiB  1.0 MiB/s  1:00:00 left"},
      // All bytes copied: no time left to tell.
      {66, 66, 18 << 20, 18 << 20, 3, "copy: 66 of 66 files, 18.0 MiB of 18.0 MiB  6.0 MiB/s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CopyProgressLine(c.files, c.filesTotal, c.bytes, c.bytesTotal, c.seconds), c.line);
}

TEST(ProgressJson, OneLineHoldsTheStepItsCountsRateAndTimeLeft) {
  const auto step = [](const char* name, const char* unit, std::uint64_t done,
                       std::uint64_t total) {
    TerminalProgress::Step s;
    s.name = name;
    s.unit = unit;
    s.done = done;
    s.total = total;
    return s;
  };
  TerminalProgress::Step walk = step("walk", "blocks", 300, 0);
  walk.volumeBlocks = 8192;
  walk.walk = {"live walk", 2, 1048576};
  TerminalProgress::Step copy = step("copy", "bytes", 6 << 20, 18 << 20);
  copy.filesDone = 22;
  copy.filesTotal = 66;
  struct Case {
    TerminalProgress::Step step;
    double seconds;
    bool final;
    const char* line;
  };
  const Case cases[] = {
      // Too soon for a rate, so for the time left.
      {step("scan", "bytes", 4 << 20, 64 << 20), 0.2, false,
       R"({"type":"progress","step":"scan","done":4194304,"total":67108864,"unit":"bytes",)"
       R"("rate":null,"eta":null,"final":false})"},
      // 16 MiB in 2 s, 48 MiB left: 6 s.
      {step("scan", "bytes", 16 << 20, 64 << 20), 2, false,
       R"({"type":"progress","step":"scan","done":16777216,"total":67108864,"unit":"bytes",)"
       R"("rate":8388608,"eta":6,"final":false})"},
      // All done: nothing left, whatever the rate.
      {step("scan", "bytes", 64 << 20, 64 << 20), 0.1, true,
       R"({"type":"progress","step":"scan","done":67108864,"total":67108864,"unit":"bytes",)"
       R"("rate":null,"eta":0,"final":true})"},
      // A walk's total is not known, nor therefore the time left.
      {walk, 3, false,
       R"({"type":"progress","step":"live walk","partition":2,"image_byte":1048576,)"
       R"("volume_blocks":8192,"done":300,"total":null,"unit":"blocks","rate":100,"eta":null,)"
       R"("final":false})"},
      {copy, 2, false,
       R"({"type":"progress","step":"copy","done":6291456,"total":18874368,"unit":"bytes",)"
       R"("files":22,"files_total":66,"rate":3145728,"eta":4,"final":false})"},
  };
  for (const Case& c : cases) {
    const std::string line = ProgressJsonLine(c.step, c.seconds, c.final);
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(Filetime, ConvertsToUnixAndIsoForms) {
  struct Case {
    // Counts 100-nanosecond ticks from 1601. Dividing by ten million and subtracting 11644473600
    // gives Unix seconds, so the first case comes to 0. The ISO form prints seven decimals, one
    // per tick, and drops them when they are all zero. The largest value checks that no step
    // overflows.
    std::uint64_t filetime;
    std::int64_t unix;
    const char* iso;
  };
  const Case cases[] = {
      {116444736000000000ull, 0, "1970-01-01T00:00:00Z"},
      {132539328000000000ull, 1609459200, "2021-01-01T00:00:00Z"},
      {132539328001234567ull, 1609459200, "2021-01-01T00:00:00.1234567Z"},
      {1ull, -11644473600, "1601-01-01T00:00:00.0000001Z"},
      {125911584000000000ull, 946684800, "2000-01-01T00:00:00Z"},
      {0xFFFFFFFFFFFFFFFFull, 1833029933770, "60056-05-28T05:36:10.9551615Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FiletimeToUnixSeconds(c.filetime), c.unix) << c.iso;
    EXPECT_EQ(FiletimeToIso8601(c.filetime), c.iso);
  }
  // Plain conversion would give -11644473600 here, so zero is a case of its own.
  EXPECT_EQ(FiletimeToUnixSeconds(0), 0);  // unset stays unset
}

}  // namespace
}  // namespace refsdig::host
