#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "report/OutputFiles.h"
#include "report/TextFile.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dravik-textfile-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path m_dir;
};

TEST_F(TextFileTest, EveryLineEndsInCrLfWithoutByteOrderMark) {
  SaveLinesToFile(Path("f.txt"), std::vector<std::string>{"10.1.2.3:1->10.4.5.6:80", "", "ä last"});
  EXPECT_EQ(Read(Path("f.txt")), "10.1.2.3:1->10.4.5.6:80\r\n\r\n\xC3\xA4 last\r\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"f.txt"}) << "no temporary file is left behind";
}

TEST_F(TextFileTest, EmptyListGivesAnEmptyFile) {
  SaveLinesToFile(Path("f.txt"), TLineList());
  EXPECT_TRUE(fs::exists(Path("f.txt")));
  EXPECT_EQ(fs::file_size(Path("f.txt")), 0u);
}

TEST_F(TextFileTest, AnExistingFileIsReplacedWhole) {
  Write(Path("f.txt"), std::string(100000, 'o'));
  TLineList lines;
  lines.Add("new");
  SaveLinesToFile(Path("f.txt"), lines);
  EXPECT_EQ(Read(Path("f.txt")), "new\r\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"f.txt"});
}

TEST_F(TextFileTest, LargeListsAreWrittenCompletely) {
  std::vector<std::string> lines;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    lines.push_back("line " + std::to_string(i));
    expected += lines.back() + "\r\n";
  }
  SaveLinesToFile(Path("f.txt"), lines);
  EXPECT_EQ(Read(Path("f.txt")), expected);
}

TEST_F(TextFileTest, AFileThatCannotBeCreatedRaisesTheUserMessage) {
  Write(Path("plain"), "a regular file");
  struct Case {
    const char* name;
    std::string path;
    int error;
  };
  const Case cases[] = {
      {"folder does not exist", Path("missing/f.txt"), ENOENT},
      {"parent is a regular file", Path("plain/f.txt"), ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SaveLinesToFile(c.path, std::vector<std::string>{"x"});
      ADD_FAILURE() << "no error raised";
    } catch (const FileCreateError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Datei \"" + c.path + "\" kann nicht erstellt werden. " + std::strerror(c.error));
    }
  }
  EXPECT_EQ(Read(Path("plain")), "a regular file");
  EXPECT_EQ(Entries(), std::vector<std::string>{"plain"});
}

TEST_F(TextFileTest, TheMessageNamesTheAbsolutePathOfARelativeName) {
  const std::string relative = "dravik-no-such-folder-4711/Dravik_Flows.txt";
  ASSERT_FALSE(fs::exists("dravik-no-such-folder-4711"));
  try {
    SaveLinesToFile(relative, TLineList());
    ADD_FAILURE() << "no error raised";
  } catch (const FileCreateError& e) {
    const std::string absolute = (fs::current_path() / relative).lexically_normal().string();
    EXPECT_EQ(std::string(e.what()),
              "Datei \"" + absolute + "\" kann nicht erstellt werden. " + std::strerror(ENOENT));
  }
}

TEST_F(TextFileTest, AFailedSaveLeavesTheOldFileUntouched) {
  // A folder in the file's place: the text is written, but cannot replace it.
  fs::create_directories(Path("taken/inside"));
  EXPECT_THROW(SaveLinesToFile(Path("taken"), std::vector<std::string>{"x"}), FileCreateError);
  EXPECT_TRUE(fs::is_directory(Path("taken/inside")));
  EXPECT_EQ(Entries(), std::vector<std::string>{"taken"});

  // A write that fails half-way (the file size limit stops root as well).
  Write(Path("f.txt"), "old contents\r\n");
  std::vector<std::string> lines(20000, std::string(60, 'z'));  // about 1.2 MB
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = 200000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  bool raised = false;
  try {
    SaveLinesToFile(Path("f.txt"), lines);
  } catch (const FileCreateError& e) {
    raised = true;
    EXPECT_EQ(std::string(e.what()),
              "Datei \"" + Path("f.txt") + "\" kann nicht erstellt werden. " + std::strerror(EFBIG));
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(raised);
  EXPECT_EQ(Read(Path("f.txt")), "old contents\r\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"f.txt", "taken"}));
}

TEST_F(TextFileTest, DebugListWithDroppedLinesBeginsWithHeaderAndNotice) {
  TLineList debug(3);
  for (const char* line : {kDebugHeaderLine.data(), "a", "b", "c", "d"}) debug.Add(line);
  ASSERT_EQ(debug.Dropped(), 2u);
  SaveDebugListToFile(Path("d.txt"), debug);
  EXPECT_EQ(Read(Path("d.txt")),
            std::string(kDebugHeaderLine) + "\r\n" + DroppedDebugLinesNotice(2, 3) + "\r\nb\r\nc\r\nd\r\n");

  TLineList complete;
  for (const char* line : {kDebugHeaderLine.data(), "a"}) complete.Add(line);
  SaveDebugListToFile(Path("d.txt"), complete);
  EXPECT_EQ(Read(Path("d.txt")), std::string(kDebugHeaderLine) + "\r\na\r\n")
      << "no notice when nothing was dropped";
}

}  // namespace
}  // namespace dravik
