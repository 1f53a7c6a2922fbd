// report_pages.h: the HTML report pages of the URL log: page head, rows, start-page row, tail.
// Every line of a page ends with CR LF. The engine writes the reports; the panel writes the start
// page its log window opens on, without the engine.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qm {

// Writes the start page that the log window shows before the first search (head, one centred
// prompt row, tail) to `file`, opened for writing, and closes it. Returns 1 written; -2 `file` is
// nullptr or cannot be written.
int WriteStartPage(std::FILE* file) noexcept;

// The page pieces, written to a report file opened in binary mode. Each returns false when the
// write fails.
bool WritePageHead(std::FILE* file) noexcept;
bool WritePageTail(std::FILE* file) noexcept;
// One row: the red class when `blocked` (type not 0), the black one otherwise. The three values
// are written HTML-escaped; nullptr counts as empty.
bool WritePageRow(std::FILE* file, bool blocked, const char* time, const char* address,
                  const char* url) noexcept;

// Appends `text` to `out` with &, <, >, ", ', CR and LF written as character references.
void AppendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace qm
