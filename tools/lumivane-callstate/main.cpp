// lumivane-callstate: the call-state broadcaster's stand-in. Owns the broadcaster's name on the
// session bus, answers the state query, and posts the call-state notification when told to.
// See --help.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LVCallState/LVTUCallStateProtocol.h"
#include "platform/dbus/distributed_notification_center.h"
#include "platform/dbus/vended_object.h"
#include "platform/system/interrupt_signals.h"

namespace {

using lv::platform::DistributedNotificationCenter;

constexpr char kUsage[] = R"(Usage: lumivane-callstate COMMAND [OPTIONS]

Stands in for the call-state broadcaster that Lumivane listens to.

Commands:
  serve [--state N] [--never-answer]
      Owns the name org.lumivane.lvtucallstatebroadcaster on the session bus and answers
      callState with the current state (N at start, default 6). Then reads commands from
      standard input, one per line:
        set N       change the state to N and post the notification with N
        post TEXT   post the notification with TEXT as its object; the state stays
                    (TEXT must be UTF-8 without NUL bytes, as D-Bus carries it)
        post        post the notification without an object
        state       print the current state
        quit        stop serving
      Each command is acknowledged on standard output. At the end of the input it keeps
      serving until interrupted. --never-answer owns the name but leaves every query
      unanswered (to try out a listener's time limit).
  post [TEXT]
      Post the notification once, with TEXT as its object or without one.
  query
      Ask the running broadcaster for its state and print it.

Options:
  -h, --help
      Show this text.
  --version
      Show the version.

Exit status: 0 done, 1 failed, 2 bad arguments.
)";

// The whole text must be one decimal number that fits int32_t. strtoll stops at the first
// character it cannot use, so the test of *end refuses "5x", and "abc" too, where nothing was
// converted. 2147483648 parses but fails the range test.
std::optional<int32_t> parseState(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0' || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return int32_t(value);
}

int usageError(const std::string& message) {
  std::cerr << "lumivane-callstate: " << message << "\nTry 'lumivane-callstate --help'."
            << std::endl;
  return 2;
}

int failure(const std::string& message) {
  std::cerr << "lumivane-callstate: " << message << std::endl;
  return 1;
}

// Why `text` cannot be a notification's object, or nothing when it can: D-Bus strings are UTF-8
// without NUL bytes, and the bus library also refuses the code points that are not characters.
std::optional<std::string> whyNotBusText(const std::string& text) {
  // Tested apart from the loop, which would let a NUL pass as a valid one-byte sequence.
  if (text.find('\0') != std::string::npos) return "it holds a NUL byte";
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte's high bits give the length of the sequence: 0xC3 >> 5 is 0x6, so two bytes. A
    // stray continuation byte such as 0x80, or 0xF8 and above, gives 0.
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    // A sequence cut off by the end of the text is refused here, which keeps text[at + i] below
    // within bounds.
    if (length == 0 || at + length > text.size()) {
      return "it is not valid UTF-8 (at byte " + std::to_string(at) + ")";
    }
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For 0xC3 0xA9 the lead gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80)
        return "it is not valid UTF-8 (at byte " + std::to_string(at) + ")";
      code = (code << 6) | (next & 0x3F);
    }
    // The least code point that needs each length, indexed by length. 0xC0 0x80 decodes to 0,
    // below 0x80, and so counts as overlong.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool overlong = code < kLeast[length];
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // The mask ignores the lowest bit and the plane, so it catches the last two code points of
    // each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    const bool notACharacter = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
    // Four bytes carry 21 bits and can pass the end of Unicode: 0xF4 0x90 0x80 0x80 gives
    // 0x110000.
    if (overlong || surrogate || code > 0x10FFFF) {
      return "it is not valid UTF-8 (at byte " + std::to_string(at) + ")";
    }
    if (notACharacter) {
      return "it holds a code point that is not a character (at byte " + std::to_string(at) + ")";
    }
    at += length;
  }
  return std::nullopt;
}

// Text from outside must have passed whyNotBusText() first; nothing is checked here. No value
// posts the notification without an object, which differs from an empty text.
void postState(const std::optional<std::string>& object) {
  DistributedNotificationCenter::defaultCenter().postNotification(
      kLVTUCallStateBroadcasterNotification, object);
}

// Answers state queries through a handler given to the bus library while serve() works through
// standard input. The state is atomic because the handler may run on another thread than the
// commands.
class Broadcaster {
 public:
  Broadcaster(int32_t state, bool answers) : mState(state), mAnswers(answers) {}

  // The vended object is a local that must outlive readCommands(): the name is served for as long
  // as it exists, and its handler uses this Broadcaster through `this`.
  int serve() {
    std::string error;
    auto object = lv::platform::VendedObject::vend(kLVTUCallStateBroadcasterRegisteredName,
                                                   {{kLVTUCallStateMessage,
                                                     [this]() -> std::optional<int32_t> {
                                                       if (!mAnswers) return std::nullopt;
                                                       return mState.load();
                                                     }}},
                                                   &error);
    if (!object) return failure("cannot serve: " + error);
    std::cout << "serving " << kLVTUCallStateBroadcasterRegisteredName << " with state "
              << mState.load() << std::endl;
    readCommands();
    return 0;
  }

