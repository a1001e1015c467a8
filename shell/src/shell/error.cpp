/*
 * Gives boost result<T, Error>::value() its throw: a runtime_error carrying the error's text.
 */
#include "shell/error.hpp"

#include <stdexcept>

namespace korvel::shell {

void throw_exception_from_error(const Error& e, const boost::source_location&) { throw std::runtime_error(e.text); }

}  // namespace korvel::shell
