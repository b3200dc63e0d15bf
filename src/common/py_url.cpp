/*
 * Splits a URL into its parts by searching for delimiters, from the outside in: scheme, then
 * netloc, then fragment and query, and last the parameters of the path. Each step shortens a view
 * of the cleaned text, so the order decides which delimiter wins. The netloc is stored whole, and
 * the accessors split it again on every call. A bad port therefore does not fail urlparse but
 * throws when port() is read.
 */
#include "common/py_url.hpp"

#include "common/unicode.hpp"

#include <boost/url/ipv6_address.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace tarnel::py_url {
namespace {

// Schemes whose path may carry ";" parameters. The empty entry covers URLs without a scheme.
constexpr std::array<std::string_view, 16> kUsesParams = {"",     "ftp",   "hdl", "prospero", "http", "imap",
                                                          "https", "shttp", "rtsp", "rtsps",   "rtspu", "sip",
                                                          "sips",  "mms",   "sftp", "tel"};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// str.partition / str.rpartition on a separator character.
struct Parts {
  // Both views point into the text that was split, which must outlive them.
  std::string_view before;
  bool found = false;
  std::string_view after;
};
Parts partition(std::string_view text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) {
    // With no separator the whole text lands in "before", whereas rpartition puts it in "after".
    // The callers depend on this: a netloc without "@" is all host.
    return {text, false, {}};
  }
  return {text.substr(0, at), true, text.substr(at + 1)};
}
Parts rpartition(std::string_view text, char separator) {
  const std::size_t at = text.rfind(separator);
  if (at == std::string_view::npos) {
    return {{}, false, text};
  }
  return {text.substr(0, at), true, text.substr(at + 1)};
}

// ipaddress.ip_address(host) must give an IPv6 address; "v<hex>.<text>" is
// accepted as a future address form.
void check_bracketed_host(std::string_view host) {
  if (!host.empty() && host.front() == 'v') {
    std::size_t i = 1;
    while (i < host.size() && std::isxdigit(static_cast<unsigned char>(host[i])) != 0) {
      ++i;
    }
    // Needs at least one hex digit, a dot and some text after it: "v1.a" passes, while "v.a" and
    // "v1." are refused.
    if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 >= host.size()) {
      throw UrlError("IPvFuture address is invalid");
    }
    return;
  }
  // The zone is cut off before the address is parsed, so "fe80::1%eth0" is checked as "fe80::1".
  // An empty zone or a second "%" is refused.
  const Parts scoped = partition(host, '%');
  if (scoped.found && (scoped.after.empty() || scoped.after.find('%') != std::string_view::npos)) {
    throw UrlError("'" + std::string(host) + "' does not appear to be an IPv4 or IPv6 address");
  }
  if (!boost::urls::parse_ipv6_address(scoped.before)) {
    throw UrlError("'" + std::string(host) + "' does not appear to be an IPv4 or IPv6 address");
  }
}

// Python refuses a non-ASCII netloc whose NFKC form carries a delimiter that
// the original did not ("\u2100" becomes "a/c").
void check_netloc(std::string_view netloc) {
  // NFKC leaves ASCII unchanged, so such a netloc needs no check.
  if (netloc.empty() || is_ascii(netloc)) {
    return;
  }
  std::string stripped;
  // Delimiters already present are taken out first, so that one found after normalisation must
  // have come from another character.
  for (char c : netloc) {
    if (c != '@' && c != ':' && c != '#' && c != '?') {
      stripped += c;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) {
    throw UrlError("cannot normalise netloc");
  }
  const icu::UnicodeString normalized = nfkc->normalize(icu::UnicodeString::fromUTF8(stripped), status);
  if (U_FAILURE(status)) {
    throw UrlError("cannot normalise netloc");
  }
  std::string normalized_text;
  normalized.toUTF8String(normalized_text);
  if (normalized_text == stripped) {
    return;
  }
  if (normalized_text.find_first_of("/?#@:") != std::string::npos) {
    throw UrlError("netloc '" + std::string(netloc) + "' contains invalid characters under NFKC normalization");
  }
}

struct HostInfo {
  std::string_view hostname;
  std::string_view port;  // empty when none
};
HostInfo host_info(std::string_view netloc) {
  // Splits at the last "@", because a password may hold one itself: "u:p@ss@h:80" leaves "h:80".
  const std::string_view hostinfo = rpartition(netloc, '@').after;
  // Brackets are looked for before the colon, since an IPv6 address is full of colons: "[::1]:80"
  // gives "::1" and "80".
  const Parts bracket = partition(hostinfo, '[');
  if (bracket.found) {
    const Parts closed = partition(bracket.after, ']');
    return {closed.before, partition(closed.after, ':').after};
  }
  const Parts plain = partition(hostinfo, ':');
  return {plain.before, plain.after};
}

}  // namespace

