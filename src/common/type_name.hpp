#pragma once
// Readable class names of exceptions, for logs and error objects.
#include <exception>
#include <string>

namespace tarnel {

// The demangled dynamic type of `error`, e.g. "tarnel::storage::BadRequestError".
std::string exception_type_name(const std::exception& error);

}  // namespace tarnel
