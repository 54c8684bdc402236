#include "lua_modules/wasmer/execution.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "lua/state.h"
#include "lua_modules/wasmer/host_memory.h"

namespace brivel::lua_modules::wasmer {

namespace {

// wabt's interpreter runs a call to its end in one go and grows memories
// without asking. Driving a call in slices and doing the grows ourselves
// needs a few of its private members; an explicit instantiation may name
// them (the standard exempts it from access checks), and `member(Tag{})`
// hands back the pointer to member.
template <typename Tag, typename Tag::type Pointer>
struct Expose {
  friend typename Tag::type member(Tag) { return Pointer; }
};

#define WASMER_EXPOSE(Tag, Type, Pointer) \
  struct Tag {                            \
    using type = Type;                    \
    friend type member(Tag);              \
  };                                      \
  template struct Expose<Tag, Pointer>

WASMER_EXPOSE(ThreadFrames, std::vector<interp::Frame> interp::Thread::*, &interp::Thread::frames_);
WASMER_EXPOSE(ThreadValues, std::vector<interp::Value> interp::Thread::*, &interp::Thread::values_);
WASMER_EXPOSE(ThreadRefs, std::vector<interp::u32> interp::Thread::*, &interp::Thread::refs_);
WASMER_EXPOSE(ThreadPushValues,
              void (interp::Thread::*)(const interp::ValueTypes&, const interp::Values&),
              &interp::Thread::PushValues);
WASMER_EXPOSE(ThreadPopValues,
              void (interp::Thread::*)(const interp::ValueTypes&, interp::Values*),
              &interp::Thread::PopValues);
WASMER_EXPOSE(ThreadPushCall,
              interp::RunResult (interp::Thread::*)(const interp::DefinedFunc&,
                                                    interp::Trap::Ptr*),
              &interp::Thread::PushCall);
WASMER_EXPOSE(IstreamData, interp::Buffer interp::Istream::*, &interp::Istream::data_);

#undef WASMER_EXPOSE

using SerializedOpcode = interp::Istream::SerializedOpcode;

// Pops like Thread::Pop, dropping stale reference marks the same lazy way.
interp::Value pop_value(interp::Thread& thread) {
  auto& values = thread.*member(ThreadValues{});
  auto& refs = thread.*member(ThreadRefs{});
  if (!refs.empty() && refs.back() >= values.size()) refs.pop_back();
  interp::Value value = values.back();
  values.pop_back();
  return value;
}

void push_i32(interp::Thread& thread, uint32_t value) {
  (thread.*member(ThreadValues{})).push_back(interp::Value::Make(value));
}

}  // namespace

// A grow instruction whose opcode was replaced by `unreachable`: the
// interpreter traps there with the program counter at `resume`, just past
// the opcode; the memory or table index follows.
struct GrowSite {
  interp::Istream::Offset resume;
  wabt::Opcode::Enum op;
  interp::Index index;
};

struct GrowSites {
  std::vector<GrowSite> sites;  // by `resume`

