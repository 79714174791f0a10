#pragma once

#include <string>

// The prefix of every queue label and of the names the application registers with others.
inline const std::string kApplicationIdentifier = "org.lumivane";
