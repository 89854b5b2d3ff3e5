// Serialises a Boost.JSON value for an answer: strings are always valid UTF-8 (invalid
// bytes become U+FFFD, so text taken from a path or header cannot break the document),
// numbers in their shortest form ("12.5", not "1.25E1"), non-finite numbers as null.
#pragma once
#include <string>

#include <boost/json/value.hpp>

namespace hd::http {

std::string toJSON(const boost::json::value& v);
void appendJSON(std::string& out, const boost::json::value& v);

}  // namespace hd::http
