// The window part's entry (app/WindowModule.h): the one symbol the program
// looks up in halvo-loader-windows.so.

#include "app/WindowModule.h"

#include "app/Loader1.h"
#include "app/WindowPartBuild.h"
#include "app/QtDialogs.h"
#include "app/StationWindow.h"

#include <QApplication>

namespace halvo {

namespace {

std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, const QString& displayName)
{
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationDisplayName(displayName);
    return app;
}

std::unique_ptr<Dialogs> MakeDialogs()
{
    return std::make_unique<QtDialogs>();
}

std::unique_ptr<QObject> ShowAmpWindow(AmpCore& core, Dialogs& dialogs)
{
    core.setHeadless(IsHeadlessPlatform());
    auto form = std::make_unique<TForm1>(core);
    static_cast<QtDialogs&>(dialogs).setParent(form.get());
    form->show();
    return form;
}

std::unique_ptr<StationFollower> MakeStationWindow(Station& station, const StationShown& shown, Dialogs& dialogs)
{
    auto form = std::make_unique<StationWindow>(station, shown, dialogs);
    static_cast<QtDialogs&>(dialogs).setParent(form.get());
    form->show();
    return form;
}

const WindowModule kWindows{
    .programVersion = HALVO_VERSION,
    .build = WindowPartFingerprint(HALVO_VERSION),
    .makeApplication = MakeApplication,
    .makeDialogs = MakeDialogs,
    .showAmpWindow = ShowAmpWindow,
    .makeStationWindow = MakeStationWindow,
};

} // namespace

} // namespace halvo

extern "C" __attribute__((visibility("default"))) const halvo::WindowModule* halvo_window_module()
{
    return &halvo::kWindows;
}
