/*
 * Counts the bytes held by the wiping containers and zeroes memory before it is freed. Bytes gets
 * and returns its buffer through WipingAllocator, so its allocations pass through acquired and its
 * frees through released. The counter and the hook are atomics, since containers on different
 * threads share them.
 */
#include "scanner/wiped.h"

#include <atomic>
#include <cstring>

#include "base/encoding.h"

namespace quillfort::scanner {

namespace {
std::atomic<int64_t> g_held{0};
std::atomic<WipeHook> g_hook{nullptr};
}  // namespace

namespace wiped_detail {

void acquired(size_t n) noexcept { g_held.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed); }

void released(void* p, size_t n) noexcept {
  zero(p, n);
  g_held.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
  if (n == 0) return;
  if (WipeHook h = g_hook.load(std::memory_order_acquire)) h(n);
}

void zero(void* p, size_t n) noexcept { base::Wipe(p, n); }

}  // namespace wiped_detail

void Bytes::reserveExact(size_t n) {
  if (n <= cap_) return;
  uint8_t* q = WipingAllocator<uint8_t>().allocate(n);
  // release() resets n_ to zero, so the size is saved first and restored with the new buffer.
  const size_t keep = n_;
  if (keep > 0) std::memcpy(q, p_, keep);
  release();
  p_ = q;
  cap_ = n;
  n_ = keep;
}

void Bytes::resize(size_t n) {
  reserveExact(n);
  if (n > n_) std::memset(p_ + n_, 0, n - n_);
  n_ = n;
}

void Bytes::release() noexcept {
  if (p_ != nullptr) WipingAllocator<uint8_t>().deallocate(p_, cap_);
  p_ = nullptr;
  n_ = 0;
  cap_ = 0;
}

int64_t SecretBytesHeld() { return g_held.load(std::memory_order_relaxed); }

void SetWipeHookForTest(WipeHook hook) { g_hook.store(hook, std::memory_order_release); }

}  // namespace quillfort::scanner
