#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lv::reader {

// Finds the port of the frame server of `streamName` as a camera reader does: observes the
// stream's reply notification and posts its request, again every second, until a reply names a
// port, `timeout` passes or `shouldStop` says so.
std::optional<uint16_t> resolvePort(const std::string& streamName,
                                    std::chrono::milliseconds timeout,
                                    const std::function<bool()>& shouldStop, std::string* error);

// The port a reply names: decimal digits only, 1 to 65535.
std::optional<uint16_t> portFromReply(const std::string& object);

}  // namespace lv::reader
