// The page's origin: quorvel://app/ serves the embedded assets, decompressed per request.
#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <string>

#include "shell/host.h"

namespace shell {
namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body,
            std::string_view content_type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  // The header set replaces every header, so the content type must be in it to reach the page. The
  // response takes the header set over; it keeps references of its own to the stream.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty()) {
    std::string type(content_type);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request) {
  GBytes* empty = g_bytes_new(nullptr, 0);
  finish(request, 404, "Not Found", empty, "text/plain");
  g_bytes_unref(empty);
}

void serve(WebKitURISchemeRequest* request, gpointer /*data*/) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return not_found(request);
  const char* host_name = g_uri_get_host(parsed);
  std::string path = g_uri_get_path(parsed);
  const bool ours = host_name != nullptr && std::string_view(host_name) == "app";
  g_uri_unref(parsed);
  if (path.empty() || path == "/") path = "/" + host().definition->window.page;
  const definition::Asset* asset = ours ? host().definition->assets.find(path) : nullptr;
  if (asset == nullptr) return not_found(request);

  // The one-shot decoder needs the whole output buffer; the table keeps each file's size for it.
  auto* served = static_cast<std::uint8_t*>(g_malloc(asset->served_size == 0 ? 1 : asset->served_size));
  std::size_t size = asset->served_size;
  if (BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &size, served) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset->served_size) {
    g_free(served);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "damaged embedded asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* body = g_bytes_new_take(served, size);
  finish(request, 200, "OK", body, asset->content_type);
  g_bytes_unref(body);
}

}  // namespace

bool is_our_origin(std::string_view uri) {
  if (!uri.starts_with(origin)) return false;
  auto rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void register_asset_scheme(WebKitWebContext* context) {
  const std::string name(scheme);
  webkit_web_context_register_uri_scheme(context, name.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

}  // namespace shell
