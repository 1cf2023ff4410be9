#ifndef VELMORAN_SUPPORT_FLOAT_TEXT_H_
#define VELMORAN_SUPPORT_FLOAT_TEXT_H_

#include <string>

namespace support {

// The ordinary text of a double: the fewest significant digits that read
// back as exactly `value`, written plainly while the decimal point falls
// within the first 16 places ("0.0001", "1.0", "1000000000000000.0", a
// whole number always with ".0") and otherwise with a signed exponent of at
// least two digits ("1e-05", "1e+16", "1.5e+300"). "nan", "inf" and "-inf"
// for the values that have no digits.
std::string float_text(double value);

}  // namespace support

#endif  // VELMORAN_SUPPORT_FLOAT_TEXT_H_
