// libFuzzer target: parse and execute arbitrary template text over fixed
// data holding every value kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file_generation/helmish.h"

#ifdef BRIVEL_FUZZ_REPLAY
// A replay build gives this entry a name of its own, so it can be linked beside other entries.
#define FUZZ_ENTRY gotmpl_fuzz_render
#else
#define FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace {

const brivel::gotmpl::Value& fuzz_data() {
  using brivel::gotmpl::Value;
  // Built on the first input and then reused read-only, so no input can change the data that a
  // later one renders against.
  static const Value data = Value::map({
      {"name", Value::text("web")},
      {"port", Value::f64(8080)},
      {"ratio", Value::f64(-2.5)},
      {"on", Value::boolean(true)},
      {"none", Value::nil()},
      {"list", Value::list({Value::text("a"), Value::f64(1), Value::boolean(false)})},
      {"Values", Value::map({{"replicas", Value::f64(3)}, {"image", Value::map({{"tag", Value::text("1.0")}})}})},
  });
  return data;
}

}  // namespace

extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  // No cache is passed on, so every input is parsed afresh.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)brivel::helmish::generate(text, fuzz_data());
  return 0;
}
