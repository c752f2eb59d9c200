#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Startup.h"
#include "environment/NoxTimezone.h"
#include "environment/ZetGlobals.h"
#include "testsupport/EnvironmentSupport.h"

extern char** environ;

namespace dravik {
namespace {

using test::ReadBytes;
using test::ScopedEnv;
using test::TempFolder;

TEST(StartupChain, StartsEveryUnitAndShutsThemDownAgain) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  RunStartup();
  ASSERT_TRUE(SystemTimeZones);
  ASSERT_NE(LocalTimeZone, nullptr);
  EXPECT_EQ(LocalTimeZone->EnglishName, "Europe/Berlin");
  EXPECT_EQ(RegistryRoot, "\\software\\Nox\\Veltrix\\");
  EXPECT_EQ(ProductName, "Veltrix");
  EXPECT_EQ(VersionText, "1.1.2.0");  // this test program carries the version note too
  EXPECT_TRUE(GlobalsLock);

  RunShutdown();
  EXPECT_FALSE(SystemTimeZones);
  EXPECT_EQ(LocalTimeZone, nullptr);
  EXPECT_EQ(RegistryRoot, "");
  EXPECT_EQ(ProductName, "");
  EXPECT_FALSE(GlobalsLock);
}

TEST(StartupChain, MissingTimeZoneDatabaseEndsTheStartBeforeAnyLaterUnit) {
  TempFolder folder;
  ScopedEnv tzdir("TZDIR", folder.Str() + "/no-zoneinfo");
  try {
    RunStartup();
    RunShutdown();
    FAIL() << "started without a time-zone database";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("init NoxTimezone: the time-zone database folder \"" +
                                                       folder.Str() + "/no-zoneinfo\" cannot be read"))
        << e.what();
  }
  EXPECT_FALSE(SystemTimeZones);
  EXPECT_EQ(RegistryRoot, "");  // the later units never started
  EXPECT_EQ(ProductName, "");
}

#ifdef DRAVIK_EXECUTABLE
// Runs the dravik program with extra environment variables; gives its exit status and stderr.
struct RunResult {
  int exitStatus = -1;
  std::string errors;
  std::string output;
};

RunResult RunDravik(const std::vector<std::string>& extraEnvironment, const std::string& errorFile,
                    std::vector<std::string> args = {}, const std::string& outputFile = "/dev/null") {
  std::vector<std::string> entries = extraEnvironment;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);  // later duplicates lose
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = DRAVIK_EXECUTABLE;
  std::vector<char*> argv{program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (spawned != 0) return result;

  // A start that fails must end by itself; give it ten seconds before calling it a hang.
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.errors = "dravik did not end within 10 s";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.errors = ReadBytes(errorFile);
  if (outputFile != "/dev/null") result.output = ReadBytes(outputFile);
  return result;
}

TEST(DravikProgram, FailedStartPrintsTheStepsMessageAndExitsNonZero) {
  TempFolder folder;
  std::string missing = folder.Str() + "/no-zoneinfo";
  RunResult run = RunDravik({"TZDIR=" + missing, "QT_QPA_PLATFORM=offscreen"}, folder.Str() + "/stderr.txt");
  EXPECT_NE(run.exitStatus, 0) << run.errors;
  EXPECT_NE(run.exitStatus, -1) << run.errors;
  EXPECT_NE(
      run.errors.find("init NoxTimezone: the time-zone database folder \"" + missing + "\" cannot be read"),
      std::string::npos)
      << run.errors;
}

// --version and --help are answered before the window or any display is needed: the X11 platform
// without a display would end the program otherwise. Qt's own options may stand beside them.
TEST(DravikProgram, VersionAndHelpNeedNoDisplay) {
  TempFolder folder;
  const std::vector<std::string> noDisplay{"QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY="};
  const std::string err = folder.Str() + "/stderr.txt", out = folder.Str() + "/stdout.txt";

  RunResult version = RunDravik(noDisplay, err, {"-platform", "xcb", "--version"}, out);
  EXPECT_EQ(version.exitStatus, 0) << version.errors;
  EXPECT_EQ(version.output, std::string("dravik ") + DRAVIK_VERSION + "\n");
  EXPECT_EQ(version.errors, "");

  RunResult help = RunDravik(noDisplay, err, {"--help"}, out);
  EXPECT_EQ(help.exitStatus, 0) << help.errors;
  EXPECT_NE(help.output.find("Usage: dravik [OPTIONS]"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;

  // Without those options the program does need the display, and says so.
  RunResult window = RunDravik(noDisplay, err, {}, out);
  EXPECT_NE(window.exitStatus, 0);
}

// True once the process catches sig (its handler is installed), from /proc/<pid>/status.
bool CatchesSignal(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// kill (SIGTERM) ends the running window as closing it does: shutdown runs and the status is 0.
TEST(DravikProgram, TerminationSignalEndsTheShownWindowCleanly) {
  TempFolder folder;
  const std::string errorFile = folder.Str() + "/stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = DRAVIK_EXECUTABLE, platform = "-platform", offscreen = "offscreen";
  char* argv[] = {program.data(), platform.data(), offscreen.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The handler is installed once the window is shown.
  int status = 0;
  bool shown = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline && waitpid(pid, &status, WNOHANG) == 0;) {
    if ((shown = CatchesSignal(pid, SIGTERM))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!shown) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the window did not come up: " << ReadBytes(errorFile);
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  bool ended = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;) {
    if ((ended = waitpid(pid, &status, WNOHANG) == pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "dravik did not end within 10 s of SIGTERM";
  }
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << ReadBytes(errorFile);
}
#endif

}  // namespace
}  // namespace dravik
