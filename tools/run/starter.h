#pragma once
// brivel-run init: a starter lambda and its case file.
#include <string>

#include "util/status.h"

namespace brivel::run {

// Writes NAME.lua and NAME.cases.json into `folder`, whose cases pass at
// once; writes nothing when either file exists.
Status write_starter(const std::string& name, const std::string& folder);

}  // namespace brivel::run
