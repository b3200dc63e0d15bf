#pragma once
// Named constants of every process: the home folder and its files, the server
// address, shared time-outs, tuning values and the storage settings taken from
// the environment.
//
// The environment is read once, on the first call of `constants()`, and the
// values stay fixed for the life of the process. Every main calls `constants()`
// before anything else, so a malformed integer variable stops the process at
// start (ConstantsError) before any server, tool or run starts.
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnel::constants {

struct ConstantsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Constants {
  // Home folder and its files (absolute paths; nothing here creates them).
  std::string TARNEL_HOME;
  std::string TARNEL_CONFIG;
  std::string TARNEL_DB_PATH;
  std::string TARNEL_BLOB_DIR;
  std::string TARNEL_LOG_DIR;
  std::string MAIN_SERVER_LOG;
  std::string INFERENCE_SERVER_LOG;
  std::string PRIORS_SERVER_LOG;
  std::string MAIN_SERVER_STARTUP_LOCK;
  std::string INFERENCE_SERVER_PID;

  // Server address and ports.
  std::string HOST;
  long long PORT = 0;
  long long INFERENCE_PORT = 0;
  std::string LOCAL_TARNEL_BACKEND_URL;
  std::string PRIORS_SERVER_URL;

  // Storage settings from the environment (the environment layer of the
  // configuration). A variable set to the empty string counts as set.
  std::string TARNEL_DB_BACKEND;
  std::string TARNEL_MONGODB_URI;
  std::string TARNEL_MONGODB_DB;
  std::string TARNEL_PG_DSN;
  std::optional<std::string> TARNEL_PALANTIR_HOST;
  std::optional<std::string> TARNEL_PALANTIR_ONTOLOGY_API_NAME;
  std::string TARNEL_PALANTIR_BRANCH;
  std::optional<std::string> TARNEL_PALANTIR_TOKEN;
  std::optional<std::string> TARNEL_PALANTIR_MANIFEST_PATH;
  bool TARNEL_PALANTIR_LIVE_PROBE = false;
  std::optional<long long> TARNEL_MONGODB_VECTOR_DIMENSIONS;
  long long TARNEL_PG_POOL_SIZE = 8;
  long long TARNEL_PG_VECTOR_DIMENSIONS = 3072;
  long long TARNEL_PALANTIR_VECTOR_DIMENSIONS = 1536;
};

// The process's constants, loaded from the environment on first use.
// Throws ConstantsError naming the variable when an integer setting is malformed.
const Constants& constants();

// Loads constants from an explicit environment lookup (for tests and for the
// first load). `getenv` returns nullptr for an unset variable.
Constants load_constants(const char* (*getenv)(const char*), const std::string& home_directory);

// "http://{host}:{port}", an IPv6 literal host in brackets.
std::string http_base_url(const std::string& host, long long port);

// Marker folder and file inside a project root.
inline constexpr const char* PROJECT_CONFIG_DIR = ".tarnel";
inline constexpr const char* PROJECT_ID_FILE = ".project_id";

// Time-outs (seconds unless the name says otherwise).
inline constexpr double SERVER_START_TIMEOUT = 2;
inline constexpr double SHUTDOWN_WAIT = 2;
inline constexpr double SERVER_INACTIVITY_TIMEOUT = 1200;
inline constexpr double RUN_ORPHAN_TIMEOUT = 5;
inline constexpr double SCATTER_BUDGET = 20.0;
inline constexpr long long INTERNAL_PRIORS_TIMEOUT_MS = 240000;

// Model tiers and agent limits of the model features.
inline constexpr int TRACE_CHAT_MAX_REACT_ITERATIONS = 10;
inline constexpr int ANNOTATION_AGENT_MAX_REACT_ITERATIONS = 8;
inline constexpr const char* ANNOTATION_AGENT_REASONING_EFFORT = "low";
inline constexpr const char* TRACE_CHAT_SUMMARY_REASONING_EFFORT = "none";
inline constexpr const char* TRACE_CHAT_STEP_OVERVIEW_SUMMARY_TIER = "cheap";
inline constexpr const char* TRACE_CHAT_TRACE_SUMMARY_STEP_TIER = "ultra-cheap";
inline constexpr const char* TRACE_CHAT_TRACE_SUMMARY_SYNTHESIS_TIER = "cheap";
inline constexpr const char* TOOL_RESULT_SUMMARY_TIER = "ultra-cheap";
inline constexpr const char* TOOL_RESULT_SUMMARY_REASONING_EFFORT = "none";

// Annotation screening tuning.
inline constexpr int ANNOTATION_TRACE_SUMMARY_MAX_WORKERS = 16;
inline constexpr const char* ANNOTATION_EMBEDDING_SOURCE_VERSION = "clean-v1";
inline constexpr int ANNOTATION_EMBEDDING_TARGET_CHUNK_WORDS = 80;
inline constexpr int ANNOTATION_EMBEDDING_CHUNK_OVERLAP_WORDS = 20;
inline constexpr double ANNOTATION_INPUT_DROP_RUN_RATIO = 0.2;
inline constexpr double ANNOTATION_OUTPUT_DROP_RUN_RATIO = 0.15;
inline constexpr double ANNOTATION_DEFAULT_DANGER_WEIGHT = 3.0;
inline constexpr int ANNOTATION_DEFAULT_TOP_K_SCORE_NODES = 3;
inline constexpr double ANNOTATION_DEFAULT_COHERENCE_RUN_SHARE_WEIGHT = 0.75;
inline constexpr double ANNOTATION_DEFAULT_COHERENCE_SEQUENCE_WEIGHT = 0.25;
inline constexpr int ANNOTATION_COHERENCE_MIN_ANNOTATED_RUNS = 20;
inline constexpr const char* ANNOTATION_RUN_FEATURES_VERSION = "coherence-min20-v1";
inline constexpr int ANNOTATION_DISTANCE_BLOCK_SIZE = 512;

// Fixed texts and sizes.
inline constexpr const char* DEFAULT_NOTE = "Take notes.";
inline constexpr const char* DEFAULT_LOG = "No entries";
inline constexpr const char* NO_LABEL = "No Label";
inline constexpr std::size_t BLOB_EXTERNALIZATION_THRESHOLD = 1000000;
inline constexpr const char* TEST_PROJECT_ID = "test-project";

// Built-in storage defaults.
inline constexpr const char* DEFAULT_MONGODB_URI = "mongodb://localhost:27017";
inline constexpr const char* DEFAULT_PG_DSN = "postgresql://localhost:5432/tarnel";

}  // namespace tarnel::constants
