// A host built against an installed refsdig only: its headers, its shared
// library and what pkg-config or find_package say of them. It runs the quick
// search of the volume at a byte offset of an image file and prints the
// volume's label and how many nodes the search handed over, so that a test
// can tell a host that links and runs from one that merely compiles.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <refsdig/refsdig.h>

namespace {

constexpr std::uint32_t kSectorSize = 512;

class FileDevice final : public refsdig::ISectorDevice {
 public:
  FileDevice(int descriptor, std::uint64_t firstByte, std::uint64_t sectors)
      : descriptor_(descriptor), firstByte_(firstByte), sectors_(sectors) {
    FileSystemType = refsdig::kFileSystemTypeReFS;
  }
  std::int32_t ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) override {
    if (count == 0) return 1;
    if (first > sectors_ || count > sectors_ - first) return 0;
    const std::size_t bytes = static_cast<std::size_t>(count) * kSectorSize;
    const auto at = static_cast<off_t>(firstByte_ + first * kSectorSize);
    return ::pread(descriptor_, destination, bytes, at) == static_cast<ssize_t>(bytes) ? 1 : 0;
  }
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(sectors_); }
  std::uint32_t GetSectorSize() override { return kSectorSize; }

 private:
  int descriptor_;
  std::uint64_t firstByte_;
  std::uint64_t sectors_;
};

class QuietProgress final : public refsdig::IProgress {
 public:
  std::int32_t ReportProgress(refsdig::ProgressReport*) override { return 0; }
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override { return 1; }
  void Reserved4() override {}
};

// Takes every node and owns it (once, however often it is handed over);
// counts the nodes that are not the volume's root.
class CountingReceiver final : public refsdig::INodeReceiver {
 public:
  ~CountingReceiver() {
    for (refsdig::CFileNode* node : owned_) delete node;
  }
  std::int32_t AddRootNode(refsdig::CFileSystemNode* root, std::int64_t, std::int64_t) override {
    if (root->GetVolumeLabel()) label = root->GetVolumeLabel();
    owned_.insert(root);
    return 1;
  }
  std::int64_t CommitNode(refsdig::CFileNode* node, refsdig::CSearchedPartitionInfo*) override {
    return AddNode(node, refsdig::kReFSKind, nullptr);
  }
  std::int32_t AddNode(refsdig::CFileNode* node, std::int32_t, std::uint64_t*) override {
    if (owned_.insert(node).second) ++nodes;
    return 1;
  }

  std::string label;
  std::size_t nodes = 0;

 private:
  std::set<refsdig::CFileNode*> owned_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: host_probe IMAGE BYTE-OFFSET\n");
    return 2;
  }
  const int descriptor = ::open(argv[1], O_RDONLY);
  if (descriptor < 0) return 1;
  const std::uint64_t firstByte = std::strtoull(argv[2], nullptr, 10);
  const off_t end = ::lseek(descriptor, 0, SEEK_END);
  if (end < 0 || static_cast<std::uint64_t>(end) <= firstByte) return 1;
  FileDevice device(descriptor, firstByte,
                    (static_cast<std::uint64_t>(end) - firstByte) / kSectorSize);
  QuietProgress progress;
  CountingReceiver receiver;
  refsdig::IQuickFileSystemSearchController* made = nullptr;
  std::unique_ptr<refsdig::IQuickFileSystemSearchController> quick(
      KyCreateReFSQuickSearcher(&made));
  if (!quick) return 1;
  quick->SetNodeReceiver(&receiver);
  const std::uint64_t status = quick->Search(&device, &progress);
  quick.reset();
  // The nodes outlive the controller: the host took them.
  std::printf("status %llu label %s nodes %zu\n", static_cast<unsigned long long>(status),
              receiver.label.c_str(), receiver.nodes);
  ::close(descriptor);
  return status == 0 && receiver.nodes != 0 ? 0 : 1;
}
