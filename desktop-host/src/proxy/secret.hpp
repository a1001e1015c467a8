// The session secret file that authorises a session's sidecar on the loopback tool API.
#pragma once

#include <filesystem>
#include <string>

#include <boost/system/result.hpp>

namespace korvel::proxy {

// Creates `directory` and its missing parents (each new one mode 0700), then `file` exclusively with
// mode 0600 holding 64 lower-case hex characters of 32 CSPRNG bytes and nothing else. Returns the
// secret. A write that fails leaves no file behind; an existing file is an error.
boost::system::result<std::string> create_secret_file(const std::filesystem::path& directory,
                                                      const std::filesystem::path& file);

}  // namespace korvel::proxy
