// The mount of the writer's demo and history disks: every item `ls
// --versions` lists, and every version, where the mount's layout puts it,
// with the listing's size and times and the manifest's bytes. Through the
// file-system operations called directly, and through a real mount walked
// with ordinary file calls where /dev/fuse can be opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/items/found_versions.h"
#include "host/mount/mounted_tree.h"
#include "host/session/saved_scan.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;

// What a walk of the mount sees of one file.
struct Seen {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds and nanoseconds since 1970, as stat gives them
  std::int64_t modifiedNs = 0;
  std::int64_t accessed = 0;
  std::int64_t changed = 0;
  std::string sha256;
  std::string id;
};

// What the listing says must be at a path of the mount.
struct Expected {
  nlohmann::json line;                     // the ls line of the item
  const mk::ManifestItem* item = nullptr;  // the manifest's, when its bytes are known
  const mk::ManifestVersion* version = nullptr;
  std::uint32_t number = 0;  // the version shown, 0 for the item itself
};

std::int64_t UnixSeconds(std::uint64_t filetime) {
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kEpochSeconds = 11'644'473'600;
  return static_cast<std::int64_t>(filetime / kTicksPerSecond) - kEpochSeconds;
}

const mk::ManifestVolume* VolumeAt(const mk::Manifest& manifest, std::uint64_t firstSector) {
  for (const mk::ManifestVolume& volume : manifest.volumes)
    if (volume.first_sector == firstSector) return &volume;
  return nullptr;
}

// The mount's path of every file `ls --versions --format json` lists, and
// of every version of those that have several: live entries where they
// are, a deleted one in its live folder's $Deleted, orphans under
// $OrphanFiles, a folder per partition when there are several.
std::map<std::string, Expected> ExpectedFiles(const std::vector<nlohmann::json>& lines,
                                              const mk::Manifest& manifest) {
  std::map<std::pair<int, std::int64_t>, const nlohmann::json*> byId;
  std::map<int, std::uint64_t> firstSectors;
  for (const nlohmann::json& line : lines) {
    if (line["type"] == "partition") firstSectors[line["partition"]] = line["first_sector"];
    if (line["type"] == "file" || line["type"] == "directory")
      byId[{line["partition"].get<int>(), line["id"].get<std::int64_t>()}] = &line;
  }
  std::map<std::string, Expected> expected;
  for (const nlohmann::json& line : lines) {
    if (line["type"] != "file") continue;
    const int partition = line["partition"];
    std::vector<const nlohmann::json*> chain{&line};
    bool orphan = false;
    while (chain.back()->at("parent") != kRootId && chain.size() <= FileTree::kMaxDepth) {
      const auto parent = byId.find({partition, chain.back()->at("parent").get<std::int64_t>()});
      if (parent == byId.end()) {
        orphan = true;
        break;
      }
      chain.push_back(parent->second);
    }
    std::string path = firstSectors.size() > 1 ? "/" + std::to_string(partition) : "";
    if (orphan) path += std::string("/") + kOrphanDirectoryName;
    // A deleted entry goes to $Deleted of a live folder; under a deleted
    // one or $OrphanFiles it stays where it is.
    bool liveFolder = !orphan;
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
      const bool deleted = (**at)["state"] == "deleted";
      if (deleted && liveFolder) path += std::string("/") + kDeletedFolderName;
      path += "/" + (**at)["name"].get<std::string>();
      liveFolder = !deleted;
    }
    Expected file{line};
    const mk::ManifestVolume* volume = VolumeAt(manifest, firstSectors[partition]);
    const mk::ManifestItem* item = volume ? mk::FindItem(*volume, line["path"]) : nullptr;
    const bool live = line["state"] == "live";
    if (item && (item->existence == mk::Existence::kLive) == live && !item->data_reused &&
        item->size == line["size"])
      file.item = item;
    expected[path] = file;
    const std::uint32_t versions = line.value("versions", 0u);
    if (versions < 2) continue;
    const std::string folder = path.substr(0, path.rfind('/')) + "/" + kVersionsFolderName;
    for (std::uint32_t number = 1; number <= versions; ++number) {
      Expected version{line, nullptr, nullptr, number};
      if (item && item->versions.size() == versions && item->versions[number - 1].intact)
        version.version = &item->versions[number - 1];
      expected[folder + "/" + VersionedName(line["name"], number)] = version;
    }
  }
  return expected;
}

