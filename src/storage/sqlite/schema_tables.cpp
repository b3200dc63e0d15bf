/*
 * Splits the embedded schema text at its marker lines into named sections and hands them out by
 * name. The text is parsed once, on first use, and kept for the life of the process.
 */
#include "storage/sqlite/schema_tables.hpp"

#include <map>
#include <stdexcept>

namespace tarnel::storage::sqlite::schema_sql {
namespace {

constexpr std::string_view kSchemaText =
#include "storage/sqlite/schema_tables.sql.inc"
    ;

constexpr std::string_view kMarker = "-- section: ";

std::map<std::string, std::string, std::less<>> parse_sections() {
  std::map<std::string, std::string, std::less<>> sections;
  // Points into the map; std::map keeps its elements in place, so later insertions do not
  // invalidate it.
  std::string* current = nullptr;
  std::size_t start = 0;
  while (start < kSchemaText.size()) {
    std::size_t end = kSchemaText.find('\n', start);
    if (end == std::string_view::npos) end = kSchemaText.size();
    const std::string_view line = kSchemaText.substr(start, end - start);
    if (line.substr(0, kMarker.size()) == kMarker) {
      // A name that occurs again continues its earlier section. Lines before the first marker
      // belong to none and are dropped.
      current = &sections[std::string(line.substr(kMarker.size()))];
    } else if (current != nullptr) {
      current->append(line);
      current->push_back('\n');
    }
    start = end + 1;
  }
  return sections;
}

}  // namespace

const std::string& section(std::string_view name) {
  // Initialised once even with concurrent first callers, so the returned references stay valid.
  static const auto sections = parse_sections();
  const auto found = sections.find(name);
  if (found == sections.end()) throw std::logic_error("No schema section named " + std::string(name));
  return found->second;
}

}  // namespace tarnel::storage::sqlite::schema_sql
