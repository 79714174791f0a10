/*
 * Runs a program through pkexec or directly and turns the way it ended into a bool and a reason.
 * Both public functions pass the ProgramResult of runProgram to reportRun, where the administrator
 * flag decides whether pkexec's own exit statuses get a meaning of their own.
 */
#include "maintenance/AdministratorProcess.h"

#include "maintenance/ProgramRun.h"

namespace lv::ui {

namespace {

// pkexec's own failures end with status 127; these two say that it could not ask at all.
bool pkexecCouldNotAsk(const ProgramResult& result) {
  return result.exitCode == 127 &&
         (result.errors.rfind("Error getting authority", 0) == 0 ||
          result.errors.find("No authentication agent found") != std::string::npos);
}

bool reportRun(const ProgramResult& result, const std::string& name, bool administrator,
               std::string* output, std::string* errorDescription) {
  if (result.succeeded()) {
    if (output) *output = result.output;
    return true;
  }
  if (!errorDescription) return false;
  // The order matters: exitCode counts only after a normal exit, and the pkexec cases must precede
  // the raw error output, which would otherwise replace the constants that callers compare with. A
  // silent exit with status 3 reaches the last branch.
  if (!result.started) {
    *errorDescription = name + " could not be started: " + result.startError;
  } else if (!result.exitedNormally) {
    *errorDescription = name + " ended abnormally";
  } else if (administrator && result.exitCode == kAdministratorDialogDismissed) {
    *errorDescription = kAdministratorPasswordRequired;
  } else if (administrator && pkexecCouldNotAsk(result)) {
    *errorDescription = kAdministratorCannotAsk;
  } else if (!result.errors.empty()) {
    *errorDescription = result.errors;
  } else {
    *errorDescription = "it ended with exit status " + std::to_string(result.exitCode);
  }
  return false;
}

}  // namespace

bool runProcessAsAdministrator(const std::string& program,
                               const std::vector<std::string>& arguments, std::string* output,
                               std::string* errorDescription) {
  // pkexec takes the program to run as its first argument, so it leads the list.
  std::vector<std::string> argumentVector{program};
  argumentVector.insert(argumentVector.end(), arguments.begin(), arguments.end());
  return reportRun(runProgram("pkexec", argumentVector), "pkexec", true, output, errorDescription);
}

bool runProcessAsUser(const std::string& program, const std::vector<std::string>& arguments,
                      std::string* output, std::string* errorDescription) {
  return reportRun(runProgram(program, arguments), program, false, output, errorDescription);
}

}  // namespace lv::ui
