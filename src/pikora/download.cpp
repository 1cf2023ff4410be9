#include "pikora/download.h"

#include <stdexcept>

namespace pikora {

std::string download(const std::string&, const DownloadOptions&) {
  throw std::logic_error("download: not implemented yet");
}

}  // namespace pikora
