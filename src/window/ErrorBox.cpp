#include "window/ErrorBox.h"

#include <QMessageBox>

namespace dravik {

namespace {
ErrorBoxHook& Hook() {
  static ErrorBoxHook hook;
  return hook;
}
}  // namespace

void ShowErrorBox(QWidget* parent, const QString& message) {
  if (Hook()) {
    Hook()(parent, message);
    return;
  }
  QMessageBox::critical(parent, QStringLiteral("Dravik"), message);
}

void SetErrorBoxHook(ErrorBoxHook hook) { Hook() = std::move(hook); }

}  // namespace dravik
