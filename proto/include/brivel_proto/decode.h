#pragma once
// Decoding of protocol messages with precise error texts.
//
// protobuf's own parser reports only "failed to parse" (and logs invalid
// UTF-8 itself), so every message we receive is first checked by a small
// wire walker driven by the message's descriptor. It yields the texts our
// peers rely on, e.g.
//   failed to decode Protobuf message: FindLambdaResponse.lambda: Lambda.script: invalid string value: data is not UTF-8 encoded
// Only a buffer that passed the check is handed to protobuf.
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace brivel::proto {

inline constexpr std::size_t kMaxDecodedMessageSize = 4 * 1024 * 1024;
// What the transport itself takes: up to here the caller gets our own
// OUT_OF_RANGE text; a larger message is refused by the library before it
// is buffered whole (a few multi-GB requests would exhaust memory first).
inline constexpr int kTransportReceiveLimit = static_cast<int>(kMaxDecodedMessageSize) + (1 << 20);

// nullopt when `bytes` is a well-formed encoding of `type`; otherwise the
// error text after "failed to decode Protobuf message: ".
std::optional<std::string> find_decode_error(const google::protobuf::Descriptor* type,
                                             std::string_view bytes);

// Checks and parses. Failure: INTERNAL "failed to decode Protobuf message: ...".
Status decode_message(std::string_view bytes, google::protobuf::Message* out);

// OUT_OF_RANGE "Error, decoded message length too large: found {} bytes, the
// limit is: {} bytes" when size exceeds the 4 MiB limit, otherwise OK.
Status check_message_size(std::size_t size);

}  // namespace brivel::proto
