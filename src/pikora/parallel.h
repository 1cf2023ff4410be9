#ifndef VELMORAN_PIKORA_PARALLEL_H_
#define VELMORAN_PIKORA_PARALLEL_H_

#include <functional>

#include <opencv2/core.hpp>

namespace pikora {

// cv::parallel_for_ for the toolkit's own loops: `body` runs on bands of
// `range` on OpenCV's thread pool, and everything the caller did before
// happens before each band, and each band before the return. The pool hands
// work over through atomics a race detector cannot see, so the hand-over is
// also announced to ThreadSanitizer when the build uses it.
void parallel_bands(const cv::Range& range, const std::function<void(const cv::Range&)>& body);

}  // namespace pikora

#endif  // VELMORAN_PIKORA_PARALLEL_H_
