/*
 * Compiles wasm modules from bytes or text, instantiates them against imports and calls their
 * functions, and gives the value types behind the Lua objects their lookup, comparison and
 * printing. compile_module brings its source to a ModuleDesc and changes it before the store sees
 * it: the module's own memories and tables become extra imports and the start function is set
 * aside. instantiate relies on both changes, since it supplies those extra imports itself and then
 * runs the start function. The exports it fills in hold the Extern items that call_function takes.
 * The four entry points turn standard exceptions into a Status, and garbage is collected only
 * after a call's own roots are dropped.
 */
#include "lua_modules/wasmer/runtime.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include "lua_modules/wasmer/execution.h"
#include "lua_modules/wasmer/host_memory.h"
#include "lua_modules/wasmer/text_nesting.h"

namespace brivel::lua_modules::wasmer {

namespace {

// Stores with fewer objects than this are not worth a due collection; see collect_garbage_if_due.
constexpr std::size_t kCollectThreshold = 4096;

std::string trim_trailing_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Needs memcmp with an explicit length because the magic starts with a zero byte. Input shorter
// than four bytes counts as not binary.
bool has_binary_magic(std::string_view bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "\0asm", 4) == 0;
}

// Fills `desc` without touching a store, which is why validate_module can share it. After a
// failure `desc` may be partly filled and must be dropped.
Status read_binary(std::string_view bytes, std::string_view name, interp::ModuleDesc* desc) {
  wabt::Features features;
  // Debug names are skipped, and a malformed custom section does not reject the module; any other
  // error stops the read at once.
  wabt::ReadBinaryOptions options(features, nullptr, /*read_debug_names=*/false,
                                  /*stop_on_first_error=*/true,
                                  /*fail_on_custom_section_error=*/false);
  wabt::Errors errors;
  if (wabt::Succeeded(interp::ReadBinaryInterp(name, bytes.data(), bytes.size(), options,
                                               &errors, desc))) {
    return Status::Ok();
  }
  std::string error =
      trim_trailing_newlines(wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary));
  if (error.empty()) error = "invalid module";
  return wasm_failure(std::move(error));
}

// Text format -> binary, through wabt's parser, validator and writer.
Result<std::string> text_to_binary(std::string_view text, std::string_view name) {
  // Measured before parsing because the parser recurses on nested text: input that is too deep has
  // to become an ordinary error here, before it can use up the native stack.
  std::size_t depth = text_nesting_depth(text);
  std::size_t allowed = text_nesting_allowed();
  if (depth > allowed) {
    return wasm_failure("module text nested too deeply (" + std::to_string(depth) +
                        " levels, at most " + std::to_string(allowed) + " fit in the stack)");
  }
  wabt::Features features;
  wabt::Errors errors;
  std::unique_ptr<wabt::WastLexer> lexer =
      wabt::WastLexer::CreateBufferLexer(name, text.data(), text.size(), &errors);
  std::unique_ptr<wabt::Module> module;
  wabt::WastParseOptions parse_options(features);
  wabt::Result result = wabt::ParseWatModule(lexer.get(), &module, &errors, &parse_options);
  if (wabt::Succeeded(result)) {
    wabt::ValidateOptions validate_options(features);
    result = wabt::ValidateModule(module.get(), &errors, validate_options);
  }
  if (wabt::Succeeded(result)) {
    wabt::MemoryStream stream;
    wabt::WriteBinaryOptions write_options;
    write_options.features = features;
    result = wabt::WriteBinaryModule(&stream, module.get(), write_options);
    if (wabt::Succeeded(result)) {
      const auto& data = stream.output_buffer().data;
      // Copied out because the stream and its buffer end with this block.
      return std::string(reinterpret_cast<const char*>(data.data()), data.size());
    }
  }
  std::string error =
      trim_trailing_newlines(wabt::FormatErrorsToString(errors, wabt::Location::Type::Text));
  if (error.empty()) error = "invalid module text";
  return wasm_failure(std::move(error));
}

