#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace brev {

// Each replaceable service T (an abstract class) declares how its default
// implementation is made by specialising DefaultService<T> next to T:
//
//   template <> struct DefaultService<ProgressBar> {
//     static std::unique_ptr<ProgressBar> Make();
//   };
template <class T>
struct DefaultService;

// The process-wide registry of service instances. Get<T>() returns the one
// instance of T, creating the default on first use; tests swap in fakes with
// ScopedService. Safe to call from several threads.
class Services {
 public:
  template <class T>
  static T& Get() {
    std::lock_guard lock(mutex());
    auto& instance = slot<T>();
    if (!instance) instance = DefaultService<T>::Make();
    return *instance;
  }

  // Installs `replacement` and returns the previous instance (possibly null).
  template <class T>
  static std::unique_ptr<T> Replace(std::unique_ptr<T> replacement) {
    std::lock_guard lock(mutex());
    std::swap(slot<T>(), replacement);
    return replacement;
  }

 private:
  template <class T>
  static std::unique_ptr<T>& slot() {
    static std::unique_ptr<T> instance;
    return instance;
  }
  static std::recursive_mutex& mutex() {
    // Recursive: a default's Make() may itself ask for other services.
    static std::recursive_mutex m;
    return m;
  }
};

// Replaces service T by a fake of type Impl for the lifetime of this object,
// then restores the previous instance.
template <class T, class Impl = T>
class ScopedService {
 public:
  explicit ScopedService(std::unique_ptr<Impl> fake)
      : fake_(fake.get()), previous_(Services::Replace<T>(std::move(fake))) {}
  ~ScopedService() { Services::Replace<T>(std::move(previous_)); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

  Impl& operator*() const { return *fake_; }
  Impl* operator->() const { return fake_; }

 private:
  Impl* fake_;
  std::unique_ptr<T> previous_;
};

}  // namespace brev
