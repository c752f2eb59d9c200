#pragma once

// Renders a local HTML file in headless Chromium, the way a reader's browser would, and collects
// what a test needs to judge it: the rendered DOM, a screenshot, an A4 print, every network request
// the page made, and every console message (script errors, blocked loads).
//
// The browser is kept off the network: host names resolve to nothing and every HTTP(S) request,
// loopback included, is sent to a closed loopback port as its proxy, so no packet leaves the
// machine. The requests still show in the browser's network log, which is how a test proves that
// a page asked for nothing.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace dravik::test {

/// What headless Chromium made of one page.
struct RenderedPage {
  std::string dom;                           // the DOM after loading, serialised
  std::string screenshotPath;                // PNG of the first screen (window size below)
  std::string pdfPath;                       // the page printed on A4
  int pdfPages = 0;                          // pages of that print
  std::vector<std::string> pageRequests;     // URLs the page itself asked for
  std::vector<std::string> consoleMessages;  // console lines: script errors, blocked loads, logs
  std::string browserLog;                    // the browser's whole stderr, for failure messages
};

/// The Chromium executable: $DRAVIK_CHROMIUM, else chromium or chromium-browser on the PATH.
inline std::optional<std::string> FindChromium() {
  if (const char* set = std::getenv("DRAVIK_CHROMIUM"); set && *set) {
    if (::access(set, X_OK) == 0) return std::string(set);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

/// Why browser tests are skipped here, or empty when Chromium is present.
inline std::string ChromiumMissingReason() {
  if (FindChromium()) return {};
  return "headless Chromium is not installed (Debian package 'chromium', installed by "
         "scripts/install-deps.sh; or set DRAVIK_CHROMIUM to its path): browser checks skipped";
}

namespace detail {

/// Whether this browser was found to have no usable sandbox here; asked once per process.
inline bool& KnownWithoutSandbox(const std::string& browser) {
  static std::map<std::string, bool> known;
  return known[browser];
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Runs argv with stdout and stderr sent to files; kills it after the timeout. Returns the exit
/// status, or throws when it cannot start or does not end in time.
inline int RunWithTimeout(const std::vector<std::string>& argv, const std::string& stdoutPath,
                          const std::string& stderrPath, std::chrono::seconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Its own process group, so that a timeout ends the browser's helper processes too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error(argv[0] + " did not finish within " + std::to_string(timeout.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Helper processes left behind by the browser go with it.
  ::kill(-pid, SIGKILL);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// URLs of the requests the page made, from a network log. The browser's own background requests
/// (update checks and the like) carry no page origin; those of the page carry the file's origin.
inline std::vector<std::string> PageRequestsFromNetLog(const std::string& netLogPath) {
  std::string text = ReadWholeFile(netLogPath);
  // A log cut off at exit lacks its closing brackets.
  nlohmann::json log = nlohmann::json::parse(text, nullptr, false);
  if (log.is_discarded()) log = nlohmann::json::parse(text + "]}", nullptr, false);
  if (log.is_discarded()) throw std::runtime_error("unreadable network log " + netLogPath);
  int startJob = -1;
  for (const auto& [name, value] : log["constants"]["logEventTypes"].items()) {
    if (name == "URL_REQUEST_START_JOB") startJob = value.get<int>();
  }
  std::vector<std::string> urls;
  for (const auto& event : log["events"]) {
    if (event.value("type", -1) != startJob || !event.contains("params")) continue;
    const auto& p = event["params"];
    std::string initiator = p.value("initiator", "");
    std::string isolation = p.value("network_isolation_key", "");
    bool fromPage = initiator == "null" || initiator.rfind("file:", 0) == 0 ||
                    isolation.find("file://") != std::string::npos;
    if (fromPage) urls.push_back(p.value("url", ""));
  }
  return urls;
}

inline std::vector<std::string> ConsoleLines(const std::string& browserLog) {
  std::vector<std::string> lines;
  std::stringstream in(browserLog);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(":CONSOLE") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

inline int CountPdfPages(const std::string& pdf) {
  int pages = 0;
  for (std::size_t at = pdf.find("/Type /Page"); at != std::string::npos;
       at = pdf.find("/Type /Page", at + 1)) {
    char next = at + 11 < pdf.size() ? pdf[at + 11] : ' ';
    if (next != 's') ++pages;  // "/Type /Pages" is the page tree, not a page
  }
  return pages;
}

}  // namespace detail

/// Loads htmlPath in headless Chromium with a fresh profile below workDir (created), window
/// width x height pixels. Throws when the browser cannot run; call FindChromium first to skip.
inline RenderedPage RenderInChromium(const std::string& htmlPath, const std::string& workDir,
                                     int width = 1240, int height = 1754) {
  auto browser = FindChromium();
  if (!browser) throw std::runtime_error(ChromiumMissingReason());
  namespace fs = std::filesystem;
  fs::remove_all(workDir);
  fs::create_directories(workDir);
  const std::string profile = workDir + "/profile";
  const std::string netLog = workDir + "/netlog.json";
  RenderedPage page;
  page.screenshotPath = workDir + "/screenshot.png";
  page.pdfPath = workDir + "/print.pdf";
  std::vector<std::string> argv = {*browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--disable-dev-shm-usage",
                                   "--disable-breakpad",
                                   "--no-pings",
                                   "--user-data-dir=" + profile,
                                   "--host-resolver-rules=MAP * ~NOTFOUND",
                                   "--proxy-server=127.0.0.1:9",
                                   "--proxy-bypass-list=<-loopback>",
                                   "--log-net-log=" + netLog,
                                   "--enable-logging=stderr",
                                   "--v=0",
                                   "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                   "--hide-scrollbars",
                                   "--screenshot=" + page.screenshotPath,
                                   "--no-pdf-header-footer",
                                   "--print-to-pdf=" + page.pdfPath,
                                   "--dump-dom",
                                   "file://" + fs::absolute(htmlPath).string()};
  // Chromium's sandbox needs unprivileged user namespaces or the setuid helper (Debian's
  // chromium-sandbox); as root, in most containers and chroots, and where a distribution restricts
  // user namespaces it has neither and refuses to start. It then runs without: the pages are our own
  // local files, whose policy forbids every load, and the browser is kept off the network above.
  const bool noSandbox = ::geteuid() == 0 || detail::KnownWithoutSandbox(*browser);
  if (noSandbox) argv.insert(argv.begin() + 1, "--no-sandbox");
  const std::string domPath = workDir + "/dom.html";
  const std::string logPath = workDir + "/browser.log";
  int status = detail::RunWithTimeout(argv, domPath, logPath, std::chrono::seconds(90));
  page.browserLog = detail::ReadWholeFile(logPath);
  if (status != 0 && !noSandbox && page.browserLog.find("No usable sandbox") != std::string::npos) {
    detail::KnownWithoutSandbox(*browser) = true;
    argv.insert(argv.begin() + 1, "--no-sandbox");
    fs::remove_all(profile);
    status = detail::RunWithTimeout(argv, domPath, logPath, std::chrono::seconds(90));
    page.browserLog = detail::ReadWholeFile(logPath);
  }
  if (status != 0) {
    throw std::runtime_error("chromium ended with status " + std::to_string(status) + ":\n" +
                             page.browserLog);
  }
  page.dom = detail::ReadWholeFile(domPath);
  page.pageRequests = detail::PageRequestsFromNetLog(netLog);
  page.consoleMessages = detail::ConsoleLines(page.browserLog);
  page.pdfPages = detail::CountPdfPages(detail::ReadWholeFile(page.pdfPath));
  fs::remove_all(profile);  // some 10 MB per run
  return page;
}

/// Loads a copy of htmlPath in headless Chromium with its content policy taken out and `body` run
/// as a script function at the end of the page; returns the JSON text of what the function
/// returns. For measuring the rendered page (boxes, computed colours); the page itself stays
/// script-free.
inline std::string ProbeInChromium(const std::string& htmlPath, const std::string& workDir,
                                   const std::string& body) {
  namespace fs = std::filesystem;
  std::string html = detail::ReadWholeFile(htmlPath);
  const std::size_t policy = html.find("<meta http-equiv=\"Content-Security-Policy\"");
  if (policy != std::string::npos) html.erase(policy, html.find('>', policy) + 1 - policy);
  const std::size_t end = html.rfind("</body>");
  if (end == std::string::npos) throw std::runtime_error(htmlPath + " has no </body>");
  html.insert(end,
              "<pre id=\"dravik-probe\"></pre><script>document.getElementById('dravik-probe').textContent"
              " = JSON.stringify((function() {" +
                  body + "})());</script>");
  fs::create_directories(workDir);
  const std::string probePath = (fs::path(workDir) / "probe.html").string();
  std::ofstream(probePath, std::ios::binary) << html;
  const RenderedPage page = RenderInChromium(probePath, (fs::path(workDir) / "browser").string());
  const std::string open = "<pre id=\"dravik-probe\">";
  const std::size_t start = page.dom.find(open);
  const std::size_t stop = start == std::string::npos ? start : page.dom.find("</pre>", start);
  if (stop == std::string::npos) throw std::runtime_error("the probe left no result:\n" + page.browserLog);
  std::string text = page.dom.substr(start + open.size(), stop - start - open.size());
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (auto [entity, c] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}}) {
      if (text.compare(i, std::strlen(entity), entity) == 0) {
        out += c;
        i += std::strlen(entity) - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

}  // namespace dravik::test
