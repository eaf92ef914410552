/*
 * Writes, reads and removes the daemon's JSON state file under a home directory. The file records
 * the port or socket path, the bind address, the pid, the version and the start time that
 * launchers use to find the daemon. write renders the record to a temp file named after the pid
 * and renames it into place. read tells apart an absent file, an I/O failure and invalid content.
 * remove_if_owned deletes the file only when its recorded pid matches the caller's.
 * write_state_file_uds fills a record for the Unix-socket transport and logs the result.
 */
#include "daemon/state_file.hpp"

#include <cerrno>
#include <chrono>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8_lossy.hpp"
#include "daemon/version.hpp"

namespace quarn_daemon::state_file {

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before the epoch gives 0 instead of wrapping around as unsigned.
  if (ns < 0) return 0;
  // For example, 1'234'567'890'123 ns gives 1234 s × 1000 + 567 ms = 1'234'567 ms.
  return static_cast<uint64_t>(ns / 1'000'000'000) * 1000 + static_cast<uint64_t>(ns % 1'000'000'000) / 1'000'000;
}

std::string render(const DaemonStateFile& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Port, socketPath and bind are written only when set, while pid, version and startedAtMs are
  // always written.
  if (r.port) j["port"] = *r.port;
  if (r.socket_path) j["socketPath"] = quarn_base::utf8_lossy(*r.socket_path);
  if (r.bind) j["bind"] = *r.bind;
  j["pid"] = r.pid;
  j["version"] = r.version;
  j["startedAtMs"] = r.started_at_ms;
  return j.dump(2);
}

std::expected<DaemonStateFile, std::string> parse(std::string_view text) {
  namespace json = quarn_base::json;
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().message());
  auto reader = json::ObjectReader::open(*doc, "struct DaemonStateFile",
                                         {"port", "socketPath", "bind", "pid", "version", "startedAtMs"});
  if (!reader) return std::unexpected(reader.error().message());
  DaemonStateFile r;
  auto port = reader->optional_u64("port");
  if (!port) return std::unexpected(port.error().message());
  if (*port) {
    // The value is read as u64 and then range-checked, so 70000 is rejected as not a u16 instead
    // of being truncated.
    if (**port > 65535) {
      const json::Value* v = reader->get("port");
      return std::unexpected(json::invalid_type(*v, "u16").message());
    }
    r.port = static_cast<uint16_t>(**port);
  }
  auto socket_path = reader->optional_string("socketPath");
  if (!socket_path) return std::unexpected(socket_path.error().message());
  r.socket_path = *socket_path;
  auto bind = reader->optional_string("bind");
  if (!bind) return std::unexpected(bind.error().message());
  r.bind = *bind;

  // pid, version and startedAtMs are required, and a missing one returns the reader's
  // missing-field message.
  const json::Value* pid = reader->get("pid");
  if (pid == nullptr) return std::unexpected(reader->missing("pid").message());
  auto pid_value = json::as_u64(*pid);
  if (!pid_value) return std::unexpected(pid_value.error().message());
  // A pid above 4'294'967'295 is rejected rather than truncated.
  if (*pid_value > UINT32_MAX) return std::unexpected(json::invalid_type(*pid, "u32").message());
  r.pid = static_cast<uint32_t>(*pid_value);

  const json::Value* version = reader->get("version");
  if (version == nullptr) return std::unexpected(reader->missing("version").message());
  auto version_value = json::as_string(*version);
  if (!version_value) return std::unexpected(version_value.error().message());
  r.version = std::move(*version_value);

  const json::Value* started = reader->get("startedAtMs");
  if (started == nullptr) return std::unexpected(reader->missing("startedAtMs").message());
  auto started_value = json::as_u64(*started);
  if (!started_value) return std::unexpected(started_value.error().message());
  r.started_at_ms = *started_value;
  return r;
}