// Without a precision, to_chars writes the fewest digits that read back as the same T, so the
// float 0.1f gives "0.1" and not the longer digits of its double value. NaN and infinity are
// handled first to fix their spelling, and the sign of a NaN is read with signbit because
// comparing a NaN with 0 is false.
template <typename T>
std::string shortest(T x) {
  if (std::isnan(x)) return std::signbit(x) ? "-NaN" : "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// Turns the module's own memories and tables into imports after its own
// ones: the index spaces stay as they were, and instantiate() makes them,
// charged, before the interpreter would allocate them unchecked.
void import_memories_and_tables(interp::ModuleDesc* desc) {
  // Imports come first in each index space, so appending keeps the numbers: with one imported
  // memory and one of its own, the own memory was index 1 and, as the second memory import, still
  // is. Tables and memories are numbered separately, so their order relative to each other does
  // not matter. The types are cloned because each ImportType owns its type.
  for (const interp::TableDesc& table : desc->tables) {
    desc->imports.push_back(interp::ImportDesc{interp::ImportType("", "", table.type.Clone())});
  }
  for (const interp::MemoryDesc& memory : desc->memories) {
    desc->imports.push_back(interp::ImportDesc{interp::ImportType("", "", memory.type.Clone())});
  }
  // The definitions must go once they are imports, or the interpreter would allocate them a second
  // time and the indices would no longer match.
  desc->tables.clear();
  desc->memories.clear();
}

}  // namespace

// Spreads the cost of collecting over the allocations between collections: one runs only at 4096
// objects or more and at twice what the last one left. If 5000 objects survived, the next waits
// for 10000; if 1000 survived, the 4096 floor decides.
void StoreBox::collect_garbage_if_due() {
  std::size_t count = store.object_count();
  if (count < kCollectThreshold || count < 2 * objects_after_collect) return;
  store.Collect();
  objects_after_collect = store.object_count();
}

// Only queues the reference, since no lua_State is at hand here; the next make_function_ref gives
// it back to the registry. The push may allocate, and an exception leaving a destructor would end
// the process, hence the catch.
LuaFunctionRef::~LuaFunctionRef() {
  try {
    recycler->released.push_back(ref);
  } catch (...) {
    // Out of memory: the reference stays in the registry until the state ends.
  }
}

const char* extern_kind_name(ExternKind kind) {
  switch (kind) {
    case ExternKind::Function: return "function";
    case ExternKind::Table: return "table";
    case ExternKind::Memory: return "memory";
    case ExternKind::Global: return "global";
    case ExternKind::Tag: return "tag";
  }
  return "extern";
}

// A ref is an index into one store, so equal refs mean the same object only when the stores match
// too. Once either side is a Lua function, store and ref are not consulted.
bool Extern::same_as(const Extern& other) const {
  if (kind != other.kind) return false;
  if (is_lua_function() || other.is_lua_function()) return lua_function == other.lua_function;
  return store == other.store && object.ref() == other.object.ref();
}

// Null for other kinds, and also for a function item that has no store object, so callers must
// test the result even when `kind` is Function.
interp::Func* Extern::func() const {
  return kind == ExternKind::Function && object ? wabt::cast<interp::Func>(object.get()) : nullptr;
}
interp::Memory* Extern::memory() const {
  return kind == ExternKind::Memory ? wabt::cast<interp::Memory>(object.get()) : nullptr;
}
interp::Global* Extern::global() const {
  return kind == ExternKind::Global ? wabt::cast<interp::Global>(object.get()) : nullptr;
}

// The pointer leads into `entries`, so it must not be kept across an insert.
const Extern* ExportsData::find(std::string_view name) const {
  for (const auto& [key, item] : entries) {
    if (key == name) return &item;
  }
  return nullptr;
}

// Keeps names unique, so find's first match is the only one. A repeated name takes the new item
// but keeps its old position, which same_as depends on.
void ExportsData::insert(std::string name, Extern item) {
  for (auto& [key, existing] : entries) {
    if (key == name) {
      existing = std::move(item);
      return;
    }
  }
  entries.emplace_back(std::move(name), std::move(item));
}

