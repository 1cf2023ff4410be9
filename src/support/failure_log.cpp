#include "support/failure_log.h"

#include <unistd.h>

#include <cerrno>

namespace support {
namespace {

constexpr std::string_view kPrefix = "velmoran: ";

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

void write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say it
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string failure_line(std::string_view text) {
  std::string line(kPrefix);
  for (char c : text) line += is_control(c) ? ' ' : c;
  while (line.size() > kPrefix.size() && line.back() == ' ') line.pop_back();
  line += '\n';
  return line;
}

void log_failure(std::string_view text) noexcept {
  try {
    write_all(failure_line(text));
  } catch (...) {
    // Out of memory for the line: the answer still goes out.
  }
}

}  // namespace support
