// What the import handler's sources share. Private to src/handlers/import/.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "handlers/import/import.hpp"
#include "http/context.hpp"
#include "services/importer/enhance/api_client.hpp"
#include "services/importer/host_key_store.hpp"
#include "services/importer/plesk/plan.hpp"

namespace hd::handlers::importh {

// Failures of the import routes: "data" null, the English text, an empty message.
void refuse(http::Context& c, int status, std::string_view error);

// A path value as an unsigned decimal id; else answers 400 with `error`.
std::optional<std::uint64_t> pathID(http::Context& c, std::string_view name, std::string_view error);

// The JSON text of the credentials (empty values left out, type and host always) and back.
Result<std::string> credentialsText(const sessionCredentials& creds);
Result<sessionCredentials> credentialsFromText(std::string_view text);

// The first plan customer with this login, or nullptr.
const services::plesk::CustomerPlan* findCustomer(const services::plesk::ImportPlan& plan, std::string_view login);

// An Enhance source analysed (over SSH, or through its API with `api`'s trust) into the
// import plan a session keeps.
Result<services::plesk::ImportPlan> enhanceSessionPlanSSH(const services::importer::HostKeyStore& keys,
                                                          const CancelToken& cancel, std::string_view host,
                                                          std::string_view port, std::string_view user,
                                                          std::string_view password, std::string_view privateKey);
Result<services::plesk::ImportPlan> enhanceSessionPlanAPI(const CancelToken& cancel, std::string_view panelURL,
                                                          std::string_view token, std::string_view orgID,
                                                          const services::enhance::EnhanceAPIOptions& api);

}  // namespace hd::handlers::importh
