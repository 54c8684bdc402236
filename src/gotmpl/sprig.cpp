// The Sprig functions, with Sprig's semantics and argument order (the text
// or list operated on comes last).
#include <sys/random.h>

#include <chrono>
#include <string>
#include <string_view>

#include "gotmpl/func_util.h"
#include "gotmpl/template.h"
#include "gotmpl/unicode.h"
#include "util/base64.h"

namespace brivel::gotmpl {

namespace {

using detail::arg_int;
using detail::arg_text;
using detail::check_arity;
using detail::unable_to_convert;

// The shared failure for results over kMaxTextBytes. Where the final size can be computed up
// front, callers test it before allocating; the others test while the output grows.
Result<Value> too_long(std::string_view name) {
  return function_failure(std::string(name) + ": result exceeds the limit of " + std::to_string(kMaxTextBytes) +
                          " bytes");
}

// Argument unpacking for the common shapes.
#define SPRIG_ARITY(name, n)                                  \
  do {                                                        \
    if (Status arity_ = check_arity(args, name, n); !arity_.ok()) \
      return arity_;                                          \
  } while (0)

// Declares var in the calling function, so unlike SPRIG_ARITY it cannot be wrapped in do/while. It
// expands to two statements and must not be the unbraced body of an if. The enclosing function has
// to name its parameter args.
#define SPRIG_TEXT(var, index)                         \
  const std::string* var = arg_text(args[index]);      \
  if (!var) return unable_to_convert()

// Follows the same rules as SPRIG_TEXT, but var is a copy of the number rather than a pointer.
#define SPRIG_INT(var, index)                          \
  int64_t var = 0;                                     \
  if (!arg_int(args[index], var)) return unable_to_convert()

// ---- encodings ----
//
// base64encode uses the service's encoder (util/base64.h). Decoding is Go's,
// not the service's strict decoder: line breaks are skipped, unused bits of
// the last symbol are ignored and errors have Go's text; one decoder serves
// Base64 and Base32.

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Padded to a multiple of eight symbols, as Go's StdEncoding.
std::string base32_encode(std::string_view in) {
  std::string out;
  // acc is never cleared: old bits shift out at the top, and only the lowest `have` bits still
  // count. Fewer than 5 are pending between bytes, so `have` peaks at 12.
  uint32_t acc = 0;
  int have = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    have += 8;
    while (have >= 5) {
      have -= 5;
      out += kB32[(acc >> have) & 0x1F];
    }
  }
  // Leftover bits are moved to the top of a last symbol and filled with zeros. For "f" (01100110)
  // the loop emits 01100 = M, then 110 becomes 11000 = Y, and padding makes it "MY======".
  if (have > 0) out += kB32[(acc << (5 - have)) & 0x1F];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

// Decodes with Go's strict padded encodings; on bad input gives the text
// of Go's CorruptInputError, as Sprig returns it in place of the result.
std::string decode_bits(std::string_view in, const char* alphabet, int bits, std::size_t quantum,
                        const char* name) {
  int table[256];
  for (int& t : table) t = -1;
  for (int i = 0; alphabet[i]; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  auto corrupt = [&](std::size_t at) {
    return "illegal " + std::string(name) + " data at input byte " + std::to_string(at);
  };
  std::string out;
  uint32_t acc = 0;
  int have = 0;
  std::size_t in_quantum = 0;
  std::size_t quantum_start = 0;
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    // Remembered for the error at the end of the input, which points to the start of the
    // incomplete group rather than to its last symbol.
    if (in_quantum == 0) quantum_start = i;
    if (c == '=') {
      // Padding may start only where whole bytes end, and must fill the quantum.
      std::size_t valid_bits = in_quantum * static_cast<std::size_t>(bits);
      // The remainder must be smaller than one symbol, or the last symbol contributed nothing to a
      // byte. Base64 allows padding after 2 symbols (12 bits, 4 over) or 3 (18 bits, 2 over).
      // Base32 allows it after 2, 4, 5 or 7; after 3 there are 15 bits with 7 over, so it is
      // refused.
      bool allowed = in_quantum >= 2 && (valid_bits % 8) < static_cast<std::size_t>(bits);
      if (!allowed) return corrupt(i);
      std::size_t need = quantum - in_quantum;
      // Starts at the '=' already seen, so that one counts towards need.
      for (; i < in.size() && need > 0; ++i) {
        if (in[i] == '\r' || in[i] == '\n') continue;
        if (in[i] != '=') return corrupt(i);
        --need;
      }
      // Padding that stops short is reported at the input's length: "QQ=" gives byte 3.
      if (need > 0) return corrupt(in.size());
      // A padded group ends the data, so only line breaks may follow it.
      for (; i < in.size(); ++i) {
        if (in[i] != '\r' && in[i] != '\n') return corrupt(i);
      }
      return out;
    }
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return corrupt(i);
    acc = (acc << bits) | static_cast<uint32_t>(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((acc >> have) & 0xFF);
    }
    in_quantum = (in_quantum + 1) % quantum;
    // A full group is 24 bits in Base64 and 40 in Base32, both whole bytes, so no pending bits are
    // lost here.
    if (in_quantum == 0) have = 0;
  }
  // Input without its padding is refused: "QUJDRA" fails at byte 4, where the second group begins.
  if (in_quantum != 0) return corrupt(quantum_start);
  return out;
}

Result<Value> base64encode(std::span<const Value> args) {
  SPRIG_ARITY("base64encode", 1);
  SPRIG_TEXT(s, 0);
  return Value::text(base64_encode(*s));
}
Result<Value> base64decode(std::span<const Value> args) {
  SPRIG_ARITY("base64decode", 1);
  SPRIG_TEXT(s, 0);
  // Four symbols of 6 bits make 3 bytes. Malformed input still yields a successful Value, whose
  // text is the error message, so a template carries on.
  return Value::text(decode_bits(*s, kB64, 6, 4, "base64"));
}
Result<Value> base32encode(std::span<const Value> args) {
  SPRIG_ARITY("base32encode", 1);
  SPRIG_TEXT(s, 0);
  return Value::text(base32_encode(*s));
}
Result<Value> base32decode(std::span<const Value> args) {
  SPRIG_ARITY("base32decode", 1);
  SPRIG_TEXT(s, 0);
  // Eight symbols of 5 bits make 5 bytes.
  return Value::text(decode_bits(*s, kB32, 5, 8, "base32"));
}

// ---- abbreviation ----

// Byte-based, as Sprig's: str shortened to maxWidth with "..." marking
// what was cut, keeping text from `offset` where possible. Sprig turns its
// helper's errors into an empty result.
std::string abbreviate_full(std::string_view str, int64_t offset, int64_t max_width) {
  if (str.empty()) return "";
  if (max_width < 4) return "";
  auto len = static_cast<int64_t>(str.size());
  if (len <= max_width) return std::string(str);
  if (offset > len) offset = len;
  // Moves the offset left so that the tail fills the width. With 15 bytes, offset 14 and width 10,
  // only 1 byte would remain, so the offset becomes 15 - 7 = 8.
  if (len - offset < max_width - 3) offset = len - (max_width - 3);
  // Close to the start nothing is cut on the left: 15 bytes "abcdefghijklmno" with offset 0 and
  // width 10 become "abcdefg...".
  if (offset <= 4) return std::string(str.substr(0, static_cast<std::size_t>(max_width - 3))) + "...";
  // Marks on both sides take 6 bytes, so 7 is the smallest width that still shows some text.
  if (max_width < 7) return "";
  // Text remains on both sides, so the rest is shortened again from offset 0. With offset 5 and
  // width 10, "abcdefghijklmno" gives "..." plus "fghijklmno" cut to 7, that is "...fghi...". The
  // inner width is at least 4 and its offset is 0, so the recursion goes one level deep.
  if (offset + max_width - 3 < len) {
    return "..." + abbreviate_full(str.substr(static_cast<std::size_t>(offset)), 0, max_width - 3);
  }
  return "..." + std::string(str.substr(static_cast<std::size_t>(len - (max_width - 3))));
}

Result<Value> abbrev(std::span<const Value> args) {
  SPRIG_ARITY("abbrev", 2);
  SPRIG_INT(width, 0);
  SPRIG_TEXT(s, 1);
  // Too small a width returns the text unchanged; without this test abbreviate_full would turn it
  // into an empty string.
  if (width < 4) return Value::text(*s);
  return Value::text(abbreviate_full(*s, 0, width));
}

Result<Value> abbrevboth(std::span<const Value> args) {
  SPRIG_ARITY("abbrevboth", 3);
  SPRIG_INT(left, 0);
  SPRIG_INT(right, 1);
  SPRIG_TEXT(s, 2);
  // Widths that cannot hold the marks leave the text as it is. The limit rises to 7 once left is
  // positive, since "..." may then be needed on both sides.
  if (right < 4 || (left > 0 && right < 7)) return Value::text(*s);
  return Value::text(abbreviate_full(*s, left, right));
}

// ---- case and words ----

Result<Value> upper(std::span<const Value> args) {
  SPRIG_ARITY("upper", 1);
  SPRIG_TEXT(s, 0);
  return Value::text(unicode::upper(*s));
}
Result<Value> lower(std::span<const Value> args) {
  SPRIG_ARITY("lower", 1);
  SPRIG_TEXT(s, 0);
  return Value::text(unicode::lower(*s));
}

Result<Value> initials(std::span<const Value> args) {
  SPRIG_ARITY("initials", 1);
  SPRIG_TEXT(s, 0);
  std::string out;
  // Starts true so that the first word counts without a space before it. "First Try" gives "FT"; a
  // run of spaces sets the flag repeatedly and adds nothing.
  bool after_gap = true;
  for (std::size_t i = 0; i < s->size();) {
    auto d = unicode::decode(*s, i);
    if (unicode::is_space(d.cp)) {
      after_gap = true;
    } else if (after_gap) {
      // Copies the source bytes instead of encoding d.cp again, so the input's own bytes are kept.
      out.append(*s, i, d.width);
      after_gap = false;
    }
    i += d.width;
  }
  return Value::text(std::move(out));
}

Result<Value> untitle(std::span<const Value> args) {
  SPRIG_ARITY("untitle", 1);
  SPRIG_TEXT(s, 0);
  std::string out;
  // Set at the start and after each space, so only the first character of a word changes: "First
  // TRY" becomes "first tRY".
  bool next_lower = true;
  for (std::size_t i = 0; i < s->size();) {
    auto d = unicode::decode(*s, i);
    if (unicode::is_space(d.cp)) {
      next_lower = true;
      out.append(*s, i, d.width);
    } else if (next_lower && d.valid) {
      unicode::append_utf8(out, unicode::to_lower(d.cp));
      next_lower = false;
    } else {
      out.append(*s, i, d.width);
      next_lower = false;
    }
    i += d.width;
  }
  return Value::text(std::move(out));
}

// ---- random text ----

// Uniform picks from `alphabet` with the kernel's cryptographic generator.
Result<Value> random_text(std::span<const Value> args, const char* name, std::string_view alphabet) {
  SPRIG_ARITY(name, 1);
  SPRIG_INT(count, 0);
  if (count <= 0) return Value::text("");
  // count is positive here, so the cast to unsigned keeps its value.
  if (static_cast<uint64_t>(count) > kMaxTextBytes) return too_long(name);
  std::string out;
  out.reserve(static_cast<std::size_t>(count));
  const auto n = static_cast<unsigned>(alphabet.size());
  // The largest multiple of n that fits in 256. For 62 characters it is 248: bytes 248 to 255 are
  // discarded, because taking them modulo 62 would favour the first 8 characters.
  const unsigned limit = 256 - (256 % n);  // rejection keeps the picks uniform
  unsigned char buf[256];
  // Rejected bytes leave gaps, so one buffer may not be enough even for a short result; the loop
  // refills it until count characters are there.
  while (out.size() < static_cast<std::size_t>(count)) {
    ssize_t got = getrandom(buf, sizeof buf, 0);
    // A failed read fails the whole call; a partial result is not returned.
    if (got <= 0) return function_failure(std::string(name) + ": no random data available");
    for (ssize_t k = 0; k < got && out.size() < static_cast<std::size_t>(count); ++k) {
      if (buf[k] < limit) out += alphabet[buf[k] % n];
    }
  }
  return Value::text(std::move(out));
}

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kAscii =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

Result<Value> randAlphaNumeric(std::span<const Value> a) { return random_text(a, "randAlphaNumeric", kAlnum); }
Result<Value> randAlpha(std::span<const Value> a) { return random_text(a, "randAlpha", kLetters); }
Result<Value> randAscii(std::span<const Value> a) { return random_text(a, "randAscii", kAscii); }
Result<Value> randNumeric(std::span<const Value> a) { return random_text(a, "randNumeric", kDigits); }

// ---- replacing, cutting, joining ----

Result<Value> replace(std::span<const Value> args) {
  SPRIG_ARITY("replace", 3);
  SPRIG_TEXT(old_text, 0);
  SPRIG_TEXT(new_text, 1);
  SPRIG_TEXT(src, 2);
  std::string out;
  if (old_text->empty()) {
    // Go inserts the replacement before every character and at the end.
    std::size_t runes = unicode::count_runes(*src);
    // The size is known in advance: "ab" with "-" gives "-a-b-", which is (2 + 1) * 1 + 2 = 5
    // bytes.
    if ((runes + 1) * new_text->size() + src->size() > kMaxTextBytes) return too_long("replace");
    for (std::size_t i = 0; i < src->size();) {
      out += *new_text;
      std::size_t w = unicode::decode(*src, i).width;
      out.append(*src, i, w);
      i += w;
    }
    out += *new_text;
    return Value::text(std::move(out));
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = src->find(*old_text, pos);
    if (hit == std::string::npos) break;
    out.append(*src, pos, hit - pos);
    out += *new_text;
    if (out.size() > kMaxTextBytes) return too_long("replace");
    // The search resumes in src after the match, so inserted text is not searched again and
    // matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
    pos = hit + old_text->size();
  }
  out.append(*src, pos);
  return Value::text(std::move(out));
}

Result<Value> plural(std::span<const Value> args) {
  SPRIG_ARITY("plural", 3);
  SPRIG_TEXT(one, 0);
  SPRIG_TEXT(many, 1);
  SPRIG_INT(count, 2);
  // Zero and negative counts take the plural form.
  return Value::text(count == 1 ? *one : *many);
}

Result<Value> trunc(std::span<const Value> args) {
  SPRIG_ARITY("trunc", 2);
  SPRIG_INT(c, 0);
  SPRIG_TEXT(s, 1);
  auto len = static_cast<int64_t>(s->size());
  // A negative c keeps the last -c bytes: for "hello" and -3, len + c is 2, leaving "llo". If c
  // reaches back to the start or beyond, the whole text is returned below.
  if (c < 0 && len + c > 0) return Value::text(s->substr(static_cast<std::size_t>(len + c)));
  if (c >= 0 && len > c) return Value::text(s->substr(0, static_cast<std::size_t>(c)));
  return Value::text(*s);
}

Result<Value> join(std::span<const Value> args) {
  SPRIG_ARITY("join", 2);
  SPRIG_TEXT(sep, 0);
  const Value& v = args[1];
  std::string out;
  if (v.is_list()) {
    // A flag rather than an index decides on the separator, since leading nil items are skipped.
    // Skipped items add no separator, so a, nil, b joined with "," gives "a,b".
    bool first = true;
    for (const auto& item : v.as_list()) {
      if (item.is_nil() || item.is_no_value()) continue;
      if (!first) out += *sep;
      first = false;
      item.append_text(out);
      if (out.size() > kMaxTextBytes) return too_long("join");
    }
  } else if (!v.is_nil() && !v.is_no_value()) {
    // A single value is treated like a list of one item and printed without a separator.
    v.append_text(out);
  }
  return Value::text(std::move(out));
}

Result<Value> split(std::span<const Value> args) {
  SPRIG_ARITY("split", 2);
  SPRIG_TEXT(sep, 0);
  SPRIG_TEXT(orig, 1);
  // These views point into orig's text, so splitting copies nothing until the map values are built
  // below.
  std::vector<std::string_view> parts;
  std::string_view s = *orig;
  // An empty separator splits into characters, and empty text then gives no pieces. With a real
  // separator, empty text still gives one empty piece.
  if (sep->empty()) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t w = unicode::decode(s, i).width;
      parts.push_back(s.substr(i, w));
      i += w;
      if (parts.size() > kMaxSplitPieces) break;
    }
  } else {
    std::size_t pos = 0;
    // Allows one piece beyond the limit, so that the check after the loop can tell a full result
    // from one that was cut off.
    while (parts.size() <= kMaxSplitPieces) {
      std::size_t hit = s.find(*sep, pos);
      if (hit == std::string_view::npos) {
        parts.push_back(s.substr(pos));
        break;
      }
      parts.push_back(s.substr(pos, hit - pos));
      pos = hit + sep->size();
    }
  }
  if (parts.size() > kMaxSplitPieces) {
    return function_failure("split: more than " + std::to_string(kMaxSplitPieces) + " pieces");
  }
  std::vector<Map::Entry> pieces;
  pieces.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Pieces are keyed by position: "a,b" split at "," gives _0 = a and _1 = b.
    std::string key(1, '_');
    key += std::to_string(i);
    pieces.emplace_back(std::move(key), Value::text(parts[i]));
  }
  return Value::map(Map(std::move(pieces)));
}

