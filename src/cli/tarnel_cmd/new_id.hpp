#pragma once
#include <string>

namespace tarnel::cli {

// A fresh project id: random version-4 UUID text, lower-case.
std::string new_project_id();

}  // namespace tarnel::cli
