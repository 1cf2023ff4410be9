#ifndef VELMORAN_SUPPORT_CHECK_POINT_H_
#define VELMORAN_SUPPORT_CHECK_POINT_H_

#include <functional>

namespace support {

// Long-running code calls check_point() between its steps so that whoever
// runs it on the current thread (a task worker, the main thread) can stop
// it there by throwing from the hook. Without a hook it does nothing.
void check_point();

// Sets the calling thread's hook and returns the previous one. An empty
// function removes the hook.
std::function<void()> set_check_point_hook(std::function<void()> hook);

}  // namespace support

#endif  // VELMORAN_SUPPORT_CHECK_POINT_H_
