#pragma once
// What one run may use, as the service's settings and brivel-run's flags
// give it.
#include <chrono>
#include <cstddef>
#include <optional>

#include "file_generation/template_cache.h"
#include "lua/code_cache.h"
#include "lua/state.h"

namespace brivel::runtime {

// What one run may use (LAMBDA_MEMORY_LIMIT, LAMBDA_TIME_LIMIT).
struct RunLimits {
  std::size_t memory_bytes = lua::kDefaultMemoryLimit;
  // None: runs are never interrupted, whatever the caller's deadline.
  std::optional<std::chrono::milliseconds> run_time;
  // Bytes of compiled scripts kept between calls (CODE_CACHE_LIMIT; 0: off).
  std::size_t code_cache_bytes = lua::kDefaultCodeCacheLimit;
  // Bytes of parsed templates kept between calls (TEMPLATE_CACHE_LIMIT; 0: off).
  std::size_t template_cache_bytes = helmish::kDefaultTemplateCacheLimit;
};

}  // namespace brivel::runtime
