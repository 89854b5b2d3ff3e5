// The type of an uploaded logo: the content is sniffed (the image patterns of the WHATWG
// MIME Sniffing standard), except that a file whose name ends in ".svg" is an SVG whatever
// its content. Only the types of logoExtensions are accepted.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "handlers/common/tables.hpp"

namespace hd::handlers {

// The image type the first bytes of a file show (at most 512 are looked at), or
// "application/octet-stream" when they show none.
std::string_view sniffImageType(std::string_view head);

// The accepted type of a logo with content `head` and client file name `fileName`;
// nullopt for a type that is refused.
std::optional<LogoType> detectLogoType(std::string_view head, std::string_view fileName);

// The stored file name: the owner's base name and the type's extension
// ("panel-logo.png", "reseller-7-logo.svg").
std::string logoFileName(std::string_view baseName, const LogoType& type);

}  // namespace hd::handlers
