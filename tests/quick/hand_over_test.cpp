/*
 * Feeds nodes to HandOverState in awkward orders and checks which reach the receiver, and when. A
 * node waits until its parent has been handed over, and deleted nodes are parked as well until
 * FlushParked. FlushPending then gives out what is still waiting, so the tests call it after
 * FlushParked. HandOverState takes nodes over by unique_ptr, and the receiver gets them as plain
 * pointers that it may delete at once.
 */
#include "quick/hand_over.h"

#include <gtest/gtest.h>

#include "model/node_makers.h"
#include "model/refs_file_properties.h"
#include "model/root_node.h"
#include "tests/support/recording_receiver.h"

namespace refsdig {
namespace {

using test::RecordingReceiver;

std::unique_ptr<CFileNode> Node(std::int64_t id, std::int64_t parent, bool directory,
                                bool deleted = false) {
  ReFSPropertiesRef properties = CreateReFSFileProperties();
  properties->SetAttributes(directory ? 0x10 : 0x20);
  properties->SetDeleted(deleted ? 1 : 0);
  // The reference is moved into the node by release(), so nothing here has to drop it.
  return MakeFileNode(id, parent, PropertiesRef(properties.release()));
}

std::unique_ptr<CFileSystemNode> Root() {
  // Static, so the record outlasts each root made from it during the tests.
  static CReFSSearchedPartitionInfo record;
  return CreateRootNode(record);
}

std::vector<std::int64_t> Ids(const RecordingReceiver& receiver) {
  std::vector<std::int64_t> ids;
  for (const auto& n : receiver.log) ids.push_back(n.id);
  return ids;
}

TEST(HandOver, ParentsGoBeforeTheirChildrenDepthFirst) {
  RecordingReceiver receiver;
  HandOverState state;
  state.SetReceiver(&receiver);
  state.AddResultNode(Node(0x60000001, 3, false));  // waits for 3
  state.AddResultNode(Node(3, 2, true));            // waits for 2
  state.AddResultNode(Node(0x60000002, 2, false));  // waits for 2
  state.AddResultNode(Node(2, 1, true));            // waits for the root
  EXPECT_TRUE(receiver.log.empty());
  state.HandOverRoot(Root());
  // Once the root arrives, 2 goes, then its children in order of arrival. Directory 3 came before
  // 0x60000002, so 3 and its own child 0x60000001 are finished first.
  EXPECT_EQ(Ids(receiver), (std::vector<std::int64_t>{1, 2, 3, 0x60000001, 0x60000002}));
  state.AddResultNode(Node(0x60000003, 3, false));  // its parent is there: goes at once
  EXPECT_EQ(receiver.log.back().id, 0x60000003);
}

// 0x60000001 is seen both deleted and live and must arrive once, as live. 0x60000002 is only seen
// deleted, so it comes out at the flush, behind the live one.
TEST(HandOver, DeletedSightingsWaitAndLoseToLiveOnes) {
  RecordingReceiver receiver;
  HandOverState state;
  state.SetReceiver(&receiver);
  state.HandOverRoot(Root());
  state.AddResultNode(Node(0x60000001, 1, false, /*deleted=*/true));
  state.AddResultNode(Node(0x60000002, 1, false, /*deleted=*/true));
  state.AddResultNode(Node(0x60000001, 1, false));  // the live copy wins
  state.FlushParked();
  state.FlushPending();
  ASSERT_EQ(receiver.log.size(), 3u);
  EXPECT_EQ(receiver.log[1].id, 0x60000001);
  EXPECT_FALSE(receiver.log[1].deleted);
  EXPECT_EQ(receiver.log[2].id, 0x60000002);
  EXPECT_TRUE(receiver.log[2].deleted);
  // After the parked nodes moved on, deleted nodes are not held back.
  state.AddResultNode(Node(0x60000009, 1, false, true));
  EXPECT_EQ(receiver.log.back().id, 0x60000009);
}

TEST(HandOver, RefusedDirectoryLeavesItsChildrenToTheEnd) {
  RecordingReceiver receiver;
  // Refusing 2 means its child never sees its parent arrive, so the child stays back until
  // FlushPending.
  receiver.accept = [](const test::ReceivedNode& n) { return n.id != 2; };
  HandOverState state;
  state.SetReceiver(&receiver);
  state.HandOverRoot(Root());
  state.AddResultNode(Node(2, 1, true));
  state.AddResultNode(Node(0x60000001, 2, false));
  EXPECT_EQ(Ids(receiver), (std::vector<std::int64_t>{1}));
  state.FlushParked();
  state.FlushPending();
  EXPECT_EQ(Ids(receiver), (std::vector<std::int64_t>{1, 0x60000001})) << "an orphan at the end";
}

TEST(HandOver, WithoutReceiverNodesAreDestroyedNotLeaked) {
  HandOverState state;
  EXPECT_EQ(state.HandOverRoot(Root()), 0);
  state.AddResultNode(Node(2, 1, true));
  state.AddResultNode(Node(3, 2, true, true));
  state.FlushParked();
  state.FlushPending();
  // Parent 7 never appears, and this node is added after both flushes, so no later flush takes
  // care of it before the clear.
  state.AddResultNode(Node(4, 7, true));
  state.ClearHandOver();  // the sanitized build reports anything left behind
  EXPECT_FALSE(state.IsKnown(4));
}

TEST(HandOver, AHundredThousandLevelChainGoesOverWithoutRecursion) {
  RecordingReceiver receiver;
  HandOverState state;
  state.SetReceiver(&receiver);
  // One nested call per level would go 100,000 deep. The log holds the root and identifiers 2 to
  // 100,001, so entry i must have identifier i + 1.
  constexpr std::int64_t kDepth = 100'000;
  // Deepest first, so every directory waits for its parent.
  for (std::int64_t id = kDepth + 1; id >= 2; --id) state.AddResultNode(Node(id, id - 1, true));
  state.HandOverRoot(Root());
  ASSERT_EQ(receiver.log.size(), static_cast<std::size_t>(kDepth + 1));
  for (std::int64_t i = 0; i <= kDepth; ++i) EXPECT_EQ(receiver.log[i].id, i + 1);
}

// A host that is done with each node as soon as it has it.
class DiscardingReceiver final : public INodeReceiver {
 public:
  std::int32_t AddRootNode(CFileSystemNode* root, std::int64_t, std::int64_t) override {
    delete root;
    return 1;
  }
  std::int64_t CommitNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  std::int32_t AddNode(CFileNode* node, std::int32_t, std::uint64_t*) override {
    delete node;
    // The result is 1 for the first node and grows from there, so it is never 0. The root is not
    // part of this count.
    return ++taken;
  }
  int taken = 0;
};

TEST(HandOver, NodesTakenByTheHostAreNotTouchedAgain) {
  DiscardingReceiver receiver;
  HandOverState state;
  state.SetReceiver(&receiver);
  // The child waits for 2, so its turn comes after the host has already deleted 2. What is needed
  // to find waiting children has to be read before the node is given away.
  state.AddResultNode(Node(0x60000001, 2, false));
  state.AddResultNode(Node(2, 1, true));
  state.HandOverRoot(Root());  // the sanitized build catches any read of a freed node
  EXPECT_EQ(receiver.taken, 2);
}

}  // namespace
}  // namespace refsdig
