// The process's shared native state: made once at start-up and never changed, so every
// thread reads it without a lock.
#pragma once

#include <memory>

#include "runtime/config.h"
#include "runtime/http_client.h"

namespace nimbra::runtime {

struct RuntimeState {
  ConfigOutcome config;
  std::shared_ptr<KioskHttpClient> http_client;
};

using SharedRuntimeState = std::shared_ptr<const RuntimeState>;

}  // namespace nimbra::runtime
