// The browser harness itself: it must see what a page shows, and catch a page that reaches for the
// network or throws, or the report tests that rely on it would prove nothing.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/HeadlessBrowser.h"

namespace dravik::test {
namespace {

class HeadlessBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = ChromiumMissingReason(); !reason.empty()) GTEST_SKIP() << reason;
    // A private folder per run: several suites may run these tests at the same time.
    std::string pattern =
        (std::filesystem::temp_directory_path() /
         ("dravik_browser_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
          "-XXXXXX"))
            .string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "cannot make " << pattern;
    m_dir = pattern;
  }
  void TearDown() override {
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }
  std::string WritePage(const std::string& html) {
    std::string path = (m_dir / "page.html").string();
    std::ofstream(path) << html;
    return path;
  }
  RenderedPage Render(const std::string& html) {
    return RenderInChromium(WritePage(html), (m_dir / "browser").string(), 800, 600);
  }
  std::filesystem::path m_dir;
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

}  // namespace
}  // namespace dravik::test
