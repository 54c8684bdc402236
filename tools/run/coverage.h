#pragma once
// --coverage: which lines of the lambda scripts the cases ran, written as
// lcov tracefile records (TN:/SF:/DA:/LF:/LH:/end_of_record) that genhtml
// and CI services read. Lines are counted by the Lua line hook, so a run
// under coverage gives the same answers, only without the JIT.
#include <lua.hpp>

#include <map>
#include <string>

#include "runtime/sandbox.h"

namespace brivel::run {

class Coverage : public runtime::LineObserver {
 public:
  // The script whose runs are counted from now on, named in the report as
  // `path` is written (paths relative to a repository stay so). Its
  // executable lines are the ones its record lists, run or not.
  void start_script(const std::string& path, const std::string& text);

  void on_line(lua_State* L, lua_Debug* ar) override;

  // False when the file cannot be written.
  bool write_lcov(const std::string& path) const;

 private:
  // Line -> times run, per script path.
  std::map<std::string, std::map<int, long>> hits_;
  std::map<int, long>* current_ = nullptr;
};

}  // namespace brivel::run
