/*
 * Turns a status code into its camel-case or upper-case name by using the code's number as an
 * index into one table. A number outside the table reads as unknown.
 */
#include "util/status.h"

namespace brivel {

namespace {
struct CodeNames {
  std::string_view camel;
  std::string_view upper;
};
// Row n holds the names of the code with value n, so kNotFound, 5, is the sixth row.
constexpr CodeNames kNames[] = {
    {"Ok", "OK"},
    {"Cancelled", "CANCELLED"},
    {"Unknown", "UNKNOWN"},
    {"InvalidArgument", "INVALID_ARGUMENT"},
    {"DeadlineExceeded", "DEADLINE_EXCEEDED"},
    {"NotFound", "NOT_FOUND"},
    {"AlreadyExists", "ALREADY_EXISTS"},
    {"PermissionDenied", "PERMISSION_DENIED"},
    {"ResourceExhausted", "RESOURCE_EXHAUSTED"},
    {"FailedPrecondition", "FAILED_PRECONDITION"},
    {"Aborted", "ABORTED"},
    {"OutOfRange", "OUT_OF_RANGE"},
    {"Unimplemented", "UNIMPLEMENTED"},
    {"Internal", "INTERNAL"},
    {"Unavailable", "UNAVAILABLE"},
    {"DataLoss", "DATA_LOSS"},
    {"Unauthenticated", "UNAUTHENTICATED"},
};
}  // namespace

std::string_view status_code_camel_name(StatusCode code) {
  // As unsigned, a negative code becomes a huge index and fails the bound check too.
  auto i = static_cast<unsigned>(code);
  return i < std::size(kNames) ? kNames[i].camel : "Unknown";
}

std::string_view status_code_upper_name(StatusCode code) {
  auto i = static_cast<unsigned>(code);
  return i < std::size(kNames) ? kNames[i].upper : "UNKNOWN";
}

}  // namespace brivel
