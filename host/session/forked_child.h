// A piece of work done in a child process beside the caller, whose bytes
// come back through an anonymous memory file. The library's searches keep
// process-wide state, so two of them cannot run at once in one process; in
// a child of its own a search runs beside the caller's with state of its
// own. The tool forks only while it has a single thread: a child of a
// threaded process could find a lock held by a thread that is not there.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

  // Hands bytes back as the work goes: they are appended to what the parent
  // reads, and the parent is told at once; false when that failed.
  using Deliver = std::function<bool(std::string_view bytes)>;

  // Starts `work` in a child and returns at once; none when this process
  // has more than one thread or no memory file, channel or child could be
  // made, and the caller then does the work itself. `work` takes what the
  // parent sends, through Receive on the descriptor it is given, until the
  // parent ends its requests, hands bytes back through `deliver` as it
  // goes, and returns whether it ended well. The child's standard streams
  // are /dev/null, so that it can neither print nor draw, but for stderr
  // when `keepStderr` (the progress lines a script reads, each written
  // whole); it dies with its parent and ends with _exit, running no handler
  // of the parent's.
  static std::optional<ForkedChild> Start(
      const std::function<bool(int requests, const Deliver& deliver)>& work,
      bool keepStderr = false);

  // In the child: reads exactly `into` from the parent's requests; false
  // once the parent has ended them (or its channel broke) before that.
  static bool Receive(int requests, std::span<std::uint8_t> into);

  ForkedChild(ForkedChild&& other) noexcept;
  ForkedChild& operator=(ForkedChild&&) = delete;
  ForkedChild(const ForkedChild&) = delete;
  // A child still there is killed and reaped.
  ~ForkedChild();

  // Hands `request` to the child; false when it cannot take it (it ended,
  // or the requests were ended).
  bool Send(std::span<const std::uint8_t> request);
  // No more requests: the child's Receive says so once it has read the rest.
  void EndRequests();

  // How much the child has delivered, and whether its work ended well.
  struct Delivery {
    std::uint64_t bytes = 0;
    bool done = false;
  };
  // Waits for the child's next delivery; none once the child ended without
  // finishing its work well (it failed or was killed, and may have
  // delivered whole parts before), or when `stopped` turns true meanwhile.
  // It may run on another thread than Send and EndRequests: it touches
  // nothing they do but the channel, which it only reads.
  std::optional<Delivery> AwaitDelivery(const std::function<bool()>& stopped);
  // The first `size` bytes the child delivered, mapped read-only.
  [[nodiscard]] std::optional<Bytes> Delivered(std::uint64_t size) const;
  // Kills the child now and reaps it; what it delivered stays readable.
  void Kill();

 private:
  ForkedChild(pid_t pid, int memoryFile, int channel)
      : pid_(pid), memoryFile_(memoryFile), channel_(channel) {}

  pid_t pid_;           // -1 once reaped
  int memoryFile_;      // -1 once closed
  int channel_;         // requests out, delivery notes in; -1 once closed
  bool ended_ = false;  // the requests were ended
  // A delivery note as far as it came in.
  std::array<std::uint8_t, 8> note_{};
  std::size_t noteBytes_ = 0;
};

// Whether this process runs one thread only, as far as the system tells;
// false when it cannot tell.
bool RunsSingleThreaded();

}  // namespace refsdig::host
