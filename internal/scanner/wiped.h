// Memory for what the camera saw and what was read off it.
//
// Camera frames, field pictures, read characters and their alternatives are secrets: they may hold
// another device's password. Every container here lives on memory that is overwritten with zeros
// when it is released (destroyed, cleared, or outgrown by a reallocation), so no code path has to
// remember to wipe. Wiped<T> is a std::vector that also zeroes on clear(); SecretText is UTF-8 text
// on such memory (never in a small-string buffer).
//
// SecretBytesHeld() counts the bytes currently held in this memory, process-wide; tests compare it
// before and after a flow to see that everything was wiped, and may install a hook that sees every
// wipe.
#pragma once

#include <algorithm>
#include <compare>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillfort::scanner {

namespace wiped_detail {
void acquired(size_t n) noexcept;
void released(void* p, size_t n) noexcept;  // zeroes the bytes, then accounts for them
void zero(void* p, size_t n) noexcept;
}  // namespace wiped_detail

// Bytes currently allocated through WipingAllocator (all types, all threads).
int64_t SecretBytesHeld();

// Called with the size of every non-empty wipe of released memory. Set before the threads that
// wipe start; nullptr removes it.
using WipeHook = void (*)(size_t bytes);
void SetWipeHookForTest(WipeHook hook);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    wiped_detail::acquired(n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) noexcept {
    wiped_detail::released(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
class Wiped : public std::vector<T, WipingAllocator<T>> {
  using Base = std::vector<T, WipingAllocator<T>>;

 public:
  using Base::Base;
  Wiped() = default;

  // Zeroes every element (and the spare capacity) in place, then empties.
  void clear() noexcept {
    if constexpr (std::is_trivially_copyable_v<T>) {
      wiped_detail::zero(this->data(), this->capacity() * sizeof(T));
    }
    Base::clear();
  }
  // Zeroes the elements in place, keeping the size (plain data only).
  void zero() noexcept
    requires std::is_trivially_copyable_v<T>
  {
    wiped_detail::zero(this->data(), this->size() * sizeof(T));
  }
};

// A byte buffer on wiped memory (pictures): copies and fills are plain memory operations.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(size_t n) { resize(n); }
  Bytes(const uint8_t* first, const uint8_t* last) { assign(first, last); }
  Bytes(const Bytes& o) { assign(o.begin(), o.end()); }
  Bytes(Bytes&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Bytes& operator=(const Bytes& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~Bytes() { release(); }

  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  uint8_t& operator[](size_t i) { return p_[i]; }
  const uint8_t& operator[](size_t i) const { return p_[i]; }
  uint8_t* begin() { return p_; }
  uint8_t* end() { return p_ + n_; }
  const uint8_t* begin() const { return p_; }
  const uint8_t* end() const { return p_ + n_; }

  // n bytes; new bytes are zero. Growing beyond the capacity moves to new memory and zeroes the old.
  void resize(size_t n);
  template <class It>
  void assign(It first, It last) {
    const size_t n = static_cast<size_t>(std::distance(first, last));
    reserveExact(n);
    std::copy(first, last, p_);
    n_ = n;
  }
  // Zeroes every byte and empties, keeping the memory for reuse.
  void clear() noexcept {
    wiped_detail::zero(p_, cap_);
    n_ = 0;
  }

 private:
  void reserveExact(size_t n);
  void release() noexcept;
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// UTF-8 text kept on wiped memory.
class SecretText {
 public:
  SecretText() = default;
  SecretText(std::string_view s) : b_(s.begin(), s.end()) {}  // NOLINT: text converts freely
  SecretText(const char* s) : SecretText(std::string_view(s)) {}  // NOLINT

  std::string_view view() const { return {b_.data(), b_.size()}; }
  operator std::string_view() const { return view(); }  // NOLINT
  const char* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

  void append(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void push_back(char c) { b_.push_back(c); }
  void reserve(size_t n) { b_.reserve(n); }
  // Zeroes the text and empties it.
  void clear() noexcept { b_.clear(); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.view() == b.view(); }
  friend bool operator==(const SecretText& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SecretText& a, const SecretText& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SecretText& a, std::string_view b) {
    return a.view() <=> b;
  }

 private:
  Wiped<char> b_;
};

}  // namespace quillfort::scanner
