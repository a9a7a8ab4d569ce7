#pragma once
// The two link pumps, one step per timer tick. Neither knows Qt or the clock:
// a test steps them tick by tick against a device.

#include "link/HidDevice.h"
#include "link/LinkState.h"

#include <functional>
#include <string>

namespace halvo {

using LogFn = std::function<void(const std::string&)>;

inline constexpr const char* kBadReadText = "ERROR: Bad Read Interrupt";

// One tick of the main pump: status poll (with flush), one send step, one
// receive step. Does nothing while the connection is not open.
void MainPumpTick(LinkState& link, HidDevice* device, bool deviceOpen, const LogFn& log);

// One link step of the service pump: a send step when a message is queued,
// otherwise a receive step while the connection is open. Returns true when the
// step saw the acknowledgement of an assignment queued by the serial-number
// service (SerialSent was 5; it is 0 afterwards).
bool ServicePumpStep(LinkState& link, HidDevice* device, bool deviceOpen);

} // namespace halvo
