#pragma once

#include <string>
#include <vector>

namespace lv::ui {

// The answer of the password dialog's "Cancel": pkexec's exit status when it was dismissed.
inline constexpr int kAdministratorDialogDismissed = 126;
inline constexpr const char* kAdministratorPasswordRequired =
    "The administrator password is required to do this.";
// pkexec's reason when it has no way to ask: no polkit daemon ("Error getting authority") or no
// authentication agent in the session. The caller tells the user the command to run instead.
inline constexpr const char* kAdministratorCannotAsk =
    "There is no password dialog to ask for the administrator password.";

// Runs `program` with `arguments` as the administrator through pkexec, which asks for the
// password. The program and each argument are passed as they are, never through a shell. Waits
// for the end, with the event loop running meanwhile (callers guard against being entered
// again). True on success, with the program's standard output in `output`; false with the
// reason in `errorDescription` (kAdministratorPasswordRequired when the password dialog was
// dismissed, kAdministratorCannotAsk when there is none, else the program's error output or its
// exit status).
bool runProcessAsAdministrator(const std::string& program,
                               const std::vector<std::string>& arguments, std::string* output,
                               std::string* errorDescription);

// The same with the user's own rights, for what the user may do alone.
bool runProcessAsUser(const std::string& program, const std::vector<std::string>& arguments,
                      std::string* output, std::string* errorDescription);

}  // namespace lv::ui
