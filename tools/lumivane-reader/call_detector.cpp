/*
 * Decides whether one program both uses the configured camera and records from a microphone, which
 * counts as a call, and tells others about calls on the session bus. PipeWire registry events fill
 * a CallGraph, inotify events on the camera device refresh the list of processes that hold it
 * open, and both lead to evaluate(), which matches the two sides through the process tree. Once
 * the loop runs, this state is touched on its thread or with its lock held. CallStateAnnouncer
 * shares no state with the detector: it turns a flag into a bus name, notifications and a marker
 * file.
 */
#include "call_detector.h"

#include <dirent.h>
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "LVCallState/LVTUCallStateProtocol.h"
#include "pipewire_setup.h"
#include "platform/dbus/distributed_notification_center.h"
#include "platform/dbus/vended_object.h"

namespace lv::reader {

namespace {

std::string valueOf(const CallGraph::Properties& properties, const char* key) {
  const auto found = properties.find(key);
  return found == properties.end() ? std::string() : found->second;
}

// UINT32_MAX is refused along with overflow because the graph uses it for "no such object"; a
// parsed id can thus not be mistaken for a missing one.
std::optional<uint32_t> idValue(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value >= UINT32_MAX) return std::nullopt;
  return uint32_t(value);
}

pid_t pidValue(const std::string& text) {
  const auto value = idValue(text);
  return value && *value > 0 && *value <= uint32_t(INT32_MAX) ? pid_t(*value) : 0;
}

CallGraph::Properties propertiesOf(const spa_dict* dict) {
  CallGraph::Properties properties;
  if (!dict) return properties;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value) properties[item->key] = item->value;
  }
  return properties;
}

// Lets only digits through: under /proc these are the process directories, under fd the
// descriptors. ".", ".." and names like "self" are passed over.
bool isDirectoryName(const char* name) {
  return *name &&
         std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Process tree

std::optional<pid_t> ProcessTree::parentOf(pid_t pid) const {
  std::ifstream stat(mRoot + "/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses; the last ')' ends it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // From "42 (a) b) S 7" this reads " S 7": state S, parent 7.
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent) || parent < 0) return std::nullopt;
  return pid_t(parent);
}

std::string ProcessTree::executableOf(pid_t pid) const {
  char target[4096];
  const std::string link = mRoot + "/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
  // readlink adds no terminating zero, so the length bounds the text. Callers must not take two
  // empty results for the same program.
  if (length <= 0) return {};
  return std::string(target, size_t(length));
}

// Climbs from a process to the topmost ancestor in an unbroken run with the same executable. With
// 300 under 200 under 100, all of one program, and 100 started by a shell, each of the three gives
// 100. Stops below process 1; the depth limit ends the walk even if the tree changes under it.
pid_t ProcessTree::instanceOf(pid_t pid) const {
  const std::string executable = executableOf(pid);
  if (executable.empty()) return pid;
  for (int depth = 0; depth < 64; ++depth) {
    const auto parent = parentOf(pid);
    if (!parent || *parent <= 1 || *parent == pid || executableOf(*parent) != executable) break;
    pid = *parent;
  }
  return pid;
}

std::vector<pid_t> ProcessTree::holdersOf(const std::string& path, pid_t self) const {
  std::vector<pid_t> holders;
  DIR* processes = opendir(mRoot.c_str());
  if (!processes) return holders;
  while (const dirent* process = readdir(processes)) {
    if (!isDirectoryName(process->d_name)) continue;
    const pid_t pid = pidValue(process->d_name);
    if (pid == 0 || pid == self) continue;
    const std::string fdPath = mRoot + "/" + process->d_name + "/fd";
    DIR* fds = opendir(fdPath.c_str());
    if (!fds) continue;  // another user's, or gone
    while (const dirent* fd = readdir(fds)) {
      if (!isDirectoryName(fd->d_name)) continue;
      char target[4096];
      const ssize_t length =
          readlink((fdPath + "/" + fd->d_name).c_str(), target, sizeof(target) - 1);
      // The whole link text must equal the path, so /dev/video1 does not match /dev/video10. The
      // break after the match keeps a process with several descriptors on the device from being
      // listed twice.
      if (length > 0 && path.compare(0, std::string::npos, target, size_t(length)) == 0) {
        holders.push_back(pid);
        break;
      }
    }
    closedir(fds);
  }
  closedir(processes);
  return holders;
}

