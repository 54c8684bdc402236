#include "runtime/context.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file_generation/generate_file.h"
#include "gotmpl/value.h"
#include "logging/logging.h"
#include "util/quote.h"
#include "runtime/file_info.h"
#include "runtime/table_walk.h"
#include "lua/args.h"
#include "lua/errors.h"
#include "lua/userdata.h"
#include "util/number_format.h"
#include "util/utf8.h"

namespace brivel::runtime {

namespace {

constexpr const char* kFromContents = "Context.generateFileFromContents";
constexpr const char* kFromTemplate = "Context.generateFileFromHelmTemplate";

// The order in which lua_next visits a table converted earlier in this
// call, nested tables depth first: for each Lua entry the converted entry it
// became, and a null step at the end of each table. While a table holds the
// same entries lua_next visits them in the same order, so a later check
// compares each entry with the next step instead of looking its key up.
using Trail = std::vector<const gotmpl::Map::Entry*>;

// The host side of a context: the run's file sink and template cache, and
// the last service instance converted in this call.
struct ContextHost {
  static const lua::HostClass kClass;
  ContextHost(FileSink* sink, helmish::TemplateCache* cache) : files(sink), templates(cache) {}
  FileSink* files;
  helmish::TemplateCache* templates;
  const void* last_table = nullptr;  // identity only: never read through
  gotmpl::Value last_data;
  Trail last_trail;  // how lua_next visited last_table when last found unchanged
};

// Raises the `self` argument error unless argument 1 is a userdata.
void check_self_is_userdata(lua_State* L, const char* function) {
  if (lua_gettop(L) == 0) {
    lua::raise_named_arg_error(L, "self", function,
                               lua::conversion_error("missing argument", "userdata"));
  }
  if (lua_type(L, 1) != LUA_TUSERDATA) {
    std::string cause = lua::conversion_error(lua::conversion_type_name(L, 1), "userdata");
    lua::raise_named_arg_error(L, "self", function, cause);
  }
}

ContextHost* check_self_is_context(lua_State* L, const char* function) {
  ContextHost* host = lua::test_object<ContextHost>(L, 1);
  if (host == nullptr) lua::raise_named_arg_error(L, "self", function, "userdata is not expected type");
  return host;
}

// "status: InvalidArgument, message: \"...\", details: [], metadata: {}"
std::string status_text(const Status& status) {
  return "status: " + std::string(status_code_camel_name(status.code)) +
         ", message: " + debug_quote(status.message) + ", details: [], metadata: {}";
}

// ---------------------------------------------------------------------------
// The service instance: a Lua table of configuration values -> template data.

Status conversion_failure(std::string text) { return Status::InvalidArgument(std::move(text)); }

// One pass over the table: each table's entries are gathered on a scratch
// array shared by the whole walk and moved into the table's map at once, so
// a map costs one allocation for its entries and one for itself, and keys
// and texts are copied once.
class ServiceInstanceConverter {
 public:
  // `trail`, when given, receives the order in which lua_next met the
  // entries (see Trail), so that the table's next use can be checked in
  // that order at once; it is left empty when two Lua keys became one.
  ServiceInstanceConverter(lua_State* L, Trail* trail = nullptr)
      : L_(L), walk_(L, refusals()), trail_(trail) {}

  // Whether the trail is whole: false when two Lua keys became one.
  bool trail_complete() const { return !trail_lost_; }

  // Converts the table at idx, found at `depth` (the service instance
  // itself is at 1). The failure's message is the Lua error's whole text.
  Result<gotmpl::Value> table(int idx, int depth) {
    const std::size_t first = scratch_.size();
    Status converted = walk_.table(idx, depth, [&](int t) {
      if (!lua_checkstack(L_, 4)) {
        return conversion_failure("runtime error: service instance nested too deeply");
      }
      return walk_.pairs(t, [&](int k, int v) { return add_entry(k, v, depth); });
    });
    std::optional<gotmpl::Value> map;
    if (converted.ok()) {
      map = gotmpl::Value::map(gotmpl::Map(std::span(scratch_).subspan(first), trail_ ? &placed_ : nullptr));
      if (trail_) fill_trail(map->as_map(), first);
    }
    scratch_.erase(scratch_.begin() + static_cast<std::ptrdiff_t>(first), scratch_.end());
    trail_slots_.erase(trail_slots_.begin() + static_cast<std::ptrdiff_t>(first), trail_slots_.end());
    if (!converted.ok()) return converted;
    return std::move(*map);
  }

