// Replays the fuzz seed corpus through both fuzz entry points.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int gotmpl_fuzz_parse(const uint8_t* data, size_t size);
extern "C" int gotmpl_fuzz_render(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream in(entry.path(), std::ios::binary);
    // Binary mode and the explicit size passed below keep zero bytes and line endings intact on
    // the way to the entry points.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    gotmpl_fuzz_parse(p, bytes.size());
    gotmpl_fuzz_render(p, bytes.size());
    ++count;
  }
  std::printf("replayed %d inputs\n", count);
  // A directory without entries counts as a failure, so a wrong corpus path cannot pass as a
  // successful replay of nothing.
  return count > 0 ? 0 : 1;
}
