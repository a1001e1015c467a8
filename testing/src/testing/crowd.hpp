// Crowds of raw test connections to a loopback server. They come from 127.0.0.2, so their many
// ephemeral ports never take a port of 127.0.0.1 that another test has just picked and is about
// to bind (a WebDriver session's inspector server, say).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace korvel::testing {

// Starts connecting `fd` (a TCP socket, blocking or not) to 127.0.0.1:`port` from 127.0.0.2; false
// when that could not even start.
inline bool connect_from_crowd_address(int fd, std::uint16_t port) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS;
}

}  // namespace korvel::testing
