/*
 * Keeps one hook per thread, so a hook set on one thread never runs on another.
 */
#include "support/check_point.h"

#include <utility>

namespace support {
namespace {
thread_local std::function<void()> t_hook;
}  // namespace

void check_point() {
  if (t_hook) t_hook();
}

std::function<void()> set_check_point_hook(std::function<void()> hook) {
  std::swap(t_hook, hook);
  return hook;
}

}  // namespace support
