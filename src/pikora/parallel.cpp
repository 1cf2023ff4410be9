/*
 * Runs a loop body over bands of a range through cv::parallel_for_, bracketed by release and
 * acquire marks on two stack bytes.
 */
#include "pikora/parallel.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace pikora {

namespace {

// Only the addresses matter: they name the two hand-overs to ThreadSanitizer.
void hand_over(void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(token);
#else
  (void)token;
#endif
}

void take_over(void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(token);
#else
  (void)token;
#endif
}

}  // namespace

void parallel_bands(const cv::Range& range, const std::function<void(const cv::Range&)>& body) {
  char started = 0, ended = 0;
  hand_over(&started);
  cv::parallel_for_(range, [&](const cv::Range& band) {
    take_over(&started);
    body(band);
    hand_over(&ended);
  });
  // cv::parallel_for_ blocks until the bands finish, so both local tokens outlive their uses.
  take_over(&ended);
}

}  // namespace pikora
