/*
 * Checks a byte sequence built from copied pieces and from pieces borrowed out of a shared buffer.
 * Neighbouring copied bytes merge into one part, while each non-empty borrowed piece stays a part
 * of its own that points into its owner's memory and keeps that memory alive. Readers can walk the
 * parts, ask for views, or have the whole or a range joined.
 */
#include "daemon/broker/shared_bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qiv::broker {
namespace {

// Copies each part out, so the result shows where the boundaries lie and not just the joined
// bytes.
std::vector<std::string> parts_of(const SharedBytes& b) {
  std::vector<std::string> out;
  b.each_part([&](std::string_view p) { out.emplace_back(p); });
  return out;
}

TEST(SharedBytes, AnOwnBufferIsOnePart) {
  SharedBytes b(std::string("hello"));
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(parts_of(b), std::vector<std::string>{"hello"});
  b.append(" world");
  EXPECT_EQ(parts_of(b), std::vector<std::string>{"hello world"});
  std::string scratch;
  EXPECT_EQ(b.flat(scratch), "hello world");
  EXPECT_TRUE(scratch.empty());  // one part: nothing joined
  EXPECT_TRUE(SharedBytes().empty());
  EXPECT_EQ(SharedBytes().part_count(), 0u);
}

// Borrowed parts stay where their owner keeps them; copied bytes between them join up.
TEST(SharedBytes, BorrowedPartsAreKeptByReferenceBetweenCopiedOnes) {
  auto owner = std::make_shared<const std::string>("..chunk-one..chunk-two..");
  const std::string_view whole(*owner);
  SharedBytes b;
  b.append("h1:");
  b.append_shared(owner, whole.substr(2, 9));
  b.append("h2");
  b.append(":");
  b.append_shared(owner, whole.substr(13, 9));
  b.append_shared(owner, whole.substr(0, 0));  // nothing
  EXPECT_EQ(b.size(), 3u + 9 + 3 + 9);
  EXPECT_EQ(parts_of(b), (std::vector<std::string>{"h1:", "chunk-one", "h2:", "chunk-two"}));
  std::vector<std::string_view> views;
  b.views(views);
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[1].data(), owner->data() + 2);  // not a copy
  std::string scratch;
  EXPECT_EQ(b.flat(scratch), "h1:chunk-oneh2:chunk-two");
  EXPECT_EQ(b.copy_range(0, b.size()), "h1:chunk-oneh2:chunk-two");
  // The joined text is 24 bytes long. Offset 5 is the "u" of the first chunk, and ten bytes from
  // there cross three parts.
  EXPECT_EQ(b.copy_range(5, 10), "unk-oneh2:");
  // Only four bytes remain after offset 20, so the length is cut to fit. Starting at 24, the very
  // end, gives an empty string.
  EXPECT_EQ(b.copy_range(20, 100), "-two");
  EXPECT_EQ(b.copy_range(24, 3), "");
}

// The parts outlive everyone else's hold on their buffer; a copy shares them.
TEST(SharedBytes, TheBytesOutliveTheOtherOwnersAndCopiesShareThem) {
  auto owner = std::make_shared<const std::string>("output");
  SharedBytes b;
  b.append_shared(owner, *owner);
  std::weak_ptr<const std::string> watch = owner;
  owner.reset();
  EXPECT_FALSE(watch.expired());
  SharedBytes copy = b;
  // One hold for b and one for its copy: the buffer is shared and not duplicated.
  EXPECT_EQ(watch.use_count(), 2);
  b = SharedBytes();
  EXPECT_EQ(parts_of(copy), std::vector<std::string>{"output"});
  copy = SharedBytes();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qiv::broker
