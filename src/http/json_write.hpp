// Answers are serialised by the core JSON writer (valid UTF-8, shortest numbers).
#pragma once
#include "core/json_text.hpp"

namespace hd::http {

using hd::json::appendJSON;
using hd::json::toJSON;

}  // namespace hd::http