// Application ids take precedence: where either side has one, the ids alone decide, and an id on
// one side only is a mismatch. Otherwise processes count as one program if they are the same, or
// share executable and topmost instance: 210 and 220, both children of 200 with one executable,
// match; two copies started separately from a shell do not.
bool sameProgram(const ProgramIdentity& a, const ProgramIdentity& b, const ProcessTree& tree) {
  if (!a.appId.empty() || !b.appId.empty()) return a.appId == b.appId;
  if (a.pid <= 0 || b.pid <= 0) return false;
  if (a.pid == b.pid) return true;
  const std::string executable = tree.executableOf(a.pid);
  return !executable.empty() && executable == tree.executableOf(b.pid) &&
         tree.instanceOf(a.pid) == tree.instanceOf(b.pid);
}

// The graph

void CallGraph::addClient(uint32_t id, const Properties& properties) {
  // Creates the entry or overwrites it: onInfo() calls this again for the same id once fuller
  // properties have come.
  ProgramIdentity& program = mClients[id];
  // The process the client names; the kernel's word for its peer where it names none.
  program.pid = pidValue(valueOf(properties, PW_KEY_APP_PROCESS_ID));
  if (program.pid == 0) program.pid = pidValue(valueOf(properties, PW_KEY_SEC_PID));
  program.appId = valueOf(properties, "pipewire.access.portal.app_id");
}

void CallGraph::addNode(uint32_t id, const Properties& properties) {
  Node& node = mNodes[id];
  node.name = valueOf(properties, PW_KEY_NODE_NAME);
  node.devicePath = valueOf(properties, "api.v4l2.path");
  const std::string objectPath = valueOf(properties, PW_KEY_OBJECT_PATH);
  // The device may be given in the object path alone: "v4l2:/dev/video0" becomes "/dev/video0".
  if (node.devicePath.empty() && objectPath.rfind("v4l2:", 0) == 0) {
    node.devicePath = objectPath.substr(5);
  }
  node.description = valueOf(properties, PW_KEY_NODE_DESCRIPTION);
  node.mediaClass = valueOf(properties, PW_KEY_MEDIA_CLASS);
  node.client = idValue(valueOf(properties, PW_KEY_CLIENT_ID)).value_or(UINT32_MAX);
  // Streams made for others (pipewire-pulse's, for its PulseAudio clients) carry their
  // program's process themselves.
  node.program.pid = pidValue(valueOf(properties, PW_KEY_APP_PROCESS_ID));
  node.program.appId = valueOf(properties, "pipewire.access.portal.app_id");
}

void CallGraph::addLink(uint32_t id, const Properties& properties) {
  Link& link = mLinks[id];
  link.output = idValue(valueOf(properties, PW_KEY_LINK_OUTPUT_NODE)).value_or(UINT32_MAX);
  link.input = idValue(valueOf(properties, PW_KEY_LINK_INPUT_NODE)).value_or(UINT32_MAX);
}

// The registry gives ids to all kinds of objects from one range, and a removal names the id
// without the kind, so the id is taken out of all three maps.
void CallGraph::remove(uint32_t id) {
  mClients.erase(id);
  mNodes.erase(id);
  mLinks.erase(id);
}

void CallGraph::clear() {
  mClients.clear();
  mNodes.clear();
  mLinks.clear();
}

// The node's own values win and the client fills the gaps, each field by itself. An unknown node
// gives an identity without process or application id, which sameProgram() matches with nothing.
ProgramIdentity CallGraph::programOf(uint32_t nodeId) const {
  const auto node = mNodes.find(nodeId);
  if (node == mNodes.end()) return {};
  ProgramIdentity program = node->second.program;
  const auto client = mClients.find(node->second.client);
  if (client != mClients.end()) {
    if (program.pid == 0) program.pid = client->second.pid;
    if (program.appId.empty()) program.appId = client->second.appId;
  }
  return program;
}

