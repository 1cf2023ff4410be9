/*
 * Builds the exception and returns it; throwing is the caller's part.
 */
#include "support/os_error.h"

namespace support {

std::system_error os_error(int error, const std::string& context) {
  return std::system_error(error, std::generic_category(), context);
}

}  // namespace support
