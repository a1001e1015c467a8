// The shell's App and Builder, forwarding to the WebKitGTK backend.
#include "webkit/backend.hpp"

#include "webkit/application.hpp"
#include "webkit/backend_parts.hpp"
#include "webkit/main_queue.hpp"

namespace korvel::webkit {

// Defaulted here rather than in the header, where Window and Application are complete types, so
// that the unique_ptr members can be built and destroyed.
Backend::Backend() = default;
Backend::~Backend() = default;

}  // namespace korvel::webkit

namespace korvel::shell {

StateRegistry& App::states() const { return b_->states(); }
const Context& App::context() const { return b_->context(); }
void App::emit(std::string_view event, std::string payload_json) const { b_->emit(event, std::move(payload_json)); }
// Goes straight to the main thread's queue without touching the backend, so the posted function
// runs later on the main thread.
void App::post_main(std::function<void()> fn) const { webkit::post_to_main(std::move(fn)); }
boost::system::result<void, Error> App::open_url(std::string_view url) const { return b_->open_url(url); }
boost::system::result<std::filesystem::path, Error> App::data_dir() const { return b_->data_dir(); }
boost::system::result<void, Error> App::create_window(WindowConfig config) const {
  return b_->create_window(std::move(config));
}
void App::exit(int code) const { b_->request_exit(code); }
Claim App::claim_identifier() const { return b_->claim_identifier(); }
int App::run(RunCallback on_event) { return b_->run(std::move(on_event)); }

// A failed create passes its error on unchanged; otherwise the App shares ownership of the new
// backend.
boost::system::result<App, Error> Builder::build(Context context) {
  auto b = webkit::Backend::create(*this, std::move(context));
  if (!b) return b.error();
  return App(*b);
}

}  // namespace korvel::shell
