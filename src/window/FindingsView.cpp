#include "window/FindingsView.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>
#include <sstream>

#include "report/TextReport.h"

namespace dravik {

namespace {
/// Causes a failed count's tooltip names at most.
constexpr int kTooltipCauses = 3;

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

FindingsView::FindingsView(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FindingsView"));
  setWindowTitle(QStringLiteral("Dravik - Findings"));
  setModal(false);
  resize(720, 480);
  auto* layout = new QVBoxLayout(this);
  m_verdict = new QLabel(this);
  m_verdict->setObjectName(QStringLiteral("FindingsVerdict"));
  m_verdict->setWordWrap(true);
  QFont bold = m_verdict->font();
  bold.setBold(true);
  m_verdict->setFont(bold);
  m_text = new QPlainTextEdit(this);
  m_text->setObjectName(QStringLiteral("FindingsText"));
  m_text->setReadOnly(true);
  m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(m_verdict);
  layout->addWidget(m_text);
}

void FindingsView::Show(const TReportModel& model) {
  m_verdict->setText(QStringLiteral("Verdict: ") + (model.Verdict.Text.empty()
                                                        ? QStringLiteral("nothing checked yet")
                                                        : FromUtf8(model.Verdict.Text)));
  std::ostringstream out;
  WriteFindings(out, model);
  out << '\n';
  WriteHealth(out, model);
  const int scroll = m_text->verticalScrollBar()->value();
  m_text->setPlainText(FromUtf8(out.str()));
  m_text->verticalScrollBar()->setValue(scroll);
}

QString FindingsView::Text() const { return m_verdict->text() + QLatin1Char('\n') + m_text->toPlainText(); }

QString FailedCountTooltip(const TReportModel& model, int rule) {
  QStringList lines;
  int more = 0;
  for (const TFinding& f : model.Findings) {
    if (f.Rule != rule) continue;
    if (lines.size() == kTooltipCauses) {
      ++more;
      continue;
    }
    lines << FromUtf8(
        f.Value + ": " + std::to_string(f.Count) + " " + UnitName(f.Unit, f.Count) +
        (f.Kind == TFindingKind::Loss ? std::string() : " (" + std::string(FindingKindName(f.Kind)) + ")"));
  }
  if (more > 0) lines << QStringLiteral("and %1 more (see Findings)").arg(more);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace dravik
