// The shell's own services the page may call, each within the access grant.
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "shell/host.h"

namespace shell {
namespace {

using nlohmann::json;

constexpr std::string_view download_channel = "updater|download";

std::expected<json, std::string> parse_args(const std::string& args_json) {
  // The parser recurses: depth is counted first.
  if (!base::json::text_nests_fewer_than(args_json, base::json::depth_limit)) {
    return std::unexpected("The arguments nest too deeply.");
  }
  json args = json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return std::unexpected("The arguments must be an object.");
  return args;
}

std::expected<std::string, std::string> string_arg(const json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::unexpected(fmt::format("missing text argument {}", key));
  return found->get<std::string>();
}

std::expected<std::int64_t, std::string> integer_arg(const json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_number_integer()) {
    return std::unexpected(fmt::format("missing whole-number argument {}", key));
  }
  return found->get<std::int64_t>();
}

// The reply travels to the worker and back to the main loop, where it is answered and released.
void check_update(PendingReply reply) {
  std::thread([reply = std::move(reply), settings = updater_settings()]() mutable {
    auto offer = updater::check(settings);
    run_on_main([reply = std::move(reply), offer = std::move(offer)]() mutable {
      if (!offer) {
        reply.error(offer.error().outermost());
      } else if (!*offer) {
        reply.value("null");
      } else {
        const auto& update = **offer;
        const std::int64_t rid = host().next_resource_id++;
        host().updates.emplace(rid, update);
        json answer = {{"rid", rid},
                       {"version", update.version},
                       {"currentVersion", update.current_version},
                       {"date", update.date.empty() ? json(nullptr) : json(update.date)},
                       {"body", update.body.empty() ? json(nullptr) : json(update.body)}};
        reply.value(answer.dump());
      }
    });
  }).detach();
}

void download_and_install(std::int64_t rid, std::int64_t id, PendingReply reply) {
  auto found = host().updates.find(rid);
  if (found == host().updates.end()) return reply.error("The update is no longer available.");
  std::thread([reply = std::move(reply), id, update = found->second, settings = updater_settings()]() mutable {
    const std::string channel(download_channel);
    // Progress travels through the main loop in the order it happened, so it reaches the page before the answer.
    auto send = [id, channel](json payload) {
      run_on_main([id, channel, text = payload.dump()] { deliver_to_listener(channel, id, text); });
    };
    updater::Progress progress{
        .started =
            [send](std::optional<std::uint64_t> length) {
              send({{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
            },
        .chunk =
            [send](std::uint64_t length) {
              send({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
            },
        .finished =
            [send] {
              send({{"event", "Finished"}});
            },
    };
    auto result = updater::download_and_install(settings, update, progress, updater::install_deb);
    run_on_main([reply = std::move(reply), result = std::move(result)]() mutable {
      if (result) {
        reply.value("null");
      } else {
        reply.error(result.error().outermost());
      }
    });
  }).detach();
}

std::expected<void, std::string> restart() {
  // The program's end runs before the new program replaces this one, as at any other end.
  end_program();
  leave_session();
  std::vector<char*> argv;
  for (auto& argument : host().arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv(host().program.empty() ? "/proc/self/exe" : host().program.c_str(), argv.data());
  return std::unexpected(fmt::format("cannot restart: {}", g_strerror(errno)));
}

// Answers a service whose arguments parsed; an error is the text the page receives.
// The services that answer later take `reply` over and set `answered`.
std::expected<json, std::string> serve(std::string_view service, const json& args, PendingReply& reply,
                                       bool& answered) {
  const auto& definition = *host().definition;
  if (service == "app|version") return definition.package.version.text();
  if (service == "app|bundle_type") return definition.bundle_type;
  if (service == "event|listen" || service == "event|unlisten") {
    auto event = string_arg(args, "event");
    if (!event) return std::unexpected(event.error());
    auto id = integer_arg(args, "id");
    if (!id) return std::unexpected(id.error());
    if (service == "event|listen") {
      add_listener(*event, *id);
    } else {
      remove_listener(*event, *id);
    }
    return nullptr;
  }
  if (service == "opener|open_url") {
    auto url = string_arg(args, "url");
    if (!url) return std::unexpected(url.error());
    auto opened = open_url(*url);
    if (!opened) return std::unexpected(opened.error());
    return nullptr;
  }
  if (service == "updater|check") {
    answered = true;
    check_update(std::move(reply));
    return nullptr;
  }
  if (service == "updater|download_and_install") {
    auto rid = integer_arg(args, "rid");
    if (!rid) return std::unexpected(rid.error());
    auto id = integer_arg(args, "id");
    if (!id) return std::unexpected(id.error());
    answered = true;
    download_and_install(*rid, *id, std::move(reply));
    return nullptr;
  }
  if (service == "resources|close") {
    auto rid = integer_arg(args, "rid");
    if (!rid) return std::unexpected(rid.error());
    host().updates.erase(*rid);
    return nullptr;
  }
  if (service == "process|restart") {
    auto restarted = restart();
    return std::unexpected(restarted.error());
  }
  if (service == "process|exit") {
    auto code = args.find("code");
    host().exit_status = code != args.end() && code->is_number_integer() ? code->get<int>() : 0;
    gtk_main_quit();
    return nullptr;
  }
  return std::unexpected(fmt::format("{} is not available.", service));
}

}  // namespace

updater::Settings updater_settings() {
  const auto& definition = *host().definition;
  updater::Settings settings{.endpoints = definition.updater.endpoints,
                             .pubkey = definition.updater.pubkey,
                             .target = "linux-x86_64",
                             .current_version = definition.package.version.text()};
  if (!host().options.update_feed_override.empty()) settings.endpoints = {host().options.update_feed_override};
  return settings;
}

void answer_service(std::string_view service, const std::string& args_json, PendingReply reply) {
  const auto& grant = host().definition->grant;
  if (!grant.allows(host().definition->window.label, origin, service)) {
    return reply.error(fmt::format("{} is not allowed.", service));
  }
  auto args = parse_args(args_json);
  if (!args) return reply.error(args.error());
  bool answered = false;
  auto result = serve(service, *args, reply, answered);
  if (answered) return;
  if (result) {
    reply.value(result->dump());
  } else {
    reply.error(result.error());
  }
}

std::expected<void, std::string> open_url(const std::string& url) {
  if (!host().definition->grant.opener_allows(url))
    return std::unexpected(fmt::format("Not allowed to open URL {}", url));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace shell
