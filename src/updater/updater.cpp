/*
 * Checks update feeds for a newer semantic version, then downloads, verifies and installs the
 * offered package. check parses the running version, and fetch_feed reads each configured endpoint
 * in turn through read_feed, which keeps only the platform entry for settings.target. compare then
 * decides whether the feed's version is newer. download_and_install creates an owner-only
 * DownloadFile and streams the body into it through download while reporting Progress. It checks
 * the signature on the closed file and hands its path to the caller's Installer; the file is
 * deleted when the DownloadFile goes out of scope, after the installer has returned.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"
#include "printers/printers.h"
#include "updater/detail.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::fail;
using base::json::Reader;

// A semantic version; build metadata is kept out, as it plays no part in precedence.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
};

// Non-empty and ASCII digits only; signs, spaces and other digit scripts are rejected.
bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Accepts only canonical decimal numbers. "0" and "42" pass; "007", "", "+1" and anything above
// the largest std::uint64_t fail, the last because from_chars reports result_out_of_range.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always returns at least one part and keeps empty ones: "1..2" gives {"1", "", "2"} and "" gives
// {""}. Callers that check each part therefore reject doubled, leading or trailing separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// Peels off build metadata first, then the pre-release after the first '-', and requires exactly
// three numeric core parts. For example "1.2.3-rc.1+build.5" yields 1, 2, 3 with pre-release
// {"rc", "1"}.
std::optional<Version> parse_version(std::string_view text) {
  // Build metadata is validated but dropped. It must be split off before searching for '-',
  // because is_identifier allows a hyphen inside it.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!std::ranges::all_of(split(text.substr(plus + 1), '.'), is_identifier)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version version;
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view identifier : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(identifier)) return std::nullopt;
      // A numeric identifier is also rejected when it overflows 64 bits, since parse_number fails
      // for it too.
      if (is_digits(identifier) && !parse_number(identifier)) return std::nullopt;  // a leading zero
      version.pre_release.emplace_back(identifier);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]);
  auto minor = parse_number(core[1]);
  auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Three-way comparison of two pre-release identifiers, returning -1, 0 or 1.
int compare_identifiers(std::string_view a, std::string_view b) {
  bool a_numeric = is_digits(a);
  bool b_numeric = is_digits(b);
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;                       // numbers rank below words
  if (a_numeric && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
  // Equal-length digit strings without leading zeros order the same as their values, so the byte
  // comparison also serves numbers. "2" against "10" is settled by length above; "12" against "19"
  // is settled here.
  int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Semantic version precedence: negative when a is older than b.
int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal cores, a version with no pre-release outranks one with a pre-release, so 1.0.0-rc.1
  // is older than 1.0.0.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  // Identifiers are compared pairwise until one differs. When the shorter list is a prefix of the
  // longer, the longer ranks higher, so 1.0.0-alpha is older than 1.0.0-alpha.1.
  std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (int order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

// Download location and signature text for one platform; both must be present in the feed.
struct PlatformEntry {
  std::string url;
  std::string signature;
};

// The parts of a feed the updater uses; notes and pub_date are empty strings when missing or null.
struct Feed {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::optional<PlatformEntry> entry;  // ours, when the feed has one
};

// Adapters in the shape the JSON readers take; read_text_or_null maps a JSON null to an empty
// string.
std::string read_string(Reader& in) { return in.read_string(); }
std::string read_text_or_null(Reader& in) { return in.read_optional_string().value_or(std::string()); }

// Reads one platform object. Unknown keys are skipped, and url and signature are both demanded
// once the object ends.
PlatformEntry read_platform_entry(Reader& in) {
  in.begin_object("struct PlatformEntry");
  std::optional<std::string> url, signature;
  while (auto key = in.next_key()) {
    if (*key == "url")
      base::json::read_once(in, url, *key, read_string);
    else if (*key == "signature")
      base::json::read_once(in, signature, *key, read_string);
    else
      in.skip_value();
  }
  return PlatformEntry{.url = base::json::take_required(in, url, "url"),
                       .signature = base::json::take_required(in, signature, "signature")};
}

// Parses the whole feed text, keeping only the platforms entry whose key equals target exactly.
Result<Feed> read_feed(std::string_view text, std::string_view target) {
  return base::json::read_text<Feed>(text, [target](Reader& in) {
    in.begin_object("struct Feed");
    std::optional<std::string> version, notes, pub_date;
    // The outer optional records whether the platforms key appeared at all and is handed to
    // take_required under that name. The inner one stays empty when platforms lacks our target.
    std::optional<std::optional<PlatformEntry>> entry;
    while (auto key = in.next_key()) {
      if (*key == "version") {
        base::json::read_once(in, version, *key, read_string);
      } else if (*key == "notes") {
        base::json::read_once(in, notes, *key, read_text_or_null);
      } else if (*key == "pub_date") {
        base::json::read_once(in, pub_date, *key, read_text_or_null);
      } else if (*key == "platforms") {
        base::json::read_once(in, entry, *key, [target](Reader& platforms) {
          std::optional<PlatformEntry> ours;
          platforms.begin_object("a map of platforms");
          while (auto name = platforms.next_key()) {
            // Only our target's value goes through read_platform_entry. Entries for other
            // platforms are never checked for url or signature, so a malformed one elsewhere does
            // not spoil the feed.
            if (*name == target)
              base::json::read_once(platforms, ours, *name, read_platform_entry);
            else
              platforms.skip_value();
          }
          return ours;
        });
      } else {
        in.skip_value();
      }
    }
    // A feed without version or platforms is an error, whereas missing notes and pub_date become
    // empty strings.
    return Feed{.version = base::json::take_required(in, version, "version"),
                .notes = notes.value_or(std::string()),
                .pub_date = pub_date.value_or(std::string()),
                .entry = base::json::take_required(in, entry, "platforms")};
  });
}

// Adds context to a client set-up failure so callers can return it as it is.
Result<base::http::Client> new_client() {
  auto client = base::http::Client::create();
  if (!client) return fail(std::move(client.error()).context("could not set up the HTTP client"));
  return client;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// One endpoint's feed, read and with a version we can compare.
Result<Feed> fetch_feed(base::http::Client& client, const std::string& endpoint, std::string_view target) {
  auto response = client.get(endpoint);
  if (!response) return fail(std::move(response.error()).context("could not reach the update feed"));
  if (!is_success(response->status())) return fail(fmt::format("update feed returned HTTP {}", response->status()));
  auto body = response->read_body();
  if (!body) return fail(std::move(body.error()).context("could not read the update feed"));
  auto feed = read_feed(*body, target);
  if (!feed) return fail(std::move(feed.error()).context("the update feed is not readable"));
  // Only the syntax is checked here. check relies on this to dereference parse_version of the
  // feed's version without testing it again.
  if (!parse_version(feed->version)) {
    return fail(fmt::format("the update feed's version `{}` is not a semantic version", feed->version));
  }
  return feed;
}

// The download's place: created new and owner-only, so nobody else can plant or swap it, and removed
// when this goes away whatever happened.
class DownloadFile {
 public:
  // Names the file with a fresh version-4 UUID plus the given suffix inside folder and opens it
  // write-only.
  static Result<DownloadFile> create(const fs::path& folder, std::string_view suffix) {
    fs::path path = folder / fmt::format("quorvel-update-{}{}", base::new_uuid_v4(), suffix);
    // O_EXCL fails rather than reuse an existing path, and O_NOFOLLOW refuses a symlink in the
    // final component. Mode 0600 limits access to the owner, and O_CLOEXEC keeps the descriptor
    // out of processes started later.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::from_errno(errno).context("could not create the update's download file"));
    return DownloadFile(std::move(path), fd);
  }

  // The source is left with fd -1 and an empty path, so only the new object closes the descriptor
  // and removes the file.
  DownloadFile(DownloadFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    other.path_.clear();
  }
  // Copying and assigning are deleted, so at any moment exactly one object owns the path and the
  // descriptor.
  DownloadFile& operator=(DownloadFile&&) = delete;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  // Runs on every exit path, including after a successful install, so the package never outlives
  // the DownloadFile; removal errors are ignored.
  ~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  Result<void> write(std::string_view data) {
    if (auto written = base::write_all(fd_, data); !written) {
      return fail(std::move(written.error()).context("could not write the update's download file"));
    }
    return {};
  }

  // Marks the descriptor closed before calling ::close, so the destructor never closes it a second
  // time, even when this fails. A failing close is reported as a write failure because close can
  // report data that never reached the file.
  Result<void> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(Error::from_errno(errno).context("could not write the update's download file"));
    return {};
  }

  // Valid until the object is destroyed, when the file is removed.
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  DownloadFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  fs::path path_;
  int fd_ = -1;
};

// The installer of some platforms goes by the file's extension (".exe", ".msi"), so the download keeps
// a plain one from the URL.
std::string download_suffix(std::string_view url) {
  // Drops any query or fragment, then takes the text after the last '/'. When there is no '/',
  // npos + 1 wraps to 0 and the whole string is used.
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view name = url.substr(url.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view extension = name.substr(dot + 1);
  // Extensions of 1 to 8 ASCII letters or digits are kept: ".msi" or ".deb" survive, and
  // "archive.tar.gz" keeps only ".gz". "x.long-ext" or a trailing dot yields no suffix.
  constexpr std::size_t longest_extension = 8;
  bool plain =
      !extension.empty() && extension.size() <= longest_extension && std::ranges::all_of(extension, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
  return plain ? fmt::format(".{}", extension) : std::string();
}

// Calls an optional Progress callback only when it is set, since invoking an empty std::function
// throws std::bad_function_call.
template <class Callback, class... Args>
void notify(const Callback& callback, Args&&... args) {
  if (callback) callback(std::forward<Args>(args)...);
}

// Uses its own HTTP client and fails on a non-2xx status before writing anything. Each body chunk
// is written to file before its size is reported.
Result<void> download(const Update& update, const Progress& progress, DownloadFile& file) {
  auto client = new_client();
  if (!client) return fail(client.error());
  auto response = client->get(update.url);
  if (!response) return fail(std::move(response.error()).context("could not download the update"));
  if (!is_success(response->status())) {
    return fail(fmt::format("update download returned HTTP {}", response->status()));
  }
  // started takes an optional length, so listeners must handle a download whose size is unknown.
  notify(progress.started, response->content_length());
  auto received = response->read_body([&](std::string_view chunk) -> Result<void> {
    if (auto written = file.write(chunk); !written) return written;
    notify(progress.chunk, static_cast<std::uint64_t>(chunk.size()));
    return {};
  });
  if (!received) return fail(std::move(received.error()).context("could not download the update"));
  // The file is closed before finished fires, so finished means every byte reached the file; a
  // close error skips finished.
  if (auto closed = file.close(); !closed) return closed;
  notify(progress.finished);
  return {};
}

}  // namespace

// Returns an error before any network call when the running version is not semantic or no endpoint
// is configured.
Result<std::optional<Update>> check(const Settings& settings) {
  auto current = parse_version(settings.current_version);
  if (!current)
    return fail(fmt::format("the current version `{}` is not a semantic version", settings.current_version));
  if (settings.endpoints.empty()) return fail("no update feed is configured");
  // One client serves every endpoint in turn.
  auto client = new_client();
  if (!client) return fail(client.error());

  // The first endpoint that gives a readable feed decides; when none does, the last failure tells why.
  std::optional<Error> failure;
  for (const auto& endpoint : settings.endpoints) {
    auto feed = fetch_feed(*client, endpoint, settings.target);
    if (!feed) {
      failure = std::move(feed.error());
      continue;
    }
    // Only the first readable feed counts: an older or equal version ends the check with no offer,
    // even if a later endpoint lists something newer. Example: current 0.1.7 with feed 0.1.7 gives
    // nullopt, while feed 0.2.0-beta.1 gives an offer.
    if (compare(*parse_version(feed->version), *current) <= 0) return std::nullopt;
    // A newer version without our target is an error, not a reason to try the next endpoint.
    if (!feed->entry) return fail(fmt::format("the update feed has no entry for {}", settings.target));
    return Update{.version = feed->version,
                  .current_version = settings.current_version,
                  .date = feed->pub_date,
                  .body = feed->notes,
                  .url = feed->entry->url,
                  .signature = feed->entry->signature};
  }
  // failure is always set here. endpoints is non-empty, and the loop only falls through after
  // every endpoint failed.
  return fail(std::move(*failure));
}

// Steps run in a fixed order: temporary folder, download file, download, signature check on the
// closed file, then install. Any failure stops the chain, and the file is removed on return.
Result<void> download_and_install(const Settings& settings, const Update& update, const Progress& progress,
                                  const Installer& install) {
  auto folder = base::temp_folder(settings.temp_dir);
  if (!folder) return fail(std::move(folder.error()).context("could not find the temporary folder"));
  auto file = DownloadFile::create(*folder, download_suffix(update.url));
  if (!file) return fail(file.error());
  if (auto downloaded = download(update, progress, *file); !downloaded) return downloaded;
  if (auto verified = detail::verify_file_signature(settings.pubkey, update.signature, file->path()); !verified) {
    return verified;
  }
  // The installer must finish with the package before returning, since DownloadFile deletes it as
  // soon as this function returns.
  return install(file->path());
}

// Hands the package to dpkg -i through printers::run_linux_admin. A path whose bytes are not valid
// UTF-8 is passed in its lossy-decoded form.
Result<void> install_deb(const fs::path& package) {
  return printers::run_linux_admin("dpkg", {"-i", base::decode_utf8_lossy(package.native())},
                                   "install Quorvel Print update");
}

}  // namespace updater
