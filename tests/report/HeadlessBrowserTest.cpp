// The browser harness itself: it must see what a page shows, and catch a page that reaches for the
// network or throws, or the report tests that rely on it would prove nothing.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/BrowserTest.h"

namespace dravik::test {
namespace {

class HeadlessBrowserTest : public BrowserTest {
 protected:
  RenderedPage Render(const std::string& html) {
    return RenderInChromium(WritePage(html), (m_dir / "browser").string(), 800, 600);
  }
};

TEST_F(HeadlessBrowserTest, QuietPageGivesItsDomScreenshotAndOneA4PageAndNothingElse) {
  RenderedPage page = Render(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title></head>"
      "<body><h1 id=\"x\">Hello &amp; welcome</h1><svg width=\"10\" height=\"10\"></svg></body></html>");
  EXPECT_NE(page.dom.find("<h1 id=\"x\">Hello &amp; welcome</h1>"), std::string::npos) << page.dom;
  std::ifstream png(page.screenshotPath, std::ios::binary);
  char signature[8] = {};
  png.read(signature, 8);
  EXPECT_EQ(std::string(signature + 1, 3), "PNG") << page.screenshotPath;
  EXPECT_EQ(page.pdfPages, 1);
  EXPECT_TRUE(page.pageRequests.empty());
  EXPECT_TRUE(page.consoleMessages.empty()) << page.browserLog;
}

TEST_F(HeadlessBrowserTest, RequestsOfThePageAndScriptErrorsAreCaught) {
  RenderedPage page = Render(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
      "<img src=\"http://127.0.0.1:9/dravik-probe.png\">"
      "<link rel=\"stylesheet\" href=\"https://style.invalid/probe.css\">"
      "<script>throw new Error('dravik probe failure');</script>"
      "<div style=\"break-before:page\">second page</div></body></html>");
  auto requested = [&](const std::string& url) {
    for (const std::string& u : page.pageRequests)
      if (u == url) return true;
    return false;
  };
  EXPECT_TRUE(requested("http://127.0.0.1:9/dravik-probe.png"));
  EXPECT_TRUE(requested("https://style.invalid/probe.css"));
  bool sawError = false;
  for (const std::string& line : page.consoleMessages)
    sawError = sawError || line.find("Uncaught Error: dravik probe failure") != std::string::npos;
  EXPECT_TRUE(sawError) << page.browserLog;
  EXPECT_EQ(page.pdfPages, 2);
}

// Where Chromium has no sandbox it can use (no unprivileged user namespaces, no setuid helper), it
// refuses to start; the harness must then render without one instead of failing every browser test.
TEST_F(HeadlessBrowserTest, ABrowserWithoutAUsableSandboxRendersWithoutOne) {
  const std::string real = *FindChromium();
  const std::string calls = (m_dir / "calls.txt").string();
  const std::string wrapper = (m_dir / "chromium-without-sandbox").string();
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "echo \"$*\" >> '" << calls << "'\n"
                         << "case \" $* \" in *\" --no-sandbox \"*) exec '" << real << "' \"$@\" ;; esac\n"
                         << "echo 'FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox! If this is a "
                            "Debian system, please install the chromium-sandbox package to solve this "
                            "problem.' >&2\n"
                         << "exit 1\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ::setenv("DRAVIK_CHROMIUM", wrapper.c_str(), 1);
  RenderedPage page;
  try {
    page = Render("<!DOCTYPE html><html><body><p id=\"s\">sandbox or not</p></body></html>");
  } catch (...) {
    ::unsetenv("DRAVIK_CHROMIUM");
    throw;
  }
  ::unsetenv("DRAVIK_CHROMIUM");
  EXPECT_NE(page.dom.find("<p id=\"s\">sandbox or not</p>"), std::string::npos) << page.browserLog;
  std::ifstream in(calls);
  std::vector<std::string> runs;
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  ASSERT_FALSE(runs.empty());
  EXPECT_NE(runs.back().find("--no-sandbox"), std::string::npos);
  // An ordinary user tries the sandbox first; root never has one.
  EXPECT_EQ(runs.size(), ::geteuid() == 0 ? 1u : 2u);
}

}  // namespace
}  // namespace dravik::test
