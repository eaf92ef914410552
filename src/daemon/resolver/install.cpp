/*
 * Installs engine binaries for the real resolver by one of two routes. When the host base URL
 * variable is set, it fetches a JSON manifest from that host, picks a variant by explicit id or by
 * probed or mocked hardware, and downloads the binary beside its final name before making it
 * executable and renaming it into place, all under a per-family lock. Otherwise it plans from the
 * shipped manifest and checksums and runs the guarded install pipeline, with hardware detected on
 * a thread of its own. Either route then publishes a selection event for each affected role. Each
 * install also records or clears the family's last error, and the shared stopping_ flag cancels
 * installs not yet started and the downloads in progress.
 */
#include "daemon/resolver/install.hpp"

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/install_plan.hpp"
#include "binaries/resolve_types.hpp"
#include "binaries_install/guard.hpp"
#include "binaries_install/pipeline.hpp"
#include "daemon/engine/route.hpp"
#include "daemon/resolver/real_binary_resolver.hpp"
#include "daemon/resolver/resources.hpp"
#include "daemon/resolver/shipped_config.hpp"
#include "download/download.hpp"

namespace quarn_daemon::resolver {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = quarn_base::json;
namespace log = quarn_base::log;
namespace qb = quarn_binaries;
namespace qbi = quarn_binaries_install;
using quarn_status::EngineFamily;
using quarn_status::Role;

namespace {

constexpr std::string_view kTarget = "quarn_daemon::real_binary_resolver";
constexpr std::string_view kInstallAbsentEffect = "an engine install has no shipped config to plan from and fails closed";

// Grows linearly: attempt 3 waits 30 ms.
std::chrono::nanoseconds mock_backoff(std::uint32_t attempt) { return std::chrono::milliseconds(10) * attempt; }

// A missing key gives the reader's own "missing" error, while a present value that is not a string
// gives as_string's error.
std::expected<std::string, json::Error> required_string(const json::ObjectReader& r, std::string_view key) {
  const json::Value* v = r.get(key);
  if (v == nullptr) return std::unexpected(r.missing(key));
  return json::as_string(*v);
}

// Both url and sha256 are required strings.
std::expected<MockVariant, json::Error> read_mock_variant(const json::Value& v) {
  auto r = json::ObjectReader::open(v, "struct MockVariant", {"url", "sha256"});
  if (!r) return std::unexpected(r.error());
  auto url = required_string(*r, "url");
  if (!url) return std::unexpected(url.error());
  auto sha256 = required_string(*r, "sha256");
  if (!sha256) return std::unexpected(sha256.error());
  return MockVariant{std::move(*url), std::move(*sha256)};
}

std::expected<MockManifest, json::Error> read_mock_manifest(const json::Value& doc) {
  auto r = json::ObjectReader::open(doc, "struct MockManifest", {"pinnedVersion", "variants"});
  if (!r) return std::unexpected(r.error());
  MockManifest manifest;
  auto pinned = required_string(*r, "pinnedVersion");
  if (!pinned) return std::unexpected(pinned.error());
  manifest.pinned_version = std::move(*pinned);
  const json::Value* variants = r->get("variants");
  if (variants == nullptr) return std::unexpected(r->missing("variants"));
  // The variants must form a JSON object whose every member parses as a variant; the first bad
  // member fails the whole manifest.
  if (!variants->is_object()) return std::unexpected(json::invalid_type(*variants, "a map"));
  for (const auto& member : variants->members) {
    auto variant = read_mock_variant(member.value);
    if (!variant) return std::unexpected(variant.error());
    // insert_or_assign means that if the parsed members repeat a key, the later one wins.
    manifest.variants.insert_or_assign(member.key, std::move(*variant));
  }
  return manifest;
}

// A flag that may be left out (false) but, when given, is a boolean: null is no flag.
std::expected<bool, json::Error> optional_flag(const json::ObjectReader& r, std::string_view key) {
  const json::Value* v = r.get(key);
  if (v == nullptr) return false;
  return json::as_bool(*v);
}

// Only the error's numeric value is used, so the text comes from IoError's message for that code.
std::string system_error_text(const std::error_code& ec) { return quarn_base::IoError{ec.value(), {}}.message(); }

}  // namespace

std::expected<MockManifest, std::string> parse_mock_manifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().message());
  auto manifest = read_mock_manifest(*doc);
  if (!manifest) return std::unexpected(manifest.error().message());
  return std::move(*manifest);
}

