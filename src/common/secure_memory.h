#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brev {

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

// Releases every live SecureBytes allocation (zeroing it first).
void PurgeGuardedMemory();

// The number of live SecureBytes allocations: lets a test prove that a call
// released (and so zeroed) every guarded buffer it made.
std::size_t LiveGuardedAllocations();

// Overwrites the bytes with zeros in a way the compiler cannot elide.
void SecureZero(void* data, std::size_t size);
void SecureZero(std::string& text);

}  // namespace brev
