/*
 * Plays the part of a program in a call, or of a microphone, until an interrupt is requested.
 * PipeWire runs on a thread of its own, so once that thread has started, the main thread touches
 * streams, core and proxies only under the loop lock. call() opens its streams and then serves
 * commands from standard input, while microphone() just keeps a node alive. Received media is
 * thrown away; what counts is that the streams are linked and running, which their state lines on
 * standard output report.
 */
#include "call_client.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/system/interrupt_signals.h"

namespace lv::demo {

namespace {

using lv::platform::interruptRequested;

int usage(const std::string& message) {
  std::fprintf(stderr,
               "lumivane-demo: %s\nUsage: lumivane-demo call [--camera NODE] [--device PATH] "
               "[--microphone NODE] [--microphone-in-child]\n"
               "       lumivane-demo microphone NODE\n",
               message.c_str());
  return 2;
}

// Owns the connection. Inputs and proxies use its loop and core, so it has to be declared before
// them and destroyed after them.
struct PipeWire {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;

  bool open() {
    pw_init(nullptr, nullptr);
    loop = pw_thread_loop_new("lv-demo-call", nullptr);
    // No lock is needed yet, because the loop's thread starts only on the next line.
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    pw_thread_loop_start(loop);
    pw_thread_loop_lock(loop);
    core = pw_context_connect(context, nullptr, 0);
    pw_thread_loop_unlock(loop);
    if (!core) std::fprintf(stderr, "lumivane-demo: no PipeWire daemon answers\n");
    return core != nullptr;
  }
  ~PipeWire() {
    if (!loop) return;
    pw_thread_loop_lock(loop);
    if (core) pw_core_disconnect(core);
    pw_thread_loop_unlock(loop);
    // Stopping waits for the loop's thread to finish, so the lock must be released first. The
    // context goes after the thread has stopped but before the loop it runs on.
    pw_thread_loop_stop(loop);
    pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
  }
};

// One input stream, linked by the session manager to its target node; says when it is linked.
class Input {
 public:
  Input(PipeWire& pipewire, const std::string& what, const std::string& target, bool video)
      : mPipeWire(pipewire), mWhat(what) {
    // Held until the stream is connected, so no callback runs on a half-built object.
    pw_thread_loop_lock(pipewire.loop);
    pw_properties* properties =
        video ? pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                  PW_KEY_MEDIA_ROLE, "Camera", nullptr)
              : pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                  PW_KEY_MEDIA_ROLE, "Communication", nullptr);
    pw_properties_set(properties, PW_KEY_TARGET_OBJECT, target.c_str());
    pw_properties_set(properties, PW_KEY_NODE_NAME, ("lumivane-demo-call-" + what).c_str());
    // The stream takes ownership of the properties, so they are not freed here.
    mStream = pw_stream_new(pipewire.core, ("lumivane-demo call " + what).c_str(), properties);
    // The listener keeps a pointer to this table instead of a copy, hence static.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = onState;
      e.process = onProcess;
      return e;
    }();
    pw_stream_add_listener(mStream, &mListener, &events, this);
    uint8_t storage[1024];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, storage, sizeof(storage));
    const spa_pod* format;
    if (video) {
      // Any size and rate of YUY2, as the camera offers it.
      spa_rectangle size = SPA_RECTANGLE(1280, 720), least = SPA_RECTANGLE(1, 1),
                    most = SPA_RECTANGLE(8192, 8192);
      // The lower bound of 0/1 also admits a camera that announces a variable rate.
      spa_fraction rate = SPA_FRACTION(15, 1), slowest = SPA_FRACTION(0, 1),
                   fastest = SPA_FRACTION(1000, 1);
      format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
          SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
          SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2), SPA_FORMAT_VIDEO_size,
          SPA_POD_CHOICE_RANGE_Rectangle(&size, &least, &most), SPA_FORMAT_VIDEO_framerate,
          SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
    } else {
      spa_audio_info_raw info{};
      info.format = SPA_AUDIO_FORMAT_F32;
      info.rate = 48000;
      info.channels = 1;
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
      format = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
    }
    // The target is named in the properties, so the id stays open. The format points into
    // `storage`, which must live until this call returns.
    pw_stream_connect(mStream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                      &format, 1);
    pw_thread_loop_unlock(pipewire.loop);
  }

  ~Input() {
    pw_thread_loop_lock(mPipeWire.loop);
    // The listener goes first, so that destroying the stream reports no further state through this
    // object.
    spa_hook_remove(&mListener);
    pw_stream_destroy(mStream);
    pw_thread_loop_unlock(mPipeWire.loop);
  }

 private:
  static void onState(void* data, pw_stream_state /*old*/, pw_stream_state state,
                      const char* error) {
    auto* self = static_cast<Input*>(data);
    std::printf("%s %s%s%s\n", self->mWhat.c_str(), pw_stream_state_as_string(state),
                error ? ": " : "", error ? error : "");
    std::fflush(stdout);
  }
  static void onProcess(void* data) {
    auto* self = static_cast<Input*>(data);
    // The buffer goes straight back unread; if it were kept, the stream would run out of buffers
    // and stall.
    if (pw_buffer* buffer = pw_stream_dequeue_buffer(self->mStream)) {
      pw_stream_queue_buffer(self->mStream, buffer);
    }
  }

  PipeWire& mPipeWire;
  std::string mWhat;
  pw_stream* mStream = nullptr;
  spa_hook mListener{};
};

