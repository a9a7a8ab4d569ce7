#pragma once
// The station's window: the line at a glance, from a metre away. Above, the
// image of the shift (file, CRC-16, the version it names) and the counts (done,
// failed, yield, amplifiers per hour); in the middle a board of tiles, one per
// port seen, each with the port, the amplifier's USB serial string, the phase,
// a progress bar, the elapsed time and the result in colour (done green, failed
// red with the meaning of its code, working neutral); below, the last results
// as a table. Stop ends the station after the running jobs; a second press asks
// and then aborts them (-4). Closing the window is Stop.
//
// A view of the station (line/Station.h): it owns no job, it shows what the
// station's followers hear and forwards the operator's Stop. Controls carry
// object names so that tests find them: tiles "tile-PORT", and within each
// "tile-PORT-port", "-serial", "-phase", "-progress", "-elapsed", "-result",
// "-meaning".

#include "app/WindowModule.h"
#include "core/Dialogs.h"
#include "line/Station.h"
#include "line/StationRun.h"

#include <QColor>
#include <QWidget>

#include <map>
#include <memory>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QGridLayout;

namespace halvo {

class StationWindow : public QWidget, public StationFollower {
public:
    StationWindow(Station& station, const StationShown& shown, Dialogs& dialogs, QWidget* parent = nullptr);
    ~StationWindow() override;

    // The colours of a tile by its state: done green, failed red, working
    // neutral, an empty port paler still.
    static QColor StateColour(PortState state);
    // The rows the results table keeps.
    static constexpr int kResultRows = 200;

    // The Stop button: Stop, then (after a confirmation) abort.
    void StopClick();

    void portChanged(const StationPort& port) override;
    void jobEnded(const StationPort& port) override;
    void said(const QString& text) override;
    void stopping(bool aborting) override;
    void ended() override;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    struct Tile {
        QFrame* frame = nullptr;
        QLabel* port = nullptr;
        QLabel* serial = nullptr;
        QLabel* phase = nullptr;
        QProgressBar* progress = nullptr;
        QLabel* elapsed = nullptr;
        QLabel* result = nullptr;
        QLabel* meaning = nullptr;   // a failed job's: what its code means
    };

    void BuildControls(const StationShown& shown);
    Tile& TileOf(const StationPort& port);
    void ShowTile(Tile& tile, const StationPort& port);
    void ShowCounts();
    // Each second while a job runs: the elapsed times and the rate.
    void SecondsTick();

    Station& station_;
    Dialogs& dialogs_;
    QLabel* File = nullptr;
    QLabel* Crc = nullptr;
    QLabel* Version = nullptr;
    QLabel* Release = nullptr;   // the image's SHA-256 and its signature
    QLabel* Done = nullptr;
    QLabel* Failed = nullptr;
    QLabel* Yield = nullptr;
    QLabel* PerHour = nullptr;
    QWidget* Board = nullptr;
    QGridLayout* BoardGrid = nullptr;
    QTableWidget* Results = nullptr;
    QLabel* Message = nullptr;
    QPushButton* BtnStop = nullptr;
    std::map<QString, Tile> tiles_;
    std::unique_ptr<Timer> seconds_;
    bool over_ = false;
};

} // namespace halvo
