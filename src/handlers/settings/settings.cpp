#include "handlers/settings/settings.hpp"

namespace hd::handlers {

SettingsHandler::SettingsHandler(db::DB db, std::string roundcubeURL)
    : db_(std::move(db)), roundcubeURL_(roundcubeURL.empty() ? "/webmail" : std::move(roundcubeURL)) {}

}  // namespace hd::handlers