// Order counts: the same items under the names a, b and b, a compare as different.
bool ExportsData::same_as(const ExportsData& other) const {
  if (entries.size() != other.entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first != other.entries[i].first) return false;
    if (!entries[i].second.same_as(other.entries[i].second)) return false;
  }
  return true;
}

const ExportsData* ImportsData::find(std::string_view name) const {
  for (const auto& [key, exports] : namespaces) {
    if (key == name) return &exports;
  }
  return nullptr;
}

// A repeated name replaces the whole namespace and does not merge: after registering "env" twice,
// only the second set of exports can be found.
void ImportsData::register_namespace(std::string name, ExportsData exports) {
  for (auto& [key, existing] : namespaces) {
    if (key == name) {
      existing = std::move(exports);
      return;
    }
  }
  namespaces.emplace_back(std::move(name), std::move(exports));
}

// Numbers, vectors and null references are complete in `value` and leave `store` unset. A non-null
// reference also needs its store, to say which object it means.
WasmValue WasmValue::make(const StorePtr& store, interp::ValueType type, interp::Value value) {
  WasmValue v;
  v.type = type;
  v.value = value;
  if (interp::IsReference(type) && value.Get<interp::Ref>() != interp::Ref::Null) {
    v.store = store;
    // Roots the object: the bare ref inside `value` would not keep the store's collector from
    // freeing it.
    v.referenced = interp::Object::Ptr(store->store, value.Get<interp::Ref>());
  }
  return v;
}

// Has the type externref and no store; equals accepts that, because it compares null references
// without looking at stores.
WasmValue WasmValue::null_ref() {
  WasmValue v;
  v.type = interp::ValueType::ExternRef;
  v.value = interp::Value::Make(interp::Ref::Null);
  return v;
}

bool WasmValue::is_null_ref() const {
  return interp::IsReference(type) && value.Get<interp::Ref>() == interp::Ref::Null;
}

// Types must match first, so an i32 1 differs from an i64 1 and a null funcref from a null
// externref. Floats follow IEEE comparison: a NaN is not equal even to itself, while 0.0 equals
// -0.0.
bool WasmValue::equals(const WasmValue& other) const {
  if (type != other.type) return false;
  switch (type) {
    case interp::ValueType::I32: return value.Get<uint32_t>() == other.value.Get<uint32_t>();
    case interp::ValueType::I64: return value.Get<uint64_t>() == other.value.Get<uint64_t>();
    case interp::ValueType::F32: return value.Get<float>() == other.value.Get<float>();
    case interp::ValueType::F64: return value.Get<double>() == other.value.Get<double>();
    case interp::ValueType::V128: {
      // Vectors compare bit by bit, with no lane type assumed; unlike the scalar cases, identical
      // NaN bits are equal here and 0.0 and -0.0 lanes are not.
      auto a = value.Get<::v128>();
      auto b = other.value.Get<::v128>();
      return std::memcmp(&a, &b, sizeof a) == 0;
    }
    default:
      // Decided before stores are compared, because a null reference may carry no store. With one
      // null side the result is false.
      if (is_null_ref() || other.is_null_ref()) return is_null_ref() && other.is_null_ref();
      return store == other.store && value.Get<interp::Ref>() == other.value.Get<interp::Ref>();
  }
}

const char* type_name(interp::ValueType type) {
  switch (type) {
    case interp::ValueType::I32: return "i32";
    case interp::ValueType::I64: return "i64";
    case interp::ValueType::F32: return "f32";
    case interp::ValueType::F64: return "f64";
    case interp::ValueType::V128: return "v128";
    case interp::ValueType::FuncRef: return "funcref";
    case interp::ValueType::ExternRef: return "externref";
    default: return "unknown";
  }
}

