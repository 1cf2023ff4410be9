#ifndef VELMORAN_SUPPORT_JSON_H_
#define VELMORAN_SUPPORT_JSON_H_

#include <nlohmann/json.hpp>

namespace support {

// The one JSON value type of the project. Ordered, because answers render
// their keys in insertion order.
using Json = nlohmann::ordered_json;

}  // namespace support

#endif  // VELMORAN_SUPPORT_JSON_H_
