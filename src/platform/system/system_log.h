#pragma once

#include <string_view>

// The system log: each message goes to syslog (ident "Lumivane") and, as one whole flushed line,
// to standard error as "YYYY-MM-DD hh:mm:ss.mmm Lumivane[<pid>:<tid>] <message>" (local time).

namespace lv::platform {

void systemLog(std::string_view message);

}  // namespace lv::platform