std::optional<std::string> ParsedUrl::username() const {
  const Parts at = rpartition(netloc, '@');
  if (!at.found) {
    return std::nullopt;
  }
  return std::string(partition(at.before, ':').before);
}

std::optional<std::string> ParsedUrl::password() const {
  const Parts at = rpartition(netloc, '@');
  if (!at.found) {
    return std::nullopt;
  }
  // The first colon separates the two, so a password may contain more: "u:a:b@h" gives "a:b".
  const Parts colon = partition(at.before, ':');
  if (!colon.found) {
    return std::nullopt;
  }
  return std::string(colon.after);
}

std::optional<std::string> ParsedUrl::hostname() const {
  const std::string_view host = host_info(netloc).hostname;
  if (host.empty()) {
    return std::nullopt;
  }
  const Parts zone = partition(host, '%');
  // The zone after "%" can be case-sensitive, so lower-casing stops before it.
  std::string out = unicode::py_lower(zone.before);
  if (zone.found) {
    out += '%';
    out += zone.after;
  }
  return out;
}

std::optional<int> ParsedUrl::port() const {
  const std::string_view text = host_info(netloc).port;
  // "h:" counts as having no port, the same as "h".
  if (text.empty()) {
    return std::nullopt;
  }
  if (!std::all_of(text.begin(), text.end(), is_ascii_digit)) {
    throw UrlError("Port could not be cast to integer value as '" + std::string(text) + "'");
  }
  // Leading zeros don't count towards the length: "00080" gives "80". For "000" nothing is found,
  // the clamp leaves the digits empty, and the port is 0.
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
  const std::string_view digits = text.substr(first);
  // The length test runs first, so std::stoi sees at most five digits and can't overflow. "65536"
  // passes it and is refused by value.
  if (digits.size() > 5 || (digits.empty() ? 0 : std::stoi(std::string(digits))) > 65535) {
    throw UrlError("Port out of range 0-65535");
  }
  return digits.empty() ? 0 : std::stoi(std::string(digits));
}

ParsedUrl urlparse(std::string_view raw) {
  std::string url = unicode::replace_invalid_utf8(raw);
  // Leading C0 controls and blanks go; tabs and line breaks go everywhere.
  const std::size_t start = std::min(url.find_first_not_of(std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ", 33)), url.size());
  // In a text made up of such characters nothing else is found, so start is clamped to the size
  // and the whole text is erased.
  url.erase(0, start);
  std::erase_if(url, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });

  ParsedUrl parsed;
  // A view into url, which must not change from here on. The parts are copied into parsed.
  std::string_view rest = url;
  const std::size_t colon = rest.find(':');
  // Without a valid scheme the colon stays in the text: "1a:b" is all path. "localhost:80" does
  // qualify and gets the scheme "localhost".
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest.front()) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    parsed.scheme = unicode::py_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  // A netloc needs the "//". In "mailto:a@b" the rest after the scheme becomes the path.
  if (rest.substr(0, 2) == "//") {
    const std::size_t end = std::min(rest.find_first_of("/?#", 2), rest.size());
    parsed.netloc = std::string(rest.substr(2, end - 2));
    rest.remove_prefix(end);
    const bool has_open = parsed.netloc.find('[') != std::string::npos;
    const bool has_close = parsed.netloc.find(']') != std::string::npos;
    if (has_open != has_close) {
      throw UrlError("Invalid IPv6 URL");
    }
    // has_close is equal to has_open here, so one test covers both brackets.
    if (has_open) {
      check_bracketed_host(partition(partition(parsed.netloc, '[').after, ']').before);
    }
  }
  // The fragment is cut before the query, because a "?" after "#" belongs to the fragment: "a#b?c"
  // has the fragment "b?c" and no query.
  const Parts fragment = partition(rest, '#');
  if (fragment.found) {
    parsed.fragment = std::string(fragment.after);
    rest = fragment.before;
  }
  const Parts query = partition(rest, '?');
  if (query.found) {
    parsed.query = std::string(query.after);
    rest = query.before;
  }
  check_netloc(parsed.netloc);

  const bool uses_params = std::find(kUsesParams.begin(), kUsesParams.end(), parsed.scheme) != kUsesParams.end();
  if (uses_params && rest.find(';') != std::string_view::npos) {
    // The parameters of the last path segment only.
    const std::size_t last_slash = rest.rfind('/');
    // The search begins at the last slash, so "/a;x/b;y" gives the path "/a;x/b" and the
    // parameters "y", while "/a;x/b" has none.
    const std::size_t semicolon =
        last_slash == std::string_view::npos ? rest.find(';') : rest.find(';', last_slash);
    if (semicolon != std::string_view::npos) {
      parsed.params = std::string(rest.substr(semicolon + 1));
      rest = rest.substr(0, semicolon);
    }
  }
  parsed.path = std::string(rest);
  return parsed;
}

}  // namespace tarnel::py_url
