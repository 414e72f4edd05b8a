// The DFXML listing validates against the DFXML schema, read from beside the
// checkout (../shared/dfxml-schema), for the quick and the complete search,
// for one directory, and for names from disk that XML cannot hold raw.
#include <gtest/gtest.h>

#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunProgram;
using test::RunTool;
using test::ToolRun;

// Returns nothing when the schema is absent, which lets the tests skip. The error_code form keeps
// a path that cannot be examined from throwing.
std::optional<fs::path> SchemaFile() {
  const fs::path schema =
      fs::path(REFSDIG_SOURCE_DIR) / ".." / "shared" / "dfxml-schema" / "dfxml.xsd";
  std::error_code error;
  if (!fs::is_regular_file(schema, error)) return std::nullopt;
  return schema;
}

// This is a macro because GTEST_SKIP returns from the function it stands in: inside a helper it
// would leave the helper and the test would run on. It must come first in a test, since
// SchemaComplaints dereferences SchemaFile() without checking it.
#define REQUIRE_SCHEMA_AND_XMLLINT()                                                          \
  do {                                                                                        \
    if (!SchemaFile()) {                                                                      \
      GTEST_SKIP() << "the DFXML schema is not beside the checkout (../shared/dfxml-schema)"; \
    }                                                                                         \
    if (std::string(XMLLINT_PATH).empty()) {                                                  \
      GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";                             \
    }                                                                                         \
  } while (false)

// What xmllint says of the document; empty when it validates.
std::string SchemaComplaints(const std::string& document, const test::TempDir& scratch) {
  const fs::path file = scratch / "listing.xml";
  // The temporary stream is destroyed at the end of this statement, so the document is flushed and
  // closed before xmllint opens it.
  std::ofstream(file, std::ios::binary) << document;
  const ToolRun lint = RunProgram(
      XMLLINT_PATH, {"--noout", "--nonet", "--schema", SchemaFile()->string(), file.string()},
      scratch.Path());
  // The exit status decides, because xmllint writes to stderr for a valid document too. Adding the
  // status keeps the result from being empty when xmllint fails without a word.
  return lint.status == 0 ? std::string()
                          : lint.err + " (status " + std::to_string(lint.status) + ")";
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The searched text must not be
// empty, as the position would then never advance.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(Dfxml, ValidatesAgainstTheSchema) {
  REQUIRE_SCHEMA_AND_XMLLINT();
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset());
  ASSERT_TRUE(disk);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Each case adds its arguments to the same ls command, so the document is validated for both
  // ways of searching and for listings narrowed to a partition, a directory or deleted entries.
  const Case cases[] = {
      {"quick search", {"-o", disk->Offset(0)}},
      {"second volume", {"-o", disk->Offset(1)}},
      {"complete search", {"--complete"}},
      {"one partition again", {"--complete", "--partition", "2"}},
      {"one directory", {"-o", disk->Offset(0), "/Documents"}},
      {"deleted only", {"-o", disk->Offset(0), "-d"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ls", disk->Image(), "--format", "dfxml", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = RunTool(args, disk->dir.Path());
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(SchemaComplaints(run.out, disk->dir), "") << c.name;
    // A document without entries could also validate, so each case must list something.
    EXPECT_GT(Count(run.out, "<fileobject>"), 0u) << c.name;
    // Every entry says its state in our namespace, beside DFXML's own flags.
    EXPECT_EQ(Count(run.out, "<refsdig:state>"), Count(run.out, "<fileobject>")) << c.name;
    // The two marks for a deleted entry must agree in number. In a listing with no deleted entries
    // both counts are zero, which is fine.
    EXPECT_EQ(Count(run.out, "<refsdig:state>deleted</refsdig:state>"),
              Count(run.out, "<unalloc>1</unalloc>"))
        << c.name;
  }
}

TEST(Dfxml, NamesXmlCannotHoldRawStillValidate) {
  REQUIRE_SCHEMA_AND_XMLLINT();
  mk::DiskDescription spec;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 32 * 1024 * 1024 / 512;
  // The label holds markup characters as well, so text that describes the volume is tested along
  // with file names.
  volume.label = "<&>";
  // The names cover markup characters, both kinds of quote, the "]]>" that XML forbids in plain
  // text, and a tab. The bytes 0x01 and 0x1f are not allowed in XML 1.0 even as character
  // references, so escaping alone cannot carry them.
  const std::vector<std::string> names = {"a<b>&c.txt", "quote\"'.txt", "]]>.txt",
                                          "ctl\x01\x1f.txt", "tab\there"};
  for (const std::string& name : names) {
    mk::FileDescription file;
    file.name = name;
    file.size = 10;
    volume.root.files.push_back(file);
  }
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  const ToolRun run =
      RunTool({"ls", disk->Image(), "-o", "2048", "--format", "dfxml"}, disk->dir.Path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(SchemaComplaints(run.out, disk->dir), "");
  // The files lie in the root with no folders, so there must be exactly five entries: no name may
  // cause its file to be dropped.
  EXPECT_EQ(Count(run.out, "<fileobject>"), names.size());
  // Validation cannot tell whether a name was escaped twice, so one is compared in full. Escaping
  // "&" after "<" would turn "&lt;" into "&amp;lt;".
  EXPECT_NE(run.out.find("<filename>a&lt;b&gt;&amp;c.txt</filename>"), std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace refsdig::host
