/*
 * The empty body lets callers stop the inference server unconditionally.
 */
#include "server/launcher/inference_seam.hpp"

namespace tarnel::server {

void stop_inference_server() {}

}  // namespace tarnel::server
