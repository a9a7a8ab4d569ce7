#pragma once
// Recognising the amplifier among the HID devices as they arrive and leave:
// its strings are logged, its USB interface version is read from them, and an
// amplifier that states that version has its firmware versions asked.

#include "core/Jobs.h"
#include "link/Connection.h"

#include <QString>

#include <functional>

namespace halvo {

class Discovery {
public:
    Discovery(Connection& conn, LinkState& link, Timer& mainPump, Jobs& jobs,
              std::function<void(const QString&)> log)
        : conn_(conn), link_(link), mainPump_(mainPump), jobs_(jobs), log_(std::move(log))
    {
    }

    // A device arrived, or was there at start. An amplifier is taken for this
    // program before anything is asked of it; one that another program holds is
    // named with its holder and left alone. A version string that is no number
    // raises EConvertError after what was logged before it.
    void Arrival(const HidDevicePtr& device);
    // A device left, whichever it was: the connection closes, and the lock on
    // that device's node ends.
    void Removal(const HidDevicePtr& device);
    // A device arrived that is not the amplifier this program takes (--amp):
    // an amplifier is named once in the log, and left alone.
    void PassedOver(const HidDevicePtr& device);

private:
    Connection& conn_;
    LinkState& link_;
    Timer& mainPump_;
    Jobs& jobs_;
    std::function<void(const QString&)> log_;
};

} // namespace halvo
