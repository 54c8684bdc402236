/*
 * Converts between Lua stack slots and WebAssembly values in both directions. Going into wasm
 * takes two steps: check_wasm_value has mismatch look for a reason to refuse the slot and raises
 * it, then to_wasm_value casts with no range checks of its own, so the first must have accepted
 * the same slot and type. Going out, push_host_argument turns the four numeric types into Lua
 * numbers and wraps the rest in a ValueObject.
 */
#include "lua_modules/wasmer/values.h"

#include <cmath>
#include <cstring>

#include "lua_modules/wasmer/objects.h"

namespace brivel::lua_modules::wasmer {

namespace {

// Powers of two are exact as doubles while 2^64 - 1 is not, so the upper bounds are stored one
// past the largest value and compared as exclusive.
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo32 = 4294967296.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// NaN fails both comparisons and an infinity fails one, so neither reaches an integer cast.
bool integral_in(double x, double min, double max_exclusive) {
  return x >= min && x < max_exclusive && std::trunc(x) == x;
}

// Why the value at idx does not fit `type`; empty when it fits.
std::string mismatch(lua_State* L, int idx, interp::ValueType type, const StorePtr& store) {
  std::string_view from = lua::conversion_type_name(L, idx);
  std::string_view to = type_name(type);
  switch (lua_type(L, idx)) {
    case LUA_TNUMBER: {
      double x = lua_tonumber(L, idx);
      switch (type) {
        case interp::ValueType::I32:
          return integral_in(x, -kTwo31, kTwo32) ? "" : lua::conversion_error(from, to, "out of range");
        case interp::ValueType::I64:
          return integral_in(x, -kTwo63, kTwo64) ? "" : lua::conversion_error(from, to, "out of range");
        case interp::ValueType::F32:
        case interp::ValueType::F64:
          return "";
        default:
          return lua::conversion_error(from, to);
      }
    }
    case LUA_TNIL:
    case LUA_TNONE:
      return interp::IsReference(type) ? "" : lua::conversion_error(from, to);
    case LUA_TUSERDATA:
      if (const auto* object = test_object<ValueObject>(L, idx)) {
        const WasmValue& v = object->value;
        // Tested before the exact type, so a null funcref is accepted where an externref is
        // wanted.
        if (v.is_null_ref() && interp::IsReference(type)) return "";
        if (v.type != type) {
          return lua::conversion_error("Value", to, std::string("a Value of type ") + type_name(v.type));
        }
        if (v.store && v.store != store) {
          return lua::conversion_error("Value", to, "a reference from another store");
        }
        return "";
      }
      return lua::conversion_error(from, to);
    default:
      return lua::conversion_error(from, to);
  }
}

}  // namespace

void check_wasm_value(lua_State* L, int idx, interp::ValueType type, const StorePtr& store,
                      std::string_view function, ConversionRole role) {
  std::string cause = mismatch(L, idx, type, store);
  if (cause.empty()) return;
  if (role == ConversionRole::Argument) lua::raise_owned_arg_error(L, idx, function, cause);
  // The slot index doubles as the result number, so host results must start at slot 1.
  std::string text = "bad result #" + std::to_string(idx) + " from " + std::string(function) +
                     ": " + cause;
  // Raising may leave by longjmp without running destructors, so the buffer of this string is
  // given up by hand first.
  cause.clear();
  cause.shrink_to_fit();
  lua::raise_owned_error(L, text);
}

interp::Value to_wasm_value(lua_State* L, int idx, interp::ValueType type) {
  if (const auto* object = test_object<ValueObject>(L, idx)) {
    if (object->value.is_null_ref()) return interp::Value::Make(interp::Ref::Null);
    return object->value.value;
  }
  if (lua_isnil(L, idx)) return interp::Value::Make(interp::Ref::Null);
  double x = lua_tonumber(L, idx);
  switch (type) {
    case interp::ValueType::I32:
      // A negative double cannot be cast to unsigned with a defined result, so it goes through the
      // signed type: -1 becomes 0xFFFFFFFF, the same bits as 4294967295.
      return interp::Value::Make(x < 0 ? static_cast<uint32_t>(static_cast<int32_t>(x))
                                       : static_cast<uint32_t>(x));
    case interp::ValueType::I64:
      return interp::Value::Make(x < 0 ? static_cast<uint64_t>(static_cast<int64_t>(x))
                                       : static_cast<uint64_t>(x));
    case interp::ValueType::F32:
      return interp::Value::Make(static_cast<float>(x));
    default:
      return interp::Value::Make(x);
  }
}

void push_host_argument(lua_State* L, interp::ValueType type, interp::Value value,
                        const StorePtr& store) {
  switch (type) {
    case interp::ValueType::I32:
      // Read as signed, so an i32 made from 4294967295 reaches Lua as -1.
      lua_pushnumber(L, value.Get<int32_t>());
      return;
    case interp::ValueType::I64:
      lua_pushnumber(L, static_cast<double>(value.Get<int64_t>()));
      return;
    case interp::ValueType::F32:
      lua_pushnumber(L, value.Get<float>());
      return;
    case interp::ValueType::F64:
      lua_pushnumber(L, value.Get<double>());
      return;
    default:
      break;
  }
  ValueObject* object = push_object<ValueObject>(L);
  try {
    object->value = WasmValue::make(store, type, value);
  } catch (...) {
    object = nullptr;
  }
  // The raise waits until the handler has ended, since a longjmp out of a catch block would leave
  // the exception unreleased.
  if (!object) lua::raise_out_of_memory(L);
}

}  // namespace brivel::lua_modules::wasmer
