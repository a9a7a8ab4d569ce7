#pragma once
// The seam between the program and its window part. The windows (TForm1 and
// the station's window, their dialogs and what only they need) are a plug-in
// module that links Qt Widgets, halvo-loader-windows.so, which only a process
// that shows a window loads (app/Application.h): a headless run, a worker,
// --list or --history maps neither Qt Widgets nor Qt Gui. The module holds no
// engine of its own: it takes the core and the line from the program, which
// exports its symbols, so that there is one of each (the output threads, the
// held signals, the simulated bus). Qt Core only, like the program.

#include <QString>

#include <cstdint>
#include <memory>

class QCoreApplication;
class QObject;

namespace halvo {

class AmpCore;
class Dialogs;
class Station;
class StationFollower;
struct StationShown;

// The application's display names: the windows' titles, and their boxes'.
inline constexpr const char* kWindowCaption = "Halvo Firmware Update Utility V2.25 - Ostrel";
inline constexpr const char* kStationWindowCaption = "Halvo Firmware Update Station V2.25";

// The module's file name, looked for beside the program, then in the
// installed library folder.
inline constexpr const char* kWindowModuleFile = "halvo-loader-windows.so";
// The name of its entry, a function of type WindowModuleEntry.
inline constexpr const char* kWindowModuleEntry = "halvo_window_module";

struct WindowModule {
    // Read before anything else of the table is trusted: the version of
    // halvo-loader the module was built with, and the fingerprint of its
    // build (WindowPartBuild.h). A module of another version, or of another
    // build of this one, is refused.
    const char* programVersion;
    uint64_t build;
    // The QApplication of a process that shows a window, with its display name.
    std::unique_ptr<QCoreApplication> (*makeApplication)(int& argc, char** argv, const QString& displayName);
    // Qt's message box and file-open dialog.
    std::unique_ptr<Dialogs> (*makeDialogs)();
    // Shows the amplifier's window over `core`; `dialogs` (from makeDialogs)
    // show their boxes over it from now on. On a Qt platform without a screen
    // the core is headless: nobody sees the window there, nobody can close
    // it. The window lives as long as the returned object.
    std::unique_ptr<QObject> (*showAmpWindow)(AmpCore& core, Dialogs& dialogs);
    // The station's window, a follower of `station` that shows it, with its
    // boxes from `dialogs` (from makeDialogs) over it.
    std::unique_ptr<StationFollower> (*makeStationWindow)(Station& station, const StationShown& shown,
                                                          Dialogs& dialogs);
};

using WindowModuleEntry = const WindowModule* (*)();

} // namespace halvo