// An unset or empty value leaves the production options untouched. Otherwise the value must be
// valid UTF-8 and a positive decimal count of milliseconds: "250" gives a 250 ms stall and the 10
// ms-per-attempt backoff, while "0", "-5" and "abc" are all refused.
std::expected<quarn_download::DownloadOptions, std::string> mock_download_options(
    const std::optional<std::string>& raw) {
  auto options = quarn_download::DownloadOptions::production();
  if (!raw || raw->empty()) return options;
  std::optional<std::uint64_t> ms;
  if (quarn_base::is_valid_utf8(*raw)) ms = quarn_base::parse_u64_decimal(*raw);
  // Comparing the optional with 0 is true only when it holds 0, so a zero is treated like an
  // unparsable value.
  if (ms == 0u) ms.reset();
  // Beyond what a duration holds in nanoseconds, a stall never ends anyway.
  constexpr std::uint64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (!ms) {
    return std::unexpected(fmt::format("invalid {}: {} is not a positive number of milliseconds", kMockStallVar,
                                       quarn_base::debug_quote(*raw)));
  }
  options.stall = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, kMaxMs)));
  options.backoff = &mock_backoff;
  return options;
}

// Only platform and arch are required. The three flags default to false when absent, and
// cudaVersion may be left out. Every error carries the variable's name as a prefix.
std::expected<qb::HardwareInfo, std::string> parse_mock_hardware(std::string_view text) {
  auto fail = [](const json::Error& e) { return std::unexpected(fmt::format("invalid {}: {}", kMockHardwareVar, e.message())); };
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  auto r = json::ObjectReader::open(*doc, "struct Mock",
                                    {"platform", "arch", "hasNvidia", "cudaVersion", "hasAmdGpu", "hasVulkan"});
  if (!r) return fail(r.error());
  qb::HardwareInfo hw;
  auto platform = required_string(*r, "platform");
  if (!platform) return fail(platform.error());
  hw.platform = std::move(*platform);
  auto arch = required_string(*r, "arch");
  if (!arch) return fail(arch.error());
  hw.arch = std::move(*arch);
  auto nvidia = optional_flag(*r, "hasNvidia");
  if (!nvidia) return fail(nvidia.error());
  hw.nvidia = *nvidia;
  auto cuda = r->optional_string("cudaVersion");
  if (!cuda) return fail(cuda.error());
  hw.cuda_version = std::move(*cuda);
  auto amd = optional_flag(*r, "hasAmdGpu");
  if (!amd) return fail(amd.error());
  hw.amd = *amd;
  auto vulkan = optional_flag(*r, "hasVulkan");
  if (!vulkan) return fail(vulkan.error());
  hw.vulkan = *vulkan;
  return hw;
}

// A set but invalid mock value fails the install; it does not fall back to the real probe.
std::expected<qb::HardwareInfo, std::string> probe_hardware() {
  if (auto text = quarn_base::env_nonempty(kMockHardwareVar)) return parse_mock_hardware(*text);
  return qb::RealHardwareProbe().detect();
}

