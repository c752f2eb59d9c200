#pragma once

// The fixture of tests that render pages in headless Chromium: skipped with the reason where the
// browser is missing, and a private folder per test for the page and the browser's files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/HeadlessBrowser.h"

namespace dravik::test {

/// How often `what` stands in `text`, overlapping ones included.
inline std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = ChromiumMissingReason(); !reason.empty()) GTEST_SKIP() << reason;
    // A private folder per test and run: several suites may run these tests at the same time.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string pattern =
        (std::filesystem::temp_directory_path() /
         ("dravik_" + std::string(test->test_suite_name()) + "_" + test->name() + "-XXXXXX"))
            .string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "cannot make " << pattern;
    m_dir = pattern;
  }
  void TearDown() override {
    if (!m_dir.empty() && !std::getenv("DRAVIK_KEEP_BROWSER_OUTPUT")) std::filesystem::remove_all(m_dir);
  }

  /// Writes the page into the test's folder; returns its path.
  std::string WritePage(const std::string& html, const std::string& name = "page.html") {
    const std::string path = (m_dir / name).string();
    std::ofstream(path) << html;
    return path;
  }

  /// Renders one of our report pages, which must ask for nothing and log nothing on the console.
  RenderedPage RenderReport(const std::string& html, const std::string& name = "report.html") {
    RenderedPage page = RenderInChromium(WritePage(html, name), (m_dir / "browser").string());
    EXPECT_TRUE(page.pageRequests.empty()) << "the report asked for " << page.pageRequests.front();
    EXPECT_TRUE(page.consoleMessages.empty()) << page.browserLog;
    return page;
  }

  std::filesystem::path m_dir;
};

}  // namespace dravik::test
