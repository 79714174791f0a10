/*
 * Shares frames with other processes of the same user by sending descriptors of shared memory over
 * a local socket. A reader connects, says hello, gets the format, and then gets frames until it
 * holds as many blocks as the limit allows; handing one back brings it the newest frame if one
 * waits. The submitting thread sends frames, while the server's thread accepts, reads and is the
 * only one to remove readers. Both work on the readers and the newest frame under mMutex, and an
 * event descriptor wakes the server's thread from its poll.
 */
#include "platform/net/shared_frame_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/net/detail/shared_frame_blocks.h"
#include "platform/net/detail/shared_frame_protocol.h"
#include "platform/net/detail/shared_frame_socket.h"
#include "platform/system/log.h"
#include "platform/system/thread.h"

namespace lv::platform {

using Clock = std::chrono::steady_clock;
using detail::ReaderMessage;
using detail::SendResult;

// The server's thread: it takes readers in, reads what they say and drops the ones that
// stall or break the protocol; frames are handed to the readers from the submitting thread.
class SharedFrameServer::Impl {
 public:
  Impl(std::string path, int listening, int wake, size_t width, size_t height, uint32_t pixelFormat,
       size_t bytesPerRow, Observer* observer, Limits limits)
      : mPath(std::move(path)),
        mListening(listening),
        mWake(wake),
        mWidth(width),
        mHeight(height),
        mPixelFormat(pixelFormat),
        mBytesPerRow(bytesPerRow),
        mObserver(observer),
        mLimits(limits),
        mNewest(width, height, pixelFormat, bytesPerRow) {}

  // The order matters: mStopping is set before the wake, so the thread sees it on leaving poll,
  // and the join comes before any descriptor is closed, as the thread still uses them. After the
  // join mReaders needs no lock. The observer must live until then, since the thread calls it.
  ~Impl() {
    mStopping = true;
    wake();
    if (mThread.joinable()) mThread.join();
    for (Reader& reader : mReaders) close(reader.fd);
    unlink(mPath.c_str());
    close(mListening);
    close(mWake);
  }

  void run() {
    mThread = startThread("lv-shm-frames", [this] { serve(); });
  }

  bool submit(PixelBuffer* buffer) {
    std::lock_guard lock(mMutex);
    return submitLocked(buffer);
  }

