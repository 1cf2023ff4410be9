#include "pikora/utils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>

#include <opencv2/calib3d.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "pikora/parallel.h"
#include "support/lru_cache.h"
#include "support/text.h"

namespace pikora {

namespace {

// ---- Numbers ----

// Truncation toward zero of a real size or count; a value that is not a
// finite int has no meaning as a size.
int trunc_to_int(double value, const char* what) {
  const double truncated = std::trunc(value);
  if (!(truncated >= std::numeric_limits<int>::min() &&
        truncated <= std::numeric_limits<int>::max())) {
    throw std::overflow_error(std::string(what) + " is not a finite int");
  }
  return static_cast<int>(truncated);
}

int floor_div(int a, int b) {
  const int q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// ---- Decoding ----

int decoded_depth(const cv::Mat& a, const cv::Mat& b) {
  auto narrow = [](int depth) { return depth == CV_32F || depth == CV_16F; };
  return narrow(a.depth()) && narrow(b.depth()) ? CV_32F : CV_64F;
}

void require_decoding_shapes(const Points& points, const Distance& distance,
                             int distance_cols) {
  if (points.dims != 2 || points.channels() != 1 || points.cols != 2 ||
      distance.dims != 2 || distance.channels() != 1 ||
      distance.cols != distance_cols || distance.rows != points.rows) {
    throw std::invalid_argument(
        "decoding needs N x 2 points and N x " + std::to_string(distance_cols) +
        " distances");
  }
}

// x1 = px - d0, y1 = py - d1, x2 = px + d2, y2 = py + d3.
struct BoxRow {
  static constexpr int kCols = 4;
  template <typename T>
  void operator()(const T* p, const T* d, T* out) const {
    out[0] = p[0] - d[0];
    out[1] = p[1] - d[1];
    out[2] = p[0] + d[2];
    out[3] = p[1] + d[3];
  }
};

// Landmark k = (px + d[2k], py + d[2k + 1]).
struct LandmarkRow {
  static constexpr int kCols = 10;
  template <typename T>
  void operator()(const T* p, const T* d, T* out) const {
    for (int k = 0; k < kCols; k += 2) {
      out[k] = p[0] + d[k];
      out[k + 1] = p[1] + d[k + 1];
    }
  }
};

template <typename T, typename Row>
cv::Mat decode_rows(const cv::Mat& points, const cv::Mat& distance, Row row) {
  cv::Mat out(points.rows, Row::kCols, cv::DataType<T>::type);
  for (int i = 0; i < points.rows; ++i) {
    row(points.ptr<T>(i), distance.ptr<T>(i), out.ptr<T>(i));
  }
  return out;
}

// Converts both operands to the wider element type, then decodes row by row.
template <typename Row>
cv::Mat decode(const Points& points, const Distance& distance) {
  require_decoding_shapes(points, distance, Row::kCols);
  const int depth = decoded_depth(points, distance);
  cv::Mat p, d;
  points.convertTo(p, depth);
  distance.convertTo(d, depth);
  if (depth == CV_32F) return decode_rows<float>(p, d, Row());
  return decode_rows<double>(p, d, Row());
}

// ---- Anchors ----

using AnchorKey = std::tuple<int, int, int, int>;

support::LruCache<AnchorKey, cv::Mat>& anchor_cache() {
  static support::LruCache<AnchorKey, cv::Mat> cache(0);
  return cache;
}

Anchors build_anchors(int feature_stride, int anchor_total, int stride_height,
                      int stride_width) {
  if (anchor_total < 1) {
    throw std::invalid_argument("anchor_total must be at least 1, got " +
                                std::to_string(anchor_total));
  }
  if (stride_height <= 0 || stride_width <= 0) return cv::Mat(0, 2, CV_64F);
  const std::int64_t total =
      std::int64_t{stride_height} * stride_width * anchor_total;
  if (total > std::numeric_limits<int>::max()) {
    throw std::length_error("anchor grid too large");
  }
  Anchors anchors(static_cast<int>(total), 2, CV_64F);
  int i = 0;
  for (int r = 0; r < stride_height; ++r) {
    for (int c = 0; c < stride_width; ++c) {
      for (int a = 0; a < anchor_total; ++a, ++i) {
        anchors.at<double>(i, 0) =
            static_cast<double>(std::int64_t{c} * feature_stride);
        anchors.at<double>(i, 1) =
            static_cast<double>(std::int64_t{r} * feature_stride);
      }
    }
  }
  return anchors;
}

// ---- Box mask ----

// The blur is keyed by its bit pattern so that every double, NaN included,
// is a well-ordered key.
using BoxMaskKey = std::tuple<int, int, std::uint64_t, int, int, int, int>;

support::LruCache<BoxMaskKey, cv::Mat>& box_mask_cache() {
  static support::LruCache<BoxMaskKey, cv::Mat> cache(0);
  return cache;
}

BoxMaskKey box_mask_key(const Size& crop_size, double blur,
                        const Padding& padding) {
  std::uint64_t bits;
  std::memcpy(&bits, &blur, sizeof bits);
  return {crop_size.width, crop_size.height, bits, padding.top, padding.right,
          padding.bottom, padding.left};
}

// Border width of one side: at least blur_area, at most the whole side.
int border_width(int side, int percent, int blur_area) {
  const double padded = std::trunc(static_cast<double>(side) * percent / 100);
  return static_cast<int>(std::min<double>(std::max<double>(blur_area, padded),
                                           std::max(side, 0)));
}

Mask build_box_mask(const Size& crop_size, double face_mask_blur,
                    const Padding& padding) {
  const int blur_amount =
      trunc_to_int(crop_size.width * 0.5 * face_mask_blur, "mask blur amount");
  const int blur_area = std::max(floor_div(blur_amount, 2), 1);
  const int height = crop_size.height;
  const int width = crop_size.width;
  Mask box_mask(height, width, CV_32F, cv::Scalar(1));
  const int top = border_width(height, padding.top, blur_area);
  const int bottom = border_width(height, padding.bottom, blur_area);
  const int left = border_width(width, padding.left, blur_area);
  const int right = border_width(width, padding.right, blur_area);
  box_mask.rowRange(0, top).setTo(0);
  box_mask.rowRange(height - bottom, height).setTo(0);
  box_mask.colRange(0, left).setTo(0);
  box_mask.colRange(width - right, width).setTo(0);
  if (blur_amount > 0) {
    cv::GaussianBlur(box_mask, box_mask, cv::Size(0, 0), blur_amount * 0.25);
  }
  return box_mask;
}

// ---- Paste-back ----

// Clamped first so that the conversion is defined for every value;
// std::max(0, NaN) is 0.
template <typename T>
std::uint8_t store_truncated(T value) {
  const T clamped = std::min(T(255), std::max(T(0), value));
  return static_cast<std::uint8_t>(static_cast<int>(clamped));
}

// NaN stays NaN, as a clip does.
float clip_unit(float m) { return m < 0.0f ? 0.0f : (m > 1.0f ? 1.0f : m); }

// m * c + (1 - m) * f with the mask's float32 for (1 - m) * f and for m * c,
// unless the crop is float64, whose term is then float64 as well.
template <typename CropT, typename CalcT>
void blend_row(const float* mask, const CropT* crop, int crop_channels,
               const std::uint8_t* frame, std::uint8_t* out, int channels,
               int cols) {
  for (int x = 0; x < cols; ++x, crop += crop_channels) {
    const float m = clip_unit(mask[x]);
    for (int k = 0; k < 3; ++k) {
      const CalcT part = static_cast<CalcT>(m) * static_cast<CalcT>(crop[k]);
      const float rest = (1.0f - m) * static_cast<float>(frame[k]);
      out[k] = store_truncated(part + static_cast<CalcT>(rest));
    }
    for (int k = 3; k < channels; ++k) out[k] = frame[k];
    frame += channels;
    out += channels;
  }
}

template <typename CropT, typename CalcT>
void blend(const cv::Mat& frame, const cv::Mat& inverse_frame,
           const cv::Mat& inverse_mask, cv::Mat& out) {
  parallel_bands(cv::Range(0, frame.rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      blend_row<CropT, CalcT>(inverse_mask.ptr<float>(y),
                              inverse_frame.ptr<CropT>(y),
                              inverse_frame.channels(), frame.ptr<uchar>(y),
                              out.ptr<uchar>(y), frame.channels(), frame.cols);
    }
  });
}

// Blends in place: a pixel is read before it is written.
void blend_by_depth(const cv::Mat& inverse_frame, const cv::Mat& inverse_mask,
                    cv::Mat& frame) {
  switch (inverse_frame.depth()) {
    case CV_8U:
      blend<std::uint8_t, float>(frame, inverse_frame, inverse_mask, frame);
      break;
    case CV_32F:
      blend<float, float>(frame, inverse_frame, inverse_mask, frame);
      break;
    default:
      blend<double, double>(frame, inverse_frame, inverse_mask, frame);
  }
}

void require_paste_inputs(const VisionFrame& frame, const VisionFrame& crop,
                          const Mask& mask) {
  if (frame.dims != 2 || frame.depth() != CV_8U || frame.channels() < 3) {
    throw std::invalid_argument("paste_back needs an 8-bit frame of 3 channels");
  }
  const int depth = crop.depth();
  if (crop.dims != 2 || crop.channels() < 3 ||
      (depth != CV_8U && depth != CV_16F && depth != CV_32F &&
       depth != CV_64F)) {
    throw std::invalid_argument(
        "paste_back needs a 3-channel 8-bit or floating-point crop");
  }
  if (mask.type() != CV_32FC1) {
    throw std::invalid_argument("paste_back needs a float32 mask");
  }
  // The pasted region is the crop's footprint; a mask of another size
  // would reach beyond it.
  if (mask.size() != crop.size()) {
    throw std::invalid_argument("paste_back needs a mask of the crop's size");
  }
}

// warpAffine has no float16 path; float32 holds every float16 exactly.
cv::Mat warpable_crop(const VisionFrame& crop_vision_frame) {
  cv::Mat crop = crop_vision_frame;
  if (crop.depth() == CV_16F) crop.convertTo(crop, CV_32F);
  return crop;
}

// Frame-sized scratch arrays, kept per thread so that repeated pastes on
// frames of one size reuse their memory.
struct PasteScratch {
  cv::Mat inverse_mask;
  cv::Mat inverse_frame;
};

PasteScratch& paste_scratch() {
  thread_local PasteScratch scratch;
  return scratch;
}

// Both warps to the whole frame, then the blend over every pixel.
void paste_whole_frame(cv::Mat& frame, const cv::Mat& crop, const Mask& mask,
                       const cv::Mat& inverse_matrix) {
  PasteScratch& scratch = paste_scratch();
  cv::warpAffine(mask, scratch.inverse_mask, inverse_matrix, frame.size());
  cv::warpAffine(crop, scratch.inverse_frame, inverse_matrix, frame.size(),
                 cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  blend_by_depth(scratch.inverse_frame, scratch.inverse_mask, frame);
}

// ---- Paste-back on the crop's footprint ----
//
// warpAffine samples its source through fixed-point maps and remap, and a
// remapped pixel depends on its own map entries and the source alone. So
// building the very maps warpAffine builds, for the pixels of a rectangle
// only, and remapping them gives every sample of that rectangle exactly as
// the whole-frame warp does (OpenCV 4.6, imgwarp.cpp: WarpAffineInvoker).

constexpr int kAbBits = 10;  // fractional bits of the map coordinates
constexpr int kAbScale = 1 << kAbBits;
constexpr int kRoundDelta = kAbScale / cv::INTER_TAB_SIZE / 2;
// Every fixed-point term below this keeps the sums of two within int and
// lets no rounding leave the int range, so the maps grow monotonically
// along a row.
constexpr double kFixedPointLimit = 1 << 29;

// The frame -> crop matrix that warpAffine derives from the crop -> frame
// matrix, operation by operation.
std::array<double, 6> inverted_as_warp_does(const cv::Mat& inverse_matrix) {
  std::array<double, 6> m;
  cv::Mat wrapped(2, 3, CV_64F, m.data());
  inverse_matrix.convertTo(wrapped, CV_64F);
  double d = m[0] * m[4] - m[1] * m[3];
  d = d != 0 ? 1. / d : 0;
  const double a11 = m[4] * d, a22 = m[0] * d;
  m[0] = a11;
  m[1] *= -d;
  m[3] *= -d;
  m[4] = a22;
  const double b1 = -m[0] * m[2] - m[1] * m[5];
  const double b2 = -m[3] * m[2] - m[4] * m[5];
  m[2] = b1;
  m[5] = b2;
  return m;
}

bool within_fixed_point(double value) {
  return std::abs(value) < kFixedPointLimit;
}

// warpAffine's per-column and per-row fixed-point terms: the crop
// coordinates of frame pixel (x, y), in 1/1024 pixel, are
// row_x(y) + column_x[x] and row_y(y) + column_y[x].
class WarpMaps {
 public:
  WarpMaps(const std::array<double, 6>& m, const cv::Size& frame_size)
      : m_(m), frame_size_(frame_size),
        column_x_(frame_size.width), column_y_(frame_size.width) {
    for (int x = 0; x < frame_size.width; ++x) {
      column_x_[x] = cv::saturate_cast<int>(m[0] * x * kAbScale);
      column_y_[x] = cv::saturate_cast<int>(m[3] * x * kAbScale);
    }
  }

  // False when a term may reach the int limits; the maps then follow none
  // of the reasoning here.
  // The terms are monotonic in x and in y, so the frame's corners bound them.
  bool fit() const {
    const int last_x = frame_size_.width - 1, last_y = frame_size_.height - 1;
    return within_fixed_point(m_[0] * last_x * kAbScale) &&
           within_fixed_point(m_[3] * last_x * kAbScale) &&
           within_fixed_point(row_term(1, 0)) && within_fixed_point(row_term(4, 0)) &&
           within_fixed_point(row_term(1, last_y)) && within_fixed_point(row_term(4, last_y));
  }

  // The bounding box of the frame pixels whose bilinear taps reach a
  // source of `source_size`; everywhere else a constant border gives the
  // border value. Taps reach it where the integer part of the crop
  // coordinate lies in [-1, side - 1].
  cv::Rect reach(const cv::Size& source_size) const {
    int x0 = frame_size_.width, x1 = 0, y0 = frame_size_.height, y1 = 0;
    for (int y = 0; y < frame_size_.height; ++y) {
      const cv::Range cols = intersect(
          columns_within(column_x_, row_x(y), source_size.width),
          columns_within(column_y_, row_y(y), source_size.height));
      if (cols.empty()) continue;
      x0 = std::min(x0, cols.start);
      x1 = std::max(x1, cols.end);
      y0 = std::min(y0, y);
      y1 = y + 1;
    }
    if (x0 >= x1) return {};
    return {x0, y0, x1 - x0, y1 - y0};
  }

  // warpAffine's maps for `tile`: integer source pixel (CV_16SC2) and
  // 5-bit fractions (CV_16UC1).
  void fill(const cv::Rect& tile, cv::Mat& xy, cv::Mat& fraction) const {
    xy.create(tile.size(), CV_16SC2);
    fraction.create(tile.size(), CV_16UC1);
    constexpr int kMask = cv::INTER_TAB_SIZE - 1;
    for (int r = 0; r < tile.height; ++r) {
      const int x_row = row_x(tile.y + r), y_row = row_y(tile.y + r);
      short* point = xy.ptr<short>(r);
      ushort* alpha = fraction.ptr<ushort>(r);
      for (int c = 0; c < tile.width; ++c) {
        const int x = (x_row + column_x_[tile.x + c]) >> (kAbBits - cv::INTER_BITS);
        const int y = (y_row + column_y_[tile.x + c]) >> (kAbBits - cv::INTER_BITS);
        point[2 * c] = cv::saturate_cast<short>(x >> cv::INTER_BITS);
        point[2 * c + 1] = cv::saturate_cast<short>(y >> cv::INTER_BITS);
        alpha[c] = static_cast<ushort>((y & kMask) * cv::INTER_TAB_SIZE + (x & kMask));
      }
    }
  }

 private:
  // (m[i] * y + m[i + 1]) in 1/1024 pixel: i = 1 for x, 4 for y.
  double row_term(int i, int y) const { return (m_[i] * y + m_[i + 1]) * kAbScale; }
  int row_x(int y) const { return cv::saturate_cast<int>(row_term(1, y)) + kRoundDelta; }
  int row_y(int y) const { return cv::saturate_cast<int>(row_term(4, y)) + kRoundDelta; }

  static cv::Range intersect(const cv::Range& a, const cv::Range& b) {
    const int start = std::max(a.start, b.start);
    return {start, std::max(start, std::min(a.end, b.end))};
  }

  // The columns x with -1 <= (origin + delta[x]) / 1024 < side, delta
  // monotonic in x (rounding keeps the order of the products).
  static cv::Range columns_within(const std::vector<int>& delta, int origin, int side) {
    const std::int64_t low = -kAbScale, high = std::int64_t{side} * kAbScale;
    auto at = [&](int v) { return std::int64_t{origin} + v; };
    const bool rising = delta.back() >= delta.front();
    auto first = [&](auto before) {
      return static_cast<int>(std::partition_point(delta.begin(), delta.end(), before) -
                              delta.begin());
    };
    if (rising) {
      return {first([&](int v) { return at(v) < low; }),
              first([&](int v) { return at(v) < high; })};
    }
    return {first([&](int v) { return at(v) >= high; }),
            first([&](int v) { return at(v) >= low; })};
  }

  std::array<double, 6> m_;
  cv::Size frame_size_;
  std::vector<int> column_x_;
  std::vector<int> column_y_;
};

// Outside the mask's reach the pasted pixel is 0 * c + 1 * f, which is f
// only for a finite c. The crop is replicated over the whole frame there
// (bilinear sums of its edge samples, whose weights add up to 1, so
// samples within half the type's range stay finite).
bool replicates_finite(const cv::Mat& crop) {
  if (crop.depth() == CV_8U) return true;
  const double bound = crop.depth() == CV_64F ? std::numeric_limits<double>::max() / 2
                                               : std::numeric_limits<float>::max() / 2;
  return cv::checkRange(crop, true, nullptr, -bound, bound);
}

constexpr int kTileRows = 16;
constexpr int kTileCols = 1024;  // remap takes fewer than SHRT_MAX columns

struct TileScratch {
  cv::Mat xy, fraction, mask, crop;
};

// Warps and blends one tile of the frame.
void paste_tile(cv::Mat& frame, const cv::Mat& crop, const Mask& mask,
                const WarpMaps& maps, const cv::Rect& tile) {
  thread_local TileScratch s;
  maps.fill(tile, s.xy, s.fraction);
  cv::remap(mask, s.mask, s.xy, s.fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  cv::remap(crop, s.crop, s.xy, s.fraction, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::Mat part = frame(tile);
  blend_by_depth(s.crop, s.mask, part);
}

void paste_region(cv::Mat& frame, const cv::Mat& crop, const Mask& mask,
                  const WarpMaps& maps, const cv::Rect& region) {
  const int across = (region.width + kTileCols - 1) / kTileCols;
  const int down = (region.height + kTileRows - 1) / kTileRows;
  parallel_bands(cv::Range(0, across * down), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const cv::Rect tile(region.x + (i % across) * kTileCols,
                          region.y + (i / across) * kTileRows, kTileCols, kTileRows);
      paste_tile(frame, crop, mask, maps, tile & region);
    }
  });
}

// How a paste runs: on the footprint with warpAffine's maps, or, when they
// cannot stand in for it, with warpAffine on the whole frame.
struct PastePlan {
  cv::Mat inverse_matrix;
  std::optional<WarpMaps> maps;
  cv::Rect region;
};

PastePlan plan_paste(const cv::Size& frame_size, const cv::Mat& crop,
                     const Matrix& affine_matrix) {
  PastePlan plan;
  cv::invertAffineTransform(affine_matrix, plan.inverse_matrix);
  plan.region = cv::Rect(cv::Point(), frame_size);
  if (frame_size.empty() || !replicates_finite(crop)) return plan;
  WarpMaps maps(inverted_as_warp_does(plan.inverse_matrix), frame_size);
  if (!maps.fit()) return plan;
  plan.region = maps.reach(crop.size());
  plan.maps = std::move(maps);
  return plan;
}

}  // namespace

std::optional<int> parse_decimal_int(std::string_view text) {
  std::string_view body = support::strip(text);
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : body) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > std::int64_t{std::numeric_limits<int>::max()} + 1) {
      return std::nullopt;
    }
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

Resolution unpack_resolution(const std::string& resolution) {
  const auto x = resolution.find('x');
  const bool one_x = x != std::string::npos &&
                     resolution.find('x', x + 1) == std::string::npos;
  if (one_x) {
    const auto width = parse_decimal_int(std::string_view(resolution).substr(0, x));
    const auto height = parse_decimal_int(std::string_view(resolution).substr(x + 1));
    if (width && height) return Resolution(*width, *height);
  }
  throw std::invalid_argument("invalid resolution '" + resolution +
                              "': expected <width>x<height>");
}

VisionFrame resize_frame_resolution(const VisionFrame& vision_frame,
                                    const Resolution& max_resolution) {
  const int height = vision_frame.rows;
  const int width = vision_frame.cols;
  const int max_width = max_resolution.width;
  const int max_height = max_resolution.height;
  if (height <= max_height && width <= max_width) return vision_frame;
  const double scale =
      std::min(static_cast<double>(max_height) / height,
               static_cast<double>(max_width) / width);
  const cv::Size new_size(trunc_to_int(width * scale, "resized width"),
                          trunc_to_int(height * scale, "resized height"));
  VisionFrame resized;
  cv::resize(vision_frame, resized, new_size);
  return resized;
}

std::vector<int> apply_nms(const std::vector<BoundingBox>& bounding_boxes,
                           const std::vector<double>& face_scores,
                           double score_threshold, double nms_threshold) {
  std::vector<cv::Rect2d> normed_bounding_boxes;
  normed_bounding_boxes.reserve(bounding_boxes.size());
  for (const BoundingBox& box : bounding_boxes) {
    normed_bounding_boxes.emplace_back(box[0], box[1], box[2] - box[0],
                                       box[3] - box[1]);
  }
  const std::vector<float> scores(face_scores.begin(), face_scores.end());
  std::vector<int> keep_indices;
  cv::dnn::NMSBoxes(normed_bounding_boxes, scores,
                    static_cast<float>(score_threshold),
                    static_cast<float>(nms_threshold), keep_indices);
  return keep_indices;
}

BoundingBox normalize_bounding_box(const BoundingBox& bounding_box) {
  BoundingBox box = bounding_box;
  if (box[2] < box[0]) std::swap(box[0], box[2]);
  if (box[3] < box[1]) std::swap(box[1], box[3]);
  return box;
}

cv::Mat distance_to_bounding_box(const Points& points,
                                 const Distance& distance) {
  return decode<BoxRow>(points, distance);
}

cv::Mat distance_to_face_landmark_5(const Points& points,
                                    const Distance& distance) {
  return decode<LandmarkRow>(points, distance);
}

Anchors create_static_anchors(int feature_stride, int anchor_total,
                              int stride_height, int stride_width) {
  return anchor_cache().get_or_compute(
      AnchorKey{feature_stride, anchor_total, stride_height, stride_width},
      [&] {
        return build_anchors(feature_stride, anchor_total, stride_height,
                             stride_width);
      });
}

Matrix estimate_matrix_by_face_landmark_5(
    const FaceLandmark5& face_landmark_5,
    const FaceWarpTemplate& warp_template, const Size& crop_size) {
  const std::vector<cv::Point2d> source(face_landmark_5.begin(),
                                        face_landmark_5.end());
  std::vector<cv::Point2d> normed_warp_template;
  for (const cv::Point2d& point : warp_template) {
    normed_warp_template.emplace_back(point.x * crop_size.width,
                                      point.y * crop_size.height);
  }
  cv::Mat inliers;
  return cv::estimateAffinePartial2D(source, normed_warp_template, inliers,
                                     cv::RANSAC, 100);
}

WarpedCrop warp_face_by_face_landmark_5(const VisionFrame& temp_vision_frame,
                                        const FaceLandmark5& face_landmark_5,
                                        const FaceWarpTemplate& warp_template,
                                        const Size& crop_size) {
  WarpedCrop warped;
  warped.affine_matrix = estimate_matrix_by_face_landmark_5(
      face_landmark_5, warp_template, crop_size);
  cv::warpAffine(temp_vision_frame, warped.crop_vision_frame,
                 warped.affine_matrix, crop_size, cv::INTER_AREA,
                 cv::BORDER_REPLICATE);
  return warped;
}

Mask create_static_box_mask(const Size& crop_size, double face_mask_blur,
                            const Padding& face_mask_padding) {
  return box_mask_cache().get_or_compute(
      box_mask_key(crop_size, face_mask_blur, face_mask_padding), [&] {
        return build_box_mask(crop_size, face_mask_blur, face_mask_padding);
      });
}

cv::Rect paste_back_region(const Size& frame_size,
                           const VisionFrame& crop_vision_frame,
                           const Matrix& affine_matrix) {
  return plan_paste(frame_size, warpable_crop(crop_vision_frame), affine_matrix)
      .region;
}

void paste_back_in_place(VisionFrame& temp_vision_frame,
                         const VisionFrame& crop_vision_frame,
                         const Mask& crop_mask, const Matrix& affine_matrix) {
  require_paste_inputs(temp_vision_frame, crop_vision_frame, crop_mask);
  const cv::Mat crop = warpable_crop(crop_vision_frame);
  const PastePlan plan = plan_paste(temp_vision_frame.size(), crop, affine_matrix);
  if (!plan.maps) {
    paste_whole_frame(temp_vision_frame, crop, crop_mask, plan.inverse_matrix);
  } else if (!plan.region.empty()) {
    paste_region(temp_vision_frame, crop, crop_mask, *plan.maps, plan.region);
  }
}

VisionFrame paste_back(const VisionFrame& temp_vision_frame,
                       const VisionFrame& crop_vision_frame,
                       const Mask& crop_mask, const Matrix& affine_matrix) {
  require_paste_inputs(temp_vision_frame, crop_vision_frame, crop_mask);
  VisionFrame paste_vision_frame = temp_vision_frame.clone();
  paste_back_in_place(paste_vision_frame, crop_vision_frame, crop_mask,
                      affine_matrix);
  return paste_vision_frame;
}

}  // namespace pikora
