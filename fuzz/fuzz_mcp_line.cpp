// Fuzzes the sidecar's line parser as the request loop feeds it: any bytes, decoded with U+FFFD.
// Every refusal must be one compact JSON line, and every parsed request must give a reply line.
// What the parser takes is what json::read makes of the line: it refuses what json::read refuses,
// and a call's arguments, taken out as text, are the compact text of what json::read builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "protocol.hpp"

namespace {

using namespace korvel::mcp;
namespace bj = boost::json;

void check_line(const std::string& reply) {
  if (reply.find('\n') != std::string::npos) std::abort();
  auto value = korvel::json::read(reply);
  if (!value || !value->is_object()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = korvel::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  auto incoming = protocol::parse_line(text);
  auto reference = korvel::json::read(korvel::utf8::trim(text));
  if (!incoming) {
    check_line(incoming.error().reply);
    const bool parse_error = incoming.error().reply.starts_with(R"({"error":{"code":-32700,)");
    if (parse_error == reference.has_value()) std::abort();
    return 0;
  }
  if (!reference || !reference->is_object()) std::abort();
  {
    const bj::value* sent = reference->get_object().if_contains("params");
    bj::value params = sent ? *sent : bj::value(nullptr);
    std::optional<std::string> arguments;
    if (bj::object* o = params.if_object())
      if (bj::value* a = o->if_contains("arguments"); a && a->is_object()) {
        arguments = korvel::json::to_text(*a);
        o->erase("arguments");
      }
    const auto& got_params = std::visit([](auto& m) -> const bj::value& { return m.params; }, *incoming);
    const auto& got_arguments = std::visit([](auto& m) -> const auto& { return m.arguments; }, *incoming);
    if (got_params != params || got_arguments != arguments) std::abort();
  }
  if (auto* request = std::get_if<protocol::Request>(&*incoming)) {
    check_line(protocol::method_not_found(request->id, request->method));
    check_line(protocol::result_response(request->id, protocol::initialize_result(request->params)));
    if (auto params = protocol::tool_call_params(request->params, request->arguments)) {
      if (params->name.empty()) std::abort();
      auto arguments = korvel::json::read(params->arguments);
      if (!arguments || !arguments->is_object() || korvel::json::to_text(*arguments) != params->arguments) std::abort();
      check_line(protocol::result_response(request->id, protocol::tool_call_result(*arguments, false)));
    }
  }
  return 0;
}