  const GrowSite* find(interp::Istream::Offset resume) const {
    auto it = std::lower_bound(sites.begin(), sites.end(), resume,
                               [](const GrowSite& s, interp::Istream::Offset at) {
                                 return s.resume < at;
                               });
    return it != sites.end() && it->resume == resume ? &*it : nullptr;
  }
};

std::shared_ptr<GrowSites> take_grow_sites(interp::ModuleDesc* desc) {
  auto sites = std::make_shared<GrowSites>();
  interp::Buffer& code = desc->istream.*member(IstreamData{});
  const SerializedOpcode stop = wabt::Opcode::Unreachable;
  interp::Istream::Offset offset = 0;
  while (offset < desc->istream.end()) {
    interp::Istream::Offset at = offset;
    interp::Instr instr = desc->istream.Read(&offset);
    if (instr.op != wabt::Opcode::MemoryGrow && instr.op != wabt::Opcode::TableGrow) continue;
    std::memcpy(code.data() + at, &stop, sizeof stop);
    sites->sites.push_back(
        GrowSite{at + static_cast<interp::Istream::Offset>(sizeof stop), instr.op, instr.imm_u32});
  }
  if (sites->sites.empty()) return nullptr;
  return sites;
}

void attach_grow_sites(interp::Module& module, std::shared_ptr<GrowSites> sites) {
  module.set_host_info(sites.get());
  module.set_finalizer([sites](interp::Object*) {});  // keeps them as long as the module
}

namespace {

const GrowSite* grow_site_at(const interp::Frame& frame) {
  if (frame.mod == nullptr) return nullptr;
  auto* sites = static_cast<const GrowSites*>(frame.mod->host_info());
  return sites ? sites->find(frame.offset) : nullptr;
}

// After a trap: when it was a grow site, does the grow, moves past the
// instruction and returns true (the thread can run on).
bool resume_after_grow(StoreBox& box, interp::Thread& thread) {
  auto& frames = thread.*member(ThreadFrames{});
  if (frames.empty()) return false;
  interp::Frame& frame = frames.back();
  const GrowSite* site = grow_site_at(frame);
  if (site == nullptr) return false;
  frame.offset += sizeof(uint32_t);  // the index immediate
  if (site->op == wabt::Opcode::MemoryGrow) {
    interp::Memory::Ptr memory{box.store, frame.inst->memories()[site->index]};
    uint32_t pages = pop_value(thread).Get<uint32_t>();
    push_i32(thread, grow_memory(box, *memory, pages));
  } else {
    interp::Table::Ptr table{box.store, frame.inst->tables()[site->index]};
    uint32_t count = pop_value(thread).Get<uint32_t>();
    interp::Ref fill = pop_value(thread).Get<interp::Ref>();
    push_i32(thread, grow_table(box, *table, count, fill));
  }
  return true;
}

interp::RunResult run_slices(StoreBox& box, lua_State* L, interp::Thread& thread,
                             interp::Trap::Ptr* trap) {
  for (;;) {
    interp::RunResult result = thread.Run(kSliceInstructions, trap);
    if (result == interp::RunResult::Trap && resume_after_grow(box, thread)) {
      trap->reset();  // the grow's own trap, garbage from now on
      box.collect_garbage_if_due();
    } else if (result != interp::RunResult::Ok) {
      return result;
    }
    if (lua::run_time_expired(L)) {
      *trap = interp::Trap::New(box.store, lua::kRunTimeExceeded);
      return interp::RunResult::Trap;
    }
  }
}

// What one interpreter thread allocates up front for its stacks. Calls nest
// through host functions (across stores too), so this is charged per call.
constexpr uint64_t kThreadBytes =
    interp::Thread::Options::kDefaultValueStackSize * sizeof(interp::Value) +
    interp::Thread::Options::kDefaultCallStackSize * sizeof(interp::Frame);

class ThreadCharge {
 public:
  explicit ThreadCharge(StoreBox& box) : box_(box), charged_(box.charge(kThreadBytes)) {}
  ~ThreadCharge() {
    if (charged_) box_.release(kThreadBytes);
  }
  ThreadCharge(const ThreadCharge&) = delete;
  ThreadCharge& operator=(const ThreadCharge&) = delete;
  bool charged() const { return charged_; }

 private:
  StoreBox& box_;
  bool charged_;
};

}  // namespace

bool run_function(StoreBox& box, lua_State* L, const interp::Func::Ptr& func,
                  const interp::Values& params, interp::Values* results,
                  interp::Trap::Ptr* trap) {
  const auto* defined = wabt::dyn_cast<interp::DefinedFunc>(func.get());
  if (defined == nullptr) {
    // A host function: its Lua code has limits of its own.
    return wabt::Succeeded(func->Call(box.store, params, *results, trap));
  }
  ThreadCharge charge(box);
  if (!charge.charged()) {
    *trap = interp::Trap::New(box.store, lua::kNotEnoughMemory);
    return false;
  }
  interp::Thread thread(box.store);
  (thread.*member(ThreadPushValues{}))(defined->type().params, params);
  if ((thread.*member(ThreadPushCall{}))(*defined, trap) == interp::RunResult::Trap) return false;
  interp::RunResult result = run_slices(box, L, thread, trap);
  if (result == interp::RunResult::Exception) {
    *trap = interp::Trap::New(box.store, "uncaught exception");
    return false;
  }
  if (result != interp::RunResult::Return) return false;
  (thread.*member(ThreadPopValues{}))(defined->type().results, results);
  return true;
}

}  // namespace brivel::lua_modules::wasmer
