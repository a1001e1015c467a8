/*
 * Serializes one sign-in step: always the id and a kind string, plus url, code or message for the
 * kinds that carry text, with json::to_text writing the object.
 */
#include "cli/login_event.hpp"

#include <boost/json.hpp>

#include "common/json.hpp"
#include "shell/ipc.hpp"

namespace korvel::cli {

std::string LoginEventPayload::to_json() const {
  // A free-form object: the writer sorts its keys.
  boost::json::object o;
  o["loginId"] = shell::uuid_text(login_id);
  switch (kind) {
    case Kind::url:
      o["kind"] = "url";
      o["url"] = text;
      break;
    case Kind::code:
      o["kind"] = "code";
      o["code"] = text;
      break;
    case Kind::done:
      o["kind"] = "done";
      break;
    case Kind::error:
      o["kind"] = "error";
      o["message"] = text;
      break;
  }
  return json::to_text(o);
}

}  // namespace korvel::cli
