// What every area of agent operations (agent/ops_<area>.hpp) shares: the types its
// declarations name before `Client` is complete.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "agent/export_dump.hpp"
#include "agent/wire.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::agent {

// The time-out class of a call (see agent/client.hpp).
enum class TimeoutClass { Short, Long, Idle };

class Client;
class Response;

// Pulls the bytes of an upload: fills `buf`, returns the bytes written, 0 at the end, or
// an error that ends the request. Called on the calling thread while the request is sent.
using DataSource = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

// A database dump as an export-db endpoint answers it, with the answer's
// "Content-Disposition" header ("" when it sent none).
struct ExportedDump {
  std::string Dump{};
  std::string ContentDisposition{};
};

// The bodies WordPress and Joomla share: the installation's common members (`At`:
// WPDetailsRequest or JoomlaDetailsRequest, declared by their areas), then the operation's.
// Each a record, so its values hold their kinds at the client like every request's.
template <class At>
struct AppSwitchRequest : At {
  bool Enable = false;
  static constexpr auto wireFields() {
    using R = AppSwitchRequest;
    return std::tuple_cat(At::wireFields(), wire::fields(wire::field("enable", &R::Enable)));
  }
};

// A file that lies on the server already, inside the site's home.
template <class At>
struct AppSQLImportRequest : At {
  std::string SQLPath{};
  static constexpr auto wireFields() {
    using R = AppSQLImportRequest;
    return std::tuple_cat(At::wireFields(), wire::fields(wire::field("sql_path", &R::SQLPath, kind::filePath)));
  }
};

template <class At>
struct AppUserPasswordRequest : At {
  std::int64_t UserID = 0;
  std::string Password{};
  static constexpr auto wireFields() {
    using R = AppUserPasswordRequest;
    return std::tuple_cat(At::wireFields(), wire::fields(wire::field("user_id", &R::UserID),
                                                          wire::field("password", &R::Password, kind::secret)));
  }
};

template <class At>
struct AppHardenRequest : At {
  std::vector<std::string> Actions{};  // sent as [] when empty
  static constexpr auto wireFields() {
    using R = AppHardenRequest;
    return std::tuple_cat(At::wireFields(), wire::fields(wire::field("actions", &R::Actions, kind::word)));
  }
};

// One console line, handed to the application's command line as one value.
template <class At>
struct AppCommandRequest : At {
  std::string Command{};
  static constexpr auto wireFields() {
    using R = AppCommandRequest;
    return std::tuple_cat(At::wireFields(), wire::fields(wire::field("command", &R::Command, kind::line(4096))));
  }
};

// A staging copy made beside the installation. The target address is a host alone or after
// "http://"/"https://" (the clone routes hold it to that), so a line rather than a URL.
template <class At>
struct AppCloneRequest : At {
  std::string TargetPath{};
  std::string TargetURL{};
  std::string StagingDomain{};
  std::string PHPVersion{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = AppCloneRequest;
    return std::tuple_cat(At::wireFields(),
                          fields(field("target_path", &R::TargetPath, kind::path),
                                 field("target_url", &R::TargetURL, kind::line(2048)),
                                 field("staging_domain", &R::StagingDomain, kind::host),
                                 field("php_version", &R::PHPVersion, kind::word)));
  }
};

// A staging copy's files and/or database written over the installation it came from.
template <class At>
struct AppPushRequest : At {
  std::string ProductionURL{};
  std::string StagingPath{};
  std::string StagingURL{};
  std::string ProductionDB{};
  std::string StagingDB{};
  bool SyncFiles = false;
  bool SyncDB = false;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = AppPushRequest;
    return std::tuple_cat(At::wireFields(),
                          fields(field("production_url", &R::ProductionURL, kind::url),
                                 field("staging_path", &R::StagingPath, kind::path),
                                 field("staging_url", &R::StagingURL, kind::url),
                                 field("production_db", &R::ProductionDB, kind::login),
                                 field("staging_db", &R::StagingDB, kind::login), field("sync_files", &R::SyncFiles),
                                 field("sync_db", &R::SyncDB)));
  }
};

// The removal of a staging copy: its directory, database and web-server entry.
struct DeleteStagingRequest {
  std::string StagingPath{};
  std::string StagingDBName{};
  std::string NginxConfigPath{};
  std::string LinuxUsername{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = DeleteStagingRequest;
    return fields(field("staging_path", &R::StagingPath, kind::path),
                  field("staging_db_name", &R::StagingDBName, kind::login),
                  field("nginx_config_path", &R::NginxConfigPath, kind::path),
                  field("linux_username", &R::LinuxUsername, kind::login));
  }
};

}  // namespace hd::agent
