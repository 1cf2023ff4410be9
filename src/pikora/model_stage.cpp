#include "pikora/model_stage.h"

#include <utility>

namespace pikora {

const DefaultModel kFaceDetectorModel{"scrfd_2.5g.onnx", "", ""};
const DefaultModel kFaceEmbedderModel{"arcface_w600k_r50.onnx", "", ""};
const DefaultModel kFaceSwapperModel{"inswapper_128_fp16.onnx", "", ""};
const DefaultModel kFaceEnhancerModel{"gfpgan_1.4.onnx", "", ""};

ModelStage::ModelStage(const DefaultModel& default_model, ConfigField model_field,
                       SessionCreatedHook on_session_created)
    : _default_model(default_model),
      _model_field(model_field),
      _on_session_created(std::move(on_session_created)) {}

void ModelStage::prepare() { throw std::logic_error("ModelStage::prepare: not implemented yet"); }

Ort::Session& ModelStage::ready_session() {
  prepare();
  return session();
}

std::vector<cv::Mat> ModelStage::forward(const std::vector<SessionInput>& inputs) {
  return run_session(ready_session(), inputs);
}

Ort::Session& ModelStage::session() {
  if (!_session) throw AssertionError();
  return *_session;
}

}  // namespace pikora
