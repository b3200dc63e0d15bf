"""Masking of secret-like text before it is logged or shown.

The C++ processes mask with hand-written scanners that must match these patterns
exactly (Unicode word boundaries and white space, case-insensitive labels as `re`
matches them); the shared table tests/fixtures/redaction.json pins both.
"""
import re

REDACTED_SECRET = "*" * 16

# Map keys whose value is masked whole (compared lower-cased).
SENSITIVE_FIELD_NAMES = frozenset(
    {
        "api_key",
        "aws_access_key_id",
        "aws_secret_access_key",
        "vertex_credentials",
        "authorization",
        "proxy-authorization",
        "x-api-key",
        "api-key",
        "x-tarnel-agent-token",
        "agent_token",
        "password",
        "aws_session_token",
        "pg_dsn",
        "mongodb_uri",
        "palantir_token",
    }
)


def _labels(joiner):
    j = joiner
    return (
        rf"api{j}key|access{j}key{j}id|access{j}token|secret{j}access{j}key"
        rf"|token|secret|authorization|vertex{j}credentials"
    )


_SECRET_CHAR = r"[A-Za-z0-9._/+=-]"
# Words of a label are joined by "_", "-", white space or nothing; inside a name,
# by "_", "-" or nothing.
_TEXT_LABEL = _labels(r"[_\s-]?")
_NAME_LABEL = _labels(r"[_-]?") + "|password|passwd"

_OPENAI_SECRET_KEY = re.compile(r"\bsk-[A-Za-z0-9_-]+\b")
_AWS_ACCESS_KEY_ID = re.compile(r"\b(?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}\b")
_LABELLED_SECRET = re.compile(
    rf"\b((?:{_TEXT_LABEL}))\b"
    r"(\s+(?:provided|is|was)\s*:\s*|\s*[:=]\s*|\s+)"
    rf"(?!(?:provided|is|was)\b){_SECRET_CHAR}{{8,}}",
    re.IGNORECASE,
)
# "Authorization: Bearer <token>": the scheme word would otherwise stand where the
# labelled pass expects the secret.
_BEARER_TOKEN = re.compile(r"\b(bearer\s+)[A-Za-z0-9._~+/=-]{8,}", re.IGNORECASE)
_BASIC_CREDENTIALS = re.compile(
    r"""\b(authorization["']?\s*[:=]\s*["']?basic\s+)[A-Za-z0-9._~+/=-]+""", re.IGNORECASE
)
# A name that ends in a label (OPENAI_API_KEY, DB_PASSWORD, "token" as a quoted
# JSON key) followed by ":" or "=" and a bare or quoted value.
_NAMED_SECRET = re.compile(
    rf"""(?<![\w-])(["']?)([A-Za-z0-9_-]*(?:{_NAME_LABEL}))\1(\s*[:=]\s*)"""
    rf"""(?:(["'])((?:(?!\4)[^\\\n]|\\.){{8,}})\4|(?!(?:provided|is|was)\b){_SECRET_CHAR}{{8,}})""",
    re.IGNORECASE,
)
# A URL's user-info: scheme "://" user-info "@", the scheme starting at a word
# boundary with an ASCII letter. Matched by hand from each "://" (see _mask_urls).
_SCHEME_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+.-")
_ASCII_LETTERS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
_USER_INFO_AT = re.compile(r"([^\s/?#@]+)@")


def _mask_labelled(match):
    return match.group(1) + match.group(2) + REDACTED_SECRET


def _mask_named(match):
    quote = match.group(4)
    value = quote + REDACTED_SECRET + quote if quote else REDACTED_SECRET
    return match.group(1) + match.group(2) + match.group(1) + match.group(3) + value


def mask_user_info(user_info):
    """A URL's user-info with its password masked (the user name stays), or masked
    whole when it has no password; one already masked stays as it is."""
    if user_info.strip("*") == "":
        return user_info
    user, colon, _password = user_info.partition(":")
    return user + colon + REDACTED_SECRET if colon else REDACTED_SECRET


def _mask_urls(text):
    """What the pattern \\b[A-Za-z][A-Za-z0-9+.-]*://([^\\s/?#@]+)@ substitutes, found
    in linear time: the pattern retried at every word of a long run of scheme
    characters, and each try scanned the run again."""
    parts = []
    copied = search_from = 0
    while (colon := text.find("://", search_from)) >= 0:
        search_from = colon + 1
        start = colon
        while start > copied and text[start - 1] in _SCHEME_CHARS:
            start -= 1
        # A scheme starts at a letter of the run that stands at a word boundary.
        has_scheme = any(text[k] in _ASCII_LETTERS and (k == 0 or not (text[k - 1].isalnum() or text[k - 1] == "_"))
                         for k in range(start, colon))
        user_info = _USER_INFO_AT.match(text, colon + 3) if has_scheme else None
        if user_info is None:
            continue
        parts.append(text[copied:colon + 3])
        parts.append(mask_user_info(user_info.group(1)) + "@")
        copied = search_from = user_info.end()
    parts.append(text[copied:])
    return "".join(parts)


def redact_secret_like_text(text, supplied_secrets=()):
    """`text` with secret-like parts replaced by REDACTED_SECRET."""
    result = _OPENAI_SECRET_KEY.sub(REDACTED_SECRET, text)
    result = _AWS_ACCESS_KEY_ID.sub(REDACTED_SECRET, result)
    result = _LABELLED_SECRET.sub(_mask_labelled, result)
    for secret in supplied_secrets:
        if secret is None:
            continue
        trimmed = secret.strip()
        if trimmed:
            result = result.replace(trimmed, REDACTED_SECRET)
    result = _BEARER_TOKEN.sub(lambda m: m.group(1) + REDACTED_SECRET, result)
    result = _BASIC_CREDENTIALS.sub(lambda m: m.group(1) + REDACTED_SECRET, result)
    result = _NAMED_SECRET.sub(_mask_named, result)
    return _mask_urls(result)


def _is_sensitive_key(key):
    return isinstance(key, str) and key.lower() in SENSITIVE_FIELD_NAMES


def sanitize_for_log(value):
    """A copy of `value` fit for a log: sensitive map entries and secret-like text masked."""
    if isinstance(value, dict):
        return {
            key: REDACTED_SECRET if _is_sensitive_key(key) and item is not None else sanitize_for_log(item)
            for key, item in value.items()
        }
    if isinstance(value, list):
        return [sanitize_for_log(item) for item in value]
    if isinstance(value, tuple):
        return tuple(sanitize_for_log(item) for item in value)
    if isinstance(value, str):
        return redact_secret_like_text(value)
    return value