std::expected<std::filesystem::path, quarn_base::IoError> write(const std::filesystem::path& home,
                                                               const DaemonStateFile& record) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  // A directory creation failure carries only the OS error code.
  if (ec) return std::unexpected(quarn_base::IoError{ec.value(), {}});
  auto final_path = home / kFileName;
  // The temp name includes the writer's pid, for example ".{kFileName}.4321.tmp", so writers with
  // different pids do not share a temp file.
  auto temp_path = home / fmt::format(".{}.{}.tmp", kFileName, record.pid);
  QUARN_TRY(quarn_base::write_file(temp_path, render(record)));
  if (auto r = quarn_base::rename_path(temp_path, final_path); !r) {
    // On a failed rename, the temp file is removed, ignoring any removal error, and the rename's
    // error is returned.
    std::filesystem::remove(temp_path, ec);
    return std::unexpected(r.error());
  }
  return final_path;
}

// Invalid content reports the parse message, and anything else reports the I/O error's message.
std::string ReadError::message() const { return invalid_data ? parse_message : io.message(); }

namespace {
// Built step by step: g++ 12 at -O2 takes the braced form's empty IoError for uninitialised.
ReadError invalid_data(std::string message) {
  ReadError e;
  e.invalid_data = true;
  e.parse_message = std::move(message);
  return e;
}
}  // namespace

std::expected<std::optional<DaemonStateFile>, ReadError> read(const std::filesystem::path& home) {
  auto text = quarn_base::read_file(home / kFileName, true);
  if (!text) {
    // An absent file is success with no record, not an error.
    if (text.error().not_found()) return std::nullopt;
    // An error with code 0 carries no OS error code, so it is reported as invalid data with its
    // message.
    if (text.error().code == 0) return std::unexpected(invalid_data(text.error().message()));
    return std::unexpected(ReadError{false, text.error(), {}});
  }
  auto record = parse(*text);
  if (!record) return std::unexpected(invalid_data(record.error()));
  return std::optional<DaemonStateFile>(std::move(*record));
}

std::expected<bool, quarn_base::IoError> remove_if_owned(const std::filesystem::path& home, uint32_t pid) {
  auto record = read(home);
  if (!record) {
    // Unreadable content is left in place and reported as not removed, so only real I/O errors
    // propagate.
    if (record.error().invalid_data) return false;
    return std::unexpected(record.error().io);
  }
  // An absent file, or one recording another pid, is left alone.
  if (!*record || (*record)->pid != pid) return false;
  std::error_code ec;
  if (std::filesystem::remove(home / kFileName, ec)) return true;
  // A remove that found nothing, or an ENOENT because the file vanished after it was read, counts
  // as not removed rather than as a failure.
  if (!ec || ec.value() == ENOENT) return false;
  return std::unexpected(quarn_base::IoError{ec.value(), {}});
}

}  // namespace quarn_daemon::state_file

namespace quarn_daemon {

std::expected<void, quarn_base::IoError> write_state_file_uds(const std::filesystem::path& home,
                                                              const std::string& socket_path_text) {
  namespace log = quarn_base::log;
  // Port and bind stay unset, so the rendered file has socketPath but no port or bind keys.
  state_file::DaemonStateFile record;
  record.socket_path = socket_path_text;
  record.pid = static_cast<uint32_t>(::getpid());
  record.version = std::string(kDaemonVersion);
  record.started_at_ms = state_file::now_ms();
  auto written = state_file::write(home, record);
  // The failure is logged and also returned, so the caller decides whether the run goes on.
  if (!written) {
    log::warn("quarn_daemon", "could not write daemon state file (WZ-905) \u2014 launcher discovery has no fallback for uds",
              {log::display("error", written.error().message())});
    return std::unexpected(written.error());
  }
  log::info("quarn_daemon", "wrote daemon state file (WZ-905, uds)", {log::display("path", written->string())});
  return {};
}

}  // namespace quarn_daemon
