// The stop signals of listen: a second Ctrl-C ends the process at once, and a file being saved at
// that moment leaves no temporary file behind.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/StopSignals.h"
#include "report/TextFile.h"
#include "testsupport/Files.h"

namespace dravik::cli {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(StopSignalsTest, ASecondCtrlCDuringASaveEndsAtOnceWithoutATemporaryFile) {
  test::TempFolder dir;
  test::WriteBytes(dir.Path() / "Dravik_Debug.txt", "old\r\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Where the file system has no unnamed files, the save has a named temporary file.
    TTextFileWriter::UseNamedTemporaryForTesting(true);
    StopSignals stop;
    ::raise(SIGINT);  // the first: the run ends and saves its files
    TTextFileWriter file((dir.Path() / "Dravik_Debug.txt").string());
    file.WriteLine("half of the new file");
    ::raise(SIGINT);  // the second, while saving
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"Dravik_Debug.txt"});
  EXPECT_EQ(test::ReadBytes(dir.Path() / "Dravik_Debug.txt"), "old\r\n");
}

}  // namespace
}  // namespace dravik::cli
