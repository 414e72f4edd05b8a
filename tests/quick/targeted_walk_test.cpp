// The point lookup on writer-built volumes: what it finds is what the quick
// search finds of the same item, what it refuses says where, and it reads
// only the tables on the way.
#include "refsdig/point_lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "refsdig/refsdig.h"
#include "tests/support/memory_device.h"
#include "tests/support/recording_receiver.h"
#include "tests/support/writer_images.h"
#include "tools/image_writer.h"

namespace refsdig {
namespace {

namespace mk = refsdig::mkimage;
using test::MemoryDevice;
using test::ReceivedNode;
using test::RecordingReceiver;
using test::WriterFile;

// The writer's disk description and each MemoryDevice here must use the same sector size, or the
// sector numbers logged and failed on the device would no longer match the block numbers in the
// manifest.
constexpr std::uint32_t kSectorSize = 512;
// Turns a manifest block number into a byte offset in the image. The volume starts at byte 0 of
// the image, so block 3 lies at 3 * 16384 = 49152, which is sector 96.
constexpr std::uint64_t kBlockBytes = 16 * 1024;
// Byte offset, within a table block, of the 8-byte object identifier. One test prints it when a
// read is out of place, another damages it.
constexpr std::size_t kHeaderObjectIdAt = 24;

// A deep path, a directory whose table needs index nodes, an object table
// of several leaves, a deleted file and a name that differs only in case.
mk::DiskDescription LookupDisk(mk::ObjectKeyForm keys = mk::ObjectKeyForm::kIdInHighHalf,
                               mk::BranchForm branches = mk::BranchForm::kBlockReferenceKey) {
  mk::DiskDescription disk;
  disk.sector_size = kSectorSize;
  disk.seed = 11;
  mk::VolumeDescription& v = disk.volumes.emplace_back();
  // 192 MiB in sectors of 512 bytes: 393216 sectors.
  v.sector_count = 192ull * 1024 * 1024 / kSectorSize;
  v.label = "Lookups";
  v.object_key_form = keys;
  v.branch_form = branches;
  v.root.files.push_back(WriterFile("top.txt", 3'000));
  v.root.files.push_back(WriterFile("Mixed.TXT", 10));
  v.root.files.push_back(
      WriterFile("gone.txt", 2'000, 1, mk::ExtentForm::kAuto, mk::ItemState::kDeletedInSlack));
  // Each round adds one directory inside the one added before, so "at" ends on "e" and the path is
  // /a/b/c/d/e.
  mk::DirectoryDescription* at = &v.root;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    at = &at->directories.emplace_back();
    at->name = name;
  }
  // "at" must be used before more directories are added to the root: if that list is a vector,
  // growing it may move "a" and leave a pointer to anything within it dangling. For the same
  // reason "wide" gets its files before the siblings are added.
  at->files.push_back(WriterFile("deep.txt", 70'000, 3, mk::ExtentForm::kChildBlocks));
  mk::DirectoryDescription& wide = v.root.directories.emplace_back();
  wide.name = "wide";
  // Names run from f1000.bin to f1699.bin. Starting at 1000 keeps them all equally long; the tests
  // below name files from this range, so a smaller count would break them.
  for (int i = 0; i < 700; ++i)
    wide.files.push_back(WriterFile("f" + std::to_string(1000 + i) + ".bin", 100));
  // Directories s1000 to s1399, each with a file of its own. Their number is what spreads the
  // object table over several leaves, and the listing of "/" counts on exactly 400.
  for (int i = 0; i < 400; ++i) {
    mk::DirectoryDescription& sibling = v.root.directories.emplace_back();
    sibling.name = "s" + std::to_string(1000 + i);
    sibling.files.push_back(WriterFile("x.txt", 50));
  }
  return disk;
}

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened gives an
// empty vector, not an error.
std::vector<std::uint8_t> ReadImage(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits an absolute path at its slashes. The scan starts at 1 to pass over the leading slash, so
// "/" gives no components and "/a/b" gives "a" and "b". A doubled slash would give an empty
// component.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start < path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Filled in place by LookUp, because the lookup is given the address of the receiver.
struct Looked {
  ReFSLookupAnswer answer;
  RecordingReceiver receiver;
};

void LookUp(ISectorDevice& device, const std::string& path, bool list, Looked& out) {
  const std::vector<std::string> names = Components(path);
  std::vector<const char*> pointers;
  // These pointers lead into the strings of "names", which must therefore stay alive and unchanged
  // until the lookup returns.
  for (const std::string& name : names) pointers.push_back(name.c_str());
  ReFSLookupQuestion question;
  question.components = pointers.data();
  question.componentCount = pointers.size();
  question.listEntries = list;
  out.answer = LookUpReFSItem(&device, question, &out.receiver);
}

// The image is written and walked once for the whole suite, and the tests share the manifest, the
// bytes and the walk's result through static pointers. A test must leave all three as they are:
// damage goes into a device or a local copy of the bytes, else the outcome would depend on the
// order of the tests.
class PointLookupTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    manifest_ = new mk::Manifest(test::WriteWriterImage(LookupDisk(), "lookup", "volume"));
    image_ = new std::vector<std::uint8_t>(ReadImage(test::WriterImagePath("lookup", "volume")));
    // What the whole quick walk hands over, by path, for comparison.
    MemoryDevice device(*image_, kSectorSize);
    IQuickFileSystemSearchController* search = KyCreateReFSQuickSearcher(nullptr);
    RecordingReceiver receiver;
    search->SetNodeReceiver(&receiver);
    ProgressStub progress;
    ASSERT_EQ(search->Search(&device, &progress), 0u);
    walked_ = new std::map<std::string, ReceivedNode>;
    // Finds a node's parent by its id. The pointers lead into the receiver's log, which must not
    // grow while they are in use; of several nodes with one id the last is kept.
    std::map<std::int64_t, const ReceivedNode*> byId;
    for (const ReceivedNode& n : receiver.log) byId[n.id] = &n;
    for (const ReceivedNode& n : receiver.log) {
      // Only live items get a path, so looking up the deleted file or the root in walked_ finds
      // nothing.
      if (n.deleted || n.how == ReceivedNode::kRoot) continue;
      std::string path;
      // Builds the path from the item upwards, putting each parent's name in front: "/deep.txt",
      // then "/e/deep.txt", up to "/a/b/c/d/e/deep.txt". It stops below the root, whose name is
      // not part of the path, and also at a parent that the walk did not report.
      for (const ReceivedNode* at = &n; at;) {
        path = "/" + at->name + path;
        const auto parent = byId.find(at->parent);
        at = parent == byId.end() || parent->second->how == ReceivedNode::kRoot ? nullptr
                                                                                : parent->second;
      }
      (*walked_)[path] = n;
    }
    delete search;
  }
  // walked_ is still null if the walk failed during set-up; deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete manifest_;
    delete image_;
    delete walked_;
  }

  // Gives the same answers on each call, so the walk's result cannot depend on its progress
  // object.
  class ProgressStub final : public IProgress {
   public:
    std::int32_t ReportProgress(ProgressReport*) override { return 0; }
    std::int32_t IsActive() override { return 1; }
    std::int32_t GetRunState() override { return 1; }
    void Reserved4() override {}
  };

  static const mk::ManifestVolume& Volume() { return manifest_->volumes.at(0); }
  // Throws instead of returning a default, so a mistyped path in a test table fails with that path
  // as the message. The reference leads into the shared manifest.
  static const mk::ManifestItem& Item(const std::string& path) {
    for (const mk::ManifestItem& item : Volume().items)
      if (item.path == path) return item;
    throw std::out_of_range(path);
  }

  static mk::Manifest* manifest_;
  static std::vector<std::uint8_t>* image_;
  static std::map<std::string, ReceivedNode>* walked_;
};
mk::Manifest* PointLookupTest::manifest_ = nullptr;
std::vector<std::uint8_t>* PointLookupTest::image_ = nullptr;
std::map<std::string, ReceivedNode>* PointLookupTest::walked_ = nullptr;

TEST_F(PointLookupTest, ResolvesPathsAsTheWalkFindsThem) {
  struct Case {
    const char* path;
    ReFSLookupOutcome outcome;
    // How many leading components were matched before the lookup stopped. "/a/b/nothing/x" gives
    // 2; "/top.txt/x" gives 1, since the file itself is matched and only then found not to be a
    // directory.
    std::uint32_t resolved;
  };
  const Case kCases[] = {
      {"/top.txt", ReFSLookupOutcome::Found, 1},
      {"/a/b/c/d/e/deep.txt", ReFSLookupOutcome::Found, 6},
      {"/wide/f1650.bin", ReFSLookupOutcome::Found, 2},
      {"/s1399/x.txt", ReFSLookupOutcome::Found, 2},
      {"/s1000/x.txt", ReFSLookupOutcome::Found, 2},
      {"/a/b", ReFSLookupOutcome::Found, 2},
      {"/", ReFSLookupOutcome::Found, 0},
      {"/missing", ReFSLookupOutcome::NotFound, 0},
      {"/gone.txt", ReFSLookupOutcome::NotFound, 0},   // only a remnant in free space
      {"/mixed.txt", ReFSLookupOutcome::NotFound, 0},  // names are compared byte for byte
      {"/a/b/nothing/x", ReFSLookupOutcome::NotFound, 2},
      {"/top.txt/x", ReFSLookupOutcome::NotADirectory, 1},
      {"/a/b/c/d/e/deep.txt/more", ReFSLookupOutcome::NotADirectory, 6},
  };
  for (const Case& c : kCases) {
    MemoryDevice device(*image_, kSectorSize);
    Looked looked;
    LookUp(device, c.path, false, looked);
    EXPECT_EQ(looked.answer.outcome, c.outcome) << c.path;
    EXPECT_EQ(looked.answer.componentsResolved, c.resolved) << c.path;
    EXPECT_EQ(looked.answer.refusalCount, 0u) << c.path;
    // The volume's record and a first node bearing its label are expected for each outcome in the
    // table, even when the item is not found.
    ASSERT_TRUE(looked.answer.record) << c.path;
    ASSERT_FALSE(looked.receiver.log.empty()) << c.path;
    EXPECT_EQ(looked.receiver.log.front().label, "Lookups") << c.path;
    // There is nothing to compare for an item that was not found, and walked_ has no entry for the
    // root, so at() would throw for "/".
    if (c.outcome != ReFSLookupOutcome::Found || std::string(c.path) == "/") continue;
    // The item is the last node handed over, and the walk's node of it.
    const ReceivedNode& found = looked.receiver.log.back();
    const ReceivedNode& walked = walked_->at(c.path);
    EXPECT_EQ(found.name, walked.name) << c.path;
    EXPECT_EQ(found.size, walked.size) << c.path;
    EXPECT_EQ(found.attributes, walked.attributes) << c.path;
    EXPECT_EQ(found.created, walked.created) << c.path;
    EXPECT_EQ(found.modified, walked.modified) << c.path;
    EXPECT_FALSE(found.deleted) << c.path;
    // The counts must agree before the loop indexes both lists with the same r.
    ASSERT_EQ(found.runs.size(), walked.runs.size()) << c.path;
    for (std::size_t r = 0; r < found.runs.size(); ++r) {
      EXPECT_EQ(found.runs[r].Start, walked.runs[r].Start) << c.path;
      EXPECT_EQ(found.runs[r].Length, walked.runs[r].Length) << c.path;
    }
  }
}

// Builds from the manifest the set of blocks a lookup may touch, then holds each read in the
// device's log against it. The set is an upper bound: an allowed block that is not read is no
// failure.
TEST_F(PointLookupTest, ReadsOnlyTheTablesOnItsWay) {
  struct Case {
    const char* path;
    std::vector<const char*> directories;  // whose tables it may read
  };
  const Case kCases[] = {
      {"/a/b/c/d/e/deep.txt", {"/", "/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/c/d/e"}},
      {"/s1399/x.txt", {"/", "/s1399"}},
      {"/wide/f1001.bin", {"/", "/wide"}},
  };
  const mk::ManifestVolume& volume = Volume();
  const std::uint64_t perBlock = volume.sectors_per_block;
  std::uint64_t walkedBlocks = 0;
  {
    MemoryDevice device(*image_, kSectorSize);
    IQuickFileSystemSearchController* search = KyCreateReFSQuickSearcher(nullptr);
    RecordingReceiver receiver;
    search->SetNodeReceiver(&receiver);
    ProgressStub progress;
    ASSERT_EQ(search->Search(&device, &progress), 0u);
    // Counts whole blocks, also where one request covers several: with 32 sectors to a block, a
    // request of 64 counts as 2, and a single boot sector as 0.
    for (const MemoryDevice::Read& read : device.ReadLog()) walkedBlocks += read.count / perBlock;
    delete search;
  }
  for (const Case& c : kCases) {
    // The tables of these two objects are allowed for any path; those of the directories on the
    // path are added to them.
    std::set<std::uint64_t> objects{2, 0x500};
    for (const char* directory : c.directories) objects.insert(Item(directory).object_id);
    std::set<std::uint64_t> allowed{volume.superblock_block, volume.checkpoint_blocks[0],
                                    volume.checkpoint_blocks[1]};
    for (const mk::ManifestTable& table : volume.tables)
      if (objects.count(table.object_id)) allowed.insert(table.blocks.begin(), table.blocks.end());
    // The blocks the manifest lists for the file's extents are allowed as well, beside the
    // directory tables.
    const mk::ManifestItem& file = Item(c.path);
    allowed.insert(file.extent_blocks.begin(), file.extent_blocks.end());

    MemoryDevice device(*image_, kSectorSize);
    Looked looked;
    LookUp(device, c.path, false, looked);
    ASSERT_EQ(looked.answer.outcome, ReFSLookupOutcome::Found) << c.path;
    std::uint64_t blocks = 0;
    for (const MemoryDevice::Read& read : device.ReadLog()) {
      // The boot sector, alone.
      if (read.first == 0 && read.count == 1) continue;
      // Apart from the boot sector, the lookup must read exactly one aligned block at a time. Only
      // then does the division below name the one block that was read.
      ASSERT_EQ(read.first % perBlock, 0u) << c.path;
      ASSERT_EQ(read.count, perBlock) << c.path;
      const std::uint64_t block = read.first / perBlock;
      // Read from the image only to name the object in a failure message. memcpy is used because
      // the bytes carry no alignment for a 64-bit integer.
      std::uint64_t object = 0;
      std::memcpy(&object, image_->data() + block * kBlockBytes + kHeaderObjectIdAt, sizeof object);
      EXPECT_TRUE(allowed.count(block))
          << c.path << ": block " << block << " of object " << std::hex << object;
      ++blocks;
    }
    // The object table alone has more leaves than one, and the whole walk
    // reads every table.
    EXPECT_LT(blocks * 10, walkedBlocks) << c.path;
    // At least one block for each directory on the path, so 6 for deep.txt. This keeps the upper
    // bound above from passing on a count that is too low.
    EXPECT_GE(looked.answer.blocksRead, c.directories.size()) << c.path;
  }
}

TEST_F(PointLookupTest, ListsTheLiveEntriesOfADirectory) {
  struct Case {
    const char* path;
    std::size_t entries;
  };
  // The root holds 2 live files, "a", "wide" and the 400 siblings, 404 in all. The deleted
  // gone.txt is not counted.
  const Case kCases[] = {{"/wide", 700}, {"/a/b/c/d/e", 1}, {"/", 2 + 1 + 1 + 400}};
  for (const Case& c : kCases) {
    MemoryDevice device(*image_, kSectorSize);
    Looked looked;
    LookUp(device, c.path, true, looked);
    ASSERT_EQ(looked.answer.outcome, ReFSLookupOutcome::Found) << c.path;
    // The closing slash keeps the directory itself out, and an entry counts only if no further
    // slash follows. Under "/a/b/", "/a/b/c" is an entry and "/a/b/c/d" is not.
    const std::string prefix = std::string(c.path) == "/" ? "/" : std::string(c.path) + "/";
    std::set<std::string> expected;
    for (const auto& [path, node] : *walked_)
      if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos)
        expected.insert(node.name);
    // Checks the expectation itself first, so that two empty sets cannot pass as equal.
    ASSERT_EQ(expected.size(), c.entries) << c.path;
    // The entries are the nodes under the directory's node.
    const std::vector<std::string> names = Components(c.path);
    // The entries of the root have 1 as their parent, and "/" has no components, so the value
    // stays. For other paths the first added directory with the last component's name is taken,
    // which is enough only while no other directory on the way has that name.
    std::int64_t directoryId = 1;
    for (const ReceivedNode& node : looked.receiver.log)
      if (!names.empty() && node.how == ReceivedNode::kAdded && node.IsDirectory() &&
          node.name == names.back()) {
        directoryId = node.id;
        break;
      }
    std::set<std::string> listed;
    for (const ReceivedNode& node : looked.receiver.log)
      if (node.how == ReceivedNode::kAdded && node.parent == directoryId) listed.insert(node.name);
    EXPECT_EQ(listed, expected) << c.path;
  }
}

// Either place of the object identifier in the object table's keys, and
// index nodes keyed by their children's largest names.
TEST(PointLookupForms, FindsItemsWhateverTheKeyAndBranchForm) {
  struct Case {
    const char* name;
    mk::ObjectKeyForm keys;
    mk::BranchForm branches;
  };
  const Case kCases[] = {
      {"id in the low half", mk::ObjectKeyForm::kIdInLowHalf, mk::BranchForm::kBlockReferenceKey},
      {"largest child keys", mk::ObjectKeyForm::kIdInHighHalf, mk::BranchForm::kLargestChildKey},
  };
  // Each round writes over the same image, so it is read back at once. It has its own name,
  // "forms", to leave the fixture's image alone.
  for (const Case& c : kCases) {
    test::WriteWriterImage(LookupDisk(c.keys, c.branches), "lookup", "forms");
    const std::vector<std::uint8_t> image = ReadImage(test::WriterImagePath("lookup", "forms"));
    for (const char* path : {"/a/b/c/d/e/deep.txt", "/wide/f1699.bin", "/s1399/x.txt"}) {
      MemoryDevice device(image, kSectorSize);
      Looked looked;
      LookUp(device, path, false, looked);
      EXPECT_EQ(looked.answer.outcome, ReFSLookupOutcome::Found) << c.name << " " << path;
      EXPECT_EQ(looked.answer.refusalCount, 0u) << c.name << " " << path;
    }
  }
}

// Damages the table of /a/b/c, in the middle of the path to deep.txt, and expects the refusal to
// name that very block.
TEST_F(PointLookupTest, DamageOnTheWayIsARefusalWithItsField) {
  const std::uint64_t perBlock = Volume().sectors_per_block;
  const std::uint64_t c = Item("/a/b/c").object_id;
  // 0 stands for "no table found"; the check after the loop stops the test before block 0 could be
  // damaged instead.
  std::uint64_t cTable = 0;
  for (const mk::ManifestTable& table : Volume().tables)
    if (table.object_id == c) cTable = table.root_block;
  ASSERT_NE(cTable, 0u);
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // block and its size in sectors as arguments.
    void (*breakIt)(MemoryDevice&, std::uint64_t block, std::uint64_t perBlock);
    DamageKind kind;
    const char* field;
  };
  const Case kCases[] = {
      {"another object's header",
       [](MemoryDevice& d, std::uint64_t block, std::uint64_t) {
         // Flipping one bit is enough to make the identifier differ from the object the lookup
         // asked for.
         d.Bytes()[block * kBlockBytes + kHeaderObjectIdAt] ^= 0x01;
       },
       DamageKind::BlockHeader, "object id"},
      {"an unreadable block",
       [](MemoryDevice& d, std::uint64_t block, std::uint64_t perBlock) {
         // Fails only the second sector: one bad sector must make the whole block count as
         // unreadable.
         d.FailSector(block * perBlock + 1);
       },
       DamageKind::BlockUnreadable, "block number"},
  };
  for (const Case& k : kCases) {
    // A new device for each case, so that the refusal seen comes from this case's damage alone.
    MemoryDevice device(*image_, kSectorSize);
    k.breakIt(device, cTable, perBlock);
    Looked looked;
    LookUp(device, "/a/b/c/d/e/deep.txt", false, looked);
    EXPECT_EQ(looked.answer.outcome, ReFSLookupOutcome::Damaged) << k.name;
    // "c" was named by its link in "b"; its own table is what failed.
    EXPECT_EQ(looked.answer.componentsResolved, 3u) << k.name;
    // Must hold before refusals[0] is read.
    ASSERT_GE(looked.answer.refusalsKept, 1u) << k.name;
    const DamageRefusal& refusal = looked.answer.refusals[0];
    EXPECT_EQ(refusal.Kind, k.kind) << k.name;
    EXPECT_EQ(refusal.Block, cTable) << k.name;
    EXPECT_STREQ(refusal.Field, k.field) << k.name;
    // A path that does not pass the damage does not see it.
    Looked beside;
    LookUp(device, "/wide/f1001.bin", false, beside);
    EXPECT_EQ(beside.answer.outcome, ReFSLookupOutcome::Found) << k.name;
    EXPECT_EQ(beside.answer.refusalCount, 0u) << k.name;
  }
}

// Tests both sides of the limit: as many components as the volume has blocks are accepted, one
// more is refused.
TEST_F(PointLookupTest, APathDeeperThanTheVolumeHasBlocksIsRefusedUnread) {
  const std::uint64_t blocks = Volume().block_count;
  struct Case {
    std::uint64_t depth;
    ReFSLookupOutcome outcome;
    bool readsTables;
  };
  // Names no directory holds: within the bound the first is looked for;
  // past it no table is read at all.
  const Case kCases[] = {{blocks, ReFSLookupOutcome::NotFound, true},
                         {blocks + 1, ReFSLookupOutcome::OverBudget, false}};
  for (const Case& c : kCases) {
    std::string path;
    for (std::uint64_t i = 0; i < c.depth; ++i) path += "/missing";
    MemoryDevice device(*image_, kSectorSize);
    Looked looked;
    LookUp(device, path, false, looked);
    EXPECT_EQ(looked.answer.outcome, c.outcome) << c.depth;
    EXPECT_EQ(looked.answer.blocksRead > 0, c.readsTables) << c.depth;
  }
}

TEST_F(PointLookupTest, NoVolumeWithoutBootSectorOrSuperblock) {
  const std::uint64_t superblock = Volume().superblock_block;
  struct Case {
    const char* name;
    // An offset into the image. The value 0 also marks the boot sector case below, so no other
    // case may use it.
    std::uint64_t zeroed;  // byte to clear
    std::size_t length;
  };
  const Case kCases[] = {
      {"no boot sector, none in the last sector", 0, kSectorSize},
      {"no superblock", superblock * kBlockBytes, kBlockBytes},
  };
  for (const Case& c : kCases) {
    // A local copy, because the other tests read the shared image.
    std::vector<std::uint8_t> bytes = *image_;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(c.zeroed), c.length, 0);
    // The last sector is cleared too, so that neither end of the image holds a boot sector.
    if (c.zeroed == 0) std::fill_n(bytes.end() - kSectorSize, kSectorSize, 0);
    MemoryDevice device(std::move(bytes), kSectorSize);
    Looked looked;
    LookUp(device, "/top.txt", false, looked);
    // Unlike an item that is not found, a missing volume hands over no node at all, not even the
    // labelled first one, but it must leave at least one refusal.
    EXPECT_EQ(looked.answer.outcome, ReFSLookupOutcome::NoVolume) << c.name;
    EXPECT_GE(looked.answer.refusalCount, 1u) << c.name;
    EXPECT_TRUE(looked.receiver.log.empty()) << c.name;
  }
}

}  // namespace
}  // namespace refsdig
