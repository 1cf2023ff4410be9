#ifndef VELMORAN_SUPPORT_NEVER_DESTROYED_H_
#define VELMORAN_SUPPORT_NEVER_DESTROYED_H_

#include <new>
#include <utility>

namespace support {

// Holds a T that is built in place and never destroyed; meant for a
// function-local static, whose first use builds it once, thread-safely.
//
// Why: worker threads are daemons, so they may still run while the process
// exits and the static destructors run, in an order nobody chooses, on the
// exiting thread. An object that such a thread may still use, or that must
// outlive other statics it is released against, must never be destroyed.
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace support

#endif  // VELMORAN_SUPPORT_NEVER_DESTROYED_H_
