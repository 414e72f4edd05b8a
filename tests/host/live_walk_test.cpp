// A walk run in a child process comes back whole or not at all: its saved
// form loads to the same facts and items, and any cut, addition or
// overlong count in it is refused. The child itself hands back what it
// made, and a child that fails or is stopped hands back nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/session/forked_child.h"
#include "host/session/live_walk.h"

namespace refsdig::host {
namespace {

std::span<const std::uint8_t> BytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

LiveWalk SampleWalk() {
  LiveWalk walk;
  walk.byteOffset = 1 << 20;
  walk.sectorSize = 4096;
  walk.walked = true;
  walk.interrupted = true;
  walk.failedReads = 3;
  walk.label = "Data";
  Item& folder = walk.items.emplace_back();
  folder.id = 0x700;
  folder.parentId = kRootId;
  folder.name = "Docs";
  folder.attributes = kDirectoryAttribute;
  folder.created = 0x01D9'0000'0000'0001;
  Item& file = walk.items.emplace_back();
  file.id = 0x7000'0000'0000'0701;
  file.parentId = 0x700;
  file.name = "r\xC3\xA9sum\xC3\xA9.txt";
  file.size = 40000;
  file.attributes = 0x20;
  file.state = ItemState::kDeleted;
  file.modified = 2;
  file.changed = 3;
  file.accessed = 4;
  file.runs = {{100, 2}, {kSparseRun, 1}, {200, 1}};
  return walk;
}

void ExpectSameItems(const ItemList& got, const ItemList& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].parentId, want[i].parentId);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].attributes, want[i].attributes);
    EXPECT_EQ(got[i].state, want[i].state);
    EXPECT_EQ(got[i].created, want[i].created);
    EXPECT_EQ(got[i].modified, want[i].modified);
    EXPECT_EQ(got[i].changed, want[i].changed);
    EXPECT_EQ(got[i].accessed, want[i].accessed);
    EXPECT_EQ(got[i].runs, want[i].runs);
  }
}

