#include "host/session/forked_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>

namespace refsdig::host {
namespace {

// How long the parent waits for a note before it looks for a stop again.
constexpr int kPollMilliseconds = 20;

constexpr int kChildFailed = 1;

// A delivery note: the bytes delivered so far, with this bit once the work
// ended well.
constexpr std::uint64_t kDoneBit = std::uint64_t{1} << 63;

// All of `bytes`, or false; a peer that died fails the send rather than
// raise SIGPIPE.
bool SendAll(int channel, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

bool SendNote(int channel, std::uint64_t note) {
  std::array<std::uint8_t, sizeof note> bytes{};
  std::memcpy(bytes.data(), &note, sizeof note);
  return SendAll(channel, bytes);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

[[noreturn]] void RunChild(pid_t parent, int memoryFile, int channel,
                           const std::function<bool(int, const ForkedChild::Deliver&)>& work,
                           bool keepStderr) {
  // A parent that dies (a second Ctrl-C, a kill) takes the child with it;
  // the check after the request catches a parent that died before it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kChildFailed);
  // Nothing of the child reaches the user's terminal or output, and it keeps
  // no pipe of the parent's open, but for the progress lines asked for: a
  // stderr kept open is held only as long as the parent lives.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) ::_exit(kChildFailed);
  const int lastStream = keepStderr ? STDOUT_FILENO : STDERR_FILENO;
  for (int stream = STDIN_FILENO; stream <= lastStream; ++stream)
    if (::dup2(null, stream) < 0) ::_exit(kChildFailed);
  std::uint64_t delivered = 0;
  const ForkedChild::Deliver deliver = [&](std::string_view bytes) {
    if (!WriteAll(memoryFile, bytes)) return false;
    delivered += bytes.size();
    return SendNote(channel, delivered);
  };
  bool ended = false;
  try {
    ended = work(channel, deliver);
  } catch (...) {
    ::_exit(kChildFailed);
  }
  // Once the parent is told, it reads what was delivered and does not wait
  // for this process to be gone.
  ::_exit(ended && SendNote(channel, delivered | kDoneBit) ? 0 : kChildFailed);
}

}  // namespace

ForkedChild::Bytes::Bytes(Bytes&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ForkedChild::Bytes::~Bytes() {
  if (base_) ::munmap(const_cast<void*>(base_), size_);
}

bool RunsSingleThreaded() {
  // One entry a thread under the process's task folder; two are enough to know.
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  int threads = 0;
  while (threads < 2)
    if (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') ++threads;
    } else {
      break;
    }
  ::closedir(tasks);
  return threads == 1;
}

std::optional<ForkedChild> ForkedChild::Start(
    const std::function<bool(int requests, const Deliver& deliver)>& work, bool keepStderr) {
  if (!RunsSingleThreaded()) return std::nullopt;
  const int memoryFile = ::memfd_create("refsdig-child", MFD_CLOEXEC);
  if (memoryFile < 0) return std::nullopt;
  // A socket rather than a pipe: a send to a child that died fails with
  // MSG_NOSIGNAL instead of killing the parent with SIGPIPE.
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    ::close(memoryFile);
    return std::nullopt;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    RunChild(parent, memoryFile, channel[1], work, keepStderr);
  }
  ::close(channel[1]);
  if (pid < 0) {
    ::close(channel[0]);
    ::close(memoryFile);
    return std::nullopt;
  }
  return ForkedChild(pid, memoryFile, channel[0]);
}

bool ForkedChild::Receive(int requests, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t got = ::recv(requests, into.data(), into.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into = into.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

bool ForkedChild::Send(std::span<const std::uint8_t> request) {
  return channel_ >= 0 && !ended_ && SendAll(channel_, request);
}

void ForkedChild::EndRequests() {
  if (channel_ < 0 || ended_) return;
  // Half closed: the child's Receive ends, and its notes still come in.
  ::shutdown(channel_, SHUT_WR);
  ended_ = true;
}

ForkedChild::ForkedChild(ForkedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      memoryFile_(std::exchange(other.memoryFile_, -1)),
      channel_(std::exchange(other.channel_, -1)),
      ended_(other.ended_),
      note_(other.note_),
      noteBytes_(std::exchange(other.noteBytes_, 0)) {}

ForkedChild::~ForkedChild() {
  Kill();
  if (channel_ >= 0) ::close(channel_);
  if (memoryFile_ >= 0) ::close(memoryFile_);
}

void ForkedChild::Kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<ForkedChild::Delivery> ForkedChild::AwaitDelivery(
    const std::function<bool()>& stopped) {
  while (channel_ >= 0 && !stopped()) {
    pollfd wanted{channel_, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, kPollMilliseconds);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    const ssize_t got = ::recv(channel_, note_.data() + noteBytes_, note_.size() - noteBytes_, 0);
    if (got < 0 && errno == EINTR) continue;
    // The child's end closed without a note: it is gone, well or not.
    if (got <= 0) return std::nullopt;
    noteBytes_ += static_cast<std::size_t>(got);
    if (noteBytes_ < note_.size()) continue;
    noteBytes_ = 0;
    std::uint64_t note = 0;
    std::memcpy(&note, note_.data(), sizeof note);
    return Delivery{note & ~kDoneBit, (note & kDoneBit) != 0};
  }
  return std::nullopt;
}

std::optional<ForkedChild::Bytes> ForkedChild::Delivered(std::uint64_t size) const {
  if (memoryFile_ < 0 || size == 0) return std::nullopt;
  // The child says how much it wrote; the file itself says how much is there.
  struct stat facts {};
  if (::fstat(memoryFile_, &facts) != 0 || facts.st_size < 0 ||
      static_cast<std::uint64_t>(facts.st_size) < size)
    return std::nullopt;
  void* base =
      ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, memoryFile_, 0);
  if (base == MAP_FAILED) return std::nullopt;
  return Bytes(base, static_cast<std::size_t>(size));
}

}  // namespace refsdig::host
