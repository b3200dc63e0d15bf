#pragma once
// The storage layer's two failure types, and the failure of an operation whose
// implementation this build does not have yet.
//
// ResourceNotFoundError and BadRequestError are raised by the facade's operation
// groups and, for the same two situations, by the layers above (routes, trace
// tools, annotation services). Routes answer them with 404 and 400. Each carries
// only its message.
#include <stdexcept>
#include <string>

namespace tarnel::storage {

// A request names a stored thing that does not exist. A lookup error, so a
// handler that catches std::out_of_range catches it too.
struct ResourceNotFoundError : std::out_of_range {
  using std::out_of_range::out_of_range;
};

// A request's data cannot be applied safely. An invalid-value error, so a handler
// that catches std::invalid_argument catches it too.
struct BadRequestError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The BadRequestError of a tag name the project has already: the facade checks
// first, and a backend reports a name added meanwhile with the same words.
inline constexpr const char* kTagNameTaken = "A tag with this name already exists in the project.";

// A thing to be created exists already (a prior folder). Carries its message.
struct AlreadyExistsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A backend operation (or a whole backend kind) that this build does not provide
// yet. Never answered with a made-up result.
struct NotAvailableError : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace tarnel::storage