// The microphone of a call from a process of its own below this one: a browser's audio process.
pid_t startMicrophoneChild(const std::string& microphone) {
  // Taken before the fork: if the parent dies before prctl() takes effect, no signal comes, but
  // getppid() then differs and the child exits.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    // A forked child has only the calling thread and no PipeWire loop thread, so the program
    // starts afresh. Without --microphone-in-child, the new process opens the stream itself.
    execl("/proc/self/exe", "lumivane-demo", "call", "--microphone", microphone.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

void stopChild(pid_t& child) {
  // Besides meaning "no child", a pid of 0 or -1 would make kill() signal a whole process group or
  // every process it may reach.
  if (child <= 0) return;
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  child = -1;
}

}  // namespace

int call(const std::vector<std::string>& arguments) {
  std::string camera, device, microphone;
  bool microphoneInChild = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // This option takes no value, so it is handled before the check for one.
    if (option == "--microphone-in-child") {
      microphoneInChild = true;
      continue;
    }
    if (i + 1 >= arguments.size()) return usage(option + " needs a value");
    const std::string& value = arguments[++i];
    if (option == "--camera") {
      camera = value;
    } else if (option == "--device") {
      device = value;
    } else if (option == "--microphone") {
      microphone = value;
    } else {
      return usage("unknown option " + option);
    }
  }
  PipeWire pipewire;
  if (!pipewire.open()) return 1;
  std::unique_ptr<Input> cameraStream, microphoneStream;
  if (!camera.empty()) cameraStream = std::make_unique<Input>(pipewire, "camera", camera, true);
  int deviceFd = -1;
  if (!device.empty()) {
    // Close-on-exec keeps the descriptor out of the microphone child, so only this process holds
    // the device.
    deviceFd = open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (deviceFd < 0) {
      std::fprintf(stderr, "lumivane-demo: cannot open %s: %s\n", device.c_str(),
                   std::strerror(errno));
      return 1;
    }
    std::printf("device open\n");
    std::fflush(stdout);
  }
  pid_t child = -1;
  // Used at the start and for each "microphone on". It sets either `child` or `microphoneStream`,
  // and does nothing if no microphone was named.
  const auto startMicrophone = [&] {
    if (microphone.empty()) return;
    if (microphoneInChild) {
      child = startMicrophoneChild(microphone);
    } else {
      microphoneStream = std::make_unique<Input>(pipewire, "microphone", microphone, false);
    }
  };
  startMicrophone();
  // Commands on standard input: "microphone off", "microphone on"; the end of the input changes
  // nothing, an interrupt ends the call.
  std::string pending;
  bool inputOpen = true;
  while (!interruptRequested()) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // The timeout bounds how late an interrupt is noticed. Once the input has ended, poll()
    // watches no descriptor and merely sleeps; a closed pipe would otherwise return at once and
    // keep the loop spinning.
    if (poll(&input, inputOpen ? 1 : 0, 100) <= 0) continue;
    char chunk[256];
    const ssize_t count = read(STDIN_FILENO, chunk, sizeof(chunk));
    if (count <= 0) {
      inputOpen = count < 0 && errno == EINTR;
      continue;
    }
    // A read may end inside a command: "micro" waits here until "phone off" and its newline
    // arrive.
    pending.append(chunk, size_t(count));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "microphone off") {
        microphoneStream.reset();
        stopChild(child);
        std::printf("microphone off\n");
      } else if (line == "microphone on") {
        // A repeated "microphone on" is ignored, so there are never two recordings at once.
        if (!microphoneStream && child < 0) startMicrophone();
      } else {
        std::fprintf(stderr, "lumivane-demo: unknown command: %s\n", line.c_str());
      }
      std::fflush(stdout);
    }
  }
  // The child needs stopping by hand; the streams close in their destructors, before `pipewire`
  // does.
  stopChild(child);
  if (deviceFd >= 0) close(deviceFd);
  return 0;
}

int microphone(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return usage("microphone wants one node name");
  PipeWire pipewire;
  if (!pipewire.open()) return 1;
  pw_thread_loop_lock(pipewire.loop);
  pw_properties* properties = pw_properties_new(
      "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, arguments[0].c_str(),
      PW_KEY_NODE_DESCRIPTION, "Demo microphone", PW_KEY_MEDIA_CLASS, "Audio/Source/Virtual",
      "audio.position", "MONO", "audio.rate", "48000", nullptr);
  auto* node = static_cast<pw_proxy*>(pw_core_create_object(
      pipewire.core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &properties->dict, 0));
  // The create call only reads the dictionary, so unlike a stream's properties these are freed
  // here.
  pw_properties_free(properties);
  pw_thread_loop_unlock(pipewire.loop);
  if (!node) {
    std::fprintf(stderr, "lumivane-demo: cannot create the microphone node\n");
    return 1;
  }
  std::printf("microphone %s\n", arguments[0].c_str());
  std::fflush(stdout);
  while (!interruptRequested()) pause();
  // The proxy must go while the core still exists, so before `pipewire` is destroyed on return.
  pw_thread_loop_lock(pipewire.loop);
  pw_proxy_destroy(node);
  pw_thread_loop_unlock(pipewire.loop);
  return 0;
}

}  // namespace lv::demo
