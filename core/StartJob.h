#pragma once
// The start message WM_START_JOB (0x800A), as the core takes it: lParam 0 runs
// the load-and-program driver, 1 starts the serial-number service, anything
// else does nothing. The core posts it to itself for the batch start; other
// programs reach it through the local socket (app/StartMessage.h).

#include <QEvent>

#include <cstdint>

namespace halvo {

constexpr int WM_START_JOB = 0x800A;

class StartJobEvent : public QEvent {
public:
    static constexpr QEvent::Type kType = QEvent::Type(WM_START_JOB);
    StartJobEvent(intptr_t wParam, intptr_t lParam) : QEvent(kType), wParam(wParam), lParam(lParam) {}
    const intptr_t wParam;
    const intptr_t lParam;
};

} // namespace halvo
