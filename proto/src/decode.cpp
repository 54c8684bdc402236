/*
 * Checks encoded bytes against a message descriptor before protobuf parses them, so that a failure
 * carries an exact text. decode_message calls find_decode_error, whose check_message loop reads a
 * key, looks the field up by number and passes it to check_field, or to skip_field when the number
 * is unknown. Nested messages recurse with a Reader bounded to their own payload and a budget one
 * lower. The first error ends the walk, and message levels other than map entries add a frame to
 * it on the way out.
 */
#include "brivel_proto/decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdint>
#include <vector>

#include "util/utf8.h"

namespace brivel::proto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The values are the low three bits of a field key. Reader::key refuses 6 and 7, so the default in
// wire_type_name stands for 5 alone.
enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

const char* wire_type_name(int w) {
  switch (w) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

// The top message starts with this budget and each nested message gets one less, so 100 levels
// below the top are accepted and a message field met at budget 0 fails.
constexpr int kRecursionLimit = 100;

// An error with the (message, field) frames it passed through, innermost
// first.
struct DecodeError {
  std::string reason;
  std::vector<std::string> frames;
};

// A cursor over bytes it does not own. Its reading methods return nullopt on success and move the
// cursor past what they read.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}
  Reader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  bool done() const { return p_ >= end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }

  // Seven bits per byte, lowest group first, with the high bit set while more bytes follow: 0xAC
  // 0x02 gives 44 + (2 << 7) = 300.
  std::optional<DecodeError> varint(uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return DecodeError{"invalid varint", {}};
      uint8_t b = *p_++;
      // The tenth byte starts at bit 63, so only its lowest bit fits. Anything above 1 is either
      // an overflow or a sign of an eleventh byte.
      if (i == 9 && b > 1) return DecodeError{"invalid varint", {}};
      out |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) return std::nullopt;
    }
    return DecodeError{"invalid varint", {}};
  }

  // A key is the field number shifted left by three, plus the wire type: 0x12 gives tag 2 and type
  // 2, length-delimited.
  std::optional<DecodeError> key(uint32_t& tag, int& wire_type) {
    uint64_t k;
    if (auto e = varint(k)) return e;
    // With the key held to 32 bits the tag has at most 29, so the later casts of it to int keep
    // its value.
    if (k > 0xffffffffULL) return DecodeError{"invalid key value: " + std::to_string(k), {}};
    wire_type = static_cast<int>(k & 7);
    if (wire_type > 5) {
      return DecodeError{"invalid wire type value: " + std::to_string(wire_type), {}};
    }
    tag = static_cast<uint32_t>(k >> 3);
    if (tag < 1) return DecodeError{"invalid tag value: 0", {}};
    return std::nullopt;
  }

  std::optional<DecodeError> skip(std::size_t n) {
    if (n > remaining()) return DecodeError{"buffer underflow", {}};
    p_ += n;
    return std::nullopt;
  }

  // Reads a length prefix and returns the delimited bytes.
  std::optional<DecodeError> delimited(const uint8_t*& begin, const uint8_t*& finish) {
    uint64_t len;
    if (auto e = varint(len)) return e;
    // The length is compared as a count before the pointer moves, because adding a huge len to p_
    // first could run past the buffer or wrap.
    if (len > remaining()) return DecodeError{"buffer underflow", {}};
    begin = p_;
    p_ += len;
    finish = p_;
    return std::nullopt;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

int expected_wire_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return kSixtyFourBit;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// Declared ahead because check_field and check_message call each other.
std::optional<DecodeError> check_message(const Descriptor* type, Reader& r, int budget);

// Skips a varint or a fixed-size value.
std::optional<DecodeError> skip_fixed_or_varint(int wire_type, Reader& r) {
  if (wire_type == kVarint) {
    uint64_t ignored;
    return r.varint(ignored);
  }
  return r.skip(wire_type == kThirtyTwoBit ? 4 : 8);
}

std::optional<DecodeError> skip_field(int wire_type, uint32_t tag, Reader& r, int budget) {
  // This comes before the wire type is looked at, so at budget 0 even an unknown varint is
  // refused, while a known scalar field still passes.
  if (budget <= 0) return DecodeError{"recursion limit reached", {}};
  switch (wire_type) {
    case kVarint:
    case kThirtyTwoBit:
    case kSixtyFourBit:
      return skip_fixed_or_varint(wire_type, r);
    case kLengthDelimited: {
      const uint8_t* begin;
      const uint8_t* finish;
      return r.delimited(begin, finish);
    }
    // An unknown group has no length, so its fields are skipped one by one until an end key with
    // the same tag. Each group nested inside costs one level of budget.
    case kStartGroup:
      for (;;) {
        uint32_t inner_tag;
        int inner_wire;
        if (auto e = r.key(inner_tag, inner_wire)) return e;
        if (inner_wire == kEndGroup) {
          if (inner_tag != tag) return DecodeError{"unexpected end group tag", {}};
          return std::nullopt;
        }
        if (auto e = skip_field(inner_wire, inner_tag, r, budget - 1)) return e;
      }
    default:
      // Only an end key gets here, one with no open group to close.
      return DecodeError{"unexpected end group tag", {}};
  }
}

std::optional<DecodeError> check_scalar(const FieldDescriptor* f, int wire_type, Reader& r) {
  switch (wire_type) {
    case kVarint:
    case kThirtyTwoBit:
    case kSixtyFourBit:
      return skip_fixed_or_varint(wire_type, r);
    default: {
      const uint8_t* b;
      const uint8_t* e;
      if (auto err = r.delimited(b, e)) return err;
      if (f->type() == FieldDescriptor::TYPE_STRING &&
          !is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b),
                                          static_cast<std::size_t>(e - b)))) {
        return DecodeError{"invalid string value: data is not UTF-8 encoded", {}};
      }
      if (f->is_packable() && wire_type == kLengthDelimited) {
        // Packed scalars: the payload must hold whole elements.
        Reader inner(b, e);
        // Elements use the scalar's own wire type, never length-delimited for a packable field, so
        // the recursion goes one level deep. Six bytes for a fixed32 field read one element, then
        // fail with a buffer underflow; an empty payload passes.
        int element = expected_wire_type(f);
        while (!inner.done()) {
          if (auto err = check_scalar(f, element, inner)) return err;
        }
      }
      return std::nullopt;
    }
  }
}

