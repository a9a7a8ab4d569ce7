// halvo-grab-screen FILE.png: saves what the X display in DISPLAY shows, the
// whole screen, as a PNG. tools/station-screenshot takes the station's window
// with it under a virtual X server.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: halvo-grab-screen FILE.png\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "halvo-grab-screen: cannot take or save the screen\n");
        return 1;
    }
    return 0;
}
