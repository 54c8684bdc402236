#include "lua_modules/wasmer/host_memory.h"

#include <memory>
#include <new>
#include <utility>

#include "lua/state.h"

namespace brivel::lua_modules::wasmer {

// The state's account of one store's memories and tables. The state deletes
// it when it closes if the store is still alive then (a script removed
// __gc), which gives the charged bytes back; the store then stops counting.
class HostMemoryLedger final : public lua::HostResource {
 public:
  explicit HostMemoryLedger(StoreBox* box) : box_(box) {}
  ~HostMemoryLedger() override {
    if (box_ != nullptr) box_->ledger_ = nullptr;
  }
  void detach() { box_ = nullptr; }

 private:
  StoreBox* box_;
};

StoreBox::StoreBox(lua_State* L) {
  auto ledger = std::make_unique<HostMemoryLedger>(this);
  lua::adopt_host_resource(L, ledger.get());
  // A state made elsewhere (not a lua::State) adopts nothing and sets no
  // limit: its stores count nothing.
  metered_ = ledger->adopted();
  if (metered_) ledger_ = ledger.release();
}

StoreBox::~StoreBox() {
  if (ledger_ != nullptr) {
    ledger_->detach();
    delete ledger_;  // gives back what the store's objects still hold
    ledger_ = nullptr;
  }
  // The store's objects go after this body; their finalizers find no ledger.
}

bool StoreBox::charge(uint64_t bytes) {
  if (!metered_) return true;
  return ledger_ != nullptr && bytes <= SIZE_MAX && ledger_->charge_memory(bytes);
}

void StoreBox::release(uint64_t bytes) {
  if (metered_ && ledger_ != nullptr) ledger_->release_memory(bytes);
}

namespace {

// The bytes an object holds, reached through its host_info and given back by
// its finalizer when the store frees it.
struct HostCharge {
  uint64_t bytes = 0;
};

// Runs `make` (which allocates `bytes`) after charging them, and ties the
// charge to the made object.
template <typename Ptr, typename Make>
Result<Ptr> make_charged(StoreBox& box, uint64_t bytes, Make make) {
  auto charge = std::make_shared<HostCharge>();
  StoreBox* owner = &box;
  interp::Finalizer release = [owner, charge](interp::Object*) { owner->release(charge->bytes); };
  if (!box.charge(bytes)) {
    // Memories of dropped instances hold their bytes until collected.
    box.store.Collect();
    if (!box.charge(bytes)) return out_of_memory();
  }
  Ptr object;
  try {
    object = make();
  } catch (...) {
    box.release(bytes);
    throw;
  }
  charge->bytes = bytes;
  object->set_host_info(charge.get());
  object->set_finalizer(std::move(release));
  return object;
}

HostCharge* charge_of(interp::Object& object) {
  return static_cast<HostCharge*>(object.host_info());
}

uint64_t max_pages(const wabt::Limits& limits) {
  uint64_t most = limits.is_64 ? WABT_MAX_PAGES64 : WABT_MAX_PAGES32;
  return limits.has_max && limits.max < most ? limits.max : most;
}

// Grows by `bytes` through `grow` when the charge allows it.
template <typename Grow>
bool grow_charged(StoreBox& box, interp::Object& object, uint64_t bytes, Grow grow) {
  HostCharge* charge = charge_of(object);
  if (charge == nullptr || !box.charge(bytes)) return false;
  bool grown = false;
  try {
    grown = wabt::Succeeded(grow());
  } catch (const std::bad_alloc&) {
  }
  if (!grown) {
    box.release(bytes);
    return false;
  }
  charge->bytes += bytes;
  return true;
}

}  // namespace

Result<interp::Memory::Ptr> make_memory(StoreBox& box, const interp::MemoryType& type) {
  uint64_t pages = type.limits.initial;
  if (pages > max_pages(type.limits)) return out_of_memory();
  // The interpreter grows only up to limits.max, set or not.
  interp::MemoryType growable = type;
  growable.limits.max = max_pages(type.limits);
  return make_charged<interp::Memory::Ptr>(box, pages * WABT_PAGE_SIZE, [&] {
    return interp::Memory::New(box.store, growable);
  });
}

Result<interp::Table::Ptr> make_table(StoreBox& box, const interp::TableType& type) {
  uint64_t bytes = type.limits.initial * sizeof(interp::Ref);
  interp::TableType growable = type;
  if (!type.limits.has_max) growable.limits.max = UINT32_MAX;
  return make_charged<interp::Table::Ptr>(box, bytes, [&] {
    return interp::Table::New(box.store, growable);
  });
}

uint32_t grow_memory(StoreBox& box, interp::Memory& memory, uint32_t pages) {
  uint64_t old_pages = memory.PageSize();
  if (pages == 0) return static_cast<uint32_t>(old_pages);
  if (old_pages + pages > max_pages(memory.type().limits)) return UINT32_MAX;
  bool grown = grow_charged(box, memory, uint64_t{pages} * WABT_PAGE_SIZE,
                            [&] { return memory.Grow(pages); });
  return grown ? static_cast<uint32_t>(old_pages) : UINT32_MAX;
}

uint32_t grow_table(StoreBox& box, interp::Table& table, uint32_t count, interp::Ref fill) {
  uint32_t old_size = table.size();
  const wabt::Limits& limits = table.type().limits;
  uint64_t most = limits.has_max ? limits.max : UINT32_MAX;
  if (uint64_t{old_size} + count > most) return UINT32_MAX;
  if (count == 0) return old_size;
  bool grown = grow_charged(box, table, uint64_t{count} * sizeof(interp::Ref),
                            [&] { return table.Grow(box.store, count, fill); });
  return grown ? old_size : UINT32_MAX;
}

}  // namespace brivel::lua_modules::wasmer
