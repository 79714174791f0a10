#include "platform/net/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system/log.h"

namespace lv::platform {
namespace {

// The kernel answers at once; this only bounds a lookup if it ever did not.
constexpr timeval kAnswerTimeout{1, 0};

void fill(uint32_t (&address)[4], const SocketEndpoint& endpoint) {
  std::memcpy(address, endpoint.address.data(), endpoint.ipv6 ? 16 : 4);
}

}  // namespace

SocketOwnerLookup::SocketOwnerLookup() { open(); }

SocketOwnerLookup::~SocketOwnerLookup() {
  if (mFd >= 0) ::close(mFd);
}

bool SocketOwnerLookup::open() {
  if (mFd >= 0) return true;
  mFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (mFd < 0) {
    // Without it no connection's owner is known, and none is served: say so, once.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      logError(std::string("Cannot ask the kernel who owns a connection (") + std::strerror(errno) +
               "): connections are closed unserved meanwhile");
    }
    return false;
  }
  setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerTimeout, sizeof(kAnswerTimeout));
  return true;
}

SocketOwner SocketOwnerLookup::lookUp(const SocketEndpoint& local, const SocketEndpoint& remote) {
  SocketOwner owner;
  if (!open() || local.ipv6 != remote.ipv6) return owner;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump of the table
  message.header.nlmsg_seq = ++mSequence;
  message.request.sdiag_family = local.ipv6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  fill(message.request.id.idiag_src, local);
  fill(message.request.id.idiag_dst, remote);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(mFd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != ssize_t(sizeof(message))) {
    return owner;
  }

  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    const ssize_t received = ::recv(mFd, answer, sizeof(answer), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) {
      // Timed out or failed: a late answer must not be taken for the next request's.
      ::close(mFd);
      mFd = -1;
      return owner;
    }
    int length = int(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != mSequence) continue;  // an answer to an earlier request
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return owner;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // A socket its process has closed lingers (FIN_WAIT, TIME_WAIT) listed with user 0 and
      // no inode; one that was only shut down for sending keeps its inode.
      const bool shutDownForSending =
          socket->idiag_state == TCP_FIN_WAIT1 || socket->idiag_state == TCP_FIN_WAIT2;
      if (shutDownForSending && socket->idiag_inode != 0) {
        owner.state = SocketOwner::State::halfClosed;
        owner.uid = socket->idiag_uid;
        return owner;
      }
      if (socket->idiag_state != TCP_ESTABLISHED) {
        owner.state = SocketOwner::State::closing;
        return owner;
      }
      owner.state = SocketOwner::State::connected;
      owner.uid = socket->idiag_uid;
      return owner;
    }
  }
}

}  // namespace lv::platform
