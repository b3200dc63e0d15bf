#pragma once
// URLs split exactly as Python's urllib.parse.urlparse does, so that previews
// and labels built from a URL agree with the recording client. urlparse is
// lenient where RFC 3986 parsers are strict (unencoded "@" in a password,
// blanks, any host text) and strict where they are lenient (bracketed hosts
// must be IPv6, ports must be 0-65535).
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnel::py_url {

// What Python raises as ValueError while splitting or reading the port.
struct UrlError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct ParsedUrl {
  std::string scheme;  // lower-cased; "" when none
  std::string netloc;
  std::string path;
  std::string params;
  std::string query;
  std::string fragment;

  // The user-info parts: nullopt when there is no "@" (username) or no ":" in
  // the user-info (password).
  std::optional<std::string> username() const;
  std::optional<std::string> password() const;
  // The host lower-cased (an IPv6 zone keeps its case), without brackets;
  // nullopt when empty.
  std::optional<std::string> hostname() const;
  // The port, nullopt when none is given. Throws UrlError when it is not ASCII
  // digits or lies outside 0-65535.
  std::optional<int> port() const;
};

// urllib.parse.urlparse(url). Throws UrlError where Python raises ValueError
// (unbalanced or invalid bracketed host, netloc characters that NFKC
// normalisation turns into delimiters). Invalid UTF-8 is read as U+FFFD.
ParsedUrl urlparse(std::string_view url);

}  // namespace tarnel::py_url
