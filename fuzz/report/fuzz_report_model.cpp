// Fuzz entry: datagrams (framed as for the datagram-sequence target) through one checker, then the
// report model with its findings and exporter health, rendered as text and as JSON. Invariants: the
// JSON document parses and carries the model's sender figures; the text report is printable lines
// only (names and values from the network escaped), whatever the datagrams held. One sender text
// carries an escape byte, as an interface name in a scoped IPv6 address could.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "common/CheckerInvariants.h"
#include "common/SequenceCheck.h"
#include "report/JsonReport.h"
#include "report/ReportModel.h"
#include "report/TextReport.h"

namespace {
constexpr std::string_view kSenders[4] = {"192.0.2.10", "192.0.2.11", "2001:db8::a", "fe80::1%e\x1b[2Jth0"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::Require;
  dravik::fuzz::SequenceCheck run;
  run.Run(data, size, kSenders);
  dravik::TSFlowThread& checker = run.checker;
  const dravik::TRuleCounters& counters = run.counters;

  dravik::TReportModel model;
  model.SetResults(counters, checker.IPs(), checker.SourceIP(), checker.Findings(), checker.Health());
  model.FlowLines = &checker.Flows();

  std::ostringstream text;
  dravik::WriteTextReport(text, model);
  for (unsigned char c : text.str())
    Require(c == '\n' || (c >= 0x20 && c != 0x7F), "the text report is printable lines");

  nlohmann::json json;
  try {
    json = nlohmann::json::parse(dravik::JsonReportText(model));
  } catch (const std::exception&) {
    Require(false, "the JSON report parses");
  }
  Require(json.at("other_senders_datagrams").get<std::uint64_t>() == model.OtherSenders,
          "JSON other senders");
  Require(json.at("senders").size() == model.Senders.size(), "JSON senders");
  return 0;
}
