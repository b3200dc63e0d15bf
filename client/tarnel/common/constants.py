"""Named constants of every process: home folder and files, server address, time-outs,
tuning values and the storage settings taken from the environment.

The environment is read once, when this module is imported; later changes of the
process environment are not seen. A malformed integer variable stops the import
with ConstantsError naming the variable, so nothing starts with a wrong port.
"""
import os

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1


class ConstantsError(ValueError):
    """An environment variable holds a value this module cannot use."""


def _text(name, default=None):
    # A variable set to the empty string counts as set.
    return os.environ.get(name, default)


def parse_strict_int(text):
    """Whole number as the environment settings are read: optional white space,
    optional sign, ASCII digits, optional white space; within the 64-bit range so
    that the C++ processes read the same value. None when `text` is anything else."""
    body = text.strip()
    digits = body[1:] if body[:1] in ("+", "-") else body
    if not digits or not digits.isascii() or not digits.isdigit():
        return None
    value = int(body)
    if not _INT64_MIN <= value <= _INT64_MAX:
        return None
    return value


def _integer(name, default):
    raw = os.environ.get(name)
    if raw is None:
        return default
    value = parse_strict_int(raw)
    if value is None:
        raise ConstantsError(f"Invalid integer in environment variable {name}: {raw!r}")
    return value


def _truthy(name):
    raw = os.environ.get(name)
    return raw is not None and raw.lower() in ("1", "on", "yes", "true")


def _home_directory():
    # HOME when set and not empty, else the account's home, as the C++ processes find it.
    home = os.environ.get("HOME")
    if home:
        return home
    try:
        import pwd
    except ImportError:  # no passwd database on this platform
        return os.path.expanduser("~")
    return pwd.getpwuid(os.getuid()).pw_dir


def _url_host(host):
    # An IPv6 literal needs brackets to form a URL.
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


# Home folder and its files. Nothing here creates them.
TARNEL_HOME = os.path.join(_home_directory(), ".tarnel")
TARNEL_CONFIG = os.path.join(TARNEL_HOME, "config.yaml")
TARNEL_DB_PATH = os.path.join(TARNEL_HOME, "db")
TARNEL_BLOB_DIR = os.path.join(TARNEL_HOME, "blobs")
TARNEL_LOG_DIR = os.path.join(TARNEL_HOME, "logs")
MAIN_SERVER_LOG = os.path.join(TARNEL_LOG_DIR, "main_server.log")
INFERENCE_SERVER_LOG = os.path.join(TARNEL_LOG_DIR, "inference_server.log")
PRIORS_SERVER_LOG = os.path.join(TARNEL_LOG_DIR, "priors_server.log")
MAIN_SERVER_STARTUP_LOCK = os.path.join(TARNEL_HOME, "server.starting.lock")
INFERENCE_SERVER_PID = os.path.join(TARNEL_HOME, "inference_server.pid")
PROJECT_CONFIG_DIR = ".tarnel"
PROJECT_ID_FILE = ".project_id"

# Server address and ports.
HOST = _text("HOST", "127.0.0.1")
PORT = _integer("PYTHON_PORT", 5959)
INFERENCE_PORT = PORT + 2
LOCAL_TARNEL_BACKEND_URL = f"http://{_url_host(HOST)}:{PORT}"
PRIORS_SERVER_URL = _text("PRIORS_SERVER_URL", LOCAL_TARNEL_BACKEND_URL).rstrip("/")

# Time-outs (seconds unless the name says otherwise).
SERVER_START_TIMEOUT = 2
SHUTDOWN_WAIT = 2
SERVER_INACTIVITY_TIMEOUT = 1200
RUN_ORPHAN_TIMEOUT = 5
SCATTER_BUDGET = 20.0
INTERNAL_PRIORS_TIMEOUT_MS = 240000

