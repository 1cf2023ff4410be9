#ifndef VELMORAN_PIKORA_PIKORA_H_
#define VELMORAN_PIKORA_PIKORA_H_

#include <optional>
#include <vector>

#include "pikora/config.h"
#include "pikora/core/detector.h"
#include "pikora/core/embedder.h"
#include "pikora/core/enhancer.h"
#include "pikora/core/swapper.h"
#include "pikora/typing.h"

namespace pikora {

// The face toolkit's facade: finds faces as Face records, picks the best,
// selects the faces like a reference face and puts a destination face's
// identity into them (swapper, then enhancer, face by face).
//
// It owns its four stages, which load their models lazily; `config` is the
// process-wide configuration, not a copy. Every operation detects and
// embeds its frame afresh, never modifies the frame it is given and
// returns new frames. Nothing is caught: stage errors reach the caller and
// leave the facade usable.
//
// Not thread-safe: one call at a time. support::check_point() is called
// before each face is embedded and before each face is swapped (the model
// runs check as well).
class Pikora {
 public:
  // Opens no file and creates no session.
  Pikora();
  Pikora(const Pikora&) = delete;
  Pikora& operator=(const Pikora&) = delete;

  GlobalConfig& config;
  FaceDetector detector;
  FaceEmbedder embedder;
  FaceSwapper swapper;
  FaceEnhancer enhancer;

  // Prepares the detector and the embedder, then (unless detection_only)
  // the swapper and the enhancer. The first failure ends the sequence.
  void prepare(bool detection_only = false);

  // Every face of the frame, highest detector score first.
  std::vector<Face> get_many_faces(const VisionFrame& vision_frame);
  // The first of get_many_faces, or none.
  std::optional<Face> get_one_face(const VisionFrame& vision_frame);
  // The faces of the frame similar to `reference_face`, in detector order.
  std::vector<Face> get_target_faces(const VisionFrame& vision_frame, const Face& reference_face);

  // A copy of the frame in which every face similar to `reference_face`
  // (judged on the input frame) is swapped to `destination_face` and
  // enhanced, in detector order, each on the result of the one before.
  // Throws std::invalid_argument when a face must be compared with a none
  // reference or swapped to a none destination; without such a face the
  // copy is returned.
  VisionFrame swap_face(const VisionFrame& vision_frame, const std::optional<Face>& reference_face,
                        const std::optional<Face>& destination_face);
  // As swap_face for every face and every pair, pairs walked in full for
  // each face: a face like several references is swapped once per pair.
  VisionFrame swap_faces(const VisionFrame& vision_frame, const std::vector<FacePair>& face_pairs);

  // True when the dot product of the normed embeddings, in their element
  // type, is strictly greater than face_similarity_threshold (read now and
  // converted to that type). NaN embeddings are similar to nothing.
  bool _is_similar_face(const Face& face, const Face& reference_face) const;
  // One Face per detected box, embedded on `vision_frame`. Lists shorter
  // than the box list throw std::out_of_range.
  std::vector<Face> _create_faces(const VisionFrame& vision_frame, const DetectedFaces& detected);

 private:
  // get_target_faces for a reference that may be none; a none reference
  // fails at the first comparison.
  std::vector<Face> _similar_faces(const VisionFrame& vision_frame,
                                   const std::optional<Face>& reference_face);
  // The face swapped to the destination's identity, then enhanced, in the
  // working frame itself: the call's one copy of the input.
  void _replace_face(VisionFrame& temp_vision_frame, const std::optional<Face>& destination_face,
                     const Face& face);
};

}  // namespace pikora

#endif  // VELMORAN_PIKORA_PIKORA_H_
