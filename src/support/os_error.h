#ifndef VELMORAN_SUPPORT_OS_ERROR_H_
#define VELMORAN_SUPPORT_OS_ERROR_H_

#include <string>
#include <system_error>

namespace support {

// The one place where an operating-system error number becomes an
// exception: a std::system_error of the generic category, whose what()
// reads "<context>: <the system's text for error>", such as
// "opening /a/b.png: No such file or directory". Read errno into `error`
// before building `context`, which may change it.
std::system_error os_error(int error, const std::string& context);

}  // namespace support

#endif  // VELMORAN_SUPPORT_OS_ERROR_H_