 private:
  static const TableWalk::Refusals& refusals() {
    static const TableWalk::Refusals kRefusals{
        kMaxServiceInstanceDepth,
        conversion_failure("runtime error: service instance nested deeper than " +
                           std::to_string(kMaxServiceInstanceDepth) + " levels"),
        conversion_failure("runtime error: service instance contains itself")};
    return kRefusals;
  }

  // The key is converted before its value, so a refused key is reported
  // even when its value would be refused too. The entry is built in place
  // on the scratch array and taken back when either is refused; it is found
  // by position, since a nested table's entries grow the array meanwhile
  // (and are gone again when the nested conversion returns).
  Status add_entry(int k, int v, int depth) {
    const std::size_t at = scratch_.size();
    scratch_.emplace_back();
    // The entry's step, before those of a nested table's entries.
    trail_slots_.push_back(trail_ ? trail_->size() : 0);
    if (trail_) trail_->push_back(nullptr);
    Status status = key_text(k, scratch_[at].first);
    if (status.ok()) {
      if (lua_type(L_, v) == LUA_TTABLE) {
        Result<gotmpl::Value> nested = table(v, depth + 1);
        if (nested.ok()) {
          scratch_[at].second = std::move(nested).value();
        } else {
          status = std::move(nested).status();
        }
      } else {
        status = scalar(v, scratch_[at].second);
      }
    }
    if (!status.ok()) {
      scratch_.pop_back();
      trail_slots_.pop_back();
    }
    return status;
  }

  // Points the steps of a table's entries, from scratch position `first`
  // on, at the entries they became in `map`, and ends the table's steps.
  void fill_trail(const gotmpl::Map& map, std::size_t first) {
    for (std::size_t i = 0; i < placed_.size(); ++i) {
      if (placed_[i] == gotmpl::Map::kDropped) {
        trail_lost_ = true;
      } else {
        (*trail_)[trail_slots_[first + i]] = &*(map.begin() + placed_[i]);
      }
    }
    trail_->push_back(nullptr);
  }

  Status key_text(int idx, std::string& out) {
    switch (lua_type(L_, idx)) {
      case LUA_TNUMBER:
        out = format_lua_number(lua_tonumber(L_, idx));
        return Status::Ok();
      case LUA_TSTRING:
        return utf8_text(idx, out);
      default:
        return conversion_failure(lua::conversion_error(lua::conversion_type_name(L_, idx),
                                                        "String", "expected string or number"));
    }
  }

  Status utf8_text(int idx, std::string& out) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L_, idx, &len);
    std::string_view text(s, len);
    if (auto err = check_utf8(text)) {
      return conversion_failure(lua::conversion_error("string", "String", err->to_string()));
    }
    out.assign(text);
    return Status::Ok();
  }

  // Any value but a table.
  Status scalar(int idx, gotmpl::Value& out) {
    switch (lua_type(L_, idx)) {
      case LUA_TBOOLEAN:
        out = gotmpl::Value::boolean(lua_toboolean(L_, idx) != 0);
        return Status::Ok();
      case LUA_TNUMBER:
        out = gotmpl::Value::f64(lua_tonumber(L_, idx));
        return Status::Ok();
      case LUA_TSTRING: {
        std::string text;
        if (Status s = utf8_text(idx, text); !s.ok()) return s;
        out = gotmpl::Value::text(std::move(text));
        return Status::Ok();
      }
      default:
        return conversion_failure("runtime error: Unsupported datatype in service instance");
    }
  }

  lua_State* L_;
  TableWalk walk_;
  // The entries of the tables being converted, innermost last.
  std::vector<gotmpl::Map::Entry> scratch_;
  // With a trail: each scratch entry's step in it, and where the last map
  // built put its entries.
  Trail* trail_;
  std::vector<std::size_t> trail_slots_;
  std::vector<std::uint32_t> placed_;
  bool trail_lost_ = false;  // two Lua keys became one map key
};

