#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace base {
namespace {

constexpr size_t kHuge = size_t{2} << 20;

// Every byte of the capacity can be written and read back: a mapping trimmed to the wrong range
// faults here, or later when another mapping lands on the bytes it let go.
void FillAndCheck(ByteBuffer& b) {
  std::memset(b.data(), 0x5a, b.capacity());
  EXPECT_EQ(b.data()[0], 0x5a);
  EXPECT_EQ(b.data()[b.capacity() - 1], 0x5a);
}

TEST(ByteBuffer, SizesFromTheHeapAndMapped) {
  for (size_t n : {size_t{1}, size_t{4096}, ByteBuffer::kBigBuffer - 1, ByteBuffer::kBigBuffer, kHuge,
                   3 * kHuge + 5}) {
    SCOPED_TRACE(n);
    ByteBuffer b(n);
    EXPECT_EQ(b.size(), n);
    ASSERT_GE(b.capacity(), n);
    if (n >= ByteBuffer::kBigBuffer) {
      // On a huge-page boundary, in whole huge pages.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kHuge, 0u);
      EXPECT_EQ(b.capacity() % kHuge, 0u);
      EXPECT_LT(b.capacity() - n, kHuge);
    } else {
      EXPECT_EQ(b.capacity(), n);
    }
    FillAndCheck(b);
  }
  ByteBuffer none(0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.view(), "");
}

TEST(ByteBuffer, ReserveKeepsTheBytesAndMovesLeaveNothing) {
  ByteBuffer b(5);
  std::memcpy(b.data(), "hello", 5);
  b.Reserve(3);  // already large enough
  EXPECT_EQ(b.view(), "hello");
  b.Reserve(3 * kHuge);  // from the heap into a mapping
  EXPECT_EQ(b.view(), "hello");
  EXPECT_GE(b.capacity(), 3 * kHuge);
  std::memcpy(b.data() + 5, " world", 6);
  b.SetSize(11);
  b.Reserve(5 * kHuge);  // from one mapping into another
  EXPECT_EQ(b.view(), "hello world");
  FillAndCheck(b);

  ByteBuffer moved(std::move(b));
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(moved.size(), 11u);
  ByteBuffer small(7);
  small = std::move(moved);  // the small buffer is given back, the mapping taken over
  EXPECT_EQ(small.size(), 11u);
  EXPECT_GE(small.capacity(), 5 * kHuge);
  EXPECT_EQ(moved.data(), nullptr);
}

}  // namespace
}  // namespace base
