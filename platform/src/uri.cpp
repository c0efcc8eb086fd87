// network::uri backed by uriparser (RFC 3986).
#include <uriparser/Uri.h>

#include <functional>
#include <string>

#include "network/uri.hpp"

namespace network {
namespace {

struct Parts {
  std::string scheme;
  std::string host;
  std::string path;
};

// The text of a range that lies within [begin, end]. uriparser points the
// ranges of empty components that are present (the host of "inproc:///x")
// at a static empty text of its own, never into the parsed text.
std::string range(const UriTextRangeA& r, const char* begin, const char* end) {
  const std::less<const char*> before;
  if (r.first == nullptr || r.afterLast == nullptr || r.first == r.afterLast) return std::string();
  if (before(r.first, begin) || before(end, r.afterLast) || before(r.afterLast, r.first)) return std::string();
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
  if (uri.scheme.first != begin || uri.scheme.afterLast <= begin || uri.scheme.afterLast >= end) {
    throw uri_syntax_error("URI '" + text + "' has no scheme");
  }
  Parts parts;
  parts.scheme = range(uri.scheme, begin, end);
  parts.host = range(uri.hostText, begin, end);
  // The host as the text writes it: an IP literal in its brackets, which
  // uriparser leaves out, so that scheme://host reads back as the same host.
  if (uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr) parts.host = "[" + parts.host + "]";
  // The components are found in the checked text itself: the authority
  // follows "scheme://" up to the first '/', '?' or '#' (none of which it
  // can hold), the path runs from there to the query or fragment.
  std::size_t start = parts.scheme.size() + 1;
  if (uri.hostText.first != nullptr && text.compare(start, 2, "//") == 0) {
    start = text.find_first_of("/?#", start + 2);
    if (start == std::string::npos) start = text.size();
  }
  std::size_t stop = text.find_first_of("?#", start);
  if (stop == std::string::npos) stop = text.size();
  parts.path = text.substr(start, stop - start);
  return parts;
}

}  // namespace

uri::uri(const std::string& text) : text_(text) { parse(text_); }

std::string uri::scheme() const { return parse(text_).scheme; }

std::string uri::host() const { return parse(text_).host; }

std::string uri::path() const { return parse(text_).path; }

}  // namespace network
