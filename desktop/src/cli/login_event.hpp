// The payload of the page event "cli://login": one step of a CLI sign-in, as a JSON object whose
// keys are sent in ascending order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/login_registry.hpp"

namespace korvel::cli {

inline constexpr std::string_view kLoginEvent = "cli://login";

// Sends one page event (name, JSON payload) to every listener; a failed emit is the sink's to swallow.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

struct LoginEventPayload {
  enum class Kind { url, code, done, error };
  Kind kind;
  LoginId login_id;
  std::string text;  // the link (url), the device code (code) or the message (error); unused for done

  static LoginEventPayload url(const LoginId& id, std::string link) { return {Kind::url, id, std::move(link)}; }
  static LoginEventPayload code(const LoginId& id, std::string c) { return {Kind::code, id, std::move(c)}; }
  static LoginEventPayload done(const LoginId& id) { return {Kind::done, id, {}}; }
  // message: "login_failed" or "login_timeout"
  static LoginEventPayload error(const LoginId& id, std::string message) {
    return {Kind::error, id, std::move(message)};
  }

  // {"kind":"url","loginId":id,"url":link}, {"code":c,"kind":"code","loginId":id},
  // {"kind":"done","loginId":id}, {"kind":"error","loginId":id,"message":m}; id lower-case, hyphenated.
  std::string to_json() const;
};

}  // namespace korvel::cli
