#pragma once

#include <string>
#include <vector>

namespace lv::demo {

// A stand-in for a call program: streams from a camera node (or holds a camera device open) and
// records from a microphone node, in this process or in a child process of its own.
int call(const std::vector<std::string>& arguments);

// A virtual microphone: a null PipeWire Audio/Source node, for as long as this runs.
int microphone(const std::vector<std::string>& arguments);

}  // namespace lv::demo