// Variant ids are read as "os-arch" with an optional "-rest"; ids without a "-" are skipped but
// still listed in the error. Each fitting variant gets a score, and the highest wins. Between
// equal scores, a CUDA variant whose major version matches replaces one that does not; otherwise
// the first in the map's id order is kept. For linux x86_64 with an NVIDIA GPU and CUDA "12.4",
// "linux-x86_64-cuda-12" (score 5, match) beats both "linux-x86_64-cuda-11" (5) and
// "linux-x86_64-vulkan" (3).
std::expected<std::string, std::string> select_mock_variant(const std::map<std::string, MockVariant>& variants,
                                                            const qb::HardwareInfo& hw) {
  std::optional<std::string> cuda_major;
  // The text up to the first ".": "12.4" gives "12", and "12" stays "12".
  if (hw.cuda_version) cuda_major = hw.cuda_version->substr(0, hw.cuda_version->find('.'));

  struct Best {
    std::string id;
    int score;
    bool version_match;
  };
  std::optional<Best> best;
  std::vector<std::string_view> offered;
  for (const auto& [id, variant] : variants) {
    offered.push_back(id);
    std::string_view rest_of = id;
    auto first = rest_of.find('-');
    if (first == std::string_view::npos) continue;
    std::string_view os = rest_of.substr(0, first);
    rest_of.remove_prefix(first + 1);
    auto second = rest_of.find('-');
    std::string_view arch = rest_of.substr(0, second);
    std::optional<std::string_view> rest;
    if (second != std::string_view::npos) rest = rest_of.substr(second + 1);
    // Manifest ids may say "macos" where the probed platform is "darwin".
    if (os == "macos") os = "darwin";
    if (os != hw.platform || arch != hw.arch) continue;

    int score = 0;
    bool cuda = rest && rest->starts_with("cuda");
    // A variant with no suffix, or an empty one as in "linux-x86_64-", scores 2.
    if (!rest || rest->empty()) {
      score = 2;
    } else if (cuda) {
      // CUDA builds are never offered to hardware without an NVIDIA GPU.
      if (!hw.nvidia) continue;
      score = 5;
    } else if (*rest == "metal" && hw.platform == "darwin") {
      score = 4;
    } else if (*rest == "rocm" && hw.amd) {
      score = 4;
    } else if (*rest == "vulkan" && hw.vulkan) {
      score = 3;
    } else if (*rest == "cpu") {
      score = 1;
    } else {
      continue;
    }
    bool version_match = false;
    if (cuda && cuda_major) {
      // Strips the "cuda" prefixes and any dashes, so both "cuda-12" and "cuda12" reduce to "12"
      // for comparison.
      std::string_view v = *rest;
      while (v.starts_with("cuda")) v.remove_prefix(4);
      while (v.starts_with('-')) v.remove_prefix(1);
      version_match = v == *cuda_major;
    }
    if (!best || score > best->score || (score == best->score && version_match && !best->version_match)) {
      best = Best{id, score, version_match};
    }
  }
  if (best) return best->id;
  return std::unexpected(fmt::format(
      "no published variant fits this hardware ({}-{}, nvidia={}, amd={}, vulkan={}); manifest offers: [{}]",
      hw.platform, hw.arch, hw.nvidia, hw.amd, hw.vulkan, fmt::join(offered, ", ")));
}

asio::awaitable<std::expected<MockManifest, std::string>> fetch_mock_manifest(std::string base_url,
                                                                              EngineFamily family,
                                                                              quarn_download::DownloadOptions options) {
  // The base URL is taken as given: a trailing "/" gives two slashes before "manifest".
  auto url = fmt::format("{}/manifest/{}.json", base_url, quarn_status::family_text(family));
  // The body is capped at kMockManifestMaxBytes.
  auto fetching = quarn_download::fetch_to_memory(std::move(url), std::move(options), kMockManifestMaxBytes);
  auto body = co_await std::move(fetching);
  if (!body) {
    const auto& error = body.error();
    // A network failure reports its network text alone; other kinds report the error's full
    // message.
    co_return std::unexpected(error.kind == quarn_download::DownloadError::Kind::Network ? error.network
                                                                                         : error.message());
  }
  auto manifest = parse_mock_manifest(*body);
  if (!manifest) co_return std::unexpected("error decoding response body: " + manifest.error());
  co_return std::move(*manifest);
}

std::expected<void, std::string> ensure_plain_path_component(std::string_view label, std::string_view value) {
  return qb::validate_plain_component(label, value);
}

// Accepts only names of the form "b" followed by decimal digits, as the message states.
std::expected<void, std::string> ensure_version_directory_name(std::string_view version) {
  if (qb::is_version_dir_name(version)) return {};
  return std::unexpected(
      fmt::format(R"(manifest pinnedVersion {} is not a version directory name ("b" followed by decimal digits))",
                  quarn_base::debug_quote(version)));
}