 private:
  void readCommands() {
    std::string pending;
    bool inputOpen = true;
    while (!lv::platform::interruptRequested() && !mQuit) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      // The 200 ms limit lets the loop look at the interrupt flag regularly. Once the input has
      // ended, poll watches no descriptor and merely waits; watching an ended input would return
      // at once each time and spin.
      const int ready = poll(&input, inputOpen ? 1 : 0, 200);
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t count = read(STDIN_FILENO, chunk, sizeof(chunk));
      if (count < 0 && errno == EINTR) continue;
      // The end of the input, or a read error. A last line without a line break, such as "set 1",
      // is still carried out before pending is emptied.
      if (count <= 0) {
        inputOpen = false;  // keep serving until interrupted
        if (!pending.empty()) handle(pending);
        pending.clear();
        continue;
      }
      pending.append(chunk, size_t(count));
      size_t end;
      // A chunk may hold several lines or a part of one: of "set 1\nqu", "set 1" is handled and
      // "qu" waits for the next read. The test of mQuit drops the lines that follow quit.
      while (!mQuit && (end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        handle(line);
      }
    }
  }

  // Splits at the first blank only, so the argument keeps its own blanks: "post a b" posts "a b".
  void handle(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command.empty()) return;
    if (command == "set") {
      const auto state = parseState(argument);
      if (!state) {
        std::cerr << "lumivane-callstate: not a state: " << argument << std::endl;
        return;
      }
      // Stored before the notification goes out, so that a listener that asks on receiving it gets
      // the new state.
      mState = *state;
      postState(std::to_string(*state));
      std::cout << "state " << *state << std::endl;
    } else if (command == "post") {
      // The blank decides, not the argument: "post" sends no object, while "post " with a blank
      // after it sends an empty one.
      if (space == std::string::npos) {
        postState(std::nullopt);
        std::cout << "posted without an object" << std::endl;
      } else if (const auto problem = whyNotBusText(argument)) {
        std::cerr << "lumivane-callstate: not posted: the text cannot travel on D-Bus: " << *problem
                  << std::endl;
      } else {
        postState(argument);
        std::cout << "posted " << argument << std::endl;
      }
    } else if (command == "state") {
      std::cout << "state " << mState.load() << std::endl;
    } else if (command == "quit") {
      mQuit = true;
    } else {
      std::cerr << "lumivane-callstate: unknown command: " << command
                << " (set N, post [TEXT], state, quit)" << std::endl;
    }
  }

  std::atomic<int32_t> mState;
  const bool mAnswers;
  bool mQuit = false;
};

// Checks the options before it looks for the bus, so bad arguments end with 2 even where there is
// no bus. A repeated --state replaces the earlier one.
int serve(const std::vector<std::string>& arguments) {
  int32_t state = kLVTUCallStateUnknown;
  bool answers = true;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--state") {
      if (i + 1 >= arguments.size()) return usageError("--state needs a value");
      const auto parsed = parseState(arguments[++i]);
      if (!parsed) return usageError("not a state: " + arguments[i]);
      state = *parsed;
    } else if (arguments[i] == "--never-answer") {
      answers = false;
    } else {
      return usageError("unknown option for serve: " + arguments[i]);
    }
  }
  if (!DistributedNotificationCenter::defaultCenter().isConnected()) {
    return failure("there is no D-Bus session bus");
  }
  return Broadcaster(state, answers).serve();
}

int post(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) return usageError("post takes at most one text (quote it)");
  if (!arguments.empty()) {
    if (const auto problem = whyNotBusText(arguments[0])) {
      return usageError("not posted: the text cannot travel on D-Bus: " + *problem);
    }
  }
  if (!DistributedNotificationCenter::defaultCenter().isConnected()) {
    return failure("there is no D-Bus session bus");
  }
  postState(arguments.empty() ? std::nullopt : std::optional<std::string>(arguments[0]));
  return 0;
}

int query(const std::vector<std::string>& arguments) {
  if (!arguments.empty()) return usageError("query takes no arguments");
  auto broadcaster = lv::platform::RemoteObjectProxy::lookUp(
      kLVTUCallStateBroadcasterRegisteredName, std::chrono::seconds(2));
  const auto state =
      broadcaster ? broadcaster->sendInt32Message(kLVTUCallStateMessage) : std::nullopt;
  if (!state) return failure("no call-state broadcaster answered");
  std::cout << *state << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usageError("no command");
  const std::string& command = arguments[0];
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (command == "-h" || command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "--version") {
    std::cout << "lumivane-callstate " LUMIVANE_VERSION "\n";
    return 0;
  }
  // Installed before the command runs, because the loop in readCommands() relies on
  // interruptRequested() to end.
  lv::platform::installInterruptHandlers();
  if (command == "serve") return serve(rest);
  if (command == "post") return post(rest);
  if (command == "query") return query(rest);
  return usageError("unknown command: " + command);
}
