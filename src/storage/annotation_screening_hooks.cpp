/*
 * Keeps the installed hooks in one process-wide slot behind a mutex.
 */
#include "storage/annotation_screening_hooks.hpp"

#include <mutex>

namespace tarnel::storage {

namespace {

std::mutex& hooks_mutex() {
  // Never deleted, so it stays usable while other static objects are being destroyed.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<AnnotationScreeningHooks>& installed() {
  static auto* const hooks = new std::shared_ptr<AnnotationScreeningHooks>;
  return *hooks;
}

}  // namespace

void set_annotation_screening_hooks(std::shared_ptr<AnnotationScreeningHooks> hooks) {
  std::lock_guard guard(hooks_mutex());
  installed() = std::move(hooks);
}

std::shared_ptr<AnnotationScreeningHooks> annotation_screening_hooks() {
  std::lock_guard guard(hooks_mutex());
  // The copy keeps the hooks alive for the caller even if they are replaced meanwhile.
  return installed();
}

}  // namespace tarnel::storage
