#pragma once
// The walk over nested Lua tables that a lambda hands to the host (its
// returned event, a template's service instance). Such tables are hostile
// input: they may contain themselves or nest without end. The walk refuses
// both before the caller sees the table, so that each conversion only says
// what to do with one key and one value.
#include <lua.hpp>

#include <cstddef>
#include <utility>
#include <vector>

#include "util/status.h"

namespace brivel::runtime {

class TableWalk {
 public:
  // What the walk answers for a table nested past `max_depth` (the
  // outermost table is at depth 1), and for a table found inside itself.
  struct Refusals {
    int max_depth;
    Status too_deep;
    Status contains_itself;
  };

  TableWalk(lua_State* L, Refusals refusals) : L_(L), refusals_(std::move(refusals)) {}

  // Runs visit(t), t the absolute index of the table at idx, with that table
  // on the path; or answers the refusal without running it. Depth comes
  // first, so that a self-containing table deeper than the bound is refused
  // as too deep.
  template <typename Visit>
  Status table(int idx, int depth, Visit&& visit) {
    if (depth > refusals_.max_depth) return refusals_.too_deep;
    const void* self = lua_topointer(L_, idx);
    for (const void* p : path_) {
      if (p == self) return refusals_.contains_itself;
    }
    if (idx < 0) idx = lua_gettop(L_) + idx + 1;
    path_.push_back(self);
    Status status = visit(idx);
    path_.pop_back();
    return status;
  }

  // Calls each(key, value), both absolute stack indexes, for every pair of
  // the table at the absolute index t, raw and in lua_next order, until one
  // fails. Leaves the stack as it found it.
  template <typename Each>
  Status pairs(int t, Each&& each) {
    lua_pushnil(L_);
    while (lua_next(L_, t) != 0) {
      int top = lua_gettop(L_);
      Status status = each(top - 1, top);
      lua_pop(L_, status.ok() ? 1 : 2);
      if (!status.ok()) return status;
    }
    return Status::Ok();
  }

  // Calls each(i, value) for t[1] .. t[n], raw, until one fails. Leaves the
  // stack as it found it.
  template <typename Each>
  Status items(int t, std::size_t n, Each&& each) {
    for (std::size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L_, t, static_cast<int>(i));
      Status status = each(i, lua_gettop(L_));
      lua_pop(L_, 1);
      if (!status.ok()) return status;
    }
    return Status::Ok();
  }

 private:
  lua_State* L_;
  Refusals refusals_;
  std::vector<const void*> path_;  // the tables being visited, outermost first
};

}  // namespace brivel::runtime
