#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lv::reader {

// Who is behind a PipeWire stream or an open device: the process it names, and for sandboxed
// programs the portal's application identifier.
struct ProgramIdentity {
  pid_t pid = 0;
  std::string appId;
};

// The processes of the system as /proc (or a copy of its layout, in tests) shows them.
class ProcessTree {
 public:
  explicit ProcessTree(std::string procRoot = "/proc") : mRoot(std::move(procRoot)) {}

  std::optional<pid_t> parentOf(pid_t pid) const;
  std::string executableOf(pid_t pid) const;  // empty where it cannot be read
  // The outermost process of `pid`'s application instance: its ancestors are followed for as
  // long as they run the same executable (a browser's main process above its children).
  pid_t instanceOf(pid_t pid) const;
  // The processes other than `self` that hold `path` open.
  std::vector<pid_t> holdersOf(const std::string& path, pid_t self) const;

 private:
  std::string mRoot;
};

// One application instance: the same portal application, or processes of one instance by the
// process tree (browsers open the camera and the microphone from different child processes).
bool sameProgram(const ProgramIdentity& a, const ProgramIdentity& b, const ProcessTree& tree);

// What of the PipeWire graph tells a call: clients, nodes and links, as the registry lists them.
class CallGraph {
 public:
  using Properties = std::map<std::string, std::string>;

  void addClient(uint32_t id, const Properties& properties);
  void addNode(uint32_t id, const Properties& properties);
  void addLink(uint32_t id, const Properties& properties);
  void remove(uint32_t id);
  void clear();

  // Whether a program that streams from the camera node named `cameraNode` (or, for the device
  // camera `cameraDevice`, holds it open: `cameraHolders`, or streams from PipeWire's node of the
  // device) records from an audio source at the same time. Says which source in `microphone`.
  bool inCall(const std::string& cameraNode, const std::string& cameraDevice,
              const std::vector<pid_t>& cameraHolders, const ProcessTree& tree,
              std::string* microphone = nullptr) const;

 private:
  struct Node {
    std::string name;
    std::string devicePath;  // of PipeWire's own node of a V4L2 device
    std::string description;
    std::string mediaClass;
    uint32_t client = UINT32_MAX;
    ProgramIdentity program;
  };
  struct Link {
    uint32_t output = UINT32_MAX;
    uint32_t input = UINT32_MAX;
  };
  ProgramIdentity programOf(uint32_t node) const;

  std::map<uint32_t, ProgramIdentity> mClients;
  std::map<uint32_t, Node> mNodes;
  std::map<uint32_t, Link> mLinks;
};

// Watches the session's PipeWire graph (registry events only: it never wakes while nothing in
// the graph changes) and, for a device camera, who opens and closes the device, and reports when
// a call starts and, `hangUpDelay` after it stops, ends. Reconnects to a daemon that goes away,
// with no call meanwhile.
class CallDetector {
 public:
  struct Settings {
    std::string cameraNode;    // the PipeWire camera's node name, or empty
    std::string cameraDevice;  // the device camera's path, or empty
    std::chrono::milliseconds hangUpDelay{2000};
    std::string procRoot = "/proc";
    // Both called on the detector's own thread.
    std::function<void(bool inCall)> changed;
    std::function<void(const std::string&)> say;
  };

  static std::unique_ptr<CallDetector> start(Settings settings);
  virtual ~CallDetector() = default;
};

// Lumivane's call-state source on the session bus, for a detector: while a call lasts it owns
// the broadcaster's name, answers the state query with 1 and posts the state notification, 1 at
// the start and 3 at the end. A real broadcaster that holds the name and answers decides alone;
// one that does not answer counts as none (as for Lumivane's listener): the notifications go out
// all the same. Blocks for up to 2 s to ask that owner.
class CallStateAnnouncer {
 public:
  // `marker`: a file that exists while a call is announced (empty: none), so that a camera that
  // starts again after being killed in a call ends that call, which nobody else would.
  explicit CallStateAnnouncer(std::function<void(const std::string&)> say, std::string marker = {});
  ~CallStateAnnouncer();
  void set(bool inCall);

 private:
  struct Vended;
  std::function<void(const std::string&)> mSay;
  const std::string mMarker;
  std::unique_ptr<Vended> mVended;
  bool mInCall = false;
  bool mAnnouncedWithoutName = false;  // the name's owner did not answer
};

}  // namespace lv::reader
