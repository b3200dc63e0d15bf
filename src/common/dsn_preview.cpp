#include "common/dsn_preview.hpp"

#include "common/py_url.hpp"
#include "common/unicode.hpp"

namespace tarnel::config {
namespace {

constexpr std::string_view kUnreadable = "\u2022\u2022\u2022";

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::string redact_db_secret(std::string_view value) {
  const std::string_view text = unicode::py_strip(value);
  if (text.empty()) {
    return "";
  }
  try {
    const py_url::ParsedUrl url = py_url::urlparse(text);
    const std::optional<std::string> host = url.hostname();
    if (url.scheme.empty() || !host) {
      return std::string(kUnreadable);
    }
    // An "@" after the host part means the user-info was cut short by a "/",
    // "?" or "#" inside the password, and the "host" shown would be the user
    // name and the "port" part of the password.
    for (const std::string* part : {&url.path, &url.params, &url.query, &url.fragment}) {
      if (part->find('@') != std::string::npos) {
        return std::string(kUnreadable);
      }
    }
    const std::optional<int> port = url.port();
    std::string preview = url.scheme + "://";
    if (non_empty(url.username()) || non_empty(url.password())) {
      preview += "***@";
    }
    preview += *host;
    if (port && *port != 0) {
      preview += ":" + std::to_string(*port);
    }
    preview += url.path;
    return preview;
  } catch (const py_url::UrlError&) {
    return std::string(kUnreadable);
  }
}

}  // namespace tarnel::config