Result<Value> substring(std::span<const Value> args) {
  SPRIG_ARITY("substring", 3);
  SPRIG_INT(start, 0);
  SPRIG_INT(end, 1);
  SPRIG_TEXT(s, 2);
  auto len = static_cast<int64_t>(s->size());
  int64_t from = start;
  int64_t to = end;
  // A negative start ignores its value and takes everything up to end, without clamping end.
  // Otherwise a negative or too large end means the end of the text. For "hello", (1, -1) gives
  // "ello" and (-1, 3) gives "hel".
  if (start < 0) {
    from = 0;
  } else if (end < 0 || end > len) {
    to = len;
  }
  // Catches what the adjustments leave: on "hello", (-1, 9) fails as 9 exceeds the length, and (7,
  // -1) fails as 5 lies before 7.
  if (from < 0 || to < from || to > len) {
    return function_failure("substring: slice bounds out of range [" + std::to_string(from) + ":" +
                            std::to_string(to) + "] with length " + std::to_string(len));
  }
  return Value::text(s->substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
}

// ---- trimming and searching ----

bool in_cutset(std::string_view cutset, char32_t cp) {
  // Compares whole characters, not bytes, so part of a multi-byte character in the cutset cannot
  // match.
  for (std::size_t i = 0; i < cutset.size();) {
    auto d = unicode::decode(cutset, i);
    if (d.cp == cp) return true;
    i += d.width;
  }
  return false;
}

// Strips leading and trailing characters for which drop is true. The result is a view into s, so s
// must outlive it.
template <typename Pred>
std::string_view trim_runes(std::string_view s, Pred drop) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = unicode::decode(s, begin);
    if (!drop(d.cp)) break;
    begin += d.width;
  }
  // The end is found by reading forwards, which avoids decoding UTF-8 backwards: it moves past
  // each kept character, so inner dropped ones stay. In "  a b  " begin is 2 and end finishes at
  // 5, giving "a b". If everything is dropped, end equals begin and the result is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto d = unicode::decode(s, i);
    i += d.width;
    if (!drop(d.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

Result<Value> trim(std::span<const Value> args) {
  SPRIG_ARITY("trim", 1);
  SPRIG_TEXT(s, 0);
  return Value::text(trim_runes(*s, unicode::is_space));
}

Result<Value> trimAll(std::span<const Value> args) {
  SPRIG_ARITY("trimAll", 2);
  SPRIG_TEXT(cutset, 0);
  SPRIG_TEXT(s, 1);
  // cutset is a set of characters, not a substring: "ab" trims "bbxab" to "x".
  return Value::text(trim_runes(*s, [&](char32_t cp) { return in_cutset(*cutset, cp); }));
}

Result<Value> trimSuffix(std::span<const Value> args) {
  SPRIG_ARITY("trimSuffix", 2);
  SPRIG_TEXT(suffix, 0);
  SPRIG_TEXT(s, 1);
  std::string_view v = *s;
  // Removed once at most: "-" takes "a--" to "a-".
  if (v.ends_with(*suffix)) v.remove_suffix(suffix->size());
  return Value::text(v);
}

Result<Value> trimPrefix(std::span<const Value> args) {
  SPRIG_ARITY("trimPrefix", 2);
  SPRIG_TEXT(prefix, 0);
  SPRIG_TEXT(s, 1);
  std::string_view v = *s;
  if (v.starts_with(*prefix)) v.remove_prefix(prefix->size());
  return Value::text(v);
}

Result<Value> contains(std::span<const Value> args) {
  SPRIG_ARITY("contains", 2);
  SPRIG_TEXT(part, 0);
  SPRIG_TEXT(s, 1);
  // An empty part is found in every text, so the answer is then true.
  return Value::boolean(s->find(*part) != std::string::npos);
}

Result<Value> hasSuffix(std::span<const Value> args) {
  SPRIG_ARITY("hasSuffix", 2);
  SPRIG_TEXT(suffix, 0);
  SPRIG_TEXT(s, 1);
  return Value::boolean(std::string_view(*s).ends_with(*suffix));
}

Result<Value> hasPrefix(std::span<const Value> args) {
  SPRIG_ARITY("hasPrefix", 2);
  SPRIG_TEXT(prefix, 0);
  SPRIG_TEXT(s, 1);
  return Value::boolean(std::string_view(*s).starts_with(*prefix));
}

Result<Value> nospace(std::span<const Value> args) {
  SPRIG_ARITY("nospace", 1);
  SPRIG_TEXT(s, 0);
  std::string out;
  for (std::size_t i = 0; i < s->size();) {
    auto d = unicode::decode(*s, i);
    // Bytes that are not valid UTF-8 are kept, whatever code point the decoder reports for them.
    if (!(d.valid && unicode::is_space(d.cp))) out.append(*s, i, d.width);
    i += d.width;
  }
  return Value::text(std::move(out));
}

// ---- repetition and indentation ----

Result<Value> repeat(std::span<const Value> args) {
  SPRIG_ARITY("repeat", 2);
  SPRIG_INT(count, 0);
  SPRIG_TEXT(s, 1);
  if (count < 0) return function_failure("strings: negative Repeat count");
  // Dividing the limit avoids overflow in count * size. The test for empty text comes first, as it
  // also prevents a division by zero.
  if (!s->empty() && static_cast<uint64_t>(count) > kMaxTextBytes / s->size()) return too_long("repeat");
  std::string out;
  out.reserve(s->size() * static_cast<std::size_t>(count));
  // The empty test ends the loop at once; otherwise a huge count, which the limit above lets
  // through for empty text, would spin for nothing.
  for (int64_t i = 0; i < count && !s->empty(); ++i) out += *s;
  return Value::text(std::move(out));
}

// Shared body of indent and nindent, which differ only in the newline put before the first pad.
Result<Value> indent_text(std::span<const Value> args, const char* name, bool leading_newline) {
  SPRIG_ARITY(name, 2);
  SPRIG_INT(spaces, 0);
  SPRIG_TEXT(s, 1);
  if (spaces < 0) return function_failure("strings: negative Repeat count");
  std::size_t lines = 1;
  for (char c : *s) lines += c == '\n';
  // The division is tested first so that the product in the second test cannot overflow. lines
  // starts at 1, so the divisor is never zero. The extra byte is for the leading newline and is
  // counted for indent as well.
  if (static_cast<uint64_t>(spaces) > kMaxTextBytes / lines ||
      lines * static_cast<std::size_t>(spaces) + s->size() + 1 > kMaxTextBytes) {
    return too_long(name);
  }
  std::string pad(static_cast<std::size_t>(spaces), ' ');
  std::string out;
  out.reserve(lines * pad.size() + s->size() + 1);
  if (leading_newline) out += '\n';
  out += pad;
  for (char c : *s) {
    out += c;
    // Every line break is followed by a pad, including one at the end and those before blank
    // lines: "a\n" indented by 2 becomes "  a\n  ".
    if (c == '\n') out += pad;
  }
  return Value::text(std::move(out));
}

Result<Value> indent(std::span<const Value> a) { return indent_text(a, "indent", false); }
Result<Value> nindent(std::span<const Value> a) { return indent_text(a, "nindent", true); }

// ---- time and defaults ----

Result<Value> now(std::span<const Value> args) {
  if (!args.empty()) return detail::requires_exactly("now", 0);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // The result is a map with the single key Unix, holding whole seconds since the epoch.
  return Value::map({{"Unix", Value::i64(static_cast<int64_t>(secs))}});
}

Result<Value> default_(std::span<const Value> args) {
  if (args.size() != 2) return detail::requires_exactly("default", 2);
  // The fallback comes first and the tested value last. Any value that is not truthy is replaced,
  // not just a missing one.
  return args[1].truthy() ? args[1] : args[0];
}

#undef SPRIG_ARITY
#undef SPRIG_TEXT
#undef SPRIG_INT

}  // namespace

// Registers each function under the name templates call it by. That name is separate from the one
// each function passes on for its error messages, so a rename must change both. default_ has its
// underscore because default is a C++ keyword.
void add_sprig_functions(FunctionTable& table) {
  table.add("base64encode", base64encode);
  table.add("base64decode", base64decode);
  table.add("base32encode", base32encode);
  table.add("base32decode", base32decode);
  table.add("abbrev", abbrev);
  table.add("abbrevboth", abbrevboth);
  table.add("upper", upper);
  table.add("lower", lower);
  table.add("initials", initials);
  table.add("randAlphaNumeric", randAlphaNumeric);
  table.add("randAlpha", randAlpha);
  table.add("randAscii", randAscii);
  table.add("randNumeric", randNumeric);
  table.add("untitle", untitle);
  table.add("replace", replace);
  table.add("plural", plural);
  table.add("trunc", trunc);
  table.add("join", join);
  table.add("split", split);
  table.add("substring", substring);
  table.add("trim", trim);
  table.add("trimAll", trimAll);
  table.add("trimSuffix", trimSuffix);
  table.add("trimPrefix", trimPrefix);
  table.add("contains", contains);
  table.add("hasSuffix", hasSuffix);
  table.add("hasPrefix", hasPrefix);
  table.add("nospace", nospace);
  table.add("repeat", repeat);
  table.add("indent", indent);
  table.add("nindent", nindent);
  table.add("now", now);
  table.add("default", default_);
}

}  // namespace brivel::gotmpl