std::optional<DecodeError> check_field(const FieldDescriptor* f, int wire_type, Reader& r,
                                       int budget) {
  int expected = expected_wire_type(f);
  // True for repeated numeric, bool and enum fields however they are declared, so both the packed
  // and the one-by-one form are accepted.
  bool packed_ok = f->is_packable() && wire_type == kLengthDelimited;
  if (wire_type != expected && !packed_ok) {
    return DecodeError{std::string("invalid wire type: ") + wire_type_name(wire_type) +
                           " (expected " + wire_type_name(expected) + ")",
                       {}};
  }
  if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
    if (budget <= 0) return DecodeError{"recursion limit reached", {}};
    const uint8_t* b;
    const uint8_t* e;
    if (auto err = r.delimited(b, e)) return err;
    Reader inner(b, e);
    return check_message(f->message_type(), inner, budget - 1);
  }
  // The start key is already consumed; skip_field walks the group's structure up to the end key
  // bearing this field's number.
  if (f->type() == FieldDescriptor::TYPE_GROUP) {
    return skip_field(wire_type, static_cast<uint32_t>(f->number()), r, budget);
  }
  return check_scalar(f, wire_type, r);
}

std::optional<DecodeError> check_message(const Descriptor* type, Reader& r, int budget) {
  while (!r.done()) {
    uint32_t tag;
    int wire_type;
    if (auto e = r.key(tag, wire_type)) return e;
    const FieldDescriptor* f = type->FindFieldByNumber(static_cast<int>(tag));
    if (f == nullptr) {
      if (auto e = skip_field(wire_type, tag, r, budget)) return e;
      continue;
    }
    if (auto e = check_field(f, wire_type, r, budget)) {
      // Map entries are reported under the map field itself.
      if (!type->options().map_entry()) e->frames.push_back(type->name() + "." + f->name());
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_decode_error(const Descriptor* type, std::string_view bytes) {
  Reader r(bytes);
  auto err = check_message(type, r, kRecursionLimit);
  if (!err) return std::nullopt;
  std::string text;
  // Frames were added innermost first, so they are read backwards: Lambda.script, then
  // FindLambdaResponse.lambda, comes out as "FindLambdaResponse.lambda: Lambda.script: " before
  // the reason.
  for (auto it = err->frames.rbegin(); it != err->frames.rend(); ++it) {
    text += *it;
    text += ": ";
  }
  text += err->reason;
  return text;
}

Status decode_message(std::string_view bytes, google::protobuf::Message* out) {
  // The descriptor comes from the message itself, and a failed check returns before anything is
  // written to it.
  if (auto err = find_decode_error(out->GetDescriptor(), bytes)) {
    return Status(StatusCode::kInternal, "failed to decode Protobuf message: " + *err);
  }
  if (!out->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // The walker accepted it, so protobuf's stricter limits were hit.
    return Status(StatusCode::kInternal, "failed to decode Protobuf message: " +
                                             out->GetDescriptor()->name() + ": invalid message");
  }
  return Status::Ok();
}

Status check_message_size(std::size_t size) {
  // The limit itself is allowed: 4194304 bytes pass and 4194305 do not.
  if (size <= kMaxDecodedMessageSize) return Status::Ok();
  return Status(StatusCode::kOutOfRange,
                "Error, decoded message length too large: found " + std::to_string(size) +
                    " bytes, the limit is: " + std::to_string(kMaxDecodedMessageSize) + " bytes");
}

}  // namespace brivel::proto
