#pragma once
// halvo-loader --serve: the line's web server, over the history that is
// configured (the central one, else this PC's), opened only to read. It
// answers the page's files and the API (app/LineApi.h), and pushes
// /api/line's document as server-sent events (/api/events, one compact JSON
// document per event) to every page whenever it changes: at once on a PostgreSQL notification, else as it looks, every
// 250 ms on SQLite and every second on PostgreSQL (a station's heartbeat
// growing old is a change too). While the history cannot be read the event
// is the API's error document instead. It never talks to a station and
// never writes.
//
// Every answer carries a Content-Security-Policy of default-src 'self': the
// page runs no inline script and fetches nothing from elsewhere.

#include <QHostAddress>
#include <QString>

#include <functional>

namespace halvo {

struct ServeSetup {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 8470;
    bool local = false;      // this PC's history even when a central one is set
    QString pageFolder;      // the page's files (index.html, line.js, line.css)
    QString chartFolder;     // Chart.js as Debian installs it
};

// Parses "[ADDRESS:]PORT" ("8470", "0.0.0.0:8470", "[::1]:8470").
bool ParseServeAddress(const QString& text, ServeSetup* setup);

// Serves until SIGINT or SIGTERM; the exit status.
int RunLineServer(const ServeSetup& setup);

} // namespace halvo