// Integers are shown as signed, so an i32 with all bits set prints as I32(-1). References show
// only whether they are null, never which object they name.
std::string format_value(const WasmValue& v) {
  switch (v.type) {
    case interp::ValueType::I32: return "I32(" + std::to_string(v.value.Get<int32_t>()) + ")";
    case interp::ValueType::I64: return "I64(" + std::to_string(v.value.Get<int64_t>()) + ")";
    case interp::ValueType::F32: return "F32(" + shortest(v.value.Get<float>()) + ")";
    case interp::ValueType::F64: return "F64(" + shortest(v.value.Get<double>()) + ")";
    case interp::ValueType::V128: {
      auto bits = v.value.Get<::v128>();
      char buf[64];
      // The highest lane goes first, so the text reads as one 128-bit number: lanes 0 to 3 holding
      // 1, 2, 3, 4 print as 0x00000004000000030000000200000001. The text is 40 characters long and
      // fits the buffer.
      std::snprintf(buf, sizeof buf, "V128(0x%08x%08x%08x%08x)", bits.u32(3), bits.u32(2),
                    bits.u32(1), bits.u32(0));
      return buf;
    }
    case interp::ValueType::FuncRef:
      return v.is_null_ref() ? "FuncRef(null)" : "FuncRef(function)";
    case interp::ValueType::ExternRef:
      return v.is_null_ref() ? "ExternRef(null)" : "ExternRef(object)";
    default: return std::string(type_name(v.type));
  }
}

// Two parameters and one result give "Function(i32, i64) -> (f32)"; empty lists give "Function()
// -> ()".
std::string format_func_type(const interp::FuncType& type) {
  std::string text = "Function(";
  for (std::size_t i = 0; i < type.params.size(); ++i) {
    if (i) text += ", ";
    text += type_name(type.params[i]);
  }
  text += ") -> (";
  for (std::size_t i = 0; i < type.results.size(); ++i) {
    if (i) text += ", ";
    text += type_name(type.results[i]);
  }
  text += ")";
  return text;
}

// `out` is filled step by step, so after a failure it may hold some fields of the new module and
// must not be used.
Status compile_module(const StorePtr& store, const ModuleSource& source, ModuleData* out) {
  try {
    // Owns the converted bytes that `binary` may view, so it has to live until the copy into
    // `out->binary` at the end.
    std::string converted;
    std::string_view binary = source.bytes;
    // With text allowed, whatever lacks the magic is parsed as text, so damaged binary input then
    // reports a text error. Without it, the bytes go to the binary reader as they are.
    if (source.allow_text && !has_binary_magic(source.bytes)) {
      Result<std::string> text_binary = text_to_binary(source.bytes, source.name);
      if (!text_binary.ok()) return std::move(text_binary).status();
      converted = std::move(*text_binary);
      binary = converted;
    }
    interp::ModuleDesc desc;
    if (Status read = read_binary(binary, source.name, &desc); !read.ok()) return read;
    // Taken while `desc` is still at hand; they can be attached only after the module exists, and
    // by then `desc` has been moved away.
    std::shared_ptr<GrowSites> grow_sites = take_grow_sites(&desc);
    // Must be read before import_memories_and_tables appends to the list: this count is how
    // resolve_imports tells the module's real imports from the made-up ones.
    out->own_import_count = desc.imports.size();
    import_memories_and_tables(&desc);
    // Removing the start entry keeps Instantiate from running it; run_start calls it afterwards
    // through run_function, the same path as other calls.
    if (!desc.starts.empty()) {
      out->start = desc.starts.front().func_index;
      desc.starts.clear();
    }
    out->store = store;
    out->module = interp::Module::New(store->store, std::move(desc));
    if (grow_sites) attach_grow_sites(*out->module, std::move(grow_sites));
    // Holds the binary form even when the source was text.
    out->binary.assign(binary.data(), binary.size());
    return Status::Ok();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    return wasm_failure(e.what());
  }
}

// Accepts the binary format only and throws the parsed description away, so it needs no store and
// leaves nothing behind.
Status validate_module(std::string_view bytes) {
  try {
    interp::ModuleDesc desc;
    return read_binary(bytes, "module.wasm", &desc);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    return wasm_failure(e.what());
  }
}