TEST(LiveWalkForm, LoadsWhatWasSaved) {
  LiveWalk unwalked;
  unwalked.byteOffset = 3 << 20;
  unwalked.sectorSize = 512;
  unwalked.failureReason = "no superblock holds a checkpoint";
  const std::vector<LiveWalk> walks = {SampleWalk(), unwalked};
  std::string saved;
  for (const LiveWalk& walk : walks) saved += SaveLiveWalk(walk, walk.items);
  const std::optional<std::vector<LiveWalk>> loaded = LoadLiveWalks(BytesOf(saved));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), walks.size());
  for (std::size_t i = 0; i < walks.size(); ++i) {
    SCOPED_TRACE(i);
    const LiveWalk& got = (*loaded)[i];
    EXPECT_EQ(got.byteOffset, walks[i].byteOffset);
    EXPECT_EQ(got.sectorSize, walks[i].sectorSize);
    EXPECT_EQ(got.walked, walks[i].walked);
    EXPECT_EQ(got.interrupted, walks[i].interrupted);
    EXPECT_EQ(got.failedReads, walks[i].failedReads);
    EXPECT_EQ(got.failureReason, walks[i].failureReason);
    EXPECT_EQ(got.label, walks[i].label);
    ExpectSameItems(got.items, walks[i].items);
  }
  const std::optional<std::vector<LiveWalk>> none = LoadLiveWalks({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(LiveWalkForm, RefusesAnyFormNotWhole) {
  const LiveWalk walk = SampleWalk();
  const std::string saved = SaveLiveWalk(walk, walk.items);
  // Every cut, as a child killed half-way through its write leaves.
  for (std::size_t length = 1; length < saved.size(); ++length)
    EXPECT_FALSE(LoadLiveWalks(BytesOf(saved.substr(0, length)))) << length;

  // Offsets into the sample's form: magic 4, version 1, image byte 8,
  // sector size 4, flags 1, failed reads 8, reason (length 4 + 0), label
  // (4 + 4), item count 8.
  constexpr std::size_t kFlags = 17, kReason = 26, kItemCount = 38;
  struct Case {
    const char* name;
    std::size_t at;
    std::string bytes;  // written over the form there; empty: one byte added at the end
  };
  const Case cases[] = {
      {"a byte after the form", saved.size(), ""},
      {"another magic", 0, "XdLW"},
      {"another version", 4, "\x02"},
      {"a flag no form sets", kFlags, "\x0F"},
      {"a reason longer than the form", kReason, std::string("\xFF\xFF\xFF\x7F", 4)},
      {"more items than bytes for them", kItemCount,
       std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8)},
      {"a state no item has", kItemCount + 8 + 8 + 8 + 4 + 4 + 8 + 2, "\x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = saved;
    if (c.bytes.empty())
      changed.push_back('\0');
    else
      changed.replace(c.at, c.bytes.size(), c.bytes);
    ASSERT_NE(changed, saved);
    EXPECT_FALSE(LoadLiveWalks(BytesOf(changed)));
  }
}

TEST(ForkedChild, HandsBackWhatTheChildDeliversAsItGoes) {
  // The test program runs one thread, as the tool does when it forks.
  ASSERT_TRUE(RunsSingleThreaded());
  const auto never = [] { return false; };

  // The child answers each request with a delivery of its own, then ends
  // with them; the parent sees each delivery, then that the work is done.
  std::optional<ForkedChild> child =
      ForkedChild::Start([](int requests, const ForkedChild::Deliver& deliver) {
        std::array<std::uint8_t, 3> request{};
        while (ForkedChild::Receive(requests, request))
          if (!deliver(std::string(100000, char(request[1])))) return false;
        return true;
      });
  ASSERT_TRUE(child);
  for (const char c : {'a', 'b', 'c'}) {
    const std::array<std::uint8_t, 3> request = {0, std::uint8_t(c), 0};
    EXPECT_TRUE(child->Send(request));
  }
  std::vector<std::uint64_t> seen;
  std::optional<ForkedChild::Delivery> delivery = child->AwaitDelivery(never);
  for (; delivery && !delivery->done; delivery = child->AwaitDelivery(never)) {
    seen.push_back(delivery->bytes);
    if (seen.size() == 3) child->EndRequests();
  }
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->bytes, 300000u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{100000, 200000, 300000}));
  const std::optional<ForkedChild::Bytes> bytes = child->Delivered(delivery->bytes);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->View().size(), 300000u);
  EXPECT_EQ(bytes->View()[0], 'a');
  EXPECT_EQ(bytes->View()[150000], 'b');
  EXPECT_EQ(bytes->View().back(), 'c');
  EXPECT_FALSE(child->Send(std::array<std::uint8_t, 1>{}));
  // No more than was delivered is ever mapped.
  EXPECT_FALSE(child->Delivered(300001));

  // A child that fails after a delivery leaves that delivery, never done.
  std::optional<ForkedChild> failing =
      ForkedChild::Start([](int, const ForkedChild::Deliver& deliver) -> bool {
        deliver("whole");
        throw std::runtime_error("no");
      });
  ASSERT_TRUE(failing);
  const std::optional<ForkedChild::Delivery> part = failing->AwaitDelivery(never);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->bytes, 5u);
  EXPECT_FALSE(part->done);
  EXPECT_FALSE(failing->AwaitDelivery(never));
  // One that died before its parent sent it anything delivers nothing (the
  // send fails rather than kill the parent).
  std::optional<ForkedChild> gone =
      ForkedChild::Start([](int, const ForkedChild::Deliver&) -> bool { ::_exit(3); });
  ASSERT_TRUE(gone);
  ::usleep(50000);
  for (int i = 0; i < 3; ++i) gone->Send(std::array<std::uint8_t, 4096>{});
  EXPECT_FALSE(gone->AwaitDelivery(never));

  // A stop ends the wait for a child that would never end on its own.
  std::optional<ForkedChild> endless =
      ForkedChild::Start([](int, const ForkedChild::Deliver&) -> bool {
        for (;;) ::pause();
      });
  ASSERT_TRUE(endless);
  int looks = 0;
  EXPECT_FALSE(endless->AwaitDelivery([&looks] { return ++looks > 3; }));
  endless->Kill();
}

}  // namespace
}  // namespace refsdig::host
