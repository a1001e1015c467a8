// The failure of a shell verb: what failed, and the fixed text the program prints or passes to the page.
#pragma once

#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>

namespace korvel::shell {

struct Error {
  enum class Kind {
    no_display,          // the toolkit could not open the display
    window_exists,       // a window of that label is open
    no_url_opener,       // the program did not add the URL opener
    open_failed,         // the desktop could not open the address
    no_identifier,       // the context names no application identifier
    no_data_dir,         // the system names no user data directory
    unknown_permission,  // a capability names a permission no manifest defines
  } kind;
  std::string text;

  static Error no_display() { return {Kind::no_display, "failed to initialise GTK: cannot open the display"}; }
  static Error window_exists(std::string_view label) {
    return {Kind::window_exists, std::string("a window labelled `").append(label).append("` already exists")};
  }
  static Error no_url_opener() { return {Kind::no_url_opener, "the url opener facility is not added"}; }
  // reason: the desktop's own description of the failure
  static Error open_failed(std::string_view reason) { return {Kind::open_failed, std::string(reason)}; }
  static Error no_identifier() { return {Kind::no_identifier, "no application identifier"}; }
  static Error no_data_dir() { return {Kind::no_data_dir, "no user data directory"}; }
  static Error unknown_permission(std::string_view permission, std::string_view capability) {
    return {Kind::unknown_permission,
            std::string("unknown permission ").append(permission).append(" in capability ").append(capability)};
  }
};

// Lets result<T, Error>::value() throw (tests only; program code checks the result).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace korvel::shell