// Whether the table at idx converts to exactly `converted`, a map made from
// a table earlier in this call: the same keys, scalars and nesting, read
// without building anything. Any doubt (a key or value that is not there, a
// type that does not convert, a key that two Lua keys would share, an entry
// out of the recorded order, the depth bound) answers false, and the table
// is converted anew, with that conversion's own failures.
class ConvertedMatch {
 public:
  ConvertedMatch(lua_State* L, Trail& trail) : L_(L), trail_(trail) {}

  // Looks each key up in `converted`, recording the trail.
  bool record(int idx, const gotmpl::Map& converted) {
    trail_.clear();
    recording_ = true;
    return map(idx, &converted, 1);
  }

  // Follows the trail recorded from the same table.
  bool follow(int idx) {
    recording_ = false;
    next_ = 0;
    return !trail_.empty() && map(idx, nullptr, 1) && next_ == trail_.size();
  }

 private:
  bool map(int idx, const gotmpl::Map* converted, int depth) {
    if (depth > kMaxServiceInstanceDepth || !lua_checkstack(L_, 4)) return false;
    if (idx < 0) idx = lua_gettop(L_) + idx + 1;
    std::size_t entries = 0;
    lua_pushnil(L_);
    while (lua_next(L_, idx) != 0) {
      ++entries;
      const gotmpl::Map::Entry* found = recording_ ? look_up(*converted, entries) : next_step();
      bool same = found != nullptr && value(found->second, depth);
      lua_pop(L_, same ? 1 : 2);
      if (!same) return false;
    }
    if (recording_) {
      trail_.push_back(nullptr);
      return entries == converted->size();
    }
    return next_ < trail_.size() && trail_[next_++] == nullptr;
  }

  // The converted entry for the key below the value on top of the stack.
  const gotmpl::Map::Entry* look_up(const gotmpl::Map& converted, std::size_t entries) {
    std::optional<std::string_view> key = key_text();
    if (entries > converted.size() || !key) return nullptr;
    const gotmpl::Map::Entry* found = converted.find_entry(*key);
    if (found != nullptr) trail_.push_back(found);
    return found;
  }

  // The next recorded entry, when the key below the value on top of the
  // stack is its key.
  const gotmpl::Map::Entry* next_step() {
    if (next_ >= trail_.size() || trail_[next_] == nullptr) return nullptr;
    const gotmpl::Map::Entry* entry = trail_[next_++];
    std::optional<std::string_view> key = key_text();
    return key && *key == entry->first ? entry : nullptr;
  }

  // The text the key below the value on top of the stack converts to (a
  // number as the conversion prints it); nullopt for a key that does not
  // convert. Valid until the next call.
  std::optional<std::string_view> key_text() {
    switch (lua_type(L_, -2)) {
      case LUA_TNUMBER:
        number_key_ = format_lua_number(lua_tonumber(L_, -2));
        return number_key_;
      case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L_, -2, &len);
        return std::string_view(s, len);
      }
      default:
        return std::nullopt;
    }
  }

  bool value(const gotmpl::Value& v, int depth) {
    switch (lua_type(L_, -1)) {
      case LUA_TBOOLEAN:
        return v.is_bool() && v.as_bool() == (lua_toboolean(L_, -1) != 0);
      case LUA_TNUMBER:
        return v.is_number() && same_number(v.as_number(), gotmpl::Number::from_double(lua_tonumber(L_, -1)));
      case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L_, -1, &len);
        return v.is_text() && v.as_text() == std::string_view(s, len);
      }
      case LUA_TTABLE:
        return v.is_map() && map(-1, &v.as_map(), depth + 1);
      default:
        return false;
    }
  }

  // The same representation, not merely equal values: 1 and 1.0 print alike
  // but a float's bits must match.
  static bool same_number(const gotmpl::Number& a, const gotmpl::Number& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case gotmpl::Number::Kind::kU64: return a.as_u64_raw() == b.as_u64_raw();
      case gotmpl::Number::Kind::kI64: return a.as_i64_raw() == b.as_i64_raw();
      case gotmpl::Number::Kind::kF64: {
        double x = a.as_f64_raw(), y = b.as_f64_raw();
        return std::memcmp(&x, &y, sizeof x) == 0;
      }
    }
    return false;
  }

  lua_State* L_;
  Trail& trail_;
  bool recording_ = false;
  std::size_t next_ = 0;  // the next step to follow
  std::string number_key_;  // key_text's text for a number key
};

