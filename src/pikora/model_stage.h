#ifndef VELMORAN_PIKORA_MODEL_STAGE_H_
#define VELMORAN_PIKORA_MODEL_STAGE_H_

#include <onnxruntime_cxx_api.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pikora/default_models.h"
#include "pikora/inference.h"

namespace pikora {

// A failed internal assertion: a stage asked for its session while none
// exists. An ordinary error; its text is empty.
class AssertionError : public std::logic_error {
 public:
  AssertionError() : std::logic_error("") {}
};

// The lifecycle every model stage shares: it resolves the model path from
// the configuration at every prepare(), fetches the default copy while no
// path is configured, and opens the session once. A stage owns one of these
// and forwards its prepare() and the opening steps of its _forward to it.
//
// Not thread-safe: one caller at a time. Never copied or moved, since the
// hook usually points back into the owning stage.
class ModelStage {
 public:
  // Runs right after the session has been stored, with the path it was
  // opened from, in the same prepare() (the swapper loads its map here).
  using SessionCreatedHook = std::function<void(const std::string& model_path)>;

  ModelStage(const DefaultModel& default_model, ModelPathField model_field,
             SessionCreatedHook on_session_created = {});
  ModelStage(const ModelStage&) = delete;
  ModelStage& operator=(const ModelStage&) = delete;

  // Re-reads the configured path; with none or the empty text fetches the
  // default copy (every call, session or not); opens the session when there
  // is none. Every failure propagates. A failed fetch leaves `_model_path`
  // at the configured value; a failed session creation leaves no session
  // and is tried again at the next call. When the hook fails, the new
  // session is dropped again, so the next call opens both afresh from one
  // file.
  void prepare();

  // prepare() and then the session. Throws AssertionError if there still is
  // no session.
  Ort::Session& ready_session();

  // The opening steps of a stage's _forward and its run: prepare(), require
  // a session, run it on `inputs` and return every output in model order.
  std::vector<cv::Mat> forward(const std::vector<SessionInput>& inputs);

  // The session. Throws AssertionError when there is none.
  Ort::Session& session();

  bool has_session() const { return _session.has_value(); }
  const std::optional<std::string>& model_path() const { return _model_path; }
  const DefaultModel& default_model() const { return _default_model; }

 private:
  void open_session(const std::string& model_path);

  const DefaultModel _default_model;
  const ModelPathField _model_field;
  const SessionCreatedHook _on_session_created;
  std::optional<Ort::Session> _session;
  std::optional<std::string> _model_path;
};

}  // namespace pikora

#endif  // VELMORAN_PIKORA_MODEL_STAGE_H_
