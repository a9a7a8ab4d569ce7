// A process that watches the HID devices through HidapiController and tells
// what it sees, one line each on standard output:
//   "+ PORT NODE SERIAL"  an arrival, with the device's USB port and serial string
//   "- PORT NODE"         a removal
//   "ready"               once the devices present at start have been told
// It ends when its standard input closes. The end-to-end tests start several at
// once under one testbed, as the program's workers run.

#include "link/hidapi/HidapiController.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void Say(const std::string& line)
{
    // One write per line: the reader takes lines as they come.
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

std::string OrDash(const std::string& text)
{
    return text.empty() ? std::string("-") : text;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    halvo::HidapiController controller;
    controller.setEvents({
        [](const halvo::HidDevicePtr& d) {
            Say("+ " + OrDash(d->port()) + " " + d->location() + " " + OrDash(d->serialNumber()));
        },
        [](const halvo::HidDevicePtr& d) { Say("- " + OrDash(d->port()) + " " + d->location()); },
        {},
    });
    controller.start();
    if (!controller.watchError().empty()) {
        std::fprintf(stderr, "%s\n", controller.watchError().c_str());
        return 1;
    }
    // The arrivals of the first look are already posted, so this comes after them.
    QMetaObject::invokeMethod(&app, [] { Say("ready"); }, Qt::QueuedConnection);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char scratch[64];
        if (::read(STDIN_FILENO, scratch, sizeof scratch) <= 0)
            app.quit();
    });
    return app.exec();
}
