// Runs the returned-event fuzz entry over seeded random programs, so that
// every build exercises the conversion with the values it was fuzzed with.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int returned_event_fuzz_one(const std::uint8_t* data, std::size_t size);

namespace {

TEST(ReturnedEventFuzzReplay, RandomValueProgramsNeverCrash) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> program(random() % 160);
    for (auto& byte : program) byte = static_cast<std::uint8_t>(random());
    returned_event_fuzz_one(program.data(), program.size());
  }
}

}  // namespace
