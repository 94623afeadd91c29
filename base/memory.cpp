/*
 * Provides byte buffers that live on the heap below 1 MiB and in their own page mapping from there
 * up, and joins string pieces into one. The capacity alone records which kind a buffer is, so
 * allocation and release must agree on the kBigBuffer threshold. Growth builds a new buffer,
 * copies the used bytes and takes it over by move.
 */
#include "base/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace base {

namespace {

constexpr uintptr_t kHuge = uintptr_t{2} << 20;

}  // namespace

void PreferHugePages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  // Rounds the start up and the end down: a range from 1 MiB to 7 MiB asks for 2 to 6 MiB, and one
  // holding no whole huge page asks for nothing.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

ByteBuffer::ByteBuffer(size_t n) : size_(n), cap_(n) {
  if (n < kBigBuffer) {
    if (n > 0) p_ = new char[n];
    return;
  }
  // Mapped with one huge page to spare, then trimmed to the 2 MiB boundaries inside.
  const size_t len = (n + kHuge - 1) & ~(kHuge - 1);
  void* m = ::mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const auto raw = reinterpret_cast<uintptr_t>(m);
  const uintptr_t begin = (raw + kHuge - 1) & ~(kHuge - 1);
  // begin lies less than 2 MiB past raw, so the front may be empty but the tail is not. For n = 1
  // MiB with raw 0.5 MiB past a boundary, 4 MiB are mapped, then 1.5 MiB are let go in front and
  // 0.5 MiB behind.
  if (begin > raw) ::munmap(m, begin - raw);
  ::munmap(reinterpret_cast<void*>(begin + len), raw + kHuge - begin);
  p_ = reinterpret_cast<char*>(begin);
  cap_ = len;
  PreferHugePages(p_, len);
}

ByteBuffer::ByteBuffer(ByteBuffer&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    release();
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::Reserve(size_t n) {
  if (n <= cap_) return;
  ByteBuffer q(n);
  if (size_ > 0) std::memcpy(q.p_, p_, size_);
  // q was made with size n; the size the owner set must stay as it was.
  q.size_ = size_;
  *this = std::move(q);
}

void ByteBuffer::release() {
  if (p_ == nullptr) return;
  if (cap_ >= kBigBuffer) {
    ::munmap(p_, cap_);
  } else {
    delete[] p_;
  }
  p_ = nullptr;
  size_ = cap_ = 0;
}

size_t TotalSize(std::span<const std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  return n;
}

ByteBuffer JoinParts(std::span<const std::string_view> parts) {
  ByteBuffer out(TotalSize(parts));
  size_t at = 0;
  for (std::string_view p : parts) {
    if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

void AppendParts(std::string& out, std::span<const std::string_view> parts) {
  out.reserve(out.size() + TotalSize(parts));
  for (std::string_view p : parts) out.append(p);
}

}  // namespace base
