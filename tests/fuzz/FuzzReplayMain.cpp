// Replays files through a fuzz target's LLVMFuzzerTestOneInput, so that the
// committed seed corpus runs as an ordinary test with any compiler.
// Usage: <program> <file or directory>...  (directories: every regular file
// in them, in name order). Fails when no input was found.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize);

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> vecFiles;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) vecFiles.push_back(entry.path());
      }
    } else {
      vecFiles.push_back(path);
    }
  }
  std::sort(vecFiles.begin(), vecFiles.end());
  if (vecFiles.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const auto& path : vecFiles) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string strBytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::printf("replaying %s (%zu bytes)\n", path.c_str(), strBytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(strBytes.data()), strBytes.size());
  }
  std::printf("replayed %zu inputs\n", vecFiles.size());
  return 0;
}
