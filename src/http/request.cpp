#include "http/request.h"

#include <utility>

#include "http/error.h"
#include "support/text.h"

namespace http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int high = (text[i] == '%' && i + 2 < text.size()) ? hex_value(text[i + 1]) : -1;
    int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Length of the well-formed UTF-8 sequence starting at `pos`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char first = byte(pos);
  if (first < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;   // no overlong forms
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (pos + length > s.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return length;
}

std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t length = utf8_sequence_length(s, pos);
    if (length == 0) {
      ++pos;  // a continuation byte is never a valid start, so it goes too
      continue;
    }
    out.append(s, pos, length);
    pos += length;
  }
  return out;
}

bool is_json_content_type(const std::string& content_type) {
  std::string media = support::to_lower(content_type.substr(0, content_type.find(';')));
  return media == "application/json" || media == "application/json-rpc";
}

// Whether arrays and objects nest deeper than kMaxJsonDepth. A loop over the
// bytes, so that a deep body is refused before anything recursive (copying,
// comparing, rendering) meets a parsed value. Strings are skipped the way the
// parser reads them, escapes included; in bytes that are not JSON the count
// can differ only after the point where the parser fails anyway.
bool nests_too_deep(const std::string& data) {
  std::size_t depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (in_text) {
      if (c == '\\') ++i;  // the escaped byte cannot end the text
      if (c == '"') in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

support::Json parse_json(const std::string& data) {
  // The body is UTF-8 text; a byte-order mark is not part of a JSON value.
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) throw HttpError(400, "Invalid JSON");
  if (nests_too_deep(data)) throw HttpError(400, "Invalid JSON");
  try {
    return support::Json::parse(data);
  } catch (const support::Json::exception&) {
    throw HttpError(400, "Invalid JSON");
  }
}

}  // namespace

std::string request_line(const RequestHead& head) {
  return head.method + " " + head.target + " " + head.version;
}

std::string decode_path(std::string_view target) {
  std::string path = drop_invalid_utf8(percent_decode(target.substr(0, target.find('?'))));
  return path.empty() ? "/" : path;
}

Request::Request(RequestHead head, BodySource* body)
    : head_(std::move(head)),
      body_(body),
      method_(support::to_upper(head_.method)),
      path_(decode_path(head_.target)) {}

std::optional<std::string> Request::header(std::string_view name) const {
  return find_header(head_.headers, name);
}

const std::optional<support::Json>& Request::json() {
  if (!json_done_) {
    json_done_ = true;
    try {
      json_ = compute_json();
    } catch (const HttpError&) {
      json_error_ = std::current_exception();  // the body is gone; keep the verdict
    }
  }
  if (json_error_) std::rethrow_exception(json_error_);
  return json_;
}

std::optional<support::Json> Request::compute_json() {
  if (!is_json_content_type(header("Content-Type").value_or(""))) return std::nullopt;
  if (body_ == nullptr) return std::nullopt;
  std::optional<std::uint64_t> declared = body_->declared_length();
  if (declared && *declared > kMaxJsonBody) throw HttpError(413, "Request entity too large");
  std::string data = body_->read(kMaxJsonBody);
  if (data.size() > kMaxJsonBody) throw HttpError(413, "Request entity too large");
  if (data.empty()) return std::nullopt;
  return parse_json(data);
}

}  // namespace http
