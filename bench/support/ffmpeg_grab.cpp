/*
 * Runs ffmpeg as a child process and keeps its output moving, so that it does not stall on a full
 * pipe. The constructor forks the child and starts a thread that empties the pipe, while the frame
 * count comes by a separate way, the progress file. The destructor has to stop the child before it
 * joins the thread, because the thread ends when the pipe does.
 */
#include "ffmpeg_grab.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace lv::bench {

FfmpegGrab::FfmpegGrab(const std::string& display, int width, int height, const std::string& scaler)
    : mProgressPath("/tmp/lumivane-ffmpeg-progress-" + std::to_string(getpid())) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string input = display + ".0+0,0";
  int fds[2];
  if (pipe(fds) != 0) return;
  mPid = fork();
  if (mPid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<const char*> args = {"ffmpeg",        "-nostdin",   "-loglevel",
                                     "error",         "-progress",  mProgressPath.c_str(),
                                     "-stats_period", "0.1",        "-f",
                                     "x11grab",       "-framerate", "15",
                                     "-video_size",   size.c_str(), "-i",
                                     input.c_str(),   "-vf",        "scale=1280:720",
                                     "-pix_fmt",      "yuyv422"};
    if (!scaler.empty()) {
      args.push_back("-sws_flags");
      args.push_back(scaler.c_str());
    }
    for (const char* arg : {"-f", "rawvideo", "pipe:1"}) args.push_back(arg);
    args.push_back(nullptr);
    execvp("ffmpeg", const_cast<char**>(args.data()));
    // Reached only when execvp fails. _exit ends the forked copy without running the exit handlers
    // or flushing the stdio buffers it inherited from the benchmark.
    _exit(127);
  }
  // The parent gives up its copy of the write end: while it held one, read() in the thread would
  // not report the end and the destructor's join would hang.
  close(fds[1]);
  // The frames are read from the pipe as a consumer would, and thrown away.
  mDrain = std::thread([fd = fds[0]] {
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  });
}

FfmpegGrab::~FfmpegGrab() {
  if (mPid > 0) {
    kill(mPid, SIGTERM);
    waitpid(mPid, nullptr, 0);
  }
  if (mDrain.joinable()) mDrain.join();  // ends with ffmpeg's end of the pipe
  unlink(mProgressPath.c_str());
}

bool FfmpegGrab::isRunning() const { return mPid > 0 && kill(mPid, 0) == 0; }

double FfmpegGrab::frames() const {
  std::ifstream in(mProgressPath);
  std::string line;
  double frames = 0;
  while (std::getline(in, line)) {
    // The last match wins, since ffmpeg adds a new block at each report: "frame=10" followed later
    // by "frame=25" gives 25. Before the first report the result is 0.
    if (line.rfind("frame=", 0) == 0) frames = std::stod(line.substr(6));
  }
  return frames;
}

}  // namespace lv::bench
