/*
 * Turns model text into ONNX protobuf files for tests and marks each file it writes. write_model
 * chains parse_model and save_model; is_test_model later finds the mark by its metadata key,
 * whatever its value. make_temp_dir supplies folders to write into.
 */
#include "testlib/onnx_models.h"

#include <onnx/defs/parser.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace testlib {

const char* const kAddOne = R"(
<ir_version: 8, opset_import: ["" : 17]>
add_one (float[1, 3] x) => (float[1, 3] y) {
  one = Constant <value = float[1] {1.0}> ()
  y = Add(x, one)
}
)";

onnx::ModelProto parse_model(const std::string& text) {
  onnx::ModelProto model;
  auto status = onnx::OnnxParser::Parse(model, text.c_str());
  if (!status.IsOK()) {
    throw std::runtime_error("bad model text: " + status.ErrorMessage());
  }
  return model;
}

const char* const kTestModelMark = "velmoran.test_model";

void save_model(const onnx::ModelProto& model, const std::string& path) {
  // The mark goes on a copy, so the caller's model stays as it was.
  onnx::ModelProto marked = model;
  onnx::StringStringEntryProto* mark = marked.add_metadata_props();
  mark->set_key(kTestModelMark);
  mark->set_value("1");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !marked.SerializeToOstream(&out)) {
    throw std::runtime_error("cannot write model " + path);
  }
}

bool is_test_model(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  onnx::ModelProto model;
  if (!in || !model.ParseFromIstream(&in)) return false;
  for (const auto& entry : model.metadata_props()) {
    if (entry.key() == kTestModelMark) return true;
  }
  return false;
}

void write_model(const std::string& text, const std::string& path) {
  save_model(parse_model(text), path);
}

std::string make_temp_dir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable buffer that ends in NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return buf.data();
}

}  // namespace testlib
