// A piece of work done in a child process beside the caller, whose bytes
// come back through an anonymous memory file. The library's searches keep
// process-wide state, so two of them cannot run at once in one process; in
// a child of its own a search runs beside the caller's with state of its
// own. The tool forks only while it has a single thread: a child of a
// threaded process could find a lock held by a thread that is not there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace refsdig::host {

class ForkedChild {
 public:
  // The bytes a child left, mapped read-only; they are the caller's to
  // judge, as the child may have been cut off half-way.
  class Bytes {
   public:
    Bytes(const void* base, std::size_t size) : base_(base), size_(size) {}
    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(Bytes&&) = delete;
    ~Bytes();
    [[nodiscard]] std::span<const std::uint8_t> View() const {
      return {static_cast<const std::uint8_t*>(base_), size_};
    }

   private:
    const void* base_;
    std::size_t size_;
  };

  // Starts `work` in a child and returns at once; none when this process
  // has more than one thread or no memory file, channel or child could be
  // made, and the caller then does the work itself. `work` takes what the
  // parent sends, through Receive on the descriptor it is given, until the
  // parent ends its requests, and returns the bytes it hands back. The
  // child's standard streams are /dev/null, so that it can neither print
  // nor draw; it dies with its parent and ends with _exit, running no
  // handler of the parent's.
  static std::optional<ForkedChild> Start(const std::function<std::string(int requests)>& work);

  // In the child: reads exactly `into` from the parent's requests; false
  // once the parent has ended them (or its channel broke) before that.
  static bool Receive(int requests, std::span<std::uint8_t> into);

  ForkedChild(ForkedChild&& other) noexcept;
  ForkedChild& operator=(ForkedChild&&) = delete;
  ForkedChild(const ForkedChild&) = delete;
  // A child not waited for is killed and reaped.
  ~ForkedChild();

  // Hands `request` to the child; false when it cannot take it (it ended,
  // or the requests were ended).
  bool Send(std::span<const std::uint8_t> request);
  // No more requests: the child's Receive says so once it has read the rest.
  void EndRequests();

  // Ends the requests, waits for the child to end and maps what it wrote.
  // None when it failed or was killed, or when `stopped` turns true while
  // it runs: the child is then killed at once rather than waited for.
  std::optional<Bytes> Finish(const std::function<bool()>& stopped);

 private:
  ForkedChild(pid_t pid, int memoryFile, int requests)
      : pid_(pid), memoryFile_(memoryFile), requests_(requests) {}
  void Kill();

  pid_t pid_;       // -1 once reaped
  int memoryFile_;  // -1 once closed
  int requests_;    // the parent's end of the request channel; -1 once ended
};

// Whether this process runs one thread only, as far as the system tells;
// false when it cannot tell.
bool RunsSingleThreaded();

}  // namespace refsdig::host
