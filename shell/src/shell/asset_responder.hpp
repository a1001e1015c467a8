// The asset responder: answers a request of the shell's own origin from the embedded asset set, each
// HTML document with its content security policy. It knows nothing of the toolkit: the backend turns
// the answer into the web view's response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>
#include <boost/url/url_view.hpp>

#include "shell/context.hpp"

namespace korvel::shell {

// The shell's own origin for the embedded files: korvel://localhost/.
inline constexpr std::string_view asset_scheme = "korvel";
inline constexpr std::string_view asset_host = "localhost";

// An address the asset responder serves: the shell's scheme and host, with no port and no user info.
inline bool is_asset_url(const boost::urls::url_view& u) {
  return u.scheme() == asset_scheme && u.host() == asset_host && !u.has_port() && !u.has_userinfo();
}

struct AssetResponse {
  std::string body;  // the file's bytes, decompressed (the web view decodes no Brotli here)
  std::string_view mime;
  std::vector<std::pair<std::string_view, std::string>> headers;  // name, value
};

// Why a request gets no file; the view shows the request as failed with the refusal's text.
enum class AssetRefusal { unknown_host, no_asset_set, no_such_asset, corrupt_asset };
std::string_view to_string(AssetRefusal r);

// The MIME type of a path by its extension; application/octet-stream for any other.
std::string_view mime_of(std::string_view path);

// The answer to one request address: the shell's scheme and host only, the path looked up as
// AssetSet::resolve does.
boost::system::result<AssetResponse, AssetRefusal> respond_asset(const Context& ctx, std::string_view uri);

}  // namespace korvel::shell
