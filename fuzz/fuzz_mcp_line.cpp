// Fuzzes the sidecar's line parser as the request loop feeds it: any bytes, decoded with U+FFFD.
// Every refusal must be one compact JSON line, and every parsed request must give a reply line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "protocol.hpp"

namespace {

using namespace korvel::mcp;

void check_line(const std::string& reply) {
  if (reply.find('\n') != std::string::npos) std::abort();
  auto value = korvel::json::read(reply);
  if (!value || !value->is_object()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = korvel::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  auto incoming = protocol::parse_line(text);
  if (!incoming) {
    check_line(incoming.error().reply);
    return 0;
  }
  if (auto* request = std::get_if<protocol::Request>(&*incoming)) {
    check_line(protocol::method_not_found(request->id, request->method));
    check_line(protocol::result_response(request->id, protocol::initialize_result(request->params)));
    if (auto params = protocol::tool_call_params(request->params)) {
      if (params->name.empty()) std::abort();
      check_line(protocol::result_response(request->id, protocol::tool_call_result(params->arguments, false)));
    }
  }
  return 0;
}
