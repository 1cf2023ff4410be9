#ifndef VELMORAN_PIKORA_INFERENCE_H_
#define VELMORAN_PIKORA_INFERENCE_H_

#include <onnxruntime_cxx_api.h>

#include <opencv2/core.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pikora {

// The one ONNX Runtime environment of the process. It is created at the first
// call, before any session, and logs errors and fatal errors only.
Ort::Env& inference_environment();

// Opens an inference session on `model_path` with the execution providers in
// the given order; none or an empty list means the providers configured in
// global_config() at this moment. "CPUExecutionProvider" always works; a name
// the engine does not offer (the empty name included) fails with an error
// that names it, and a name repeated later in the list adds nothing. Errors of the engine (missing file, invalid model) reach the
// caller as Ort::Exception. The session runs on a thread pool of its own
// (one thread per physical core) whose workers are busy only while it runs.
Ort::Session create_inference_session(
    const std::string& model_path,
    const std::optional<std::vector<std::string>>& providers = std::nullopt);

// The last initializer of the model graph at `model_path` as an array with the
// tensor's shape and element type (float32 CV_32F, float16 CV_16F, float64
// CV_64F, int32 CV_32S, int16 CV_16S, uint16 CV_16U, int8 CV_8S, uint8 and
// bool CV_8U). Tensors of two or more axes keep their axes; one axis of N
// becomes a 1 x N row and a scalar a 1 x 1 array, since cv::Mat has at least
// two. Other element types fail.
//
// Memoised by the path text for the life of the process: every caller gets
// the same array, which nobody may change in place. A failed call stores
// nothing. Thread-safe.
cv::Mat load_model(const std::string& model_path);

// One named model input. The array is read, not copied, during the run;
// its shape becomes the tensor shape (a channel count above one adds a last
// axis) and its depth the element type, as in load_model. Arrays have two
// axes at least, so an input of fewer axes cannot be fed.
struct SessionInput {
  std::string name;
  cv::Mat tensor;
  // When set, the tensor shape instead of the array's own; it must hold
  // the array's element count. cv::Mat has at least two axes, so this is
  // how a one-axis input such as [1] is fed.
  std::vector<int64_t> shape = {};
};

// Runs `session` on `inputs` and returns every output of the model, in the
// model's output order, as arrays shaped like the output tensors (same
// element-type and axis rules as load_model). Calls support::check_point()
// right before and right after the run, so a pending stop is raised there.
std::vector<cv::Mat> run_session(Ort::Session& session,
                                 const std::vector<SessionInput>& inputs);

// Diagnostics for benchmarks: called after every successful run_session, on
// the thread that ran it, with the run's inputs and the time the engine's
// run took. Off unless set by code.
using RunObserver =
    std::function<void(const std::vector<SessionInput>& inputs, std::chrono::nanoseconds elapsed)>;

// Replaces the observer; an empty one turns it off. REQUIRES: no run_session
// in progress on any thread.
void set_run_observer(RunObserver observer);

// The names of the session's inputs, in the model's declared order.
std::vector<std::string> session_input_names(Ort::Session& session);

}  // namespace pikora

#endif  // VELMORAN_PIKORA_INFERENCE_H_
