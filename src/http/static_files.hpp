// Serving one local file as an answer: its type given or sniffed from the first bytes,
// "Last-Modified" with "If-Modified-Since" (304), a single byte range (206, or 416 when it
// lies outside the file), streamed in chunks. A missing file answers 404, one that may not
// be read 403, any other failure 500, each with a short plain-text body.
#pragma once
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace hd::http {

// `contentType` empty: the type is sniffed from the file's first bytes.
void ServeFile(Context& c, const std::string& path, std::string_view contentType = {});

// The type of a file name's extension (case-insensitive) for the common web image types
// (.png, .jpg, .jpeg, .gif, .webp, .svg, .ico); "" for any other.
std::string_view contentTypeByExtension(std::string_view name);

// The content type of a file that begins with `head` (up to 512 bytes are looked at).
std::string sniffContentType(std::string_view head);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") and back; -1 when the text is no date.
std::string formatHTTPDate(long long unixSeconds);
long long parseHTTPDate(std::string_view text);

}  // namespace hd::http
