/*
 * Builds the pieces of an HTTP answer as text: reason phrases, HTML error pages and the status
 * line with header fields. error_page turns a status and a message into a complete Response,
 * escaping both before they enter the markup, and serialize_head later writes the head of any
 * Response, taking the length from its body.
 */
#include "http/response.h"

#include <boost/beast/http/status.hpp>

namespace http {
namespace {

// Works character by character on the input, so the "&" of an entity just written is not escaped
// again: "a<b" becomes "a&lt;b".
std::string escape_html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#039;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string reason_phrase(int status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast answers with this placeholder text for a code it does not list.
  if (reason == "<unknown-status>") return "Unknown";
  return std::string(reason);
}

Response error_page(int status, const std::string& message) {
  std::string title = "Error: " + std::to_string(status) + " " + escape_html(reason_phrase(status));
  Response response;
  response.status = status;
  response.set_header("Content-Type", kTextContentType);
  response.body = "<!DOCTYPE html>\n<html>\n<head><title>" + title +
                  "</title></head>\n<body>\n<h1>" + title + "</h1>\n<p>" + escape_html(message) +
                  "</p>\n</body>\n</html>\n";
  return response;
}

Response internal_error_page() { return error_page(500, "Internal Server Error"); }

std::string serialize_head(const Response& response) {
  std::string head =
      "HTTP/1.0 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    // Skipped in any letter case, because the field is written once below from the real body size.
    if (same_name(name, "Content-Length")) continue;
    head += name + ": " + value + "\r\n";
  }
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
  return head;
}

}  // namespace http