// Every expected file is seen with the listing's size and times and the
// manifest's bytes; nothing else is seen.
void Compare(const std::map<std::string, Seen>& seen,
             const std::map<std::string, Expected>& expected) {
  std::size_t checkedBytes = 0;
  for (const auto& [path, want] : expected) {
    SCOPED_TRACE(path);
    const auto found = seen.find(path);
    if (found == seen.end()) {
      ADD_FAILURE() << "not in the mount";
      continue;
    }
    const Seen& got = found->second;
    EXPECT_EQ(got.id, std::to_string(want.line["id"].get<std::int64_t>()));
    if (want.version) {
      EXPECT_EQ(got.size, want.version->size);
      EXPECT_EQ(got.modified, UnixSeconds(want.version->times.modification));
      EXPECT_EQ(got.sha256, want.version->sha256);
      ++checkedBytes;
    }
    if (want.number != 0) continue;
    EXPECT_EQ(got.size, want.line["size"]);
    EXPECT_EQ(got.modified, UnixSeconds(want.line["modified"]));
    EXPECT_EQ(got.modifiedNs, want.line["modified"].get<std::uint64_t>() % 10'000'000 * 100);
    EXPECT_EQ(got.accessed, UnixSeconds(want.line["accessed"]));
    EXPECT_EQ(got.changed, UnixSeconds(want.line["changed"]));
    if (want.item) {
      EXPECT_EQ(got.modified, UnixSeconds(want.item->times.modification));
      EXPECT_EQ(got.sha256, want.item->sha256);
      ++checkedBytes;
    }
  }
  for (const auto& [path, got] : seen) EXPECT_TRUE(expected.count(path)) << path << " is extra";
  EXPECT_GT(checkedBytes, expected.size() / 2);
}

std::string DigestOf(const std::vector<std::uint8_t>& bytes) { return mk::Sha256Hex(bytes); }

// The files of a tree, through its operations, walked with a stack.
std::map<std::string, Seen> WalkTree(MountedTree& tree) {
  std::map<std::string, Seen> seen;
  std::vector<std::pair<std::string, NodeNumber>> folders{{"", kMountRootNumber}};
  while (!folders.empty()) {
    const auto [path, folder] = folders.back();
    folders.pop_back();
    std::vector<MountedTree::DirectoryEntry> entries;
    std::vector<std::string> names;
    EXPECT_EQ(tree.ReadDirectory(folder, 0,
                                 [&](const MountedTree::DirectoryEntry& entry) {
                                   if (entry.name == "." || entry.name == "..") return true;
                                   names.emplace_back(entry.name);
                                   entries.push_back(entry);
                                   return true;
                                 }),
              0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string at = path + "/" + names[i];
      if (entries[i].directory) {
        folders.emplace_back(at, entries[i].number);
        continue;
      }
      struct stat attributes {};
      EXPECT_EQ(tree.GetAttributes(entries[i].number, attributes), 0) << at;
      Seen file{static_cast<std::uint64_t>(attributes.st_size),
                attributes.st_mtim.tv_sec,
                attributes.st_mtim.tv_nsec,
                attributes.st_atim.tv_sec,
                attributes.st_ctim.tv_sec,
                {},
                {}};
      std::uint64_t handle = 0;
      EXPECT_EQ(tree.Open(entries[i].number, O_RDONLY, handle), 0) << at;
      std::vector<std::uint8_t> bytes;
      std::vector<std::uint8_t> chunk(100'000);  // not a multiple of any sector
      for (std::size_t got = 1; got != 0;) {
        got = 0;
        EXPECT_EQ(tree.Read(handle, bytes.size(), chunk, got), 0) << at;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
      }
      tree.Release(handle);
      file.sha256 = DigestOf(bytes);
      EXPECT_EQ(tree.GetExtendedAttribute(entries[i].number, kIdAttribute, file.id), 0);
      seen[at] = file;
    }
  }
  return seen;
}

// The files under a mounted folder, through the kernel.
std::map<std::string, Seen> WalkMount(const fs::path& root) {
  std::map<std::string, Seen> seen;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    struct stat attributes {};
    EXPECT_EQ(::stat(entry.path().c_str(), &attributes), 0) << entry.path();
    Seen file{static_cast<std::uint64_t>(attributes.st_size),
              attributes.st_mtim.tv_sec,
              attributes.st_mtim.tv_nsec,
              attributes.st_atim.tv_sec,
              attributes.st_ctim.tv_sec,
              {},
              {}};
    const std::vector<std::uint8_t> bytes = test::ReadFile(entry.path());
    file.sha256 = DigestOf(bytes);
    char id[32] = {};
    const ssize_t length = ::getxattr(entry.path().c_str(), kIdAttribute, id, sizeof id - 1);
    EXPECT_GT(length, 0) << entry.path();
    file.id.assign(id, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
    seen["/" + fs::relative(entry.path(), root).string()] = file;
  }
  return seen;
}

// Where a real mount can be made here; else why not.
std::string WhyNoMount() {
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fuse);
  for (const char* place : {"/usr/bin/fusermount3", "/bin/fusermount3"})
    if (::access(place, X_OK) == 0) return {};
  return "fusermount3 is not installed";
}

