#pragma once

#include <string>
#include <vector>

namespace lv::ui {

// How a program that the maintenance menu ran ended.
struct ProgramResult {
  bool started = false;
  std::string startError;  // why it could not be started
  bool exitedNormally = false;
  int exitCode = -1;
  std::string output;  // standard output
  std::string errors;  // standard error, without surrounding blanks
  bool succeeded() const { return started && exitedNormally && exitCode == 0; }
};

// Runs `program` with `arguments` as given (never through a shell), its input empty, and waits
// for its end with the event loop running meanwhile (callers guard against being entered again).
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace lv::ui
