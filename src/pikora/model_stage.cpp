#include "pikora/model_stage.h"

#include <utility>

#include "pikora/config.h"
#include "pikora/download.h"

namespace pikora {

ModelStage::ModelStage(const DefaultModel& default_model, ModelPathField model_field,
                       SessionCreatedHook on_session_created)
    : _default_model(default_model),
      _model_field(model_field),
      _on_session_created(std::move(on_session_created)) {}

void ModelStage::prepare() {
  _model_path = global_config().*_model_field;
  if (!_model_path || _model_path->empty()) {
    DownloadOptions options;
    options.known_hash = _default_model.sha256;
    _model_path = download(_default_model.url(), options);
  }
  if (!_session) open_session(*_model_path);
}

void ModelStage::open_session(const std::string& model_path) {
  _session.emplace(create_inference_session(model_path));
  if (!_on_session_created) return;
  try {
    _on_session_created(model_path);
  } catch (...) {
    // Whatever the hook loads must come from the file of the session, so a
    // failed hook leaves the stage unprepared and the next call starts over.
    _session.reset();
    throw;
  }
}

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
