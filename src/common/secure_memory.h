#pragma once

#include <algorithm>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace brev {

// Overwrites the bytes with zeros in a way the compiler cannot elide.
void SecureZero(void* data, std::size_t size);
void SecureZero(std::string& text);

// Bytes in guarded memory (libsodium: locked pages, guard pages, zeroed on
// release) for keys, PINs and passphrases. Released when the object dies or
// when PurgeGuardedMemory() runs at the end of the process, whichever is
// first; after a purge the object is empty.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t size);
  explicit SecureBytes(std::string_view content);
  ~SecureBytes();
  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::span<unsigned char> span() { return {data_, size_}; }

 private:
  friend void PurgeGuardedMemory();
  void release();

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A secret text held as a value in records that are copied (the
// configuration): each copy is a guarded allocation of its own, a move
// keeps the allocation, and assigning releases (so zeroes) the old one. An
// empty text holds no allocation. It cannot be streamed or formatted, so
// it cannot reach a log by accident; readers take view().
class GuardedText {
 public:
  GuardedText() = default;
  explicit GuardedText(std::string_view text) { *this = text; }
  GuardedText(const GuardedText& other) : GuardedText(other.view()) {}
  GuardedText& operator=(const GuardedText& other) { return *this = other.view(); }
  GuardedText(GuardedText&&) noexcept = default;
  GuardedText& operator=(GuardedText&&) noexcept = default;
  ~GuardedText() = default;
  GuardedText& operator=(std::string_view text);

  std::string_view view() const { return bytes_.view(); }
  bool empty() const { return bytes_.empty(); }
  // For functions that take their secret as SecureBytes.
  const SecureBytes& bytes() const { return bytes_; }

  friend bool operator==(const GuardedText& a, const GuardedText& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const GuardedText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream&, const GuardedText&) = delete;

 private:
  SecureBytes bytes_;
};

// An allocator that zeroes every block before giving it back, for
// containers that hold a secret while they grow (a string being appended
// to, a parser's buffers): a plain one frees the outgrown buffers with the
// secret still in them. `Upstream` does the allocating.
template <class T, class Upstream = std::allocator<T>>
class ZeroingAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other =
        ZeroingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };

  ZeroingAllocator() = default;
  template <class U, class V>
  ZeroingAllocator(const ZeroingAllocator<U, V>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(std::size_t n) { return Upstream().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    SecureZero(p, n * sizeof(T));
    Upstream().deallocate(p, n);
  }
  template <class U, class V>
  bool operator==(const ZeroingAllocator<U, V>&) const noexcept {
    return true;
  }
};

// One parameter, as class templates that take an allocator template expect.
template <class T>
using ZeroingAlloc = ZeroingAllocator<T>;

// Text whose buffers are zeroed when the text outgrows or drops them.
using WipedString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Appends `more` to `text` and, when `text` has to move to a larger
// buffer, zeroes the buffer it leaves: an answer that carries a secret
// arrives in pieces, and a plain append would free each outgrown buffer
// with the secret's beginning still in it.
template <class String>
void AppendWiping(String& text, std::string_view more) {
  if (text.capacity() - text.size() < more.size()) {
    String grown(text.get_allocator());
    grown.reserve(std::max(text.capacity() * 2, text.size() + more.size()));
    grown.append(text.data(), text.size());
    SecureZero(text.data(), text.size());
    text.swap(grown);
  }
  text.append(more.data(), more.size());
}

// Releases every live SecureBytes allocation (zeroing it first).
void PurgeGuardedMemory();

// The number of live SecureBytes allocations: lets a test prove that a call
// released (and so zeroed) every guarded buffer it made.
std::size_t LiveGuardedAllocations();

}  // namespace brev
