#pragma once

#include <QDialog>

#include "report/ReportModel.h"

class QPlainTextEdit;
class QLabel;

namespace dravik {

/// Caption of the window's button that opens the findings view.
inline constexpr const char* kFindingsButtonCaption = "Findings";

/// The findings of the running check in words, beside the window and not modal: the verdict, each
/// cause with what it cost, what it means for Veltrix and what to change on the exporter, and the
/// exporter's health. The window refreshes it at every tally.
class FindingsView : public QDialog {
  Q_OBJECT

 public:
  explicit FindingsView(QWidget* parent = nullptr);
  /// Shows the model's verdict, findings and health; keeps the reader's scroll position.
  void Show(const TReportModel& model);
  /// The text shown, as plain text.
  QString Text() const;

 private:
  QLabel* m_verdict = nullptr;
  QPlainTextEdit* m_text = nullptr;
};

/// The tooltip of a rule's failed count: its top causes with their counts, largest loss first;
/// empty when the rule has no finding.
QString FailedCountTooltip(const TReportModel& model, int rule);

}  // namespace dravik