  // Only the submitting thread holds mRepeating, and only from one call to the next.
  bool prepareRepeat(PixelBuffer* buffer) {
    // Never waits: when the server's thread has the lock, the answer is false and the caller goes
    // on without a repeat.
    std::unique_lock lock(mMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // With no identified reader any buffer passes; finishRepeat then sends nothing and clears the
    // newest frame.
    if (anyoneIdentifiedLocked() && !mNewest.isNewest(buffer)) return false;
    // The mutex stays locked after the return, so neither the readers nor the newest frame can
    // change before finishRepeat. Each true must be followed by finishRepeat on the same thread,
    // even to call the repeat off: until then the server's thread blocks at its next lock, and a
    // submit from this thread would deadlock.
    mRepeating = std::move(lock);
    mRepeated = PixelBufferRef::retaining(buffer);
    return true;
  }

  void finishRepeat(bool repeat) {
    if (!mRepeating.owns_lock()) return;
    // submitLocked, not submit: this thread already holds mMutex through mRepeating.
    if (repeat) submitLocked(mRepeated.get());
    mRepeating.unlock();
    mRepeated.reset();
  }

  const std::string& path() const { return mPath; }

  size_t readerCount() const {
    std::lock_guard lock(mMutex);
    return mReaders.size();
  }

 private:
  struct Reader {
    int fd = -1;
    bool identified = false;
    int32_t identification = 0;
    bool broken = false;  // a send failed: the server's thread drops it
    detail::HeldBlocks held;
    uint64_t lastSequence = 0;                      // of the last frame sent to it
    std::optional<Clock::time_point> waitingSince;  // a frame waits for it since then
  };

  bool anyoneIdentifiedLocked() const {
    return std::any_of(mReaders.begin(), mReaders.end(),
                       [](const Reader& reader) { return reader.identified; });
  }

  bool submitLocked(PixelBuffer* buffer) {
    if (!anyoneIdentifiedLocked()) {
      // Nobody to show it to: nothing is kept.
      mNewest.clear();
      return false;
    }
    if (!buffer || !mNewest.take(buffer)) return false;
    bool broken = false;
    for (Reader& reader : mReaders) {
      // The delivery stands left of the ||, so one broken reader does not keep the frame from
      // those after it.
      if (reader.identified) broken = !deliverLocked(reader) || broken;
    }
    // Readers are not erased here; the server's thread wakes, finds the broken mark and drops
    // them.
    if (broken) wake();
    return true;
  }

  void wake() {
    const uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full means the descriptor
    // is readable already, so poll returns anyway.
    [[maybe_unused]] const ssize_t written = write(mWake, &one, sizeof(one));
  }

  SendResult send(Reader& reader, const void* bytes, size_t size, int descriptor = -1) {
    const SendResult sent = detail::sendPacket(reader.fd, bytes, size, descriptor);
    if (sent == SendResult::failed) reader.broken = true;
    return sent;
  }

  // Sends the newest frame to `reader`, or keeps it waiting; false when the reader is broken.
  bool deliverLocked(Reader& reader) {
    const sharedframes::Frame message =
        detail::frameMessage(mNewest, reader.lastSequence, uint32_t(mHeight));
    if (message.type == sharedframes::kSame) {
      // A full queue is no failure here and starts no waiting: the reader already has this frame
      // and loses nothing without the message.
      return send(reader, &message, sizeof(message)) != SendResult::failed;
    }
    const uint64_t block = mNewest.block();
    const bool holdsIt = reader.held.holds(block);
    // With mostHeld at 2, a reader holding blocks 5 and 6 has to wait for block 7, but is still
    // sent a new frame in block 6, as that does not raise its count.
    if (!holdsIt && reader.held.count() >= mLimits.mostHeld) {
      startWaitingLocked(reader);
      return true;
    }
    const SendResult sent = send(reader, &message, sizeof(message), mNewest.descriptor());
    if (sent == SendResult::failed) return false;
    if (sent == SendResult::full) {
      startWaitingLocked(reader);
      return true;
    }
    // Noted only after the send went through. A quick reader may hand the block back before this
    // line, but take() needs mMutex, which is held here, so it finds the block noted.
    if (!holdsIt) reader.held.hold(block, mNewest.buffer());
    // Left alone when the frame has to wait: a reader last sent 7 that misses 8 still has 7 when 9
    // comes, and so gets the whole of 9.
    reader.lastSequence = mNewest.sequence();
    reader.waitingSince.reset();
    return true;
  }

  // A frame waits for `reader` from now on: the server's thread, asleep while no reader was
  // waiting, is woken to watch for the stall.
  void startWaitingLocked(Reader& reader) {
    // The time of the first waiting frame stands. Were it renewed with every submit, a steady flow
    // of frames would keep a stalled reader from ever reaching the limit.
    if (reader.waitingSince) return;
    reader.waitingSince = Clock::now();
    // Clearing the flag lets the first waiting reader wake the thread and spares the others the
    // write.
    if (mSleepsUntilWoken) {
      mSleepsUntilWoken = false;
      wake();
    }
  }

  void serve() {
    detail::ThrottledRefusals otherUsers("Refused a shared-memory reader of another user");
    detail::ThrottledRefusals beyondLimit("Refused a shared-memory reader beyond the " +
                                          std::to_string(mLimits.mostReaders) + " served");
    std::vector<pollfd> polled;
    while (!mStopping) {
      // Built anew each round, as readers come and go. The first two places are fixed, so readers
      // start at index 2.
      polled.clear();
      polled.push_back({mWake, POLLIN, 0});
      polled.push_back({mListening, POLLIN, 0});
      // A look each second while a reader may stall or a refusal is still to be said; else
      // nothing wakes the thread but what comes (an unchanged frame costs it nothing).
      bool watching = otherUsers.pending() || beyondLimit.pending();
      {
        std::lock_guard lock(mMutex);
        for (const Reader& reader : mReaders) {
          polled.push_back({reader.fd, POLLIN, 0});
          watching = watching || reader.waitingSince.has_value();
        }
        // Set under the same lock as the look at waitingSince. A frame that starts waiting after
        // this, even before poll is entered, finds the flag and writes to mWake, so poll returns
        // at once instead of sleeping through the stall.
        mSleepsUntilWoken = !watching;
      }
      const int ready = poll(polled.data(), polled.size(), watching ? 1000 : -1);
      if (mStopping) break;
      // An interrupted poll goes on below, so stalled readers are still looked for in this round.
      if (ready < 0 && errno != EINTR) {
        logError(std::string("Shared-memory frames: poll failed: ") + std::strerror(errno));
        break;
      }
      if (polled[0].revents & POLLIN) {
        uint64_t count = 0;
        // Reading sets the counter back to zero; otherwise every later poll would return at once.
        [[maybe_unused]] const ssize_t taken = read(mWake, &count, sizeof(count));
      }
      // New readers are accepted before any reader is dropped. The system reuses closed descriptor
      // numbers, so the other order could give a newcomer a number that polled still lists for a
      // reader already gone.
      if (polled[1].revents & POLLIN) accept(otherUsers, beyondLimit);
      for (size_t i = 2; i < polled.size(); ++i) {
        // Any event counts, not just POLLIN: poll also reports hang-ups and errors unasked, and
        // receivePacket tells which it was.
        if (polled[i].revents != 0) readFrom(polled[i].fd);
      }
      dropStalledAndBroken();
      otherUsers.flush();
      beyondLimit.flush();
    }
  }

  // Only the user's own readers, and no more than the limit.
  void accept(detail::ThrottledRefusals& otherUsers, detail::ThrottledRefusals& beyondLimit) {
    while (const std::optional<detail::SharedFramePeer> peer =
               detail::acceptSharedFramePeer(mListening)) {
      if (peer->uid != geteuid()) {
        otherUsers.note("it belongs to user " + std::to_string(peer->uid));
        close(peer->fd);
        continue;
      }
      {
        std::lock_guard lock(mMutex);
        // Readers that have not said hello yet take up a place as well.
        if (mReaders.size() >= mLimits.mostReaders) {
          close(peer->fd);
          beyondLimit.note("");
          continue;
        }
        Reader reader;
        reader.fd = peer->fd;
        mReaders.push_back(std::move(reader));
      }
      // The observer is called with mMutex released, here and below, so that it can call submit or
      // readerCount without a deadlock.
      mObserver->sharedFrameReaderArrived();
    }
  }

  // What the reader sent; it is dropped on the first message that breaks the protocol.
  void readFrom(int fd) {
    for (;;) {
      alignas(uint64_t) uint8_t bytes[64];
      const detail::ReceivedPacket packet = detail::receivePacket(fd, bytes, sizeof(bytes));
      switch (packet.kind) {
        case detail::ReceivedPacket::Kind::none:
          return;
        case detail::ReceivedPacket::Kind::closed:
          // An empty reason marks an ordinary departure: drop tells the observer but logs nothing.
          return drop(fd, "");
        case detail::ReceivedPacket::Kind::failed:
          return drop(fd, std::strerror(packet.error));
        case detail::ReceivedPacket::Kind::unexpected:
          return drop(fd, "it sent what readers never send");
        case detail::ReceivedPacket::Kind::message:
          break;
      }
      const std::string problem = take(fd, bytes, packet.size);
      if (!problem.empty()) return drop(fd, problem);
    }
  }

  // One message of a reader's; what is wrong with it, or empty.
  std::string take(int fd, const uint8_t* bytes, size_t size) {
    std::optional<int32_t> identified;
    {
      std::lock_guard lock(mMutex);
      Reader* reader = find(fd);
      if (!reader) return {};
      const ReaderMessage message = detail::readReaderMessage(reader->identified, bytes, size);
      switch (message.kind) {
        case ReaderMessage::Kind::broken:
          return message.problem;
        case ReaderMessage::Kind::hello: {
          reader->identified = true;
          reader->identification = message.identification;
          identified = message.identification;
          const sharedframes::Format format =
              detail::formatMessage(mWidth, mHeight, mBytesPerRow, mPixelFormat);
          // Unlike in deliverLocked, a full queue ends the reader here, since the format is not
          // kept for a later try. The reader counts as identified already, but with mMutex held no
          // submit can get a frame in ahead of the format.
          if (send(*reader, &format, sizeof(format)) != SendResult::sent) {
            return "it takes no message";
          }
          // Its first frame comes with the next submit, whole, even if that repeats the last.
          reader->lastSequence = 0;
          break;
        }
        case ReaderMessage::Kind::handBack:
          if (!reader->held.handBack(message.block)) {
            return "it handed back block " + std::to_string(message.block) +
                   ", which it does not hold";
          }
          // The returned block makes room, so a waiting reader is served at once rather than at
          // the next submit. It gets the newest frame, not the one that first had to wait.
          if (reader->waitingSince && !mNewest.empty() && !deliverLocked(*reader)) {
            return "it takes no message";
          }
          break;
      }
    }
    if (identified) mObserver->sharedFrameReaderIdentified(*identified);
    return {};
  }

  // The caller holds mMutex, and the pointer is good only until mReaders next grows or shrinks.
  Reader* find(int fd) {
    for (Reader& reader : mReaders) {
      if (reader.fd == fd) return &reader;
    }
    return nullptr;
  }

  // Its blocks come back with it.
  void drop(int fd, const std::string& why) {
    // Stays empty for a reader that left before its hello.
    std::optional<int32_t> identification;
    {
      std::lock_guard lock(mMutex);
      const auto reader = std::find_if(mReaders.begin(), mReaders.end(),
                                       [fd](const Reader& each) { return each.fd == fd; });
      if (reader == mReaders.end()) return;
      if (reader->identified) identification = reader->identification;
      // Closed and erased under one lock, so that a submit cannot send to a number that is closed
      // or already stands for something else.
      close(reader->fd);
      mReaders.erase(reader);
    }
    if (!why.empty()) logError("Dropped a shared-memory reader: " + why);
    mObserver->sharedFrameReaderLeft(identification, why);
  }

  void dropStalledAndBroken() {
    // Collected first and dropped after the loop: drop locks mMutex itself and erases from the
    // vector being walked.
    std::vector<std::pair<int, std::string>> gone;
    {
      std::lock_guard lock(mMutex);
      const auto now = Clock::now();
      for (const Reader& reader : mReaders) {
        if (reader.broken) {
          gone.emplace_back(reader.fd, "it stopped taking messages");
        } else if (reader.waitingSince && now - *reader.waitingSince >= mLimits.stall) {
          // Whole seconds: a count of 5000 reads as 5 s, and 2500 as 2 s.
          gone.emplace_back(reader.fd, "it has handed back no frame for " +
                                           std::to_string(mLimits.stall.count() / 1000) + " s");
        }
      }
    }
    for (const auto& [fd, why] : gone) drop(fd, why);
  }

  const std::string mPath;
  const int mListening;
  const int mWake;
  const size_t mWidth;
  const size_t mHeight;
  const uint32_t mPixelFormat;
  const size_t mBytesPerRow;
  Observer* const mObserver;
  const Limits mLimits;

  mutable std::mutex mMutex;  // the readers and the newest frame
  std::vector<Reader> mReaders;
  detail::NewestSharedFrame mNewest;
  bool mSleepsUntilWoken = false;  // the thread polls without a time limit
  // Declared after mMutex, which it refers to, so it is built later and destroyed earlier; it
  // starts out unlocked.
  std::unique_lock<std::mutex> mRepeating{mMutex, std::defer_lock};  // between the two steps
  PixelBufferRef mRepeated;

  std::atomic<bool> mStopping{false};
  std::thread mThread;
};

// Returns null with the reason in why when the socket or the event cannot be made.
std::unique_ptr<SharedFrameServer> SharedFrameServer::start(const std::string& path, size_t width,
                                                            size_t height, uint32_t pixelFormat,
                                                            size_t bytesPerRow, Observer* observer,
                                                            Limits limits, std::string* why) {
  const int listening = detail::listenForSharedFrames(path, why);
  if (listening < 0) return nullptr;
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    *why = std::string("cannot make an event: ") + std::strerror(errno);
    // Undone by hand, as there is no Impl yet whose destructor would do it. Once one is made, it
    // owns the path and both descriptors.
    unlink(path.c_str());
    close(listening);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(path, listening, wake, width, height, pixelFormat, bytesPerRow,
                                     observer, limits);
  // Started only now, when every member the thread uses has been built.
  impl->run();
  return std::unique_ptr<SharedFrameServer>(new SharedFrameServer(std::move(impl)));
}

SharedFrameServer::SharedFrameServer(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs it to be for the delete. This
// is what stops the thread and removes the socket's path.
SharedFrameServer::~SharedFrameServer() = default;

bool SharedFrameServer::submit(PixelBuffer* buffer) { return mImpl->submit(buffer); }
bool SharedFrameServer::prepareRepeat(PixelBuffer* buffer) { return mImpl->prepareRepeat(buffer); }
void SharedFrameServer::finishRepeat(bool repeat) { mImpl->finishRepeat(repeat); }
const std::string& SharedFrameServer::path() const { return mImpl->path(); }
size_t SharedFrameServer::readerCountForTesting() const { return mImpl->readerCount(); }

}  // namespace lv::platform
