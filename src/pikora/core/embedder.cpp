/*
 * Computes the embedding of one face. calc_embedding warps the face to an aligned crop, lays it
 * out as the network's input, runs the model and flattens the first output, then returns it both
 * as it came and divided by its norm.
 */
#include "pikora/core/embedder.h"

#include <stdexcept>

#include "pikora/config.h"
#include "pikora/core/tensor.h"
#include "pikora/utils.h"

namespace pikora {

namespace {

// Every element divided by the norm, in the embedding's element type.
Embedding divided(const Embedding& embedding, double norm) {
  // Copies of a cv::Mat share their data, so without the clone the division would also change the
  // raw embedding returned beside this one.
  Embedding normed = embedding.clone();
  if (normed.depth() == CV_32F) {
    const float divisor = static_cast<float>(norm);
    for (auto it = normed.begin<float>(); it != normed.end<float>(); ++it) *it /= divisor;
  } else {
    // Whatever is not float32 is read as float64 here, so the caller must pass one of the two.
    for (auto it = normed.begin<double>(); it != normed.end<double>(); ++it) *it /= norm;
  }
  return normed;
}

}  // namespace

FaceEmbedder::FaceEmbedder()
    : _stage(kFaceEmbedderModel, &GlobalConfig::face_embedder_model) {}

void FaceEmbedder::prepare() { _stage.prepare(); }

Detection FaceEmbedder::_forward(const cv::Mat& crop_vision_frame) {
  return _stage.forward({{"input", crop_vision_frame}}).at(0);
}

EmbeddingPair FaceEmbedder::calc_embedding(const VisionFrame& temp_vision_frame,
                                           const FaceLandmark5& face_landmark_5) {
  const WarpedCrop warped = warp_face_by_face_landmark_5(temp_vision_frame, face_landmark_5,
                                                         _model_warp_template, _model_size);
  TensorLayout layout;
  layout.channel_order = ChannelOrder::kReversed;
  layout.normalize = [](double sample, int) { return sample / 127.5 - 1; };
  const Detection output = _forward(frame_to_tensor(warped.crop_vision_frame, layout));
  // Reshaping to a single row needs continuous data, hence the clone for an output that is not.
  const cv::Mat continuous = output.isContinuous() ? output : output.clone();
  EmbeddingPair pair;
  pair.embedding = continuous.reshape(1, 1);
  pair.normed_embedding = divided(pair.embedding, euclidean_norm(pair.embedding));
  return pair;
}

}  // namespace pikora
