// Any input must give either a value or an error, never a crash; a value
// must write back to text that reads as the same value, and the object entry
// point must agree with the general one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = brivel::json::parse(text);
  auto object = brivel::json::parse_object(text);

  if (!value.ok()) {
    if (value.error().line == 0) std::abort();
    if (object.ok()) std::abort();
    return 0;
  }
  const std::string written = brivel::json::write(value.value());
  auto again = brivel::json::parse(written);
  if (!again.ok()) std::abort();
  // NaN cannot come out of the reader, so plain equality holds.
  if (!(again.value() == value.value())) std::abort();
  if (brivel::json::write(again.value()) != written) std::abort();

  if (object.ok() != value.value().is_object()) std::abort();
  if (object.ok() && !(brivel::json::Value(object.value()) == value.value())) std::abort();
  return 0;
}
