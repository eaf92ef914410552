/*
 * Converts binary tiers to their wire text and serializes a binary status into an ordered JSON
 * object.
 */
#include "daemon/services.hpp"

namespace quarn_daemon {

std::string_view tier_text(BinaryTier t) {
  static constexpr std::string_view kText[] = {"user-preference", "versioned", "embedded", "legacy-flat",
                                               "system-path"};
  // The array is indexed by the enum's numeric value, so its order must follow the enum's
  // declaration order.
  return kText[static_cast<size_t>(t)];
}

nlohmann::ordered_json BinaryStatus::to_json() const {
  using J = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  J j = J::object();
  j["resolved"] = resolved;
  j["tier"] = tier ? J(tier_text(*tier)) : J(nullptr);
  j["path"] = opt(path);
  j["pinnedVersion"] = opt(pinned_version);
  j["installedVersion"] = opt(installed_version);
  // Unlike the other optional fields, which become null, lastError is left out when unset.
  if (last_error) j["lastError"] = *last_error;
  return j;
}

}  // namespace quarn_daemon