// A machine whose /dev/fuse opens may still refuse the mount itself (a
// container without the right to mount): the tool then says it could not,
// and what its mount shows cannot be tested here.
bool MountRefused(const ToolRun& mount) {
  return mount.status == 1 && mount.err.find("cannot mount at") != std::string::npos;
}

bool IsMountedAt(const fs::path& place) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);)
    if (point == place.string()) return true;
  return false;
}

ToolRun Unmount(const fs::path& place, const fs::path& scratch) {
  return test::RunProgram("/bin/sh", {"-c", "fusermount3 -u \"$0\"", place.string()}, scratch);
}

// Takes a mount a failed test left behind down with it.
struct UnmountAtEnd {
  fs::path place;
  fs::path scratch;
  ~UnmountAtEnd() {
    if (IsMountedAt(place)) Unmount(place, scratch);
  }
};

mk::DiskDescription DiskNamed(const std::string& name) {
  return name == "demo" ? mk::DemoPreset() : mk::HistoryPreset();
}

class MountOfWriterDisk : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    disk_ = test::WriteDisk(DiskNamed(GetParam()));
    ASSERT_TRUE(disk_);
    scan_ = disk_->dir / "saved.scan";
    const ToolRun scan =
        RunTool({"scan", disk_->Image(), "--save", scan_.string(), "-q"}, disk_->dir.Path());
    ASSERT_EQ(scan.status, 0) << scan.err;
    const ToolRun listing =
        RunTool({"ls", disk_->Image(), "--scan", scan_.string(), "--versions", "--format", "json"},
                disk_->dir.Path());
    ASSERT_EQ(listing.status, 0) << listing.err;
    expected_ = ExpectedFiles(listing.JsonLines(), disk_->manifest);
    ASSERT_FALSE(expected_.empty());
  }
  std::unique_ptr<test::WriterDisk> disk_;
  fs::path scan_;
  std::map<std::string, Expected> expected_;
};

TEST_P(MountOfWriterDisk, OperationsShowTheListingWithTheManifestsBytes) {
  std::string problem;
  std::optional<SavedScan> saved = ReadScanFile(scan_.string(), problem);
  ASSERT_TRUE(saved) << problem;
  OpenedImage opened = OpenImage(disk_->Image());
  ASSERT_TRUE(opened.source) << opened.error;
  MountedTree tree(*opened.source, saved->outcome.partitions, {});
  Compare(WalkTree(tree), expected_);
}

