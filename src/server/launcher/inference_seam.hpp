#pragma once
// What the launcher and the application need of the inference sub-server. The
// sub-server itself is not in this build: stopping it does nothing, and its
// service status says it is not available.
namespace tarnel::server {

// Stops the inference sub-server that this process started, if any.
void stop_inference_server();

}  // namespace tarnel::server
