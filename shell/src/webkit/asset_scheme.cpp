// The asset scheme on the web context: every request is answered from the context's asset set, with
// the headers the responder gives it; the scheme counts as secure and may be fetched across origins.
#include <string>

#include <libsoup/soup.h>

#include "shell/asset_responder.hpp"
#include "shell/web_url.hpp"
#include "webkit/backend_parts.hpp"

namespace korvel::webkit {

namespace {

// Answers one request of the asset scheme; data is the Context given at registration and is only
// read here.
void on_asset_request(WebKitURISchemeRequest* req, gpointer data) {
  const auto& ctx = *static_cast<const shell::Context*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  // A request without a URI is passed on as empty text, so respond_asset alone decides whether to
  // refuse it.
  auto answer = shell::respond_asset(ctx, uri ? uri : "");
  if (!answer) {
    // Every refusal, whatever its kind, finishes the request with a G_IO_ERROR_NOT_FOUND error
    // carrying the refusal's text, so the page sees a failed load and no HTTP status.
    g_autoptr(GError) e =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, std::string(to_string(answer.error())).c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    return;
  }
  g_autoptr(SoupMessageHeaders) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers)
    soup_message_headers_append(headers, std::string(name).c_str(), value.c_str());
  // The body moves to the heap so that the GBytes can point at its bytes without a copy; the free
  // function deletes the string when the last reference to the bytes goes, which may be after this
  // handler returns.
  auto* owned = new std::string(std::move(answer->body));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                       [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  auto resp = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  webkit_uri_scheme_response_set_content_type(resp.get(), std::string(answer->mime).c_str());
  // Every answer that respond_asset gives is sent with status 200.
  webkit_uri_scheme_response_set_status(resp.get(), 200, "OK");
  // g_steal_pointer hands the header set to the response, so the g_autoptr does not free it a
  // second time.
  webkit_uri_scheme_response_set_http_headers(resp.get(), static_cast<SoupMessageHeaders*>(g_steal_pointer(&headers)));
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web, const shell::Context& ctx) {
  const std::string scheme(shell::asset_scheme);
  // The Context goes in with no destroy notify; the const_cast exists only because the callback
  // data is a gpointer, and the handler reads it as const.
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_asset_request, const_cast<shell::Context*>(&ctx),
                                         nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
}

std::string asset_page_uri(std::string_view path) {
  std::string uri(shell::asset_scheme);
  uri.append("://").append(shell::asset_host).append("/").append(path);
  return uri;
}

// A null URI, or one that does not parse as an absolute URL, is never a local page.
bool is_local_page(const char* uri) {
  if (!uri) return false;
  auto u = shell::parse_web_url(uri);
  return u && shell::is_asset_url(*u);
}

}  // namespace korvel::webkit
