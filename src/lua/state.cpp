/*
 * Runs Lua states on an arena allocator and reuses one prepared state across calls. begin_call
 * creates and prepares a state if there is none, then sets the call's memory limit; end_call
 * releases what the call left behind and either restores the arena's image or drops the state. The
 * free functions find the same arena from a bare lua_State, to account host memory, note
 * finalizers and hold the deadline; for a state with another allocator they fall back to fixed
 * defaults.
 */
#include "lua/state.h"

#include <luajit.h>

#include <algorithm>

#include "lua/arena.h"
#include "util/memory_budget.h"

namespace brivel::lua {

namespace {

const char kArrayMarkerKey = 0;

}  // namespace

State::State(std::size_t memory_limit) : arena_(std::make_unique<Arena>(memory_limit)) {
  L_ = lua_newstate(&Arena::lua_alloc, arena_.get());
}

State::~State() {
  if (L_ != nullptr) {
    arena_->begin_closing();
    lua_close(L_);
  }
  // Resources are deleted only after lua_close has run the finalizers, and also when L_ is null
  // because creation failed.
  arena_->delete_resources();
}

ReusableState::ReusableState(Prepare prepare) : prepare_(prepare) {}

ReusableState::~ReusableState() = default;

Result<lua_State*> ReusableState::begin_call(std::size_t memory_limit) {
  if (state_ == nullptr) {
    auto state = std::make_unique<State>(memory_limit);
    if (!*state) return Status::Internal("memory error: cannot create a Lua state");
    // On failure the local state is destroyed and state_ stays null, so the next call starts over.
    if (Status s = prepare_(state->get()); !s.ok()) return s;
    // Taken after prepare_, so that restoring the image brings back a prepared state and not a
    // bare one.
    if (kRestoreImages) state->arena_->take_image();
    state_ = std::move(state);
  }
  // Set on each call, since a reused state was made with an earlier call's limit.
  state_->arena_->set_limit(memory_limit);
  return state_->get();
}

void ReusableState::end_call() {
  if (state_ == nullptr) return;
  Arena& arena = *state_->arena_;
  // Without an image there is nothing to go back to: the state is destroyed and the next
  // begin_call makes a new one.
  if (!arena.has_image()) {
    state_.reset();
    return;
  }
  // What closing the state would do: finalizers run, JIT code and host
  // resources are freed. Then the image brings the prepared state back.
  // Without objects that have finalizers, closing would only free memory
  // that the image overwrites anyway: the JIT's machine code (mapped outside
  // the arena) and the host resources are all there is to release.
  if (arena.may_have_finalizers()) {
    arena.begin_closing();
    lua_close(state_->get());
  } else {
    luaJIT_setmode(state_->get(), 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_FLUSH);
  }
  arena.delete_resources();
  arena.restore_image();
}

std::size_t State::bytes_in_use() const { return arena_->in_use(); }

std::size_t State::bytes_held() const { return arena_->held_bytes(); }

void release_thread_spare_memory() { Arena::release_thread_spares(); }

std::size_t all_states_bytes_held() { return Arena::all_held_bytes(); }

namespace {

// The account of the state; nullptr for a state made by someone else.
Arena* arena_of(lua_State* L) {
  void* ud = nullptr;
  lua_Alloc f = lua_getallocf(L, &ud);
  // The allocator's address identifies the state; only on a match is `ud` known to be an Arena.
  return f == &Arena::lua_alloc ? static_cast<Arena*>(ud) : nullptr;
}

}  // namespace

HostResource::~HostResource() {
  if (owner_ != nullptr && charged_ > 0) owner_->release_host(charged_);
  Arena::unlink(this);
}

bool HostResource::charge_memory(std::size_t bytes) {
  if (owner_ == nullptr) return true;  // a state of someone else's: nothing counts
  if (!owner_->charge_host(bytes)) return false;
  // Counted only once the arena accepts, so the destructor does not give back a refused charge.
  charged_ += bytes;
  return true;
}

void HostResource::release_memory(std::size_t bytes) {
  // Clamped to this object's own charge: with 100 charged, releasing 150 returns 100 and leaves 0.
  bytes = std::min(bytes, charged_);
  if (owner_ != nullptr) owner_->release_host(bytes);
  charged_ -= bytes;
}

void adopt_host_resource(lua_State* L, HostResource* resource) {
  if (Arena* arena = arena_of(L)) arena->adopt(resource);
}

bool charge_host_memory(lua_State* L, std::size_t bytes) {
  Arena* arena = arena_of(L);
  return arena == nullptr || arena->charge_host(bytes);
}

void release_host_memory(lua_State* L, std::size_t bytes) {
  if (Arena* arena = arena_of(L)) arena->release_host(bytes);
}

std::size_t host_memory_left(lua_State* L) {
  Arena* arena = arena_of(L);
  return arena == nullptr ? MemoryBudget::service().limit() : arena->host_left();
}

void note_finalizers(lua_State* L) {
  if (Arena* arena = arena_of(L)) arena->note_finalizers();
}

bool may_have_finalizers(lua_State* L) {
  Arena* arena = arena_of(L);
  // An unknown state gets the cautious answer, true.
  return arena == nullptr || arena->may_have_finalizers();
}

void set_deadline(lua_State* L, std::optional<Deadline> deadline,
                  const std::atomic<bool>* abandoned) {
  if (Arena* arena = arena_of(L)) {
    arena->deadline = deadline;
    arena->abandoned = abandoned;
  }
}

std::optional<Deadline> deadline(lua_State* L) {
  Arena* arena = arena_of(L);
  return arena == nullptr ? std::nullopt : arena->deadline;
}

bool run_time_expired(lua_State* L) {
  Arena* arena = arena_of(L);
  // Without a deadline the abandoned flag is not consulted.
  if (arena == nullptr || !arena->deadline) return false;
  if (arena->abandoned != nullptr && arena->abandoned->load(std::memory_order_relaxed)) return true;
  return std::chrono::steady_clock::now() >= *arena->deadline;
}


void push_array_marker(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  // With __metatable set to false, a script's getmetatable returns false and its setmetatable
  // raises an error, so neither can expose or replace the marker.
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

bool has_array_marker(lua_State* L, int idx) {
  if (!lua_getmetatable(L, idx)) return false;
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  // Nil if this state has not made its marker yet, which equals no metatable.
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

}  // namespace brivel::lua
