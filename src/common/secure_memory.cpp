/*
 * Puts secrets into libsodium allocations and records each SecureBytes that owns one, so that a
 * purge can free them all. The registry holds the addresses of the owners, not of the buffers: a
 * move therefore has to exchange the entries, and a purge can empty the owners it finds.
 */
#include "common/secure_memory.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

namespace brev {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<SecureBytes*> live;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: used from exit paths
  return *r;
}

unsigned char* allocate(std::size_t size) {
  // Runs once, at the first allocation. sodium_init gives 1 when the library was already
  // initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
  void* p = sodium_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<unsigned char*>(p);
}

}  // namespace

SecureBytes::SecureBytes(std::size_t size) : data_(allocate(size)), size_(size) {
  std::memset(data_, 0, size_);
  std::lock_guard lock(registry().mutex);
  registry().live.insert(this);
}

SecureBytes::SecureBytes(std::string_view content) : SecureBytes(content.size()) {
  if (!content.empty()) std::memcpy(data_, content.data(), content.size());
}

SecureBytes::~SecureBytes() { release(); }

SecureBytes::SecureBytes(SecureBytes&& other) noexcept { *this = std::move(other); }

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this == &other) return *this;
  // Has to come before the lock below: release() takes the same mutex, which is not recursive.
  release();
  std::lock_guard lock(registry().mutex);
  if (other.data_ != nullptr) {
    registry().live.erase(&other);
    registry().live.insert(this);
  }
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void SecureBytes::release() {
  if (data_ == nullptr) return;
  {
    std::lock_guard lock(registry().mutex);
    // The entry goes before the memory does, so a later purge no longer finds this object.
    registry().live.erase(this);
  }
  sodium_free(data_);  // zeroes before unmapping
  data_ = nullptr;
  size_ = 0;
}

GuardedText& GuardedText::operator=(std::string_view text) {
  // Built before the old allocation goes, so assigning a text its own view
  // is safe.
  bytes_ = text.empty() ? SecureBytes() : SecureBytes(text);
  return *this;
}

void PurgeGuardedMemory() {
  std::lock_guard lock(registry().mutex);
  for (SecureBytes* bytes : registry().live) {
    sodium_free(bytes->data_);
    // With a null pointer the owner's destructor returns early in release() and does not free the
    // block a second time.
    bytes->data_ = nullptr;
    bytes->size_ = 0;
  }
  registry().live.clear();
}

std::size_t LiveGuardedAllocations() {
  std::lock_guard lock(registry().mutex);
  return registry().live.size();
}

void SecureZero(void* data, std::size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

void SecureZero(std::string& text) { SecureZero(text.data(), text.size()); }

}  // namespace brev
