#include "app/app.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/paths.h"
#include "cloud/quorvel.h"
#include "core/model.h"
#include "printers/printers.h"

#ifdef _WIN32
#include <windows.h>

#include <shlobj.h>

#include <mutex>

#include "base/clock.h"
#include "base/uuid.h"
#include "printers/windows.h"
#endif

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view null_reply = "null";

Reply failure(const base::Error& error) { return std::unexpected(error.outermost()); }

// A command's value, or its error's outermost phrase.
template <class T, class Write>
Reply answer(const base::Result<T>& result, Write write) {
  if (!result) return failure(result.error());
  return write(*result);
}

// The arguments object of one call, read only when a command takes an argument.
class Arguments {
 public:
  Arguments(std::string_view command, std::string_view text) : command_(command), text_(text) {}

  // The value under `key`, or the argument error the page receives.
  std::expected<nlohmann::json, std::string> take(std::string_view key) {
    if (!parsed_) parsed_ = parse();
    if (!*parsed_) return std::unexpected(invalid(key, (*parsed_).error()));
    nlohmann::json& object = **parsed_;
    auto found = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || found == object.end()) {
      return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    return std::move(*found);
  }

  [[nodiscard]] std::string invalid(std::string_view key, std::string_view message) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
  }

 private:
  std::expected<nlohmann::json, std::string> parse() const {
    // No arguments at all reads as an empty object, so a missing key is reported as one.
    if (std::ranges::all_of(text_, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })) {
      return nlohmann::json::object();
    }
    // Our reader limits nesting before it recurses, so no depth of text from the page can exhaust the stack.
    auto value = base::json::read_text<nlohmann::json>(text_, [](base::json::Reader& in) { return in.read_any(); });
    if (!value) return std::unexpected(value.error().outermost());
    return std::move(*value);
  }

  std::string_view command_;
  std::string_view text_;
  std::optional<std::expected<nlohmann::json, std::string>> parsed_;
};

using Handler = Reply (*)(AppState& state, Arguments& args, const capture::AppHandlePtr& app);

Reply get_config(AppState& state, Arguments& /*args*/, const capture::AppHandlePtr& /*app*/) {
  model::AppConfig config = state.shared.config->lock()->clone();
  return model::to_json(config, model::Layout::Compact);
}

Reply save_config(AppState& state, Arguments& args, const capture::AppHandlePtr& /*app*/) {
  auto value = args.take("config");
  if (!value) return std::unexpected(value.error());
  auto config = model::app_config_from_value(*value);
  if (!config) return std::unexpected(args.invalid("config", config.error().outermost()));

  // The folder is a convenience for the next start; whether it could be made changes nothing here.
  if (!config->spool_dir.empty()) {
    std::error_code ignored;
    fs::create_directories(base::path_from_utf8(config->spool_dir), ignored);
  }
  *state.shared.config->lock() = config->clone();
  if (auto persisted = state.shared.persist_config(); !persisted) return failure(persisted.error());
  return model::to_json(*config, model::Layout::Compact);
}

Reply get_status(AppState& state, Arguments& /*args*/, const capture::AppHandlePtr& /*app*/) {
  std::lock_guard slot(state.runtime_mutex);
  auto config = state.shared.config->lock();
  model::CaptureStatus status{.running = state.runtime.has_value(), .mode = config->mode};
  status.pending = state.shared.pending_count();
  {
    auto jobs = state.shared.jobs->lock();
    status.jobs = jobs->size();
  }
  return model::to_json(status);
}

Reply start_capture(AppState& state, Arguments& /*args*/, const capture::AppHandlePtr& app) {
  std::lock_guard slot(state.runtime_mutex);
  if (state.runtime) return std::string(null_reply);
  model::AppConfig config = state.shared.config->lock()->clone();
  auto runtime = capture::start(std::move(config), state.shared.clone(), app, state.capture_profile);
  if (!runtime) return failure(runtime.error());
  state.runtime.emplace(std::move(*runtime));
  return std::string(null_reply);
}