// Collects the camera's users, which are the processes holding the device and the programs at the
// receiving end of links from its node, then looks for a link from a microphone into one of them.
// The microphone's name is written only when the result is true, and the pointer may be null.
bool CallGraph::inCall(const std::string& cameraNode, const std::string& cameraDevice,
                       const std::vector<pid_t>& cameraHolders, const ProcessTree& tree,
                       std::string* microphone) const {
  std::vector<ProgramIdentity> cameraUsers;
  for (const pid_t holder : cameraHolders) cameraUsers.push_back({holder, {}});
  // A device camera's holder may be PipeWire itself, for programs that take it from PipeWire.
  for (const auto& [id, link] : mLinks) {
    const auto output = mNodes.find(link.output);
    if (output == mNodes.end()) continue;
    // The tests for empty settings matter: a node without a name or device path would otherwise
    // equal an unset one and count as the camera.
    if ((!cameraNode.empty() && output->second.name == cameraNode) ||
        (!cameraDevice.empty() && output->second.devicePath == cameraDevice)) {
      cameraUsers.push_back(programOf(link.input));
    }
  }
  if (cameraUsers.empty()) return false;
  for (const auto& [id, link] : mLinks) {
    const auto output = mNodes.find(link.output);
    // Microphones and virtual sources; a sink's monitor is the sound that plays, not a voice.
    if (output == mNodes.end() || output->second.mediaClass.rfind("Audio/Source", 0) != 0) {
      continue;
    }
    const ProgramIdentity recorder = programOf(link.input);
    for (const auto& user : cameraUsers) {
      if (sameProgram(user, recorder, tree)) {
        if (microphone) {
          *microphone =
              output->second.description.empty() ? output->second.name : output->second.description;
        }
        return true;
      }
    }
  }
  return false;
}

// The detector

namespace {

// The callbacks run on the thread loop's own thread with its lock held, and mSettings.changed is
// called from there. It must therefore not block for long or destroy the detector, whose
// destructor waits for that thread to end.
class PipeWireCallDetector final : public CallDetector {
 public:
  explicit PipeWireCallDetector(Settings settings)
      : mSettings(std::move(settings)), mTree(mSettings.procRoot) {}

  // Also clears up after a start() that failed halfway, hence the null tests. The sources go while
  // the loop still exists and before the descriptor they watch is closed. The lock must be
  // released before the stop, which waits for a thread that may need it.
  ~PipeWireCallDetector() override {
    if (!mLoop) return;
    pw_thread_loop_lock(mLoop);
    disconnect();
    pw_loop* loop = pw_thread_loop_get_loop(mLoop);
    for (spa_source* source : {mHangUp, mRetry, mDeviceWatch, mRescan}) {
      if (source) pw_loop_destroy_source(loop, source);
    }
    pw_thread_loop_unlock(mLoop);
    pw_thread_loop_stop(mLoop);
    if (mInotify >= 0) close(mInotify);
    if (mContext) pw_context_destroy(mContext);
    pw_thread_loop_destroy(mLoop);
  }

