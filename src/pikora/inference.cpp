#include "pikora/inference.h"

#include <stdexcept>

namespace pikora {

Ort::Env& inference_environment() {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "velmoran");
  return env;
}

Ort::Session create_inference_session(const std::string&,
                                      const std::optional<std::vector<std::string>>&) {
  throw std::logic_error("create_inference_session: not implemented yet");
}

cv::Mat load_model(const std::string&) {
  throw std::logic_error("load_model: not implemented yet");
}

std::vector<cv::Mat> run_session(Ort::Session&, const std::vector<SessionInput>&) {
  throw std::logic_error("run_session: not implemented yet");
}

std::vector<std::string> session_input_names(Ort::Session&) {
  throw std::logic_error("session_input_names: not implemented yet");
}

}  // namespace pikora
