/*
 * Takes a new reading of the process on each call and appends it to the caller's vector, keeping
 * nothing between calls. The process's stat line is read and split once, so the CPU, memory and
 * start time samples pick their fields from one snapshot. Ticks become seconds and pages become
 * bytes on the way. A source that cannot be opened counts as 0, and its sample is still added.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "util/version.h"

namespace brivel::metrics {

namespace {

Sample gauge(const Family& family, double value) { return {&family, "", value}; }

// Fields of /proc/self/stat after the command name, which may hold blanks
// and parentheses: field 3 (state) is fields[0].
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // The last parenthesis ends the name: "7 (a) b) S 1" is cut after "b)", leaving "S" first.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Numbers count from 1 as in proc(5), so field 14 is fields[11]; a field that is absent gives 0.
double field(const std::vector<std::string>& fields, std::size_t number) {
  std::size_t index = number - 3;
  return index < fields.size() ? std::stod(fields[index]) : 0;
}

// Seconds since the epoch at which the machine booted (/proc/stat btime).
double boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
    // Skips the rest of the line, so that the next key read is a line's first word.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

double open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

void add_process_samples(std::vector<Sample>& samples) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::vector<std::string> fields = stat_fields();
  samples.push_back(
      {&family::kProcessCpu, "", (field(fields, 14) + field(fields, 15)) / ticks});
  // Field 24 counts pages, while field 23 is already in bytes.
  samples.push_back(gauge(family::kProcessResidentMemory, field(fields, 24) * page));
  samples.push_back(gauge(family::kProcessVirtualMemory, field(fields, 23)));
  samples.push_back(gauge(family::kProcessOpenFds, open_fds()));
  rlimit files{};
  double max_fds = getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<double>(files.rlim_cur) : 0;
  samples.push_back(gauge(family::kProcessMaxFds, max_fds));
  // Field 22 counts ticks since boot, hence the added boot time.
  samples.push_back(gauge(family::kProcessStartTime, boot_time() + field(fields, 22) / ticks));
  samples.push_back({&family::kBuildInfo, std::string("version=\"") + kProjectVersion + "\"", 1});
}

}  // namespace brivel::metrics
