#ifndef VELMORAN_PIKORA_DEFAULT_MODELS_H_
#define VELMORAN_PIKORA_DEFAULT_MODELS_H_

// The four stages' models: the configuration field that holds each path,
// the file name (also its name in any folder of models) and where the
// default copy comes from. The one table of them; the stages, the service
// and the test models all read it.

#include <optional>
#include <string>

#include "pikora/config.h"

namespace pikora {

// Where a stage's default model copy comes from when no path is configured.
struct DefaultModel {
  const char* file_name;
  const char* release;  // the address of the release folder, ending in "/"
  const char* sha256;   // 64 lower-case hexadecimal digits

  std::string url() const { return std::string(release) + file_name; }
};

// The files are not yet published, so the release location and the real
// digests are unknown. The host is a reserved name that never resolves and
// an all-zero digest matches no real file, so a fetch of a default copy
// fails (on the lookup of the host) until both are filled in.
inline constexpr char kModelRelease[] =
    "https://downloads.velmoran.invalid/velmoran/models/releases/download/models-1.0.0/";
inline constexpr char kUnpublishedDigest[] =
    "0000000000000000000000000000000000000000000000000000000000000000";

inline constexpr DefaultModel kFaceDetectorModel{"scrfd_2.5g.onnx", kModelRelease,
                                                 kUnpublishedDigest};
inline constexpr DefaultModel kFaceEmbedderModel{"arcface_w600k_r50.onnx", kModelRelease,
                                                 kUnpublishedDigest};
inline constexpr DefaultModel kFaceSwapperModel{"inswapper_128_fp16.onnx", kModelRelease,
                                                kUnpublishedDigest};
inline constexpr DefaultModel kFaceEnhancerModel{"gfpgan_1.4.onnx", kModelRelease,
                                                 kUnpublishedDigest};

// The GlobalConfig field that holds a stage's model path.
using ModelPathField = std::optional<std::string> GlobalConfig::*;

struct StageModel {
  ModelPathField field;
  const DefaultModel* model;
};

// In the order the stages are prepared.
inline constexpr StageModel kStageModels[] = {
    {&GlobalConfig::face_detector_model, &kFaceDetectorModel},
    {&GlobalConfig::face_embedder_model, &kFaceEmbedderModel},
    {&GlobalConfig::face_swapper_model, &kFaceSwapperModel},
    {&GlobalConfig::face_enhancer_model, &kFaceEnhancerModel},
};

}  // namespace pikora

#endif  // VELMORAN_PIKORA_DEFAULT_MODELS_H_
