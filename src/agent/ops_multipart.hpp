// multipart/form-data bodies for the agent's upload endpoints, built as one text or
// streamed piece by piece, and a gzip stream produced while it is sent.
#pragma once
#include <string>
#include <string_view>

#include "agent/ops_base.hpp"

namespace hd::agent::multipart {

// A fresh random boundary: 60 lower-case hex digits.
Result<std::string> newBoundary();
// "multipart/form-data; boundary=..."
std::string contentType(std::string_view boundary);

// The opening of a text field and of a file part (content type application/octet-stream),
// headers included; `first` for the first part of the form.
std::string fieldHeader(std::string_view boundary, std::string_view name, bool first);
std::string fileHeader(std::string_view boundary, std::string_view field, std::string_view filename, bool first);
// The closing boundary.
std::string closing(std::string_view boundary);

// A source that yields `head`, then everything `middle` yields, then `tail`. An error of
// `middle` ends the body there, without the tail.
DataSource chain(std::string head, DataSource middle, std::string tail);

// The gzip form (default level) of `data`, produced as it is read; `data` must outlive
// the source.
DataSource gzipOf(std::string_view data);
// The gzip form (default level) of what `input` yields, compressed as it is read.
DataSource gzipOfSource(DataSource input);
// The content of the open file `fd` from its start, read as it is pulled; the caller keeps
// the descriptor open until the source is done.
DataSource fileSource(int fd);

}  // namespace hd::agent::multipart