Reply stop_capture(AppState& state, Arguments& /*args*/, const capture::AppHandlePtr& /*app*/) {
  app::stop_capture(state);
  return std::string(null_reply);
}

Reply recent_jobs(AppState& state, Arguments& /*args*/, const capture::AppHandlePtr& /*app*/) {
  std::deque<model::JobSummary> jobs = *state.shared.jobs->lock();
  return model::to_json(jobs);
}

template <class T>
std::string compact(const T& value) {
  return model::to_json(value);
}

Reply sync_pending(AppState& state, Arguments& /*args*/, const capture::AppHandlePtr& /*app*/) {
  return answer(quorvel::sync_pending(state.shared), compact<model::SyncResult>);
}

Reply begin_login(AppState& state, Arguments& /*args*/, const capture::AppHandlePtr& /*app*/) {
  return answer(quorvel::begin_login(state.shared), compact<model::LoginStart>);
}

Reply poll_login(AppState& state, Arguments& /*args*/, const capture::AppHandlePtr& /*app*/) {
  return answer(quorvel::poll_login(state.shared), compact<model::LoginPoll>);
}

std::string printer_json(const auto& value) { return printers::to_json(value); }

#ifdef _WIN32
// What the listing could not read of single printers or ports goes to the job list, where failures are
// recorded: once, and again only when it changes, however often the page asks.
void record_unread_printers(AppState& state, const capture::AppHandlePtr& app, const std::vector<std::string>& unread) {
  static std::mutex mutex;
  static std::vector<std::string> last;
  std::lock_guard lock(mutex);
  if (unread == last) return;
  last = unread;
  if (unread.empty() || !app) return;
  std::string text = "some printers or ports could not be read and are not listed whole: ";
  for (std::size_t i = 0; i < unread.size(); ++i) text += (i > 0 ? "; " : "") + unread[i];
  state.shared.push_job(*app, model::JobSummary{
                                  .id = base::new_uuid_v4(),
                                  .source = std::string(printers::source_windows_printers),
                                  .label = "Windows printer list",
                                  .bytes = 0,
                                  .barcodes = {},
                                  .captured_at = base::rfc3339_now(),
                                  .forwarded = false,
                                  .error = std::move(text),
                              });
}
#endif

Reply list_system_printers([[maybe_unused]] AppState& state, Arguments& /*args*/,
                           [[maybe_unused]] const capture::AppHandlePtr& app) {
#ifdef _WIN32
  auto listing = printers::read_windows_printers();
  if (!listing) return failure(listing.error());
  record_unread_printers(state, app, listing->unread);
  return printer_json(listing->printers);
#else
  return answer(printers::list_linux_printers(), printer_json<std::vector<printers::SystemPrinter>>);
#endif
}

Reply install_virtual_printer(AppState& state, Arguments& args, const capture::AppHandlePtr& /*app*/) {
  auto value = args.take("targetPrinter");
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) {
    return std::unexpected(args.invalid(
        "targetPrinter", fmt::format("invalid type: {}, expected a string", base::json::describe(*value))));
  }
  return answer(printers::install_virtual_printer(value->get<std::string>(), state.capture_profile.places),
                printer_json<printers::VirtualPrinterStatus>);
}

Reply remove_virtual_printer(AppState& /*state*/, Arguments& /*args*/, const capture::AppHandlePtr& /*app*/) {
  return answer(printers::remove_virtual_printer(), printer_json<printers::VirtualPrinterStatus>);
}

Reply get_virtual_printer_status(AppState& /*state*/, Arguments& /*args*/, const capture::AppHandlePtr& /*app*/) {
  return answer(printers::virtual_printer_status(), printer_json<printers::VirtualPrinterStatus>);
}

