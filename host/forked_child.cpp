#include "host/forked_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string_view>
#include <utility>

namespace refsdig::host {
namespace {

// How long the parent sleeps between looks at a child still at work: short
// beside any walk, and a stop is seen within it.
constexpr long kPollNanoseconds = 200'000;

constexpr int kChildFailed = 1;

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

[[noreturn]] void RunChild(pid_t parent, int memoryFile, int requests,
                           const std::function<std::string(int)>& work) {
  // A parent that dies (a second Ctrl-C, a kill) takes the child with it;
  // the check after the request catches a parent that died before it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kChildFailed);
  // Nothing of the child reaches the user's terminal or output, and it keeps
  // no pipe of the parent's open.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) ::_exit(kChildFailed);
  for (int stream = 0; stream <= 2; ++stream)
    if (::dup2(null, stream) < 0) ::_exit(kChildFailed);
  std::string bytes;
  try {
    bytes = work(requests);
  } catch (...) {
    ::_exit(kChildFailed);
  }
  ::_exit(WriteAll(memoryFile, bytes) ? 0 : kChildFailed);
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

std::optional<ForkedChild> ForkedChild::Start(const std::function<std::string(int)>& work) {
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
    RunChild(parent, memoryFile, channel[1], work);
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
  while (requests_ >= 0 && !request.empty()) {
    const ssize_t sent = ::send(requests_, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    request = request.subspan(static_cast<std::size_t>(sent));
  }
  return requests_ >= 0;
}

void ForkedChild::EndRequests() {
  if (requests_ < 0) return;
  ::close(requests_);
  requests_ = -1;
}

ForkedChild::ForkedChild(ForkedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      memoryFile_(std::exchange(other.memoryFile_, -1)),
      requests_(std::exchange(other.requests_, -1)) {}

ForkedChild::~ForkedChild() {
  EndRequests();
  Kill();
  if (memoryFile_ >= 0) ::close(memoryFile_);
}

void ForkedChild::Kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<ForkedChild::Bytes> ForkedChild::Finish(const std::function<bool()>& stopped) {
  EndRequests();
  if (pid_ < 0 || memoryFile_ < 0) return std::nullopt;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) break;
    if ((ended < 0 && errno != EINTR) || stopped()) {
      Kill();
      return std::nullopt;
    }
    const timespec pause{0, kPollNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  struct stat facts {};
  if (::fstat(memoryFile_, &facts) != 0 || facts.st_size <= 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(facts.st_size);
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, memoryFile_, 0);
  if (base == MAP_FAILED) return std::nullopt;
  // The mapping keeps the bytes; the file itself is no longer needed.
  ::close(memoryFile_);
  memoryFile_ = -1;
  return Bytes(base, size);
}

}  // namespace refsdig::host