  bool start(std::string* error) {
    pw_init(nullptr, nullptr);
    mLoop = pw_thread_loop_new("lv-call-detect", nullptr);
    {
      std::lock_guard setUp(pipeWireSetUpMutex());
      mContext = mLoop ? pw_context_new(pw_thread_loop_get_loop(mLoop), nullptr, 0) : nullptr;
    }
    if (!mContext) {
      *error = std::string("cannot start PipeWire's event loop: ") + std::strerror(errno);
      return false;
    }
    pw_loop* loop = pw_thread_loop_get_loop(mLoop);
    mHangUp = pw_loop_add_timer(loop, onHangUp, this);
    mRetry = pw_loop_add_timer(loop, onRetry, this);
    mRescan = pw_loop_add_timer(loop, onRescan, this);
    if (!mSettings.cameraDevice.empty()) {
      // Opened and closed, not read or written: the camera's own frames wake nobody.
      mInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      // The watch comes before the first scan, so an open that falls between them is still
      // reported as an event.
      if (mInotify < 0 || inotify_add_watch(mInotify, mSettings.cameraDevice.c_str(),
                                            IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        *error = "cannot watch " + mSettings.cameraDevice + ": " + std::strerror(errno);
        return false;
      }
      mDeviceWatch = pw_loop_add_io(loop, mInotify, SPA_IO_IN, false, onDeviceEvent, this);
      onRescan(this, 1);
    }
    if (pw_thread_loop_start(mLoop) != 0) {
      *error = "cannot start PipeWire's event loop";
      return false;
    }
    pw_thread_loop_lock(mLoop);
    connect();
    pw_thread_loop_unlock(mLoop);
    return true;
  }

 private:
  // A client or stream node whose info events are followed. The address is handed to PipeWire as
  // callback data and the hook is linked into its lists, so an instance must stay in place until
  // the hook is removed.
  struct Bound {
    PipeWireCallDetector* self = nullptr;
    uint32_t id = 0;
    bool isClient = false;
    CallGraph::Properties global;  // the registry's properties, which the info completes
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
  };

  // With the loop's lock held, as everything below.
  void connect() {
    {
      std::lock_guard setUp(pipeWireSetUpMutex());
      mCore = pw_context_connect(mContext, nullptr, 0);
    }
    if (!mCore) {
      if (!mSaidAway) say("call detection waits for PipeWire (no call meanwhile)");
      mSaidAway = true;
      retryLater();
      return;
    }
    if (mSaidAway) say("call detection: watching PipeWire again");
    mSaidAway = false;
    mRetrySeconds = 1;
    // Static because PipeWire keeps the pointer to the table, not a copy of it.
    static const pw_core_events coreEvents = [] {
      pw_core_events events{};
      events.version = PW_VERSION_CORE_EVENTS;
      events.error = onCoreError;
      return events;
    }();
    pw_core_add_listener(mCore, &mCoreListener, &coreEvents, this);
    static const pw_registry_events registryEvents = [] {
      pw_registry_events events{};
      events.version = PW_VERSION_REGISTRY_EVENTS;
      events.global = onGlobal;
      events.global_remove = onGlobalRemove;
      return events;
    }();
    mRegistry = pw_core_get_registry(mCore, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(mRegistry, &mRegistryListener, &registryEvents, this);
  }

  // Hooks go before their proxies, so that no callback reaches a dead listener, and the core goes
  // last, since the proxies belong to it. The graph is emptied because its ids are valid for one
  // connection only. Parts that are not connected are skipped, so onRetry() may call this in any
  // state.
  void disconnect() {
    for (auto& [id, bound] : mBound) {
      spa_hook_remove(&bound->listener);
      pw_proxy_destroy(bound->proxy);
    }
    mBound.clear();
    if (mRegistry) {
      spa_hook_remove(&mRegistryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(mRegistry));
      mRegistry = nullptr;
    }
    if (mCore) {
      spa_hook_remove(&mCoreListener);
      pw_core_disconnect(mCore);
      mCore = nullptr;
    }
    mGraph.clear();
  }

  // One shot each time, as no interval is given. The waits run 1, 2, 4, 8, 16 and then 30 seconds
  // until connect() succeeds.
  void retryLater() {
    timespec value{mRetrySeconds, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(mLoop), mRetry, &value, nullptr, false);
    mRetrySeconds = std::min(mRetrySeconds * 2, 30);  // a session without PipeWire wakes rarely
  }

  // Compares the current state with mInCall and reports changes only, so it may be called after
  // each event. A call begins at once; an end only starts the hang-up timer, and a return before
  // it runs out stops it.
  void evaluate() {
    std::string microphone;
    const bool now =
        mGraph.inCall(mSettings.cameraNode, mSettings.cameraDevice, mHolders, mTree, &microphone);
    pw_loop* loop = pw_thread_loop_get_loop(mLoop);
    if (now) {
      if (mHangUpArmed) {
        timespec off{0, 0};
        pw_loop_update_timer(loop, mHangUp, &off, nullptr, false);
        mHangUpArmed = false;
      }
      if (!mInCall) {
        mInCall = true;
        say("a call: the program that uses the camera records from \"" + microphone + "\"");
        if (mSettings.changed) mSettings.changed(true);
      }
    } else if (mInCall && !mHangUpArmed) {
      // A moment without the microphone (a stream renegotiating) is no hang-up.
      const auto delay = mSettings.hangUpDelay;
      // Milliseconds split into seconds and nanoseconds: 2500 becomes 2 s and 500'000'000 ns.
      // While mHangUpArmed is set, further events leave the running timer alone and cannot put off
      // the end.
      timespec value{time_t(delay.count() / 1000), long(delay.count() % 1000) * 1'000'000};
      pw_loop_update_timer(loop, mHangUp, &value, nullptr, false);
      mHangUpArmed = true;
    }
  }

  void endCall(const std::string& why) {
    if (!mInCall) return;
    mInCall = false;
    say(why);
    if (mSettings.changed) mSettings.changed(false);
  }

  void say(const std::string& line) const {
    if (mSettings.say) mSettings.say(line);
  }

  static void onHangUp(void* data, uint64_t /*expirations*/) {
    auto* self = static_cast<PipeWireCallDetector*>(data);
    self->mHangUpArmed = false;
    if (!self->mGraph.inCall(self->mSettings.cameraNode, self->mSettings.cameraDevice,
                             self->mHolders, self->mTree)) {
      self->endCall("the call has ended");
    }
  }

  static void onRetry(void* data, uint64_t /*expirations*/) {
    auto* self = static_cast<PipeWireCallDetector*>(data);
    self->disconnect();
    self->connect();
    self->evaluate();
  }

  static void onDeviceEvent(void* data, int fd, uint32_t /*mask*/) {
    auto* self = static_cast<PipeWireCallDetector*>(data);
    alignas(inotify_event) char events[4096];
    bool opened = false;
    ssize_t count;
    while ((count = read(fd, events, sizeof(events))) > 0) {
      for (ssize_t at = 0; at < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        opened = opened || (event->mask & IN_OPEN);
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    // The kernel reports an open before the opener's descriptor shows in /proc: look again
    // a moment later.
    if (opened) {
      timespec value{0, 200'000'000};
      pw_loop_update_timer(pw_thread_loop_get_loop(self->mLoop), self->mRescan, &value, nullptr,
                           false);
    }
    onRescan(self, 1);
  }

  static void onRescan(void* data, uint64_t /*expirations*/) {
    auto* self = static_cast<PipeWireCallDetector*>(data);
    self->mHolders = self->mTree.holdersOf(self->mSettings.cameraDevice, getpid());
    // PipeWire holds the device for the programs that take it from PipeWire, which the graph
    // shows; its own recordings (echo cancelling) make no call.
    std::erase_if(self->mHolders, [self](pid_t holder) {
      // An unreadable executable gives an empty name, as npos + 1 is 0, and the holder stays in
      // the list.
      const std::string executable = self->mTree.executableOf(holder);
      const std::string name = executable.substr(executable.rfind('/') + 1);
      return name == "pipewire" || name == "wireplumber";
    });
    self->evaluate();
  }

  static void onCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
    auto* self = static_cast<PipeWireCallDetector*>(data);
    // Errors of single objects are passed over; what counts is the broken connection of the core
    // itself.
    if (id != PW_ID_CORE || res != -EPIPE) return;
    self->say(std::string("call detection: PipeWire went away (") +
              (message ? message : std::strerror(-res)) + "); no call until it is back");
    self->mSaidAway = true;
    self->mGraph.clear();
    if (self->mHangUpArmed) {
      timespec off{0, 0};
      pw_loop_update_timer(pw_thread_loop_get_loop(self->mLoop), self->mHangUp, &off, nullptr,
                           false);
      self->mHangUpArmed = false;
    }
    // The call ends here without the hang-up delay, as the graph that could show it is gone.
    if (self->mInCall) {
      self->mInCall = false;
      if (self->mSettings.changed) self->mSettings.changed(false);
    }
    // The core goes away outside its own callback.
    self->mRetrySeconds = 1;
    self->retryLater();
  }

  // Links go straight into the graph, because the registry's properties name both ends. Clients
  // and nodes are entered with the little known so far, then clients and streams are bound so that
  // onInfo() can enter them again in full.
  static void onGlobal(void* data, uint32_t id, uint32_t /*permissions*/, const char* type,
                       uint32_t /*version*/, const spa_dict* props) {
    auto* self = static_cast<PipeWireCallDetector*>(data);
    const bool client = std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0;
    const bool node = std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      self->mGraph.addLink(id, propertiesOf(props));
      self->evaluate();
      return;
    }
    if (!client && !node) return;
    auto properties = propertiesOf(props);
    if (node) self->mGraph.addNode(id, properties);
    if (client) self->mGraph.addClient(id, properties);
    // The registry shows a few properties only: the process and the portal's application
    // come with the object's info. Devices and their nodes never take part in a call as users.
    const std::string mediaClass = valueOf(properties, PW_KEY_MEDIA_CLASS);
    if (client || mediaClass.rfind("Stream/", 0) == 0) {
      auto bound = std::make_unique<Bound>();
      bound->self = self;
      bound->id = id;
      bound->isClient = client;
      // The properties are moved away here, so the graph must have been filled from them before.
      bound->global = std::move(properties);
      bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(
          self->mRegistry, id, type, client ? PW_VERSION_CLIENT : PW_VERSION_NODE, 0));
      if (bound->proxy) {
        if (client) {
          static const pw_client_events events = [] {
            pw_client_events e{};
            e.version = PW_VERSION_CLIENT_EVENTS;
            e.info = [](void* data, const pw_client_info* info) {
              onInfo(static_cast<Bound*>(data), info->props);
            };
            return e;
          }();
          pw_client_add_listener(reinterpret_cast<pw_client*>(bound->proxy), &bound->listener,
                                 &events, bound.get());
        } else {
          static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = [](void* data, const pw_node_info* info) {
              if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
                onInfo(static_cast<Bound*>(data), info->props);
              }
            };
            return e;
          }();
          pw_node_add_listener(reinterpret_cast<pw_node*>(bound->proxy), &bound->listener, &events,
                               bound.get());
        }
        // Moving the pointer leaves the Bound where it is, so the listener's data stays valid.
        self->mBound[id] = std::move(bound);
      }
    }
    self->evaluate();
  }

