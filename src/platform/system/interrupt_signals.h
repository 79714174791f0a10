#pragma once

namespace lv::platform {

// For the command-line tools: SIGINT and SIGTERM only set a flag that the tool's loops look at,
// so that it ends through its ordinary path; SIGPIPE is ignored, so that a closed output shows
// as a failed write. No SA_RESTART: a blocking call the signal interrupts fails with EINTR.
void installInterruptHandlers();

// Whether SIGINT or SIGTERM has come since installInterruptHandlers().
bool interruptRequested();

}  // namespace lv::platform
