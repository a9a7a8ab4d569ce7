#pragma once
// The three failures an operation raises to the load-and-program driver. Each
// carries one message text; the driver logs its own line instead of the text.

#include <stdexcept>
#include <string>

namespace halvo {

struct EUsbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct EChecksumError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct EAbortError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace halvo

namespace halvo {

// A text that should have held a number did not. None of the three above: it
// leaves the operation that met it and is reported as an unexpected error.
struct EConvertError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace halvo