namespace {

ExternKind kind_of(wabt::ExternalKind kind) {
  switch (kind) {
    case wabt::ExternalKind::Func: return ExternKind::Function;
    case wabt::ExternalKind::Table: return ExternKind::Table;
    case wabt::ExternalKind::Memory: return ExternKind::Memory;
    case wabt::ExternalKind::Global: return ExternKind::Global;
    case wabt::ExternalKind::Tag: return ExternKind::Tag;
  }
  return ExternKind::Tag;
}

std::string import_label(const interp::ImportType& import) {
  return "\"" + import.module + "." + import.name + "\"";
}

// The store object that satisfies one import, or an error.
Result<interp::Extern::Ptr> resolve_import(StoreBox& box, const StorePtr& store,
                                           const interp::ImportType& import,
                                           const ImportsData* imports) {
  // `imports` may be null: a module without imports of its own still instantiates, and one that
  // has some gets the missing import error.
  const ExportsData* ns = imports ? imports->find(import.module) : nullptr;
  const Extern* item = ns ? ns->find(import.name) : nullptr;
  if (!item) return wasm_failure("missing import " + import_label(import));
  ExternKind wanted = kind_of(import.type->kind);
  if (item->is_lua_function()) {
    if (wanted != ExternKind::Function) {
      return wasm_failure("expected import " + import_label(import) + " to have kind " +
                          interp::GetName(import.type->kind) + ", not func");
    }
    // A Lua function has no wasm type of its own, so it takes the one the import declares. The
    // host function is made anew for each import, which lets one Lua function serve imports of
    // different types.
    const auto& type = *wabt::cast<interp::FuncType>(import.type.get());
    return interp::Extern::Ptr(make_host_function(box, type, item->lua_function));
  }
  // Has to be checked before the ref is used: in another store the same index could name an
  // unrelated object.
  if (item->store != store) {
    return wasm_failure("import " + import_label(import) + " belongs to a different store");
  }
  // Kind and type are checked by the interpreter, with its own messages.
  return item->object;
}

}  // namespace

namespace {

// The memory or table that stands in for the module's own definition behind
// a made-up import; the error when it cannot be charged.
Result<interp::Extern::Ptr> make_own_definition(StoreBox& box, const interp::ImportType& import) {
  // import_memories_and_tables appends only these two kinds, so whatever is not a memory can be
  // cast to a table type.
  if (const auto* memory = wabt::dyn_cast<interp::MemoryType>(import.type.get())) {
    Result<interp::Memory::Ptr> made = make_memory(box, *memory);
    if (!made.ok()) return std::move(made).status();
    return interp::Extern::Ptr(std::move(*made));
  }
  Result<interp::Table::Ptr> made =
      make_table(box, *wabt::cast<interp::TableType>(import.type.get()));
  if (!made.ok()) return std::move(made).status();
  return interp::Extern::Ptr(std::move(*made));
}

// Everything the instance is given, in import order, rooted in `resolved`
// (host functions and memories made here have no other owner yet).
Status resolve_imports(StoreBox& box, const StorePtr& store, const ModuleData& module,
                       const ImportsData* imports, std::vector<interp::Extern::Ptr>* resolved,
                       interp::RefVec* refs) {
  // With two real imports and one table and one memory of its own, `own_import_count` is 2:
  // indices 0 and 1 are looked up in `imports`, and 2 and 3 are made here. If one fails, the items
  // before it stay in `resolved` for instantiate to free.
  const auto& import_types = module.module->import_types();
  for (std::size_t i = 0; i < import_types.size(); ++i) {
    Result<interp::Extern::Ptr> item = i < module.own_import_count
                                           ? resolve_import(box, store, import_types[i], imports)
                                           : make_own_definition(box, import_types[i]);
    if (!item.ok()) return std::move(item).status();
    // The ref is read before the pointer is moved on the next line. `refs` holds bare indices, so
    // it is `resolved` that keeps the objects alive.
    refs->push_back(item->ref());
    resolved->push_back(std::move(*item));
  }
  return Status::Ok();
}

// True when there is no start function. On false, `trap` may hold the reason.
bool run_start(StoreBox& box, const ModuleData& module, const interp::Instance& instance,
               lua_State* L, interp::Trap::Ptr* trap) {
  if (!module.start) return true;
  // The index counts imported functions first, as funcs() does, so it needs no adjusting even when
  // the start function is an import.
  interp::Func::Ptr start{box.store, instance.funcs()[*module.start]};
  interp::Values results;
  return run_function(box, L, start, {}, &results, trap);
}

void fill_exports(const StorePtr& store, const ModuleData& module,
                  const interp::Instance& instance, ExportsData* exports) {
  // Types and refs are parallel lists, matched by position.
  const auto& export_types = module.module->export_types();
  const interp::RefVec& export_refs = instance.exports();
  for (std::size_t i = 0; i < export_types.size() && i < export_refs.size(); ++i) {
    Extern item;
    item.kind = kind_of(export_types[i].type->kind);
    item.store = store;
    // Rooted separately, so an exported item stays alive for as long as some copy of its Extern
    // does.
    item.object = interp::Extern::Ptr(store->store, export_refs[i]);
    exports->insert(export_types[i].name, std::move(item));
  }
}

}  // namespace

