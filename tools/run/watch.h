#pragma once
// --watch: the edit-save-see loop. Waits for saves of the files that case
// files depend on (inotify on their folders, so that editors that save by
// renaming a new file over the old one are seen too).
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/status.h"

namespace brivel::run {

// Case file -> the files it depends on (itself and its script).
using Dependencies = std::map<std::string, std::vector<std::string>>;

// Calls `rerun` with the case files whose dependencies were saved, about
// 50 ms after the last save of a burst; asks `dependencies` again after
// each rerun. `waiting` is called each time the watches are in place and
// the wait for saves begins. Returns only when watching fails.
Status watch_files(const std::function<Dependencies()>& dependencies,
                   const std::function<void(const std::vector<std::string>&)>& rerun,
                   const std::function<void()>& waiting);

}  // namespace brivel::run
