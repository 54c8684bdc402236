// Value objects (typed WebAssembly values) and byte pointers into a memory.
#include <cmath>

#include "lua_modules/wasmer/objects.h"
#include "util/utf8.h"

namespace brivel::lua_modules::wasmer {

namespace {

// Both powers of two, and 2^32 - 1, are exact in a double, so the range checks below involve no
// rounding.
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo32 = 4294967296.0;

// --- Value ---

ValueObject* push_value(lua_State* L, interp::ValueType type, interp::Value value) {
  // Fills in just the type and the bits. The store field stays as push_object left it, and that
  // field is what Value.is_from_store looks at.
  ValueObject* object = push_object<ValueObject>(L);
  object->value.type = type;
  object->value.value = value;
  return object;
}

// An i32 from an integer in [-2^31, 2^32): the upper half is taken as the
// unsigned bit pattern, as WebAssembly's i32 has no sign of its own.
uint32_t i32_bits(double x) {
  // A negative double must pass through int32_t, as converting it straight to an unsigned type is
  // undefined; from 2^31 up the reverse holds. So -1 and 4294967295 both give the bits 0xFFFFFFFF.
  return x < 0 ? static_cast<uint32_t>(static_cast<int32_t>(x)) : static_cast<uint32_t>(x);
}

// Accepts signed and unsigned spellings, but Value.i32 reads the bits back as signed:
// Value.I32(4294967295) comes back as -1.
int value_i32_factory(lua_State* L) {
  int pos = factory_offset(L) + 1;
  double x = lua::integer_arg(L, pos, "Value.I32", "i32", -kTwo31, kTwo32 - 1);
  push_value(L, interp::ValueType::I32, interp::Value::Make(i32_bits(x)));
  return 1;
}

int value_f32_factory(lua_State* L) {
  int pos = factory_offset(L) + 1;
  // The type is tested first because lua_tonumber would also accept a numeric string such as
  // "1.5".
  if (lua_type(L, pos) != LUA_TNUMBER) {
    lua::raise_conversion_arg_error(L, pos, "Value.F32", "f32");
  }
  // Narrowing rounds to the nearest float, so 0.1 reads back as about 0.10000000149.
  push_value(L, interp::ValueType::F32,
             interp::Value::Make(static_cast<float>(lua_tonumber(L, pos))));
  return 1;
}

// Value.from(x): a Value is copied; an integer in i32 range becomes an I32,
// any other number an F64; a boolean an I32 (1 or 0); nil the null reference.
int value_from_factory(lua_State* L) {
  int pos = factory_offset(L) + 1;
  // Tested before the switch, where a Value, being a userdata, would end in the default case and
  // raise.
  if (test_object<ValueObject>(L, pos)) {
    push_copy<ValueObject>(L, [L, pos] { return &check_object<ValueObject>(L, pos, "Value.from")->value; });
    return 1;
  }
  switch (lua_type(L, pos)) {
    case LUA_TNUMBER: {
      double x = lua_tonumber(L, pos);
      // The range is the signed one, narrower than that of Value.I32: 2147483647 becomes an I32
      // and 2147483648 an F64. NaN fails the comparisons and 1.5 the trunc test, so both become
      // F64.
      if (x >= -kTwo31 && x < kTwo31 && std::trunc(x) == x) {
        push_value(L, interp::ValueType::I32, interp::Value::Make(i32_bits(x)));
      } else {
        push_value(L, interp::ValueType::F64, interp::Value::Make(x));
      }
      return 1;
    }
    case LUA_TBOOLEAN:
      push_value(L, interp::ValueType::I32,
                 interp::Value::Make(static_cast<uint32_t>(lua_toboolean(L, pos) ? 1 : 0)));
      return 1;
    // A missing argument counts as nil, so Value.from() also gives the null reference.
    case LUA_TNIL:
    case LUA_TNONE:
      push_object<ValueObject>(L, WasmValue::null_ref());
      return 1;
    default:
      lua::raise_conversion_arg_error(L, pos, "Value.from", "Value",
                                      "expected number, boolean, nil or Value");
  }
}

int value_null_factory(lua_State* L) {
  push_object<ValueObject>(L, WasmValue::null_ref());
  return 1;
}

// Raises unless self is a Value. The reference points into the userdata, so it holds only while
// that object stays alive, as it does on the caller's stack.
const WasmValue& value_of(lua_State* L, const char* function) {
  return check_self<ValueObject>(L, function)->value;
}

int value_clone(lua_State* L) {
  // Raises for a wrong self before push_copy starts; the callback then looks the source up again
  // instead of keeping a reference.
  value_of(L, "Value.clone");
  push_copy<ValueObject>(L, [L] { return &value_of(L, "Value.clone"); });
  return 1;
}

int value_eq(lua_State* L) {
  const WasmValue& self = value_of(L, "Value.eq");
  const WasmValue& other = check_object<ValueObject>(L, 2, "Value.eq")->value;
  lua_pushboolean(L, self.equals(other));
  return 1;
}

// Negates the same equals call that Value.eq uses, so the two give opposite answers for the same
// pair.
int value_ne(lua_State* L) {
  const WasmValue& self = value_of(L, "Value.ne");
  const WasmValue& other = check_object<ValueObject>(L, 2, "Value.ne")->value;
  lua_pushboolean(L, !self.equals(other));
  return 1;
}

// Does not convert: a value of another type, even an F64 holding a whole number, gives nil.
int value_i32(lua_State* L) {
  const WasmValue& self = value_of(L, "Value.i32");
  if (self.type == interp::ValueType::I32) {
    lua_pushnumber(L, self.value.Get<int32_t>());
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int value_f32(lua_State* L) {
  const WasmValue& self = value_of(L, "Value.f32");
  if (self.type == interp::ValueType::F32) {
    lua_pushnumber(L, self.value.Get<float>());
  } else {
    lua_pushnil(L);
  }
  return 1;
}

// Compares store pointers for identity, as Store.same does.
int value_is_from_store(lua_State* L) {
  const WasmValue& self = value_of(L, "Value.is_from_store");
  StoreObject* store = check_object<StoreObject>(L, 2, "Value.is_from_store");
  // Numbers and null references belong to every store.
  lua_pushboolean(L, !self.store || self.store == store->store);
  return 1;
}

int value_ty(lua_State* L) {
  lua_pushstring(L, type_name(value_of(L, "Value.ty").type));
  return 1;
}

int value_tostring(lua_State* L) {
  const WasmValue& self = value_of(L, "Value.__tostring");
  return push_formatted(L, [&] { return format_value(self); });
}

const luaL_Reg kValueMethods[] = {{"clone", value_clone},
                                  {"eq", value_eq},
                                  {"ne", value_ne},
                                  {"i32", value_i32},
                                  {"f32", value_f32},
                                  {"is_from_store", value_is_from_store},
                                  {"ty", value_ty},
                                  {"__tostring", value_tostring},
                                  {nullptr, nullptr}};

// --- Byte pointer ---

int pointer_new(lua_State* L) {
  int pos = factory_offset(L) + 1;
  // The range check makes the cast to uint32_t below exact, with no wrap.
  double offset = lua::integer_arg(L, pos, "WasmPtr_u8.new", "u32", 0, kTwo32 - 1);
  push_object<BytePointerObject>(L, static_cast<uint32_t>(offset));
  return 1;
}

// Null is simply offset 0, so WasmPtr_u8.new(0) is null as well.
int pointer_null(lua_State* L) {
  push_object<BytePointerObject>(L, uint32_t{0});
  return 1;
}

int pointer_add_offset(lua_State* L) {
  auto* self = check_self<BytePointerObject>(L, "WasmPtr_u8.add_offset");
  double delta = lua::integer_arg(L, 2, "WasmPtr_u8.add_offset", "u32", 0, kTwo32 - 1);
  // Added as doubles, where the largest sum, just under 2^33, is exact; in 32 bits it would wrap.
  // 4294967295 + 1 gives 2^32 and raises, while 4294967294 + 1 passes.
  double result = self->offset + delta;
  if (result >= kTwo32) lua::raise_error(L, "pointer offset overflow");
  // The result is a new pointer; self keeps its offset.
  push_object<BytePointerObject>(L, static_cast<uint32_t>(result));
  return 1;
}

int pointer_sub_offset(lua_State* L) {
  auto* self = check_self<BytePointerObject>(L, "WasmPtr_u8.sub_offset");
  double delta = lua::integer_arg(L, 2, "WasmPtr_u8.sub_offset", "u32", 0, kTwo32 - 1);
  // As a double the difference can go below zero and be caught: 4 - 5 gives -1 and raises, while 4
  // - 4 gives 0, the null pointer.
  double result = self->offset - delta;
  if (result < 0) lua::raise_error(L, "pointer offset overflow");
  push_object<BytePointerObject>(L, static_cast<uint32_t>(result));
  return 1;
}

int pointer_offset(lua_State* L) {
  lua_pushnumber(L, check_self<BytePointerObject>(L, "WasmPtr_u8.offset")->offset);
  return 1;
}

int pointer_is_null(lua_State* L) {
  lua_pushboolean(L, check_self<BytePointerObject>(L, "WasmPtr_u8.is_null")->offset == 0);
  return 1;
}

// read_utf8_string(view, length): `length` bytes from the pointer, which
// must lie inside the memory and be valid UTF-8.
int pointer_read_utf8_string(lua_State* L) {
  constexpr const char* kFunction = "WasmPtr_u8.read_utf8_string";
  auto* self = check_self<BytePointerObject>(L, kFunction);
  auto* view = check_object<MemoryViewObject>(L, 2, kFunction);
  double length = lua::integer_arg(L, 3, kFunction, "u32", 0, kTwo32 - 1);
  // Looked up after the arguments have been converted, so the size and data address read below are
  // current.
  interp::Memory& memory = *view->memory.memory();
  uint64_t start = self->offset;
  uint64_t size = static_cast<uint64_t>(length);
  // Both numbers are 64-bit, so the sum cannot wrap. The end may equal the memory size: in 65536
  // bytes, 65530 + 6 passes and 65530 + 7 raises. A length of 0 is allowed right at the end.
  if (start + size > memory.ByteSize()) {
    // lua_pushfstring has no 64-bit integer format, so the numbers go through %f as doubles.
    lua_pushfstring(L, "out of bounds memory access: %f+%f > %f", static_cast<double>(start),
                    static_cast<double>(size), static_cast<double>(memory.ByteSize()));
    lua::raise_error(L, lua_tostring(L, -1));
  }
  // A view straight into the memory, with no copy yet; it is valid only until the memory grows or
  // is freed.
  std::string_view bytes(reinterpret_cast<const char*>(memory.UnsafeData()) + start, size);
  if (auto err = check_utf8(bytes)) {
    std::string text = "invalid utf-8 string in memory: " + err->to_string();
    lua::raise_owned_error(L, text);
  }
  // A copy: Lua code run by the push could grow (move) or free the memory.
  push_string_copy(L, bytes);
  return 1;
}

const luaL_Reg kPointerMethods[] = {{"add_offset", pointer_add_offset},
                                    {"sub_offset", pointer_sub_offset},
                                    {"offset", pointer_offset},
                                    {"is_null", pointer_is_null},
                                    {"read_utf8_string", pointer_read_utf8_string},
                                    {nullptr, nullptr}};

// Functions that create values. They are kept apart from kValueMethods, whose entries work on an
// existing Value, so "I32" constructs and "i32" reads.
const luaL_Reg kValueFactory[] = {{"I32", value_i32_factory},
                                  {"F32", value_f32_factory},
                                  {"from", value_from_factory},
                                  {"null", value_null_factory},
                                  {nullptr, nullptr}};
const luaL_Reg kPointerFactory[] = {
    {"new", pointer_new}, {"null", pointer_null}, {nullptr, nullptr}};

}  // namespace

const lua::HostClass ValueObject::kClass{"Value", kValueMethods};
const lua::HostClass BytePointerObject::kClass{"WasmPtr_u8", kPointerMethods};

// Adds the two constructor tables; the instance methods come through the kClass definitions above.
void register_value_pointer(lua_State* L) {
  add_factory(L, "Value", kValueFactory);
  add_factory(L, "WasmPtr_u8", kPointerFactory);
}

}  // namespace brivel::lua_modules::wasmer