// `out` is written only after everything has succeeded, so a failed call leaves it as it was.
// `imports` is read only while imports are resolved, before the start function can run Lua code.
Status instantiate(const std::shared_ptr<ModuleData>& module_data, const ImportsData* imports,
                   lua_State* L, InstanceData* out) {
  // Held for the whole call: the start function may run Lua code that drops
  // every Lua object of the module and the store.
  std::shared_ptr<ModuleData> module = module_data;
  StorePtr store = module->store;
  StoreBox& box = *store;
  try {
    std::vector<interp::Extern::Ptr> resolved;
    interp::RefVec refs;
    Status imported = resolve_imports(box, store, *module, imports, &resolved, &refs);
    bool ok = imported.ok();
    interp::Trap::Ptr trap;
    interp::Instance::Ptr instance;
    if (ok) {
      // Covers both Instantiate and the start function, and ends with this block so that it is
      // over before the cleanup below collects.
      ActiveCall active(box, L);
      instance = interp::Instance::Instantiate(box.store, module->module.ref(), refs, &trap);
      ok = instance && run_start(box, *module, *instance, L, &trap);
    }
    if (!ok) {
      // A trap can exist only when the imports resolved, so its message never hides an import
      // error.
      std::string error = std::move(imported.message);
      if (trap) error = trap->message();
      if (error.empty()) error = "instantiation failed";
      // What this made is garbage now; free memories and tables at once so
      // that their charge does not wait for the next collection.
      bool made_memory = resolved.size() > module->own_import_count;
      // These pointers are roots, and a collection would keep whatever they reach, so they are all
      // dropped first; the error text was already copied out of the trap. With two real imports,
      // three resolved items mean a memory or table was made, while a failure at the second import
      // leaves one item and skips the full collection.
      resolved.clear();
      trap.reset();
      instance.reset();
      if (made_memory) box.store.Collect();
      box.collect_garbage_if_due();
      return wasm_failure(std::move(error));
    }
    auto exports = std::make_shared<ExportsData>();
    fill_exports(store, *module, *instance, exports.get());
    out->store = store;
    out->instance = std::move(instance);
    out->module = module;
    out->exports = std::move(exports);
    return Status::Ok();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    return wasm_failure(e.what());
  }
}

// `function` is taken by value so that its store and object outlive the call even if Lua code run
// by it drops the object it came from.
Status call_function(Extern function, const interp::Values& params, lua_State* L,
                     interp::Values* results) {
  StoreBox& box = *function.store;
  // Calls can nest through Lua host functions, so the depth is checked before more native stack is
  // used, and running out becomes an ordinary error.
  if (box.call_depth >= kMaxCallDepth) return wasm_failure("call stack exhausted");
  try {
    interp::Func::Ptr func{box.store, function.object.ref()};
    interp::Trap::Ptr trap;
    bool ok = false;
    {
      ActiveCall active(box, L);
      ok = run_function(box, L, func, params, results, &trap);
    }
    Status outcome = ok ? Status::Ok() : wasm_failure(trap ? trap->message() : "call failed");
    // The message has been copied into `outcome`; dropping the root lets the collection that may
    // follow free the trap. The ActiveCall has ended by then too.
    trap.reset();
    box.collect_garbage_if_due();
    return outcome;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    return wasm_failure(e.what());
  }
}

}  // namespace brivel::lua_modules::wasmer
