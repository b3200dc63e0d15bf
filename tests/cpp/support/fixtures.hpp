#pragma once
// Reads a shared golden table from tests/fixtures (the same files the Python
// suite reads).
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/json_text.hpp"

namespace tarnel::testing {

inline std::string fixture_path(const std::string& name) { return std::string(TARNEL_FIXTURES_DIR) + "/" + name; }

inline std::string read_fixture_text(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open fixture " + fixture_path(name));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline json::Value load_fixture(const std::string& name) { return json::parse_tolerant(read_fixture_text(name)); }

}  // namespace tarnel::testing
