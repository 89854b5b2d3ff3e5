/*
 * Builds the settings handler from its database, webmail address and key; an empty address becomes
 * "/webmail".
 */
#include "handlers/settings/settings.hpp"

namespace hd::handlers {

SettingsHandler::SettingsHandler(db::DB db, std::string roundcubeURL, crypto::Key key)
    : db_(std::move(db)),
      roundcubeURL_(roundcubeURL.empty() ? "/webmail" : std::move(roundcubeURL)),
      key_(std::move(key)) {}

}  // namespace hd::handlers
