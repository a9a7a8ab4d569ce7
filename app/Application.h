#pragma once
// The application object of a run, made in one place from its mode's kind
// (app/modes/Mode.h): none, Qt Core alone, or a window's QApplication, which
// the window part makes (app/WindowModule.h) once it is loaded, and it is
// loaded only then.

#include <QCoreApplication>

#include <memory>
#include <optional>

namespace halvo {

struct Mode;
struct WindowModule;

struct Application {
    std::unique_ptr<QCoreApplication> app;   // null for a mode that needs none
    const WindowModule* windows = nullptr;   // the window part, when the run shows a window
};

// Null when the window mode's part cannot be loaded: said on standard error,
// the run ends with exit status 2. A run that shows a window only when there
// is a display (a batch run, a station) goes on without one then, and says
// why on standard error.
std::optional<Application> MakeApplication(const Mode& mode, int& argc, char** argv);

} // namespace halvo
