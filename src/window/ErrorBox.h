#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace dravik {

/// Shows the message of an error that escaped a window handler, in the standard critical message
/// box; the program goes on.
void ShowErrorBox(QWidget* parent, const QString& message);

/// Replaces how ShowErrorBox reports (nullptr restores the message box). Lets tests observe the
/// messages without a modal box blocking them.
using ErrorBoxHook = std::function<void(QWidget* parent, const QString& message)>;
void SetErrorBoxHook(ErrorBoxHook hook);

}  // namespace dravik
