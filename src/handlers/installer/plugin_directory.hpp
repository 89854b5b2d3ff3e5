// What the public WordPress plugin directory says of a plugin or theme slug (the "risk"
// object of a WordPress installation's live details). Nothing is cached; the system adds no
// rule of its own to the values.
//
//   PluginDirectory dir;                                     // the public directory
//   auto plugins = dir.enrich(details.Plugins, cancel);      // agent order, "risk" where known
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/ops_wordpress.hpp"
#include "core/cancel.hpp"

namespace hd::handlers {

struct PluginDirectoryOptions {
  std::string baseURL = "https://api.wordpress.org";  // WP_PLUGIN_DIRECTORY_URL
  std::string caBundlePEM;                            // empty: the system's trust store
  std::chrono::milliseconds timeout{5000};            // per lookup
  std::size_t bodyCap = 65536;                        // a longer body is cut and fails to decode
  std::size_t parallel = 8;                           // lookups of one refresh at once
};

class PluginDirectory {
 public:
  explicit PluginDirectory(PluginDirectoryOptions opts = {}) : opts_(std::move(opts)) {}

  // The risk object of `slug`: {"last_updated", "active_installs", "tested", "rating",
  // "vulnerabilities": []}; nullopt when the directory answers 404, the lookup fails
  // (logged at DEBUG with "slug" and "error") or the body does not decode.
  std::optional<boost::json::object> fetchRisk(std::string_view slug, const CancelToken& cancel) const;

  // Each entry {"name", "status", "version", "update"} with "risk" where known, in the
  // order given; at most `parallel` lookups run at once (on the background pool).
  boost::json::array enrich(const std::vector<agent::WPPlugin>& entries, const CancelToken& cancel) const;

  const PluginDirectoryOptions& options() const { return opts_; }

 private:
  PluginDirectoryOptions opts_;
};

// The risk object of a directory answer body; nullopt when it does not decode (not an
// object, a key of the wrong type, a number with a fraction or outside 64 bits).
std::optional<boost::json::object> decodePluginRisk(std::string_view body);

}  // namespace hd::handlers
