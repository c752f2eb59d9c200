/*
 * Saves lists of lines into a scratch folder and checks the exact bytes on disk, the error texts
 * and the names left in the folder. The fixture supplies the folder and small helpers that read,
 * write and list it without going through the code under test. Failures are provoked for real:
 * missing folders, a signal in a forked child, a file size limit, a FIFO in the way. Several tests
 * change state of the whole process, such as the current folder, the umask, a resource limit or a
 * signal handler, and put it back before they end.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "collect/OutputFiles.h"
#include "report/TextFile.h"
#include "testsupport/Files.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

class TextFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  // Reads in binary so that CR LF arrives unchanged. A file that cannot be opened gives an empty
  // string, so existence needs a check of its own.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the next step looks at it.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Sorted because a directory iterator promises no order. Hidden names are listed too, so a
  // leftover temporary file shows up whatever it is called.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before m_dir, which is initialised from it.
  TempFolder m_folder;
  const fs::path& m_dir = m_folder.Path();
};

TEST_F(TextFileTest, EveryLineEndsInCrLfWithoutByteOrderMark) {
  // The empty string in the middle must still give a line of its own, hence two CR LF pairs in a
  // row below.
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
  // Much longer than the five bytes that replace it: overwriting in place without truncating would
  // leave a tail of 'o' behind.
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
      // The exception carries two texts for one error: what() in German and English() for the same
      // path and errno.
      EXPECT_EQ(e.English(), "cannot write the file \"" + c.path + "\": " + std::strerror(c.error));
    }
  }
  EXPECT_EQ(Read(Path("plain")), "a regular file");
  EXPECT_EQ(Entries(), std::vector<std::string>{"plain"});
}

TEST_F(TextFileTest, TheMessageNamesThePathAsGivenOrAsShown) {
  const std::string relative = "dravik-no-such-folder-4711/Dravik_Flows.txt";
  ASSERT_FALSE(fs::exists("dravik-no-such-folder-4711"));
  const std::string absolute = (fs::current_path() / relative).lexically_normal().string();
  ASSERT_EQ(AbsolutePathForMessages(relative), absolute);
  // With an empty third argument the message names the path as passed; otherwise it names the
  // shown one, though the file is still opened by the relative path.
  for (const std::string& shown : {std::string(), absolute}) {
    try {
      SaveLinesToFile(relative, TLineList(), shown);
      ADD_FAILURE() << "no error raised";
    } catch (const FileCreateError& e) {
      EXPECT_EQ(std::string(e.what()), "Datei \"" + (shown.empty() ? relative : shown) +
                                           "\" kann nicht erstellt werden. " + std::strerror(ENOENT));
    }
  }
}

// A termination signal while a file is being saved leaves only the old file behind: the temporary
// file has no name where the file system allows it, and a named one is removed by the signal.
TEST_F(TextFileTest, ATerminationSignalDuringASaveLeavesNothingBehind) {
  Write(Path("f.txt"), "old contents\r\n");
  struct Case {
    bool named;
    int signal;
    void (*before)(int);  // the program's own disposition of the signal
    bool saved;           // whether the save goes on to the end
  };
  const Case cases[] = {
      {false, SIGTERM, SIG_DFL, false}, {true, SIGTERM, SIG_DFL, false}, {true, SIGINT, SIG_DFL, false},
      {true, SIGHUP, SIG_DFL, false},   {true, SIGPIPE, SIG_IGN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.named ? "named " : "unnamed ") + strsignal(c.signal));
    // The signal may end the process, so the save runs in a child and the parent judges by its
    // wait status and the files left.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(c.signal, c.before);
      TTextFileWriter::UseNamedTemporaryForTesting(c.named);
      try {
        TTextFileWriter file(Path("f.txt"));
        for (int i = 0; i < 50000; ++i) file.WriteLine(std::string(60, 'z'));  // some MB on disk
        // Raised after the bulk of the text and before Commit, so a child that dies here must not
        // have touched f.txt. With SIGPIPE ignored, raise returns and the save runs to its end.
        raise(c.signal);
        file.WriteLine("last");
        file.Commit();
      } catch (...) {
        // _exit skips exit handlers and the fixture's destructor, which belong to the parent.
        // Status 3 tells an exception from a finished save.
        _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.saved) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // 60 letters and CR LF make 62 bytes a line; "last" with its CR LF adds 6, so 3,100,006
      // bytes in all.
      EXPECT_EQ(Read(Path("f.txt")).size(), 50000u * 62 + 6);
      Write(Path("f.txt"), "old contents\r\n");
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
      EXPECT_EQ(Read(Path("f.txt")), "old contents\r\n");
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{"f.txt"});
  }
}

namespace {
/// Removes the folder name inside dirFd with everything in it, however deep (by descriptors, as
/// paths may be too long to name).
void RemoveTree(int dirFd, const char* name) {
  const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The stream takes over fd, so closedir at the end closes it. Until then fd also serves as the
  // base for the calls on the entries.
  DIR* dir = fdopendir(fd);
  // Names are collected before anything is removed, so that deleting does not disturb the
  // directory being read.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      entries.emplace_back(e->d_name, e->d_type == DT_DIR);
  }
  for (const auto& [entry, isDir] : entries) {
    // The recursive call only empties the subfolder; the unlinkat after it removes the folder
    // itself, which works only once it is empty.
    if (isDir) RemoveTree(fd, entry.c_str());
    unlinkat(fd, entry.c_str(), isDir ? AT_REMOVEDIR : 0);
  }
  closedir(dir);
}
}  // namespace

// A folder whose absolute path is longer than PATH_MAX: files are saved relative to it, whether
// the current folder is the deep one or the path given to it is itself longer than PATH_MAX.
TEST_F(TextFileTest, SavesInFoldersDeeperThanPathMax) {
  const std::string component(200, 'd');
  std::string relative;  // from m_dir down to the deepest folder
  int fd = open(m_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Each level adds 201 characters, 200 letters and a slash, so 24 levels give 4824, beyond the
  // usual PATH_MAX of 4096.
  for (int level = 0; level < 24; ++level) {
    // Made relative to the parent's descriptor, because the full path soon becomes too long for a
    // system call.
    ASSERT_EQ(mkdirat(fd, component.c_str(), 0700), 0);
    const int next = openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    relative += component + "/";
  }
  ASSERT_GT(m_dir.string().size() + relative.size(), static_cast<std::size_t>(PATH_MAX));
  // Kept so that the current folder can be restored by descriptor after each change.
  const int home = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);

  ASSERT_EQ(fchdir(fd), 0);
  std::string error;
  try {
    SaveLinesToFile("Dravik_Flows.txt", std::vector<std::string>{"in the current folder"});
    SaveLinesToFile("./Dravik_Debug.txt", std::vector<std::string>{"dot slash"});
    // Fails on purpose and comes last: had one of the two saves before it thrown, the error text
    // compared below would name that file instead.
    SaveLinesToFile("missing/f.txt", std::vector<std::string>{"x"});
  } catch (const FileCreateError& e) {
    error = e.what();
  }
  EXPECT_EQ(error,
            std::string("Datei \"missing/f.txt\" kann nicht erstellt werden. ") + std::strerror(ENOENT));

  ASSERT_EQ(fchdir(home), 0);
  const std::string longPath = (m_dir / relative).string() + "long.txt";
  EXPECT_NO_THROW(SaveLinesToFile(longPath, std::vector<std::string>{"a path longer than PATH_MAX"}));
  // From here the path is relative, yet still longer than PATH_MAX by itself.
  ASSERT_EQ(chdir(m_dir.c_str()), 0);
  EXPECT_NO_THROW(SaveLinesToFile(relative + "relative.txt", std::vector<std::string>{"relative"}));
  ASSERT_EQ(fchdir(home), 0);

  // Reads through the descriptor of the deepest folder, since an ordinary open by full path would
  // fail. A missing file gives an empty text and so fails the comparison.
  auto read = [fd](const char* name) {
    std::string text;
    const int file = openat(fd, name, O_RDONLY | O_CLOEXEC);
    char buffer[256];
    for (ssize_t n; file >= 0 && (n = ::read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    if (file >= 0) close(file);
    return text;
  };
  EXPECT_EQ(read("Dravik_Flows.txt"), "in the current folder\r\n");
  EXPECT_EQ(read("Dravik_Debug.txt"), "dot slash\r\n");
  EXPECT_EQ(read("long.txt"), "a path longer than PATH_MAX\r\n");
  EXPECT_EQ(read("relative.txt"), "relative\r\n");
  close(fd);
  close(home);
  const int top = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  RemoveTree(top, component.c_str());
  unlinkat(top, component.c_str(), AT_REMOVEDIR);
  close(top);
}

TEST_F(TextFileTest, AFailedSaveLeavesTheOldFileUntouched) {
  // A folder in the file's place: the text is written, but cannot replace it.
  fs::create_directories(Path("taken/inside"));
  // A folder that is not empty cannot be replaced by renaming a file over it.
  EXPECT_THROW(SaveLinesToFile(Path("taken"), std::vector<std::string>{"x"}), FileCreateError);
  EXPECT_TRUE(fs::is_directory(Path("taken/inside")));
  EXPECT_EQ(Entries(), std::vector<std::string>{"taken"});

  // A write that fails half-way (the file size limit stops root as well).
  Write(Path("f.txt"), "old contents\r\n");
  std::vector<std::string> lines(20000, std::string(60, 'z'));  // about 1.2 MB
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG, which the
  // save can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. At 62 bytes a
  // line, 200000 bytes are reached after about 3200 of the 20000 lines.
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
  // Limit and handler go back before the remaining checks, as they would otherwise affect every
  // later write in this process.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(raised);
  EXPECT_EQ(Read(Path("f.txt")), "old contents\r\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"f.txt", "taken"}));
}

// What stands in the file's place is looked at, never followed: a link is replaced by the file and
// the file it points to stays as it was; set-id bits are never passed on; a FIFO is refused at once.
TEST_F(TextFileTest, ALinkOrASetIdFileInTheWayIsReplacedNeverFollowedOrCopied) {
  // A fixed umask makes the mode of a new file predictable: 0666 without 022 is 0644.
  const mode_t mask = umask(022);
  Write(Path("setuid"), "a program");
  ASSERT_EQ(chmod(Path("setuid").c_str(), 04755), 0);
  fs::create_symlink(Path("setuid"), Path("link.txt"));
  Write(Path("plain.txt"), "old");
  ASSERT_EQ(chmod(Path("plain.txt").c_str(), 06750), 0);

  SaveLinesToFile(Path("link.txt"), std::vector<std::string>{"new"});
  SaveLinesToFile(Path("plain.txt"), std::vector<std::string>{"new"});
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link that was still there and report the
  // program behind it.
  ASSERT_EQ(lstat(Path("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the usual permissions, not those of the file linked to";
  ASSERT_EQ(lstat(Path("plain.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the permissions of the file replaced, without set-id bits";
  EXPECT_EQ(Read(Path("link.txt")), "new\r\n");
  EXPECT_EQ(Read(Path("setuid")), "a program");
  ASSERT_EQ(stat(Path("setuid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);

  // Nobody reads from this FIFO, so a plain blocking open for writing would hang here instead of
  // raising an error.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  try {
    SaveLinesToFile(Path("fifo"), std::vector<std::string>{"x"});
    ADD_FAILURE() << "no error raised";
  } catch (const FileCreateError& e) {
    EXPECT_EQ(e.English(),
              "cannot write the file \"" + Path("fifo") +
                  "\": it is not a regular file (a FIFO, socket or device): name a regular file");
  }
  ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  umask(mask);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"fifo", "link.txt", "plain.txt", "setuid"}));
}

TEST_F(TextFileTest, DebugListWithDroppedLinesBeginsWithHeaderAndNotice) {
  // Holds three lines. Of the five added, the header and "a" are dropped, leaving b, c and d, so
  // saving has to put the header back ahead of the notice.
  TLineList debug(3);
  for (const char* line : {kDebugHeaderLine.data(), "a", "b", "c", "d"}) debug.Add(line);
  ASSERT_EQ(debug.Dropped(), 2u);
  SaveDebugListToFile(Path("d.txt"), debug);
  EXPECT_EQ(Read(Path("d.txt")),
            std::string(kDebugHeaderLine) + "\r\n" + DroppedDebugLinesNotice(2, 3) + "\r\nb\r\nc\r\nd\r\n");

  // Nothing is dropped here, so the list still holds its own header, which must appear once and
  // not be added again.
  TLineList complete;
  for (const char* line : {kDebugHeaderLine.data(), "a"}) complete.Add(line);
  SaveDebugListToFile(Path("d.txt"), complete);
  EXPECT_EQ(Read(Path("d.txt")), std::string(kDebugHeaderLine) + "\r\na\r\n")
      << "no notice when nothing was dropped";
}

}  // namespace
}  // namespace dravik
