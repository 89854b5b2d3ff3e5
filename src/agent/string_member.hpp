// One string of an agent's answer passed on as it arrives: a file's contents are up to 16 MiB
// of text, and parsed whole they cost that text several times over (the parser's buffer, the
// value, the copies a handler makes, the answer's text). Read with a parser that keeps no
// tree, the string's text goes on piece by piece and the rest of the answer is parsed and
// dropped: the read holds a chunk, whatever the answer's size, and takes none of the parses'
// budget (agent/answer_bound.hpp).
#pragma once
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::agent {

class Client;
class Response;

// The member `member` of the answer's "data" object ({"data": {"content": "..."}}): its text
// handed to `part` in pieces, unescaped, each of whole UTF-8 characters, in order. A missing
// or null "data" or member hands on nothing (as a decode into a record reads ""). Errors:
// kAnswerTooLarge past `limit` bytes of answer; "decode response"-style texts for an answer
// that is not JSON, a "data" that is no object, a member that is no string or comes twice;
// whatever `part` failed with (its kind kept).
using StringPart = std::function<Status(std::string_view)>;
Status eachStringPart(Response& r, std::size_t limit, std::string_view member, const StringPart& part);

// A file of a site's Linux user read as Client::ReadFile reads it, its text handed to `part`
// as it arrives (eachStringPart of "content"), never held whole. Errors as a JSON call's
// ("agent: request GET ... returned HTTP <status>: <excerpt>", "agent: decode response: ...",
// the kinds kept).
Status readFileParts(const Client& client, const CancelToken& cancel, std::string_view user, std::string_view path,
                     const StringPart& part);

}  // namespace hd::agent
