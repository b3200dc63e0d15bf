/*
 * Loads, changes and saves the settings record as YAML. On the way in, from_yaml_file reads the
 * bytes, parse_config_text checks the document's shape, and read_field stores the values it knows.
 * On the way out, to_yaml_text builds the text and to_yaml_file puts it in place through
 * atomic_file. kTextFields ties text keys to Config members and drives both directions, with
 * palantir_live_probe handled apart because it is a bool. update_config_file runs the full cycle
 * under a lock. File and parse failures reach the caller as ConfigError.
 */
#include "common/config.hpp"

#include "common/logging.hpp"

#include "common/atomic_file.hpp"
#include "common/constants.hpp"
#include "common/yaml_scalar.hpp"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tarnel::config {
namespace {

// Pairs a YAML key with a pointer to member, so one loop can read or write whichever Config object
// it is given. A new text field needs an entry in kTextFields, or reading ignores it and saving
// drops it.
struct TextField {
  std::string_view name;
  std::optional<std::string> Config::*member;
};

// In field order (the order of `to_dict`).
constexpr std::array<TextField, 11> kTextFields = {{
    {"python_executable", &Config::python_executable},
    {"server_url", &Config::server_url},
    {"db_backend", &Config::db_backend},
    {"mongodb_db", &Config::mongodb_db},
    {"mongodb_uri_secret_ref", &Config::mongodb_uri_secret_ref},
    {"pg_dsn_secret_ref", &Config::pg_dsn_secret_ref},
    {"palantir_host", &Config::palantir_host},
    {"palantir_ontology_api_name", &Config::palantir_ontology_api_name},
    {"palantir_branch", &Config::palantir_branch},
    {"palantir_token_secret_ref", &Config::palantir_token_secret_ref},
    {"palantir_manifest_path", &Config::palantir_manifest_path},
}};
constexpr std::string_view kLiveProbe = "palantir_live_probe";

std::string invalid_file(const std::filesystem::path& path) {
  return "Invalid config file " + path.string() + ": ";
}

// The file's bytes, or nullopt when it does not exist.
std::optional<std::string> read_if_exists(const std::filesystem::path& path) {
  // A raw open gives errno, which tells a missing file, a normal state, from one that exists but
  // cannot be read. Treating the second as missing would let an update replace its settings with
  // an almost empty record.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw ConfigError("Could not read config file " + path.string() + ": " + std::strerror(errno));
  }
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ::close(fd);
      throw ConfigError("Could not read config file " + path.string() + ": " + std::strerror(error));
    }
    if (count == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

// Stores one entry if its name is a field. Null clears the member, which matters for repeated
// keys: a text value followed by null ends up absent. A value of the wrong kind throws instead of
// being converted.
void read_field(Config& config, std::string_view name, const YAML::Node& value, std::string_view text,
                const std::filesystem::path& path) {
  const yaml_scalar::Kind kind = yaml_scalar::kind_of(value);
  if (name == kLiveProbe) {
    if (kind == yaml_scalar::Kind::Null) {
      config.palantir_live_probe.reset();
    } else if (kind == yaml_scalar::Kind::Bool) {
      config.palantir_live_probe = yaml_scalar::bool_value(value);
    } else {
      throw ConfigError(invalid_file(path) + "field 'palantir_live_probe' must be true or false.");
    }
    return;
  }
  for (const TextField& field : kTextFields) {
    if (field.name != name) {
      continue;
    }
    if (kind == yaml_scalar::Kind::Null) {
      (config.*field.member).reset();
    } else if (kind == yaml_scalar::Kind::Text) {
      config.*field.member = yaml_scalar::text_value(value, text);
    } else {
      throw ConfigError(invalid_file(path) + "field '" + std::string(name) + "' must be text.");
    }
    return;
  }
  // Not a field: ignored, and gone at the next write.
}

}  // namespace

