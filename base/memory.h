// Memory the kernel backs in whole 2 MiB pages where it can.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Asks that the untouched pages of [p, p + n) be backed by huge pages. Call it on a large buffer
// before writing it: its first touch then costs one page fault per 2 MiB instead of one per 4 KiB,
// which on a virtual machine is most of what filling fresh megabytes costs. Only the whole huge
// pages inside the range are asked for; a kernel without them leaves the range as it is, and
// pages already written keep their size.
void PreferHugePages(void* p, size_t n);

// A buffer of bytes that are written once and read, such as a frame on its way in or out. From
// kBigBuffer bytes up it is mapped on its own, starting on a 2 MiB boundary and rounded up to whole
// 2 MiB pages, with huge pages asked for: a heap buffer of megabytes starts anywhere in a page, so
// only its middle could be backed by huge pages. Smaller buffers come from the heap. The bytes
// start uninitialised; size() is what the owner set, capacity() at least what it asked for.
class ByteBuffer {
 public:
  static constexpr size_t kBigBuffer = size_t{1} << 20;

  ByteBuffer() = default;
  // A buffer of n bytes (size and capacity both at least n).
  explicit ByteBuffer(size_t n);
  ByteBuffer(ByteBuffer&& o) noexcept;
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  char* data() { return p_; }
  const char* data() const { return p_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  // Sets the size to n, which must not pass the capacity.
  void SetSize(size_t n) { size_ = n; }
  // Makes the capacity at least n, keeping the first size() bytes.
  void Reserve(size_t n);
  std::string_view view() const { return {p_, size_}; }

 private:
  void release();

  char* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;  // from kBigBuffer up, the buffer is a mapping of its own
};

// The parts' total length.
size_t TotalSize(std::span<const std::string_view> parts);
// The parts one after another in one buffer.
ByteBuffer JoinParts(std::span<const std::string_view> parts);
// The parts appended to out, which grows once.
void AppendParts(std::string& out, std::span<const std::string_view> parts);

}  // namespace base