constexpr std::array<std::pair<std::string_view, Handler>, 13> commands{{
    {"get_config", get_config},
    {"save_config", save_config},
    {"get_status", get_status},
    {"start_capture", start_capture},
    {"stop_capture", stop_capture},
    {"recent_jobs", recent_jobs},
    {"sync_pending", sync_pending},
    {"begin_login", begin_login},
    {"poll_login", poll_login},
    {"list_system_printers", list_system_printers},
    {"install_virtual_printer", install_virtual_printer},
    {"remove_virtual_printer", remove_virtual_printer},
    {"get_virtual_printer_status", get_virtual_printer_status},
}};

#ifdef _WIN32
std::optional<fs::path> platform_data_directory() {
  PWSTR folder = nullptr;
  std::optional<fs::path> found;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder))) found = fs::path(folder);
  CoTaskMemFree(folder);
  return found;
}
#else
std::optional<fs::path> platform_data_directory() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && fs::path(data_home).is_absolute()) return fs::path(data_home);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / ".local" / "share";
}
#endif

// A keeper that cannot start now is tried again with the next command; until then the next scan's write
// is the retry, as it would be anyway.
void keep_files(AppState& state, const capture::AppHandlePtr& app) {
  if (!app) return;
  std::lock_guard lock(state.keeper_mutex);
  if (state.file_keeper) return;
  if (auto keeper = state::FileKeeper::start(state.shared.clone(), app)) state.file_keeper = std::move(*keeper);
}

}  // namespace

std::optional<Reply> dispatch(AppState& state, std::string_view command, std::string_view args,
                              const capture::AppHandlePtr& app) {
  auto found = std::ranges::find(commands, command, &std::pair<std::string_view, Handler>::first);
  if (found == commands.end()) return std::nullopt;
  keep_files(state, app);
  Arguments arguments(command, args);
  return found->second(state, arguments, app);
}

std::optional<fs::path> data_directory(std::string_view identifier) {
  auto base = platform_data_directory();
  if (!base) return std::nullopt;
  return *base / base::path_from_utf8(identifier);
}

DataFolder claim_data_folder(std::optional<fs::path> path, std::chrono::milliseconds wait) {
  DataFolder folder;
  folder.path = std::move(path);
  if (!folder.path) return folder;
  std::error_code ec;
  fs::create_directories(*folder.path, ec);
  // A folder that cannot be made is left to the state's load, which reports it in its own words.
  if (!fs::is_directory(*folder.path, ec)) return folder;
  auto taken = base::FolderLock::take_within(*folder.path, wait);
  if (!taken) {
    folder.lock_error = taken.error().context("lock Quorvel Print data directory");
  } else if (!*taken) {
    folder.held_elsewhere = true;
  } else {
    folder.lock.emplace(std::move(**taken));
  }
  return folder;
}

std::expected<std::unique_ptr<AppState>, std::string> setup(DataFolder folder) {
  if (!folder.path) return std::unexpected("unknown path");
  if (folder.held_elsewhere) return std::unexpected("Quorvel Print is already running.");
  // Said with the system's reason beneath: a folder that cannot be locked has no other word on it.
  if (folder.lock_error) return std::unexpected(folder.lock_error->full());
  auto shared = state::SharedState::load(*folder.path);
  if (!shared) return std::unexpected(shared.error().outermost());
  // Only a folder that could not be made comes here unlocked, and its load has failed above.
  if (!folder.lock) return std::unexpected("lock Quorvel Print data directory");
  auto state = std::make_unique<AppState>(std::move(*shared));
  state->data_lock = std::move(folder.lock);
  return state;
}

void stop_capture(AppState& state) {
  {
    std::lock_guard slot(state.runtime_mutex);
    std::optional<capture::CaptureRuntime> running = std::exchange(state.runtime, std::nullopt);
    if (running) std::move(*running).stop();
  }
  // Settings and scans that only memory holds are written now if the disk has room again: at the program's
  // end this is their last chance.
  if (state.shared.config_write_failure()) (void)state.shared.persist_config();
  if (state.shared.pending_write_failure()) (void)state.shared.persist_pending();
}

}  // namespace app