std::expected<std::pair<std::string, std::string>, std::string> load_shipped_config(EngineFamily family) {
  const auto manifest_name = manifest_file_name(family);
  // Both files are looked up before either failure is reported, so the error names every missing
  // file at once.
  auto manifest = find_config_file(manifest_name, kInstallAbsentEffect);
  auto checksums = find_config_file(kChecksumsFileName, kInstallAbsentEffect);
  if (!manifest || !checksums) {
    std::vector<std::string> missing;
    if (!manifest) missing.push_back(fmt::format("config/{}", manifest_name));
    if (!checksums) missing.push_back(fmt::format("config/{}", kChecksumsFileName));
    return std::unexpected(fmt::format(
        "no manifest source configured: {} is unset and the shipped config is missing: {} (searched "
        "QUARN_DAEMON_RESOURCES_DIR, then the daemon executable's ancestor directories; the first miss per file logs "
        "every searched path)",
        kHostBaseUrlVar, fmt::join(missing, ", ")));
  }
  std::pair<std::string, std::string> texts;
  // Pairs each found path with the string it fills; the first file that cannot be read as UTF-8
  // text ends the load. The result holds the manifest first and the checksums second.
  for (auto [path, out] : {std::pair{&*manifest, &texts.first}, std::pair{&*checksums, &texts.second}}) {
    auto text = quarn_base::read_file(*path, /*require_utf8=*/true);
    if (!text) {
      return std::unexpected(
          fmt::format("failed to read {}: {}", quarn_base::debug_quote(path->native()), text.error().message()));
    }
    *out = std::move(*text);
  }
  return texts;
}

// Runs the blocking probe on a detached thread and resumes the coroutine through a completion
// posted to the handler's associated executor. An exception from the probe, or a failure to start
// the thread, becomes an error result, so the waiting install always gets an answer.
asio::awaitable<std::expected<qb::HardwareInfo, std::string>> detect_real_hardware(HardwareProbeFn probe) {
  using Result = std::expected<qb::HardwareInfo, std::string>;
  auto initiate = [probe = std::move(probe)](auto handler) mutable {
    using Handler = decltype(handler);
    // Shared so that the handler can still be answered when the thread never starts.
    struct Pending {
      std::optional<Handler> handler;
      // The handler is moved out and reset before posting, so it is invoked only once.
      void finish(Result result) {
        auto h = std::move(*handler);
        handler.reset();
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable { std::move(h)(std::move(result)); });
      }
    };
    auto pending = std::make_shared<Pending>();
    pending->handler.emplace(std::move(handler));
    try {
      // Not joined: the install only waits for the answer.
      std::thread([pending, probe = std::move(probe)] {
        quarn_base::set_thread_name(kProbeThreadName);
        Result result;
        try {
          result = probe();
        } catch (...) {
          result = std::unexpected(std::string("hardware probe failed: the probe thread panicked"));
        }
        pending->finish(std::move(result));
      }).detach();
    } catch (const std::system_error& e) {
      pending->finish(std::unexpected(fmt::format("hardware probe failed: could not start its thread: {}", e.what())));
    }
  };
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(std::move(initiate),
                                                                                   asio::use_awaitable);
  co_return co_await std::move(waiting);
}

// A hint alone decides the roles. Without a readable config, both roles are named. Otherwise only
// the roles whose route uses this family's engine id are named, which may be none.
std::vector<Role> resolve_roles_to_notify(
    std::optional<Role> role_hint,
    const std::expected<quarn_config::ActiveInferenceConfig, quarn_config::ConfigError>* config,
    EngineFamily family) {
  if (role_hint) return {*role_hint};
  if (config == nullptr || !*config) return {Role::Llm, Role::Vlm};
  std::vector<Role> roles;
  for (Role role : {Role::Llm, Role::Vlm}) {
    auto route = resolve_route(**config, role);
    if (route.engine_id == quarn_status::family_text(family)) roles.push_back(role);
  }
  return roles;
}

// The config is read only when no role hint was given, and a read failure is logged before both
// roles are notified. Each chosen role gets one selection event naming the installed variant.
void publish_install_selections(const fs::path& home, quarn_status::StatusStore& store, EngineFamily family,
                                std::optional<Role> role_hint, const std::string& variant_id) {
  std::vector<Role> roles;
  if (role_hint) {
    roles = resolve_roles_to_notify(role_hint, nullptr, family);
  } else {
    auto config = quarn_config::read_or_migrate(home);
    if (!config) {
      log::warn(kTarget, "could not infer role(s) for this install from config; notifying both roles rather than guessing one",
                {log::display("engine", quarn_status::family_debug(family)),
                 log::display("error", config.error().message())});
    }
    roles = resolve_roles_to_notify(std::nullopt, &config, family);
  }
  for (Role role : roles) {
    store.publish_selection(quarn_status::SelectionEvent{role, std::string(quarn_status::family_text(family)),
                                                         variant_id, std::string("default"), 1.0});
  }
}

// ---- the resolver's install ----

namespace {

// An install asked for once the shutdown has begun.
std::string cancelled_before_start() { return "install failed: " + qbi::guard::cancelled_failure().text(); }

}  // namespace

