// The dravik program: start-up of the shared units, the one lock, the window, and shutdown.
#include <QApplication>
#include <QMessageBox>
#include <clocale>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/Startup.h"
#include "app/TerminationSignals.h"
#include "app/WindowCommandLine.h"
#include "window/TForm1.h"

int main(int argc, char* argv[]) {
  // --help and --version need no display and start nothing.
  if (auto answered = dravik::AnswerWindowCommandLine(argc, argv, std::cout, std::cerr)) return *answered;

  // The shared units read the user's locale (time and number formats), as the GUI toolkit would set it.
  std::setlocale(LC_ALL, "");

  // The shared units start first, in their fixed order, while no other thread of the program exists
  // (they write globals without a lock); a failing one ends the program's start.
  try {
    dravik::RunStartup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    QApplication app(argc, argv);
    // On a platform without a screen nobody could close a modal box, and the program would hang.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
      QMessageBox::critical(nullptr, QStringLiteral("Dravik"), QString::fromUtf8(e.what()));
    }
    return 1;
  }

  // PacketLock exists before the window and outlives it: the window's handlers take it.
  auto packetLock = std::make_unique<std::recursive_mutex>();

  // The application object, then the window: its creation lists the local addresses and creates
  // the checker.
  QApplication app(argc, argv);
  auto form = std::make_unique<dravik::TForm1>(*packetLock);
  form->show();
  // kill, Ctrl+C or a closed terminal end the program as closing the window does.
  dravik::QuitOnTerminationSignals(app);

  // The message loop runs until the window is closed.
  const int exitCode = app.exec();

  // Shutdown: the window goes first (closing its socket; nothing is saved), then the shared units
  // in reverse order, then PacketLock.
  form.reset();
  dravik::RunShutdown();
  packetLock.reset();
  return exitCode;
}
