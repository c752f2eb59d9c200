// Runs the fuzz entry over files (or every file of folders) given on the command line, so that
// builds without libFuzzer replay the corpus and any crash found earlier. With --skip-missing first,
// folders that do not exist (shared captures absent, no past crash yet) are skipped with a note.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int RunFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An exactly sized heap copy, as libFuzzer passes it, so that a read one past the end is caught.
  const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  std::size_t runs = 0;
  int first = 1;
  const bool skipMissing = argc > 1 && std::string(argv[1]) == "--skip-missing";
  if (skipMissing) ++first;
  for (int i = first; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    std::vector<std::filesystem::path> files;
    if (skipMissing && !std::filesystem::exists(arg)) {
      std::printf("skipped %s: not present\n", arg.c_str());
      continue;
    }
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.push_back(arg);
    }
    for (const auto& file : files) {
      failures += RunFile(file);
      ++runs;
    }
  }
  std::printf("ran %zu inputs\n", runs);
  return failures == 0 && runs > 0 ? 0 : 1;
}