// Cancels installs not yet started, and through the shared flag the downloads and guarded installs
// already running.
void RealBinaryResolver::cancel_installs() { stopping_.cancel(); }

// Keeps each family's last error in step with its latest install: a success clears it and a
// failure records the message.
asio::awaitable<VoidResult> RealBinaryResolver::install(EngineFamily family, std::optional<std::string> variant_id,
                                                        std::optional<Role> role_hint) {
  auto running = install_inner(family, std::move(variant_id), role_hint);
  auto result = co_await std::move(running);
  if (result) {
    clear_last_error(family);
  } else {
    set_last_error(family, result.error());
  }
  co_return result;
}

asio::awaitable<VoidResult> RealBinaryResolver::install_inner(EngineFamily family,
                                                              std::optional<std::string> variant_id,
                                                              std::optional<Role> role_hint) {
  // A shutdown already under way refuses the install before any work starts.
  if (stopping_.is_cancelled()) co_return std::unexpected(cancelled_before_start());
  // A non-empty host base URL selects the manifest-from-host route over the shipped config.
  if (auto base_url = quarn_base::env_nonempty(kHostBaseUrlVar)) {
    auto from_host = install_from_host(std::move(*base_url), family, std::move(variant_id), role_hint);
    co_return co_await std::move(from_host);
  }
  auto production = install_production(family, std::move(variant_id), role_hint);
  co_return co_await std::move(production);
}

asio::awaitable<VoidResult> RealBinaryResolver::install_from_host(std::string base_url, EngineFamily family,
                                                                  std::optional<std::string> variant_id,
                                                                  std::optional<Role> role_hint) {
  auto options = mock_download_options(quarn_base::env_raw(kMockStallVar));
  if (!options) co_return std::unexpected(options.error());
  // Sharing stopping_ with the download lets a shutdown cancel a transfer in progress.
  options->cancel = stopping_;

  std::string id;
  {
    // Two installs of one family never write the same destination at once.
    auto locking = qbi::guard::install_lock(family).lock();
    auto family_lock = co_await std::move(locking);
    // Checked again because the shutdown may have begun while this install waited for the lock.
    if (stopping_.is_cancelled()) co_return std::unexpected(cancelled_before_start());

    auto fetching = fetch_mock_manifest(std::move(base_url), family, *options);
    auto manifest = co_await std::move(fetching);
    if (!manifest) co_return std::unexpected(manifest.error());

    // An explicit variant id skips the hardware probe, but it must still be listed in the
    // manifest.
    if (variant_id) {
      id = std::move(*variant_id);
    } else {
      auto hw = probe_hardware();
      if (!hw) co_return std::unexpected(hw.error());
      auto chosen = select_mock_variant(manifest->variants, *hw);
      if (!chosen) co_return std::unexpected(chosen.error());
      id = std::move(*chosen);
    }
    auto found = manifest->variants.find(id);
    if (found == manifest->variants.end()) co_return std::unexpected(fmt::format("unknown variant id: {}", id));
    const auto& version = manifest->pinned_version;
    // The version and the id both become directory names under the binaries root, so each must
    // pass as a plain path component. The version must also have the version-directory form.
    if (auto ok = ensure_plain_path_component("manifest pinnedVersion", version); !ok) co_return std::unexpected(ok.error());
    if (auto ok = ensure_plain_path_component("variant id", id); !ok) co_return std::unexpected(ok.error());
    if (auto ok = ensure_version_directory_name(version); !ok) co_return std::unexpected(ok.error());

    const fs::path dir = binaries_root(root_, family) / version / id;
    const std::string binary(quarn_status::family_executable(family));
    // Downloaded beside its final name, made executable, then renamed into place: the file
    // that appears under the engine's name is whole, verified and runnable at once.
    const fs::path incoming = dir / ("." + binary + ".download");
    // The filesystem work runs through run_blocking rather than on the coroutine's executor.
    auto creating = quarn_base::run_blocking([dir]() -> std::expected<void, std::string> {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return std::unexpected(system_error_text(ec));
      return {};
    });
    if (auto created = co_await std::move(creating); !created) co_return std::unexpected(created.error());

    auto downloading = quarn_download::download({found->second.url, found->second.sha256, incoming}, *options);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return std::unexpected("download failed: " + downloaded.error().message());

    auto placing = quarn_base::run_blocking([incoming, dest = dir / binary]() -> std::expected<void, std::string> {
      // Made executable at 0755 before the rename, so the final name never points at a file that
      // cannot be run.
      if (::chmod(incoming.c_str(), 0755) != 0) return std::unexpected(quarn_base::io_error_from_errno().message());
      if (auto renamed = quarn_base::rename_path(incoming, dest); !renamed) return std::unexpected(renamed.error().message());
      return {};
    });
    if (auto placed = co_await std::move(placing); !placed) co_return std::unexpected(placed.error());
  }
  // Reached only after every step succeeded and the lock's scope has ended.
  publish_install_selections(root_, *status_, family, role_hint, id);
  co_return VoidResult{};
}

