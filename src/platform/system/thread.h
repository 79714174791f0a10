#pragma once

#include <functional>
#include <string>
#include <thread>

// The one place where the program starts its threads. Each carries a name, so that `top -H`,
// `perf` and `gdb` tell them apart, and an alternate signal stack of its own, so that the crash
// reporter can still write a report when that thread's stack overflows.

namespace lv::platform {

// Starts `body` on a new thread named `name` ("lv-clock"; the system keeps 15 characters). The
// thread's alternate signal stack is freed when `body` returns. Throws std::system_error when
// the thread cannot be created, as std::thread does.
std::thread startThread(std::string name, std::function<void()> body);

// Names the calling thread; for threads the program did not start itself.
void nameCurrentThread(const std::string& name);

// Gives the calling thread an alternate signal stack of its own, kept until the thread ends;
// nothing when it has one already. False, with the reason in `error`, when it cannot.
bool installAlternateSignalStack(std::string* error = nullptr);

}  // namespace lv::platform
