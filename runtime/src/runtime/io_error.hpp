// An I/O failure as a value: the system error code (its kind) and a text for people.
#pragma once

#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

namespace korvel::runtime {

struct IoError {
  boost::system::error_code code;  // compare with boost::system::errc / asio::error values
  std::string text;                // the fixed text of our own failures, else code.message()

  static IoError from(boost::system::error_code ec) { return IoError{ec, ec.message()}; }
  static IoError with_text(boost::system::error_code ec, std::string t) { return IoError{ec, std::move(t)}; }
};

}  // namespace korvel::runtime