  // Starts from the registry's properties each time and lays the info's values over them, because
  // adding to the graph replaces the fields of the entry.
  static void onInfo(Bound* bound, const spa_dict* props) {
    auto properties = bound->global;
    for (auto& [key, value] : propertiesOf(props)) properties[key] = value;
    if (bound->isClient) {
      bound->self->mGraph.addClient(bound->id, properties);
    } else {
      bound->self->mGraph.addNode(bound->id, properties);
    }
    bound->self->evaluate();
  }

  // The hook and proxy go before the Bound that holds the hook. Removing a link or node may take
  // away the last sign of the call, so evaluate() follows.
  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<PipeWireCallDetector*>(data);
    const auto bound = self->mBound.find(id);
    if (bound != self->mBound.end()) {
      spa_hook_remove(&bound->second->listener);
      pw_proxy_destroy(bound->second->proxy);
      self->mBound.erase(bound);
    }
    self->mGraph.remove(id);
    self->evaluate();
  }

  // Declared before mTree, which is built from its procRoot; members are initialised in this
  // order.
  const Settings mSettings;
  const ProcessTree mTree;
  CallGraph mGraph;
  std::vector<pid_t> mHolders;
  pw_thread_loop* mLoop = nullptr;
  pw_context* mContext = nullptr;
  pw_core* mCore = nullptr;
  spa_hook mCoreListener{};
  pw_registry* mRegistry = nullptr;
  spa_hook mRegistryListener{};
  std::map<uint32_t, std::unique_ptr<Bound>> mBound;
  spa_source* mHangUp = nullptr;
  spa_source* mRetry = nullptr;
  spa_source* mDeviceWatch = nullptr;
  spa_source* mRescan = nullptr;
  int mInotify = -1;
  int mRetrySeconds = 1;
  bool mHangUpArmed = false;
  bool mInCall = false;
  bool mSaidAway = false;
};

}  // namespace