# Model tiers and agent limits of the model features.
TRACE_CHAT_MAX_REACT_ITERATIONS = 10
ANNOTATION_AGENT_MAX_REACT_ITERATIONS = 8
ANNOTATION_AGENT_REASONING_EFFORT = "low"
TRACE_CHAT_SUMMARY_REASONING_EFFORT = "none"
TRACE_CHAT_STEP_OVERVIEW_SUMMARY_TIER = "cheap"
TRACE_CHAT_TRACE_SUMMARY_STEP_TIER = "ultra-cheap"
TRACE_CHAT_TRACE_SUMMARY_SYNTHESIS_TIER = "cheap"
TOOL_RESULT_SUMMARY_TIER = "ultra-cheap"
TOOL_RESULT_SUMMARY_REASONING_EFFORT = "none"

# Annotation screening tuning.
ANNOTATION_TRACE_SUMMARY_MAX_WORKERS = 16
ANNOTATION_EMBEDDING_SOURCE_VERSION = "clean-v1"
ANNOTATION_EMBEDDING_TARGET_CHUNK_WORDS = 80
ANNOTATION_EMBEDDING_CHUNK_OVERLAP_WORDS = 20
ANNOTATION_INPUT_DROP_RUN_RATIO = 0.2
ANNOTATION_OUTPUT_DROP_RUN_RATIO = 0.15
ANNOTATION_DEFAULT_DANGER_WEIGHT = 3.0
ANNOTATION_DEFAULT_TOP_K_SCORE_NODES = 3
ANNOTATION_DEFAULT_COHERENCE_RUN_SHARE_WEIGHT = 0.75
ANNOTATION_DEFAULT_COHERENCE_SEQUENCE_WEIGHT = 0.25
ANNOTATION_COHERENCE_MIN_ANNOTATED_RUNS = 20
ANNOTATION_RUN_FEATURES_VERSION = "coherence-min20-v1"
ANNOTATION_DISTANCE_BLOCK_SIZE = 512

# Fixed texts and sizes.
DEFAULT_NOTE = "Take notes."
DEFAULT_LOG = "No entries"
NO_LABEL = "No Label"
BLOB_EXTERNALIZATION_THRESHOLD = 1000000
TEST_PROJECT_ID = "test-project"

# Storage settings from the environment.
DEFAULT_MONGODB_URI = "mongodb://localhost:27017"
DEFAULT_PG_DSN = "postgresql://localhost:5432/tarnel"
TARNEL_DB_BACKEND = _text("TARNEL_DB_BACKEND", "sqlite")
TARNEL_MONGODB_URI = _text("TARNEL_MONGODB_URI", DEFAULT_MONGODB_URI)
TARNEL_MONGODB_DB = _text("TARNEL_MONGODB_DB", "tarnel")
TARNEL_PG_DSN = _text("TARNEL_PG_DSN", DEFAULT_PG_DSN)
TARNEL_PALANTIR_HOST = _text("TARNEL_PALANTIR_HOST")
TARNEL_PALANTIR_ONTOLOGY_API_NAME = _text("TARNEL_PALANTIR_ONTOLOGY_API_NAME")
TARNEL_PALANTIR_BRANCH = _text("TARNEL_PALANTIR_BRANCH", "main")
TARNEL_PALANTIR_TOKEN = _text("TARNEL_PALANTIR_TOKEN")
TARNEL_PALANTIR_MANIFEST_PATH = _text("TARNEL_PALANTIR_MANIFEST_PATH")
TARNEL_PALANTIR_LIVE_PROBE = _truthy("TARNEL_PALANTIR_LIVE_PROBE")
TARNEL_MONGODB_VECTOR_DIMENSIONS = _integer("TARNEL_MONGODB_VECTOR_DIMENSIONS", None)
TARNEL_PG_POOL_SIZE = _integer("TARNEL_PG_POOL_SIZE", 8)
TARNEL_PG_VECTOR_DIMENSIONS = _integer("TARNEL_PG_VECTOR_DIMENSIONS", 3072)
TARNEL_PALANTIR_VECTOR_DIMENSIONS = _integer("TARNEL_PALANTIR_VECTOR_DIMENSIONS", 1536)
