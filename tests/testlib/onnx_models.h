#ifndef VELMORAN_TESTS_TESTLIB_ONNX_MODELS_H_
#define VELMORAN_TESTS_TESTLIB_ONNX_MODELS_H_

#include <onnx/onnx_pb.h>

#include <string>

namespace testlib {

// The smallest useful model: float[1, 3] "x" in, "y" = x + 1 out, no
// initializer.
extern const char* const kAddOne;

// Parses a model written in ONNX's text format; throws std::runtime_error
// with the parser's message when the text is not a valid model.
onnx::ModelProto parse_model(const std::string& text);

// Serialises `model` to `path`, replacing any file there. The file carries
// the metadata entry kTestModelMark, so that is_test_model knows it again.
void save_model(const onnx::ModelProto& model, const std::string& path);

// The metadata key that marks a model written by save_model.
extern const char* const kTestModelMark;

// Whether `path` holds a model written by save_model. False for a file that
// cannot be read or parsed, or any other model.
bool is_test_model(const std::string& path);

// parse_model followed by save_model.
void write_model(const std::string& text, const std::string& path);

// A fresh empty directory under the system's temporary folder; removed by
// the caller (or left for the OS) when the test ends.
std::string make_temp_dir(const std::string& prefix);

}  // namespace testlib

#endif  // VELMORAN_TESTS_TESTLIB_ONNX_MODELS_H_