Config parse_config_text(const std::string& text, const std::filesystem::path& path) {
  std::vector<YAML::Node> documents;
  try {
    // LoadAll returns every document, which lets the next check refuse a second one; Load would
    // return just the first.
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& error) {
    throw ConfigError(invalid_file(path) + error.what());
  }
  if (documents.size() > 1) {
    throw ConfigError(invalid_file(path) + "expected a single document in the stream");
  }
  // An empty file and a lone null both stand for the record with nothing set. This comes before
  // the mapping check, which a null would fail.
  if (documents.empty() || documents.front().IsNull()) {
    return {};
  }
  const YAML::Node& root = documents.front();
  if (!root.IsMap()) {
    throw ConfigError("Config file must contain a YAML mapping.");
  }
  if (const std::optional<int> line = yaml_scalar::find_unterminated_quote(root, text)) {
    throw ConfigError(invalid_file(path) + "quoted value at line " + std::to_string(*line) + " is never closed");
  }
  Config config;
  // In file order, so that a repeated key keeps its last value.
  for (const auto& entry : root) {
    if (entry.first.IsSequence() || entry.first.IsMap()) {
      // Python cannot build such a mapping at all ("unhashable key").
      throw ConfigError(invalid_file(path) + "a key at line " + std::to_string(entry.first.Mark().line + 1) +
                        " is a list or mapping");
    }
    if (entry.first.IsScalar()) {
      read_field(config, entry.first.Scalar(), entry.second, text, path);
    }
  }
  return config;
}

Config Config::from_yaml_file(const std::filesystem::path& path) {
  const std::optional<std::string> text = read_if_exists(path);
  if (!text) {
    return {};
  }
  return parse_config_text(*text, path);
}

json::Value Config::to_dict() const {
  json::Value dict = json::Value::object();
  for (const TextField& field : kTextFields) {
    // The test is on the optional, not on its text: a field set to an empty string still appears.
    if (const auto& value = this->*field.member) {
      dict[std::string(field.name)] = *value;
    }
  }
  if (palantir_live_probe) {
    dict[std::string(kLiveProbe)] = *palantir_live_probe;
  }
  return dict;
}

std::string Config::to_yaml_text() const {
  std::vector<std::pair<std::string_view, std::string>> lines;
  for (const TextField& field : kTextFields) {
    if (const auto& value = this->*field.member) {
      lines.emplace_back(field.name, yaml_scalar::quote(*value));
    }
  }
  if (palantir_live_probe) {
    lines.emplace_back(kLiveProbe, *palantir_live_probe ? "true" : "false");
  }
  if (lines.empty()) {
    // Reads back as a mapping without entries, hence as the empty record.
    return "{}\n";
  }
  // Keys are unique, so the values never decide the order. The probe, added last, moves between
  // palantir_host and palantir_manifest_path when all three are set.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& [key, value] : lines) {
    text.append(key).append(": ").append(value).append("\n");
  }
  return text;
}

void Config::to_yaml_file(const std::filesystem::path& path, const std::shared_ptr<spdlog::logger>& logger) const {
  try {
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path());
    }
    atomic_file::write(path, to_yaml_text(), 0600);
  } catch (const std::filesystem::filesystem_error& error) {
    throw ConfigError("Could not write config file " + path.string() + ": " + error.code().message());
  } catch (const atomic_file::FileError& error) {
    throw ConfigError(error.what());
  }
  // With no logger passed and none registered, the save stays silent.
  if (const auto target = logger ? logger : logging::console_logger()) {
    target->info("Saved config at {}", path.string());
  }
}

Config load_config(const std::filesystem::path& path) { return Config::from_yaml_file(path); }

Config load_config() { return load_config(constants::constants().TARNEL_CONFIG); }

void update_config_file(const std::filesystem::path& path, const std::function<void(Config&)>& change,
                        const std::shared_ptr<spdlog::logger>& logger) {
  // The lock needs a file of its own: saving renames a new file over path, so a lock on the config
  // file itself would stay with the replaced one and not hold back the next process.
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  try {
    // The folder must exist before the lock file can be created in it, so this cannot wait for
    // to_yaml_file.
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path());
    }
  } catch (const std::filesystem::filesystem_error& error) {
    throw ConfigError("Could not create the folder of config file " + path.string() + ": " + error.code().message());
  }
  // An optional, so that the try covers just the acquisition while the lock lives until the
  // function returns or throws.
  std::optional<atomic_file::ExclusiveLock> lock;
  try {
    lock.emplace(lock_path);
  } catch (const atomic_file::FileError& error) {
    throw ConfigError(error.what());
  }
  // Read after the lock is held, or another process's save could be lost. A file that fails to
  // parse throws here and is not overwritten. change must not call update_config_file for the same
  // path, as it would wait for the lock held here.
  Config config = Config::from_yaml_file(path);
  change(config);
  config.to_yaml_file(path, logger);
}

}  // namespace tarnel::config