// Gives null when detection cannot start; the half-built detector is destroyed on the way out. The
// callback is copied first because the settings are moved away before it is needed.
std::unique_ptr<CallDetector> CallDetector::start(Settings settings) {
  const auto say = settings.say;
  auto detector = std::make_unique<PipeWireCallDetector>(std::move(settings));
  std::string error;
  if (!detector->start(&error)) {
    if (say) say("no call detection: " + error);
    return nullptr;
  }
  return detector;
}

// The bus

struct CallStateAnnouncer::Vended {
  std::unique_ptr<lv::platform::VendedObject> object;
};

CallStateAnnouncer::CallStateAnnouncer(std::function<void(const std::string&)> say,
                                       std::string marker)
    : mSay(std::move(say)), mMarker(std::move(marker)), mVended(std::make_unique<Vended>()) {
  // A call announced by an earlier run of this camera that was killed meanwhile is over: it
  // ends here, unless someone holds the name (a broadcaster, or a camera of ours in a call).
  if (mMarker.empty() || unlink(mMarker.c_str()) != 0) return;
  // The unlink above is also the test: it succeeds only if a marker was left, and takes it away so
  // that the end is told once.
  if (lv::platform::RemoteObjectProxy::lookUp(kLVTUCallStateBroadcasterRegisteredName,
                                              std::chrono::seconds(2))) {
    return;
  }
  if (mSay) mSay("the call announced before this camera last stopped has ended");
  lv::platform::DistributedNotificationCenter::defaultCenter().postNotification(
      kLVTUCallStateBroadcasterNotification, "3");
}

