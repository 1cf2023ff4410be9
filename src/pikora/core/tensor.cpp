/*
 * Turns 8-bit frames into float network input and network output back into pixels, and does the
 * small vector arithmetic the stages need. Going in, frame_to_tensor samples the frame through one
 * lookup table per plane; coming out, batch_item drops the batch axis and planes_to_pixels
 * interleaves what is left. Both directions map planes to channels with frame_channel. The
 * require_ checks run before raw pointers are used, because the loops behind them do not check
 * types or sizes themselves.
 */
#include "pikora/core/tensor.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pikora/config.h"
#include "pikora/parallel.h"

namespace pikora {

namespace {

// The mapping is its own inverse (0 to 2, 1 to 1, 2 to 0), so one function serves both frame to
// tensor and tensor to frame.
int frame_channel(int plane, ChannelOrder order) {
  return order == ChannelOrder::kReversed ? 2 - plane : plane;
}

// One tensor row of one plane: the frame's samples through the plane's
// table, then the padding value out to the canvas's width.
void fill_row(const VisionFrame& frame, int channel, const std::array<float, 256>& table, float padding,
              int y, float* row, int width) {
  // x carries over between the loops: a row inside the frame is padded from frame.cols on, and a
  // row below the frame is padded from 0.
  int x = 0;
  if (y < frame.rows) {
    const uchar* pixels = frame.ptr<uchar>(y);
    for (; x < frame.cols; ++x) row[x] = table[pixels[3 * x + channel]];
  }
  for (; x < width; ++x) row[x] = padding;
}

// Samples are 8-bit, so each plane's normalisation is a table of 256
// values, computed once per tensor.
std::array<float, 256> plane_table(const TensorLayout& layout, int plane) {
  std::array<float, 256> table;
  for (int v = 0; v < 256; ++v) table[v] = static_cast<float>(layout.normalize(v, plane));
  return table;
}

// Sums in T, one element after the other, as the stages' numerics require.
template <typename T>
T sum_of_products(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat wa, wb;  // continuous copies in T
  a.convertTo(wa, cv::DataType<T>::depth);
  b.convertTo(wb, cv::DataType<T>::depth);
  const T* pa = wa.ptr<T>();
  const T* pb = wb.ptr<T>();
  // The accumulator is T as well, so float32 input is rounded after each addition; a wider
  // accumulator or a reordered sum would change the last bits.
  T sum = 0;
  // Only a's count bounds the loop, so b must hold at least as many elements.
  for (size_t i = 0; i < wa.total(); ++i) sum += pa[i] * pb[i];
  return sum;
}

void require_float_array(const cv::Mat& array) {
  if (array.channels() != 1 || (array.depth() != CV_32F && array.depth() != CV_64F)) {
    throw std::invalid_argument("expected a float32 or float64 array, got type " +
                                std::to_string(array.type()));
  }
}

}  // namespace

// A default-constructed cv::Mat has type CV_8UC1, so it is refused here too.
void require_bgr_frame(const VisionFrame& frame, const char* what) {
  if (frame.type() != CV_8UC3) {
    throw std::invalid_argument(std::string(what) + " must be 8-bit with 3 channels, got " +
                                std::to_string(frame.channels()) + " channel(s) of depth " +
                                std::to_string(frame.depth()));
  }
}

cv::Mat frame_to_tensor(const VisionFrame& frame, const TensorLayout& layout) {
  require_bgr_frame(frame, "frame");
  const cv::Size canvas = layout.canvas.empty() ? frame.size() : layout.canvas;
  // A wider frame would make fill_row write past the end of its row, and a taller one would
  // silently lose its bottom rows.
  if (frame.cols > canvas.width || frame.rows > canvas.height) {
    throw std::invalid_argument("frame does not fit the tensor canvas");
  }
  const int sizes[4] = {1, 3, canvas.height, canvas.width};
  cv::Mat tensor(4, sizes, CV_32F);
  std::array<std::array<float, 256>, 3> tables;
  std::array<float, 3> paddings;
  std::array<int, 3> channels;
  for (int p = 0; p < 3; ++p) {
    tables[p] = plane_table(layout, p);
    paddings[p] = static_cast<float>(layout.normalize(0.0, p));
    channels[p] = frame_channel(p, layout.channel_order);
  }
  // Row bands on several threads: every value depends on one sample alone,
  // and a fresh detector-sized tensor is slow to fault in from one thread.
  parallel_bands(cv::Range(0, 3 * canvas.height), [&](const cv::Range& rows) {
    for (int r = rows.start; r < rows.end; ++r) {
      // The rows of all three planes are numbered in one run, so each r writes a row of its own.
      // With a canvas height of 640, r = 1300 is plane 2, row 20.
      const int p = r / canvas.height, y = r % canvas.height;
      fill_row(frame, channels[p], tables[p], paddings[p], y, tensor.ptr<float>(0, p, y), canvas.width);
    }
  });
  return tensor;
}

cv::Mat batch_item(const cv::Mat& array, int index) {
  if (array.dims < 3 || index < 0 || index >= array.size[0]) {
    throw std::out_of_range("model output has no item " + std::to_string(index) +
                            " along its first axis");
  }
  // Reshaping needs continuous data. When a clone is made, the item shares the clone's memory and
  // not the caller's.
  const cv::Mat whole = array.isContinuous() ? array : array.clone();
  // A row of the batch-by-rest view keeps the array's reference count.
  const cv::Mat row = whole.reshape(1, whole.size[0]).row(index);
  // Skipping the first extent turns 1 x 3 x 128 x 128 into 3 x 128 x 128.
  return row.reshape(1, whole.dims - 1, whole.size.p + 1);
}

void require_planes(const cv::Mat& planes) {
  if (planes.dims != 3 || planes.size[0] != 3 || planes.channels() != 1) {
    throw std::invalid_argument("expected a 3 x H x W array");
  }
}

cv::Mat planes_to_pixels(const cv::Mat& planes, ChannelOrder channel_order) {
  require_planes(planes);
  const cv::Mat source = planes.isContinuous() ? planes : planes.clone();
  std::vector<cv::Mat> channels(3);
  for (int p = 0; p < 3; ++p) {
    // A header over the source's memory, which must be continuous because no row step is given.
    // cv::merge only reads it, so the const_cast leads to no write.
    cv::Mat plane(planes.size[1], planes.size[2], planes.type(), const_cast<uchar*>(source.ptr(p)));
    channels[frame_channel(p, channel_order)] = plane;
  }
  cv::Mat pixels;
  cv::merge(channels, pixels);
  return pixels;
}

MaskedCrop cut_masked_crop(const VisionFrame& temp_vision_frame, const FaceLandmark5& face_landmark_5,
                           const FaceWarpTemplate& warp_template, const Size& crop_size) {
  WarpedCrop warped =
      warp_face_by_face_landmark_5(temp_vision_frame, face_landmark_5, warp_template, crop_size);
  const cv::Mat& crop = warped.crop_vision_frame;
  const GlobalConfig& config = global_config();
  const Mask box_mask =
      create_static_box_mask(Size(crop.cols, crop.rows), config.face_mask_blur, config.face_mask_padding);
  Mask crop_mask = cv::min(cv::max(box_mask, 0.0), 1.0);
  // `crop` refers into `warped`, so the move has to come after its last use.
  return {std::move(warped), std::move(crop_mask)};
}

double euclidean_norm(const cv::Mat& array) {
  require_float_array(array);
  // The root is taken in float32 too and only then widened to double.
  if (array.depth() == CV_32F) return std::sqrt(sum_of_products<float>(array, array));
  return std::sqrt(sum_of_products<double>(array, array));
}

double dot_product(const cv::Mat& a, const cv::Mat& b) {
  require_float_array(a);
  require_float_array(b);
  // Only the counts must agree, so 1 x 512 with 512 x 1 is accepted.
  if (a.total() != b.total()) {
    throw std::invalid_argument("dot product of " + std::to_string(a.total()) + " and " +
                                std::to_string(b.total()) + " elements");
  }
  if (a.depth() == CV_32F && b.depth() == CV_32F) return sum_of_products<float>(a, b);
  return sum_of_products<double>(a, b);
}

}  // namespace pikora
