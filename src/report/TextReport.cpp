/*
 * Turns a finished report model into plain text on a stream. WriteTextReport fixes the order of
 * the sections and puts the blank lines between them, while each section writer ends its own lines
 * and can be called alone. FindingHeadline, FirstSeenText and UtcDateTimeText return pieces of a
 * line without a newline. The model is only read; what carries over from one writer to the next is
 * the stream's formatting, such as alignment and precision.
 */
#include "report/TextReport.h"

#include <ctime>
#include <iomanip>
#include <ostream>

#include "base/Plural.h"
#include "environment/DisplayText.h"

namespace dravik {

// Milliseconds are reduced to whole seconds before formatting. gmtime_r fills the local tm, so
// concurrent calls share no buffer. With a four-digit year the text is 23 characters, well within
// buf.
std::string UtcDateTimeText(TDateTime utc) {
  std::time_t seconds = static_cast<std::time_t>(UnixSecondOfMs(DateTimeToUnixMs(utc)));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string FindingHeadline(const TFinding& f) {
  // Rule 0 stands for datagrams that could not be decoded, so no rule name is looked up for it.
  std::string line = f.Rule == 0 ? std::string("not decodable")
                                 : "rule " + std::to_string(f.Rule) + " (" + RuleName(f.Rule) + ")";
  line += ": " + std::to_string(f.Count) + " " + UnitName(f.Unit, f.Count);
  line += std::string(", ") + FindingKindText(f.Kind);
  return line;
}

std::string FirstSeenText(const TFinding& f) {
  // The time is always given; an empty sender or a packet number of 0 means unknown and leaves its
  // part out.
  std::string text = UtcDateTimeText(f.FirstSeen);
  if (!f.FirstSender.empty()) text += " from " + f.FirstSender;
  if (f.FirstPacket != 0) text += ", packet " + std::to_string(f.FirstPacket);
  return text;
}

void WriteRuleTable(std::ostream& out, const TRuleCounters& c) {
  constexpr int kCaptionWidth = 28, kOkWidth = 12, kFailedWidth = 10;
  // Totals ("Samples:", "Flows:") have no failed column.
  auto row = [&](const std::string& caption, std::int32_t ok, const std::string& failed) {
    // setw holds for the next output alone and pads without cutting, whereas left and right stay
    // set until changed. That is why the alignment is switched twice in each row.
    out << std::left << std::setw(kCaptionWidth) << caption << std::right << std::setw(kOkWidth)
        << CountOf(ok);
    // A space of its own, so that ten-digit counts of a long run never run into one number.
    if (!failed.empty()) out << ' ' << std::setw(kFailedWidth - 1) << failed;
    out << '\n';
  };
  out << std::left << std::setw(kCaptionWidth) << "Veltrix Compatibility" << std::right << std::setw(kOkWidth)
      << "ok" << std::setw(kFailedWidth) << "failed" << '\n';
  for (int rule = 1; rule <= 8; ++rule) {
    if (rule == 4) row("    Samples:", c.allsamples, "");
    if (rule == 6) row("    Flows:", c.allflows, "");
    // Rules count from 1 and the captions from 0, so rule 4 takes kRuleCaptions[3].
    row(kRuleCaptions[rule - 1], c.Ok(rule), std::to_string(CountOf(c.Failed(rule))));
  }
}

void WriteFindings(std::ostream& out, const TReportModel& model) {
  out << "Findings (largest loss first)\n";
  if (model.Findings.empty()) {
    out << "  none: nothing failed\n";
    return;
  }
  int n = 0;
  for (const TFinding& f : model.Findings) {
    // Padding on the left relies on right alignment, which is the stream's default and also what
    // WriteRuleTable leaves behind.
    out << std::setw(3) << ++n << ". " << FindingHeadline(f) << '\n';
    out << "     Seen:     " << f.Value << '\n';
    out << "     Meaning:  " << f.Meaning << '\n';
    out << "     Change:   " << f.Advice << '\n';
    out << "     First:    " << FirstSeenText(f) << '\n';
  }
}

void WriteHealth(std::ostream& out, const TReportModel& model) {
  out << "Exporter health\n";
  if (model.Health.Lines.empty()) out << "  nothing to report\n";
  for (const std::string& line : model.Health.Lines) out << "  " << line << '\n';
}

void WriteSourceLines(std::ostream& out, const TCheckSource& s) {
  if (s.SourceKind == TCheckSource::Kind::Capture) {
    // Names and notes may come from a report read back (merge), so they cannot move the cursor.
    out << "Capture: " << EscapeControlBytes(s.CaptureFile) << " (" << EscapeControlBytes(s.LinkName) << ", "
        << Plural(s.Packets, "packet", "packets") << ")\n";
    // UnreadFrom is 0 when the capture was read to its end.
    if (s.UnreadFrom != 0)
      out << "Not read: packet " << s.UnreadFrom
          << " and everything after it (the capture is damaged there)\n";
    out << "Datagrams checked: " << s.Datagrams << " (UDP to " << PortText(s) << ")\n";
  } else {
    // A fractional duration is rounded to whole seconds: 59.6 prints as 60. Both fixed and the
    // precision of 0 remain set on the stream afterwards.
    out << "Listening: " << EscapeControlBytes(ListenedOn(s)) << " for " << std::fixed << std::setprecision(0)
        << s.DurationSeconds << " s\n";
    // Whatever the datagrams turn out to be (NetFlow, say): counted as checked, not as sFlow.
    out << "Datagrams checked: " << s.Datagrams << '\n';
  }
  for (const std::string& note : s.Notes) out << EscapeControlBytes(note) << '\n';
}

void WriteTextReport(std::ostream& out, const TReportModel& model) {
  WriteSourceLines(out, model.Source);
  out << '\n';
  WriteRuleTable(out, model.Counters);
  out << '\n';
  WriteFindings(out, model);
  out << '\n';
  WriteHealth(out, model);
  out << "\nUDP Packets received (SrcIP:#)\n";
  // A sender's text may carry a scope's interface name, which may hold any byte but '/', ':' and spaces.
  for (const TSenderCount& sender : model.Senders)
    out << EscapeControlBytes(sender.Address) << ": " << sender.Count << '\n';
  if (model.OtherSenders > 0) out << kOtherSendersCaption << ": " << model.OtherSenders << '\n';
  out << "\nVerdict: " << model.Verdict.Text << '\n';
  // Collects the failures for one closing line, with a comma before each entry but the first: rule
  // 5 failing 274 times and two undecodable datagrams give "Failed: rule 5 (Source ID / Sequence)
  // 274 times, 2 datagrams not decodable". With no failure the line is left out.
  std::string failed;
  for (int rule = 1; rule <= 8; ++rule) {
    if (model.Counters.Failed(rule) == 0) continue;
    failed += (failed.empty() ? "" : ", ") + ("rule " + std::to_string(rule) + " (" + RuleName(rule) + ") ") +
              Plural(CountOf(model.Counters.Failed(rule)), "time", "times");
  }
  if (model.Undecodable > 0)
    failed +=
        (failed.empty() ? "" : ", ") + Plural(model.Undecodable, "datagram", "datagrams") + " not decodable";
  if (!failed.empty()) out << "Failed: " << failed << '\n';
}

}  // namespace dravik