CallStateAnnouncer::~CallStateAnnouncer() { set(false); }

// A repeated value does nothing. mInCall follows the argument even when nothing is announced, so
// the end of such a call finds neither object nor mAnnouncedWithoutName and stays silent as well.
void CallStateAnnouncer::set(bool inCall) {
  if (inCall == mInCall) return;
  mInCall = inCall;
  auto& center = lv::platform::DistributedNotificationCenter::defaultCenter();
  if (inCall) {
    // The name is held only during a call: outside one, a broadcaster that starts later finds
    // it free, and a listener that asks meets no one, which is no call.
    std::string error;
    mVended->object = lv::platform::VendedObject::vend(
        kLVTUCallStateBroadcasterRegisteredName,
        {{kLVTUCallStateMessage, []() -> std::optional<int32_t> { return 1; }}}, &error);
    if (!mVended->object) {
      // Held by another: a broadcaster that answers decides; one that does not answer counts
      // as none for the listener, so the call is still told, by notification alone.
      auto owner = lv::platform::RemoteObjectProxy::lookUp(kLVTUCallStateBroadcasterRegisteredName,
                                                           std::chrono::seconds(2));
      if (owner && owner->sendInt32Message(kLVTUCallStateMessage)) {
        if (mSay) mSay("the call is not announced: " + error + " (a broadcaster there decides)");
        return;
      }
      if (mSay)
        mSay("the call is announced by notification only: " + error +
             ", by a broadcaster that does not answer");
      mAnnouncedWithoutName = true;
    }
    if (!mMarker.empty()) {
      // The marker's existence is all that counts. It is made before the notification goes out, so
      // a process killed in between still leaves it for the constructor of the next run. Failing
      // to make it does not stop the announcement; O_NOFOLLOW refuses a symbolic link at that
      // path.
      const int marker = open(mMarker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (marker >= 0) close(marker);
    }
    center.postNotification(kLVTUCallStateBroadcasterNotification, "1");
  } else if (mVended->object || mAnnouncedWithoutName) {
    // Released first: a listener that asks in between meets no one, which is no call either.
    mVended->object.reset();
    mAnnouncedWithoutName = false;
    center.postNotification(kLVTUCallStateBroadcasterNotification, "3");
    // Removed last: if the process is killed before this, the next run can post the end again
    // rather than not at all.
    if (!mMarker.empty()) unlink(mMarker.c_str());
  }
}

}  // namespace lv::reader
