// The string and list the library fills for Windows hosts: their layout,
// their heap and its rule for big blocks, which hosts built with another
// compiler apply to the same blocks when they grow or free them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "refsdig/host_containers.h"

namespace refsdig {
namespace {

// What a host that frees the block by the runtime's rule reads back.
std::uintptr_t RawBefore(const void* user) {
  void* raw = nullptr;
  std::memcpy(&raw, static_cast<const char*>(user) - sizeof raw, sizeof raw);
  return reinterpret_cast<std::uintptr_t>(raw);
}

void ExpectBigBlock(const void* user) {
  const auto at = reinterpret_cast<std::uintptr_t>(user);
  EXPECT_EQ(at % host_heap::kBigBlockAlignment, 0u);
  const std::uintptr_t raw = RawBefore(user);
  ASSERT_LT(raw, at);
  EXPECT_GE(at - raw, sizeof(void*));
  EXPECT_LE(at - raw, host_heap::kBigBlockExtra);
}

TEST(HostHeap, IsTheHostsRuntime) {
  ASSERT_NE(HostHeap().allocate, nullptr) << "ucrtbase.dll's malloc";
  ASSERT_NE(HostHeap().release, nullptr);
  EXPECT_EQ(host_heap::kBigBlockExtra, 39u);
}

TEST(HostString, KeepsItsTextInlineBelowSixteenAndOnTheHeapAbove) {
  struct Case {
    std::size_t length;
    bool inlineText;
    std::size_t capacity;
    bool bigBlock;  // capacity + 1 >= 4096
  };
  const Case kCases[] = {
      {0, true, 15, false},     {15, true, 15, false},     {16, false, 31, false},
      {100, false, 111, false}, {4094, false, 4095, true}, {5000, false, 5007, true},
  };
  for (const Case& c : kCases) {
    const std::string text(c.length, 'x');
    HostString s;
    ASSERT_TRUE(s.Assign(text)) << c.length;
    EXPECT_EQ(ViewOf(s), text) << c.length;
    EXPECT_EQ(s.c_str()[c.length], '\0') << c.length;
    EXPECT_EQ(s.IsInline(), c.inlineText) << c.length;
    EXPECT_EQ(s.capacity(), c.capacity) << c.length;
    if (c.bigBlock) ExpectBigBlock(s.data());
  }
}

TEST(HostString, GrowsByHalfAndReusesItsBufferForShorterText) {
  HostString s;
  ASSERT_TRUE(s.Assign(std::string(40, 'a')));
  EXPECT_EQ(s.capacity(), 47u);
  const char* buffer = s.data();
  ASSERT_TRUE(s.Assign("short"));
  EXPECT_EQ(s.data(), buffer) << "fits: no new buffer";
  EXPECT_EQ(ViewOf(s), "short");
  ASSERT_TRUE(s.Assign(std::string(48, 'b')));
  EXPECT_EQ(s.capacity(), 70u) << "half as much again beats 48 | 15";
  // A text from the string's own buffer survives the move to a new one.
  ASSERT_TRUE(s.Assign(std::string(200, 'c')));
  ASSERT_TRUE(s.Assign(std::string_view(s.data(), 150)));
  EXPECT_EQ(ViewOf(s), std::string(150, 'c'));
  HostString moved(std::move(s));
  EXPECT_EQ(ViewOf(moved), std::string(150, 'c'));
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.IsInline());
}

TEST(HostVector, GrowsByHalfIntoBigBlocksAndKeepsItsElements) {
  HostVector<std::uintptr_t> list;  // as the list of record pointers grows
  const std::uintptr_t marker = 0x1000;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < 1500; ++i) {
    // The element pushed may lie in the storage that moves.
    list.push_back(i == 0 ? marker : list[i - 1] + 1);
    if (list.capacity() != previous) {
      EXPECT_GE(list.capacity(), previous + previous / 2) << i;
      previous = list.capacity();
    }
  }
  ASSERT_EQ(list.size(), 1500u);
  EXPECT_EQ(list[0], marker);
  EXPECT_EQ(list[1499], marker + 1499);
  ASSERT_GE(list.capacity() * sizeof(void*), host_heap::kBigBlockBytes);
  ExpectBigBlock(list.data());
  list.reserve(list.capacity() + 1);
  ExpectBigBlock(list.data());
  EXPECT_EQ(list[1499], marker + 1499);
}

}  // namespace
}  // namespace refsdig
