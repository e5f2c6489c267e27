#pragma once
#include <stdexcept>
#include <string>

// Every failure of the media component reaches the window as this exception;
// what() is the text the user reads, "Unknown error code" when the failure
// came without one.
class EMCIDeviceError : public std::runtime_error {
public:
    explicit EMCIDeviceError(const std::string& message)
        : std::runtime_error(message.empty() ? "Unknown error code" : message) {}
};