TEST_P(MountOfWriterDisk, ARealMountShowsTheSameThroughFileCalls) {
  if (const std::string why = WhyNoMount(); !why.empty()) GTEST_SKIP() << why;
  // The saved whole-disk search, and the same search made again.
  const std::vector<std::string> searches[] = {{"--scan", scan_.string()}, {"--complete"}};
  for (const std::vector<std::string>& search : searches) {
    SCOPED_TRACE(search.front());
    const fs::path place = disk_->dir / ("mnt" + search.front());
    fs::create_directory(place);
    const UnmountAtEnd guard{place, disk_->dir.Path()};
    std::vector<std::string> args = {"mount", disk_->Image(), place.string(), "--daemon", "-q"};
    args.insert(args.end(), search.begin(), search.end());
    const ToolRun mount = RunTool(args, disk_->dir.Path());
    if (MountRefused(mount)) GTEST_SKIP() << mount.err;
    ASSERT_EQ(mount.status, 0) << mount.err;
    ASSERT_TRUE(IsMountedAt(place));
    Compare(WalkMount(place), expected_);
    // Writing is refused by the kernel and by the tree alike.
    const fs::path first = place / expected_.begin()->first.substr(1);
    EXPECT_LT(::open(first.c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_LT(::open((place / "new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    const ToolRun unmount = Unmount(place, disk_->dir.Path());
    EXPECT_EQ(unmount.status, 0) << unmount.err;
    EXPECT_FALSE(IsMountedAt(place));
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, MountOfWriterDisk, ::testing::Values("demo", "history"));

// Said before the search, which may take hours, rather than after it.
TEST(Mount, RefusesAMountPointThatIsNoDirectory) {
  test::TempDir scratch;
  test::WriteFile(scratch / "file", {1, 2, 3});
  for (const fs::path& place : {scratch / "missing", scratch / "file"}) {
    SCOPED_TRACE(place);
    const ToolRun run =
        RunTool({"mount", (scratch / "no.img").string(), place.string()}, scratch.Path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(place.string() + " is not a directory to mount at"), std::string::npos)
        << run.err;
  }
}

// Through the kernel a read that meets an unreadable sector stops short
// before it, and one that begins on it fails: nothing around it is lost.
TEST(Mount, UnreadableSectorsFailForTheirBytesAloneThroughTheKernel) {
  if (const std::string why = WhyNoMount(); !why.empty()) GTEST_SKIP() << why;
  mk::DiskDescription spec;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 64 * 1024 * 1024 / 512;
  mk::FileDescription file;
  file.name = "large.bin";
  file.size = 3 << 20;
  volume.root.files.push_back(file);
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  const mk::ManifestItem* item = mk::FindItem(disk->manifest.volumes[0], "/large.bin");
  ASSERT_TRUE(item && item->runs.size() == 1);
  constexpr std::uint64_t kBad = 164 << 10;  // in the file: one 512-byte sector
  const std::uint64_t at =
      disk->VolumeByte(0) + item->runs.front().first_block * test::kWriterBlock + kBad;
  const std::string image = test::Slurp(disk->image);
  const std::string content = image.substr(at - kBad, item->size);
  const fs::path place = disk->dir / "mnt";
  fs::create_directory(place);
  const UnmountAtEnd guard{place, disk->dir.Path()};
  const ToolRun mount =
      test::RunWithSeams({"--fail-reads", std::to_string(at + 100) + ":10"},
                         // The quick search: it reads the metadata alone, not the failing data.
                         {"mount", disk->Image(), place.string(), "-o", disk->Offset(0),
                          "--no-versions", "--daemon", "-q"},
                         disk->dir.Path());
  if (MountRefused(mount)) GTEST_SKIP() << mount.err;
  ASSERT_EQ(mount.status, 0) << mount.err;
  const int fd = ::open((place / "large.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t size;
    ssize_t got;  // -1: EIO
  };
  const Case cases[] = {
      {"before the sector", 128 << 10, 32 << 10, 32 << 10},
      {"up to the sector: short", 128 << 10, 64 << 10, 36 << 10},
      {"on the sector", kBad + 8, 4096, -1},
      {"from the next sector", kBad + 512, 64 << 10, 64 << 10},
      {"to the end", item->size - 1000, 64 << 10, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, '\0');
    errno = 0;
    const ssize_t got = ::pread(fd, bytes.data(), c.size, static_cast<off_t>(c.offset));
    EXPECT_EQ(got, c.got);
    if (c.got < 0) {
      EXPECT_EQ(errno, EIO);
    } else if (got == c.got) {
      EXPECT_EQ(bytes.substr(0, static_cast<std::size_t>(got)),
                content.substr(c.offset, static_cast<std::size_t>(got)));
    }
  }
  ::close(fd);
}

TEST(Mount, CtrlCUnmountsAndEndsTheCommand) {
  if (const std::string why = WhyNoMount(); !why.empty()) GTEST_SKIP() << why;
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset());
  ASSERT_TRUE(disk);
  const fs::path place = disk->dir / "mnt";
  fs::create_directory(place);
  const UnmountAtEnd guard{place, disk->dir.Path()};
  // Made before the fork: the child only execs.
  const std::string image = disk->Image();
  const std::string offset = disk->Offset(0);
  const fs::path errors = disk->dir / "stderr";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    ::execl(REFSDIG_TOOL_PATH, REFSDIG_TOOL_PATH, "mount", image.c_str(), place.c_str(), "-o",
            offset.c_str(), "-q", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the mount is there, or the command has ended without one: the
  // search and mount take the time they take.
  bool mounted = false;
  int status = 0;
  pid_t ended = 0;
  for (int tries = 0; tries < 600 && !mounted && ended == 0; ++tries) {
    mounted = IsMountedAt(place);
    if (!mounted) ended = ::waitpid(child, &status, WNOHANG);
    if (!mounted && ended == 0) ::usleep(50'000);
  }
  if (!mounted) {
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ToolRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = test::Slurp(errors);
    if (MountRefused(run)) GTEST_SKIP() << run.err;
    FAIL() << "the mount never came: " << run.err;
  }
  const mk::ManifestItem* readme = mk::FindItem(disk->manifest.volumes[0], "/readme.txt");
  ASSERT_TRUE(readme);
  EXPECT_EQ(DigestOf(test::ReadFile(place / "readme.txt")), readme->sha256);
  ::kill(child, SIGINT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(IsMountedAt(place));
}

}  // namespace
}  // namespace refsdig::host
