#ifndef VELMORAN_SUPPORT_FAILURE_LOG_H_
#define VELMORAN_SUPPORT_FAILURE_LOG_H_

#include <string>
#include <string_view>

namespace support {

// The line that log_failure writes for `text`: "velmoran: ", the text with
// every control character (the line breaks inside some library messages)
// turned into a blank and trailing blanks dropped, and a newline. So one
// failure is always exactly one line, and every such line names the
// service. The prefix is fixed here rather than set by the entry point: the
// process is this one service, and a prefix that depended on start-up order
// could be missing from a line written early.
std::string failure_line(std::string_view text);

// Writes failure_line(text) to standard error in one write, so that lines
// from a worker thread and the main thread never interleave. For a failure
// that is turned into a value (a null answer, a false preload, a refused
// request), whose reason the value itself does not carry. Thread-safe;
// never throws.
void log_failure(std::string_view text) noexcept;

}  // namespace support

#endif  // VELMORAN_SUPPORT_FAILURE_LOG_H_
