#ifndef VELMORAN_VELMOR_FACE_H_
#define VELMORAN_VELMOR_FACE_H_

// The face service: connects the face toolkit to image files on disk.
//
// Paths arrive as the JSON values a request carried, not as text, because the
// memo caches are keyed by the values exactly as passed: a number or a truth
// value is a valid key that later fails as a path, while an array or an
// object cannot be a key at all and is refused by the memo layer itself.
//
// Threads: swap_face and what lies under it run on task worker threads,
// load_models on the main thread. The caches are safe to share; the facade
// and the configuration are not locked, so callers make one call at a time
// (the service does: each task is waited for before the next request).

#include <optional>
#include <string>

#include "pikora/pikora.h"
#include "support/json.h"

namespace velmor {

// The one facade of the process, made at first use and kept until the
// process ends (never destroyed). Making it opens no model file.
pikora::Pikora& _pik();

// Points the shared configuration at the four model files in the "models"
// folder beside the executable and prepares the four stages. False on any
// failure, stop requests and interrupts included, with one line on standard
// error that names the model file and the cause; paths written before the
// failure stay written.
bool load_models();

// Swaps the best face of the image at `face_path` into every face of the
// image at `input_path` that resembles that image's best face, writes the
// result beside the input and answers the output path, or none when
// anything failed; a failure writes one line on standard error with the two
// paths and the cause. Answers, none included, are remembered for the last
// 12 pairs and given again without touching any file or writing any line.
// Throws only from the memo layer: for an array or object argument.
std::optional<std::string> swap_face(const support::Json& input_path,
                                     const support::Json& face_path);

// The parts below are the service's own steps, declared here so that tests
// can reach them. Each lets its failures propagate.

// The swapped frame of the pair. Memoised for the last 12 pairs.
pikora::VisionFrame _swap_face(const support::Json& input_path,
                               const support::Json& face_path);

// The highest-scoring face of the image, or none when it has no face.
// Fails when the image does not decode. Memoised for the last 12 paths.
std::optional<pikora::Face> _get_one_face(const support::Json& face_path);

// The image decoded as stored (channels, alpha and no orientation applied),
// or none when it does not decode to 8-bit samples. Memoised for the last
// 12 paths; the frame is shared with every caller and must not be changed.
// Fails at once for anything but a regular file (a pipe, a device, a
// socket, a folder) and for a file too large for the decoder's buffer.
std::optional<pikora::VisionFrame> _read_image(const support::Json& img_path);

// Encodes `img` by the extension of `img_path` and replaces the file there
// whole, or leaves it as it was when anything fails. Fails at once when
// something other than a regular file is there; links are written through.
void _write_image(const std::string& img_path, const pikora::VisionFrame& img);

// `file_name` with "_output" before its extension.
std::string _get_output_file_path(const std::string& file_name);

// The absolute path of `file_name` in the "models" folder beside the
// executable (symbolic links of the executable resolved).
std::string _get_model_path(const std::string& file_name);

}  // namespace velmor

#endif  // VELMORAN_VELMOR_FACE_H_