asio::awaitable<VoidResult> RealBinaryResolver::install_production(EngineFamily family,
                                                                   std::optional<std::string> variant_id,
                                                                   std::optional<Role> role_hint) {
  // Reading the shipped files runs through run_blocking; a missing or unreadable file ends the
  // install with that message.
  auto loading = quarn_base::run_blocking([family] { return load_shipped_config(family); });
  auto shipped = co_await std::move(loading);
  if (!shipped) co_return std::unexpected(shipped.error());
  auto config = qb::LocalConfig::from_json_strs(shipped->first, shipped->second);
  if (!config) co_return std::unexpected("shipped binary config is unusable: " + config.error());

  using Guarded = qbi::GuardedError<std::string>;
  using BodyResult = std::expected<qbi::Deployed, Guarded>;
  // The body runs as a task of its own that may outlive this call after a time-out: it owns
  // everything it uses.
  auto body = [self = shared_from_this(), family,
               variant_id = std::move(variant_id), config = std::move(*config),
               root = binaries_root(root_, family)](qb::CancelFlag flag) -> asio::awaitable<BodyResult> {
    // A shutdown cancels the install the way its time-out does.
    auto on_shutdown = self->stopping_.subscribe([flag] { flag.cancel(); });
    // The real probe runs on its own thread, so a slow probe does not hold this task's executor.
    auto detecting = detect_real_hardware([] { return qb::RealHardwareProbe().detect(); });
    auto hw = co_await std::move(detecting);
    // Errors made with Guarded::caller are returned as they stand, while Guarded::failure ones get
    // an "install failed: " prefix after the guard.
    if (!hw) co_return std::unexpected(Guarded::caller(hw.error()));
    auto plan = qb::InstallPlan::from_local_config(family, variant_id, *hw, config, false);
    if (!plan) co_return std::unexpected(Guarded::caller("cannot plan an install: " + plan.error().message()));
    if (auto ok = ensure_version_directory_name(plan->version); !ok) {
      co_return std::unexpected(Guarded::caller("cannot plan an install: " + ok.error()));
    }
    // Uses production download options and the flag that both the time-out and a shutdown can
    // cancel.
    auto executing = qbi::execute_with_options(quarn_download::DownloadOptions::production(), *plan, root, flag);
    auto installed = co_await std::move(executing);
    if (!installed) co_return std::unexpected(Guarded::caller("install failed: " + installed.error().text()));
    auto checking = quarn_base::run_blocking([self, family] { return self->post_install_resolution(family); });
    auto resolution = co_await std::move(checking);
    // A pipeline that reports success still fails the install when the family does not resolve
    // afterwards, and the error names the installed binary's path.
    if (!resolution.resolved) {
      co_return std::unexpected(Guarded::failure(resolution.still_not_resolved(installed->binary_path)));
    }
    co_return qbi::Deployed{std::move(*installed), std::move(resolution)};
  };
  // The guard takes the family and runs the body, which owns all its state and may outlive this
  // call after a time-out.
  auto guarded = qbi::guard::install_guarded<std::string>(family, std::move(body));
  auto outcome = co_await std::move(guarded);
  if (!outcome) {
    const auto& error = outcome.error();
    if (error.is_failure()) co_return std::unexpected("install failed: " + error.as_failure().text());
    co_return std::unexpected(error.as_caller());
  }
  // After the guard let go of the family lock.
  publish_install_selections(root_, *status_, family, role_hint, outcome->deployed.installed.variant);
  // Publishing comes after the guard has let go of the family lock and uses the variant that was
  // actually installed.
  co_return VoidResult{};
}

}  // namespace quarn_daemon::resolver
