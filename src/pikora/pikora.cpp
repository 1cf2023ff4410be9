/*
 * Turns a frame into Face records by detecting and then embedding, and uses those records both to
 * select faces and to replace them. The swap calls copy the frame first but detect and compare on
 * the untouched input, so an earlier replacement cannot change which faces match or where they
 * lie. Replacements accumulate in the copy, which is returned only if no step throws.
 */
#include "pikora/pikora.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "pikora/core/tensor.h"
#include "pikora/parallel.h"
#include "support/check_point.h"

namespace pikora {

namespace {

// A none face has no embedding to compare or insert; the facade finds out
// only when it needs one.
const Face& require_face(const std::optional<Face>& face, const char* what) {
  if (!face) throw std::invalid_argument(std::string(what) + " face is none");
  return *face;
}

// The working frame: a continuous copy with its own pixels. Copied in row
// bands on several threads, because a fresh frame-sized buffer is slow to
// fault in from one thread.
VisionFrame working_copy(const VisionFrame& vision_frame) {
  // A cv::Mat with more than two dimensions reports rows and cols as -1, so the row copy below
  // cannot serve it.
  if (vision_frame.dims != 2) return vision_frame.clone();
  VisionFrame copy(vision_frame.size(), vision_frame.type());
  // Pixel bytes only, without row padding: a row of 1920 CV_8UC3 pixels is 5760 bytes. Going
  // through ptr(y) on both sides keeps this right when the source is a view with a larger step.
  const size_t row_bytes = vision_frame.cols * vision_frame.elemSize();
  parallel_bands(cv::Range(0, vision_frame.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      std::memcpy(copy.ptr(y), vision_frame.ptr(y), row_bytes);
    }
  });
  return copy;
}

}  // namespace

Pikora::Pikora() : config(global_config()) {}

void Pikora::prepare(bool detection_only) {
  detector.prepare();
  embedder.prepare();
  if (detection_only) return;
  swapper.prepare();
  enhancer.prepare();
}

std::vector<Face> Pikora::_create_faces(const VisionFrame& vision_frame, const DetectedFaces& detected) {
  std::vector<Face> faces;
  for (size_t i = 0; i < detected.bounding_boxes.size(); ++i) {
    support::check_point();
    Face face;
    face.bounding_box = detected.bounding_boxes[i];
    face.score = detected.face_scores.at(i);
    face.landmark_5 = detected.face_landmarks_5.at(i);
    EmbeddingPair pair = embedder.calc_embedding(vision_frame, face.landmark_5);
    face.embedding = pair.embedding;
    face.normed_embedding = pair.normed_embedding;
    faces.push_back(face);
  }
  return faces;
}

std::vector<Face> Pikora::get_many_faces(const VisionFrame& vision_frame) {
  return _create_faces(vision_frame, detector.detect_faces(vision_frame));
}

std::optional<Face> Pikora::get_one_face(const VisionFrame& vision_frame) {
  // Every detected face is embedded although one is returned, so a failure on a later face fails
  // this call too.
  std::vector<Face> faces = get_many_faces(vision_frame);
  if (faces.empty()) return std::nullopt;
  return faces.front();
}

bool Pikora::_is_similar_face(const Face& face, const Face& reference_face) const {
  const cv::Mat& a = face.normed_embedding;
  const cv::Mat& b = reference_face.normed_embedding;
  const double cos_distance = dot_product(a, b);
  const double threshold = global_config().face_similarity_threshold;
  // Narrowing both sides matters at the boundary: a product of 0.6f widens to about 0.60000002 and
  // would beat a double threshold of 0.6, but as floats the two are equal and the face is not
  // similar.
  if (a.depth() == CV_32F && b.depth() == CV_32F) {
    return static_cast<float>(cos_distance) > static_cast<float>(threshold);
  }
  return cos_distance > threshold;
}

std::vector<Face> Pikora::_similar_faces(const VisionFrame& vision_frame,
                                         const std::optional<Face>& reference_face) {
  std::vector<Face> target_faces;
  for (const Face& face : get_many_faces(vision_frame)) {
    if (_is_similar_face(face, require_face(reference_face, "reference"))) target_faces.push_back(face);
  }
  return target_faces;
}

std::vector<Face> Pikora::get_target_faces(const VisionFrame& vision_frame, const Face& reference_face) {
  return _similar_faces(vision_frame, reference_face);
}

void Pikora::_replace_face(VisionFrame& temp_vision_frame, const std::optional<Face>& destination_face,
                           const Face& face) {
  support::check_point();
  // The swap must come first, since the enhancer works on the pixels it leaves in the frame.
  swapper.swap_face_in_place(temp_vision_frame, destination_face, face);
  enhancer.enhance_face_in_place(temp_vision_frame, face);
}

VisionFrame Pikora::swap_face(const VisionFrame& vision_frame, const std::optional<Face>& reference_face,
                              const std::optional<Face>& destination_face) {
  VisionFrame temp_vision_frame = working_copy(vision_frame);
  for (const Face& face : _similar_faces(vision_frame, reference_face)) {
    _replace_face(temp_vision_frame, destination_face, face);
  }
  return temp_vision_frame;
}

VisionFrame Pikora::swap_faces(const VisionFrame& vision_frame, const std::vector<FacePair>& face_pairs) {
  VisionFrame temp_vision_frame = working_copy(vision_frame);
  for (const Face& face : get_many_faces(vision_frame)) {
    // No break after a match: a face matching the first and third pairs is replaced twice, the
    // third on top of the first. The first swap cannot prevent the second match, because `face`
    // keeps its embedding from the input frame.
    for (const FacePair& pair : face_pairs) {
      if (_is_similar_face(face, require_face(pair.reference, "reference"))) {
        _replace_face(temp_vision_frame, pair.destination, face);
      }
    }
  }
  return temp_vision_frame;
}

}  // namespace pikora
