#include "runtime/context.h"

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

// The host side of a context: the run's file sink.
struct ContextHost {
  static const lua::HostClass kClass;
  FileSink* files;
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

class ServiceInstanceConverter {
 public:
  explicit ServiceInstanceConverter(lua_State* L)
      : L_(L),
        walk_(L, {kMaxServiceInstanceDepth,
                  conversion_failure("runtime error: service instance nested deeper than " +
                                     std::to_string(kMaxServiceInstanceDepth) + " levels"),
                  conversion_failure("runtime error: service instance contains itself")}) {}

  // Converts the table at idx, found at `depth` (the service instance
  // itself is at 1). The failure's message is the Lua error's whole text.
  Result<gotmpl::Value> table(int idx, int depth) {
    gotmpl::Map map;
    Status converted = walk_.table(idx, depth, [&](int t) {
      if (!lua_checkstack(L_, 4)) {
        return conversion_failure("runtime error: service instance nested too deeply");
      }
      return walk_.pairs(t, [&](int k, int v) {
        Result<std::string> key = key_text(k);
        if (!key.ok()) return key.status();
        Result<gotmpl::Value> value = this->value(v, depth);
        if (!value.ok()) return value.status();
        map.insert_or_assign(std::move(*key), std::move(*value));
        return Status::Ok();
      });
    });
    if (!converted.ok()) return converted;
    return gotmpl::Value::map(std::move(map));
  }

 private:
  Result<std::string> key_text(int idx) {
    switch (lua_type(L_, idx)) {
      case LUA_TNUMBER:
        return format_lua_number(lua_tonumber(L_, idx));
      case LUA_TSTRING:
        return utf8_text(idx);
      default:
        return conversion_failure(lua::conversion_error(lua::conversion_type_name(L_, idx),
                                                        "String", "expected string or number"));
    }
  }

  Result<std::string> utf8_text(int idx) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L_, idx, &len);
    std::string_view text(s, len);
    if (auto err = check_utf8(text)) {
      return conversion_failure(lua::conversion_error("string", "String", err->to_string()));
    }
    return std::string(text);
  }

  Result<gotmpl::Value> value(int idx, int depth) {
    switch (lua_type(L_, idx)) {
      case LUA_TTABLE:
        return table(idx, depth + 1);
      case LUA_TBOOLEAN:
        return gotmpl::Value::boolean(lua_toboolean(L_, idx) != 0);
      case LUA_TNUMBER:
        return gotmpl::Value::f64(lua_tonumber(L_, idx));
      case LUA_TSTRING: {
        Result<std::string> text = utf8_text(idx);
        if (!text.ok()) return text.status();
        return gotmpl::Value::text(std::move(*text));
      }
      default:
        return conversion_failure("runtime error: Unsupported datatype in service instance");
    }
  }

  lua_State* L_;
  TableWalk walk_;
};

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
    if (lua_type(L, 3) != LUA_TTABLE) {
      failure = "runtime error: Expected a service instance table";
    } else {
      Result<gotmpl::Value> data = ServiceInstanceConverter(L).table(3, 1);
      if (!data.ok()) {
        failure = std::move(data).status().message;
      } else {
        Result<FileRecord> stored =
            brivel::generate_file_from_helm_template(*self->files, filename, template_text, *data);
        if (stored.ok()) {
          push_file_info(L, std::move(stored).value());
          return 1;
        }
        failure = "runtime error: " + status_text(stored.status());
      }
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

void push_context(lua_State* L, FileSink& files) {
  lua::push_object<ContextHost>(L, &files);
}

}  // namespace brivel::runtime
