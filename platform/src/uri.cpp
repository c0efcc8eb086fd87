// network::uri backed by uriparser (RFC 3986).
#include <uriparser/Uri.h>

#include "network/uri.hpp"

namespace network {
namespace {

struct Parts {
  std::string scheme;
  std::string host;
  std::string path;
};

std::string range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return std::string();
  return std::string(r.first, r.afterLast);
}

// Parses an absolute URI; throws uri_syntax_error otherwise.
Parts parse(const std::string& text) {
  UriUriA uri;
  const char* errorPos = nullptr;
  const char* const begin = text.c_str();
  const char* const end = begin + text.size();
  if (text.empty()) throw uri_syntax_error("empty URI");
  if (uriParseSingleUriExA(&uri, begin, end, &errorPos) != URI_SUCCESS) {
    const auto at = errorPos != nullptr ? static_cast<std::size_t>(errorPos - begin) : 0;
    throw uri_syntax_error("invalid URI '" + text + "' at position " + std::to_string(at));
  }
  struct Free {
    UriUriA* uri;
    ~Free() { uriFreeUriMembersA(uri); }
  } release{&uri};
  if (uri.scheme.first == nullptr || uri.scheme.first == uri.scheme.afterLast) {
    throw uri_syntax_error("URI '" + text + "' has no scheme");
  }
  Parts parts;
  parts.scheme = range(uri.scheme);
  parts.host = range(uri.hostText);
  // The path is the text between the authority (or "scheme:") and the query
  // or fragment.
  const char* start = uri.scheme.afterLast + 1;
  if (uri.hostText.first != nullptr) {
    start = uri.portText.first != nullptr ? uri.portText.afterLast : uri.hostText.afterLast;
    if (start < end && *start == ']') ++start;
  }
  const char* stop = end;
  if (uri.query.first != nullptr) {
    stop = uri.query.first - 1;
  } else if (uri.fragment.first != nullptr) {
    stop = uri.fragment.first - 1;
  }
  if (start < stop) parts.path.assign(start, stop);
  return parts;
}

}  // namespace

uri::uri(const std::string& text) : text_(text) { parse(text_); }

std::string uri::scheme() const { return parse(text_).scheme; }

std::string uri::host() const { return parse(text_).host; }

std::string uri::path() const { return parse(text_).path; }

}  // namespace network