// The template data for the service instance at idx. A lambda that renders
// several templates mostly hands each the same values table: when it is the
// table converted last in this call and still converts to the same data,
// that data serves again. The conversion records the order in which
// lua_next met the entries, and later uses follow it; a use that finds
// them in another order looks each key up and records the new order.
Result<gotmpl::Value> service_instance_data(lua_State* L, int idx, ContextHost& host) {
  if (lua_type(L, idx) == LUA_TTABLE && host.last_table == lua_topointer(L, idx)) {
    ConvertedMatch match(L, host.last_trail);
    if (match.follow(idx) || match.record(idx, host.last_data.as_map())) return host.last_data;
  }
  host.last_table = nullptr;
  host.last_trail.clear();
  if (lua_type(L, idx) != LUA_TTABLE) return to_context_value(L, idx);
  ServiceInstanceConverter converter(L, &host.last_trail);
  Result<gotmpl::Value> data = converter.table(idx, 1);
  if (!data.ok() || !converter.trail_complete()) host.last_trail.clear();
  if (data.ok() && data->is_map()) {
    host.last_table = lua_topointer(L, idx);
    host.last_data = *data;
  }
  return data;
}

// ---------------------------------------------------------------------------
// Methods. Each does its work in a scope of its own and raises only after
// every C++ object of that scope is gone.

int generate_file_from_contents(lua_State* L) {
  check_self_is_userdata(L, kFromContents);
  std::string filename(lua::text_arg(L, 2, kFromContents));
  std::string contents(lua::text_arg(L, 3, kFromContents));
  ContextHost* self = check_self_is_context(L, kFromContents);
  {
    Result<FileRecord> stored = brivel::generate_file_from_contents(*self->files, filename, contents);
    filename.clear();
    contents = std::string();
    if (stored.ok()) {
      push_file_info(L, std::move(stored).value());
      return 1;
    }
    std::string text = status_text(stored.status());
    lua_pushlstring(L, text.data(), text.size());
  }
  lua::raise_runtime_error(L, lua_tostring(L, -1));
}

int generate_file_from_helm_template(lua_State* L) {
  check_self_is_userdata(L, kFromTemplate);
  std::string template_text(lua::text_arg(L, 2, kFromTemplate));
  std::string filename(lua::text_arg(L, 4, kFromTemplate));
  ContextHost* self = check_self_is_context(L, kFromTemplate);
  {
    std::string failure;
    Result<gotmpl::Value> data = service_instance_data(L, 3, *self);
    if (!data.ok()) {
      failure = std::move(data).status().message;
    } else {
      Result<FileRecord> stored = brivel::generate_file_from_helm_template(
          *self->files, filename, template_text, *data, self->templates);
      if (stored.ok()) {
        push_file_info(L, std::move(stored).value());
        return 1;
      }
      failure = "runtime error: " + status_text(stored.status());
    }
    lua_pushlstring(L, failure.data(), failure.size());
  }
  std::size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  lua::raise_error(L, std::string_view(text, len));
}

constexpr luaL_Reg kContextMethods[] = {
    {"generateFileFromContents", generate_file_from_contents},
    {"generateFileFromHelmTemplate", generate_file_from_helm_template},
    {nullptr, nullptr},
};

const lua::HostClass ContextHost::kClass{"Context", kContextMethods};

}  // namespace

Result<gotmpl::Value> to_context_value(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) {
    return conversion_failure("runtime error: Expected a service instance table");
  }
  return ServiceInstanceConverter(L).table(idx, 1);
}

void push_context(lua_State* L, FileSink& files, helmish::TemplateCache* templates) {
  lua::push_object<ContextHost>(L, &files, templates);
}

}  // namespace brivel::runtime
