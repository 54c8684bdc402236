// libFuzzer target: the parser alone, over arbitrary template text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file_generation/helmish.h"
#include "gotmpl/template.h"

#ifdef BRIVEL_FUZZ_REPLAY
#define FUZZ_ENTRY gotmpl_fuzz_parse
#else
#define FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  // The input has no terminating NUL and may hold NUL bytes inside, so the view takes its end from
  // size alone; an empty input is an empty template.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)brivel::gotmpl::Template::parse(text, brivel::helmish::function_table());
  return 0;
}
