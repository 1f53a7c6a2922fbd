// report_pages.cpp: the fixed texts of the report pages and the start page.
#include "interface/report_pages.h"

namespace qm {
namespace {

// The templates as the pages show them, with "\n" line ends that are written as CR LF.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">"
    "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\" />"
    "<title>Welcome to Quillmesh</title>\n"
    "<style type=\"text/css\">\n<!--\n"
    ".txt11normalred {\n\tFONT-SIZE: 11px;\n\tCOLOR: #FF0000;\n\tFONT-FAMILY: Tahoma, Verdana;\n"
    "\tTEXT-ALIGN: normal;\n\tline-height:16px;\n\tfont-weight: normal;\n}\n\n"
    "  .txt11normalwhite {\n\tFONT-SIZE: 11px;\n\tCOLOR: #000000;\n"
    "\tFONT-FAMILY: Tahoma, Verdana;\n\tTEXT-ALIGN: normal;\n\tline-height:16px;\n"
    "\tfont-weight: normal;\n}\n\n"
    ".n2 {\n\tFONT-WEIGHT: bold; FONT-SIZE: 12px; COLOR: #000000; "
    "FONT-FAMILY: \"Trebuchet MS\", Verdana\n}\n\n"
    ".txt11boldwhile {\n\tFONT-SIZE: 11px;\n\tCOLOR: #ffffff;\n\tFONT-FAMILY: Tahoma, Verdana;\n"
    "\tTEXT-ALIGN: normal;\n\tfont-weight: bold;\n}\n"
    "body {\n\tmargin-left: 0px;\n\tmargin-top: 0px;\n\tmargin-right: 0px;\n"
    "\tmargin-bottom: 0px;\n\tbackground-color: #FBA931;\n}\n-->\n</style>\n</head>\n\n"
    "<body>\n"
    "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">\n"
    "  <tr>\n"
    "    <td style=\"padding-left:10px; padding-right:10px; padding-top:10px; "
    "padding-bottom:10px\"><table width=\"100%\" border=\"0\" cellpadding=\"3\" cellspacing=\"1\" "
    "bgcolor=\"#FCCE3B\">\n"
    "      <tr>\n"
    "        <td width=\"13%\" bgcolor=\"#FB9804\" class=\"n2\">Date</td>\n"
    "        <td width=\"6%\" bgcolor=\"#FB9804\" class=\"n2\">IP Address</td>\n"
    "        <td width=\"81%\" bgcolor=\"#FB9804\" class=\"n2\">URL</td>\n"
    "      </tr>\n";

// The start page's one prompt row spans all three columns of the table that kPageHead opens, and
// it goes through WriteCrLf like the head and tail.
constexpr std::string_view kStartPageRow =
    "<tr>\n        <td colspan=3 bgcolor=\"#FBA931\" class=\"txt11normalwhite\" "
    "align=\"center\">Select search options and click <b>View<b></td>\n";

// Closes the table and page that kPageHead opens, after a spacer row of three empty cells in the
// page colour; rows from WritePageRow go between head and tail.
constexpr std::string_view kPageTail =
    "      <tr>\n"
    "        <td bgcolor=\"#FBA931\">&nbsp;</td>\n"
    "        <td bgcolor=\"#FBA931\">&nbsp;</td>\n"
    "        <td bgcolor=\"#FBA931\">&nbsp;</td>\n"
    "      </tr>\n"
    "    </table>\n"
    "    </td>\n"
    "  </tr>\n"
    "  \n"
    "  <tr>\n"
    "    <td></td>\n"
    "  </tr>\n"
    "</table>\n"
    "</body>\n"
    "</html>\n";

// These names match CSS rules declared in kPageHead: the first sets red text for blocked rows, and
// the second, despite its name, sets black (#000000).
constexpr std::string_view kRedClass = "txt11normalred";
constexpr std::string_view kBlackClass = "txt11normalwhite";

// Appends `text` with every "\n" turned into CR LF.
void AppendCrLf(std::string& out, std::string_view text) {
  // A CR is added before every LF, so "a\nb" becomes "a\r\nb"; a CR already in the text is copied
  // unchanged, so the templates must use bare "\n".
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
}

// Builds the whole converted text in memory and writes it with a single fwrite. It returns false
// when fewer bytes are written or when growing the string throws. The reserve is only a first
// size: the string grows as needed for the inserted CRs.
bool WriteCrLf(std::FILE* file, std::string_view text) noexcept {
  try {
    std::string out;
    out.reserve(text.size() + 128);
    AppendCrLf(out, text);
    return std::fwrite(out.data(), 1, out.size(), file) == out.size();
  } catch (...) {
    return false;
  }
}

}  // namespace

// Works one byte at a time, so the bytes of multibyte UTF-8 and any control character other than
// CR and LF pass through unchanged. For example, "a<b & 'c'" becomes "a&lt;b &amp; &#39;c&#39;".
void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\r':
        out += "&#13;";
        break;  // keeps every line end of a page CR LF
      case '\n':
        out += "&#10;";
        break;
      default:
        out += c;
    }
  }
}

bool WritePageHead(std::FILE* file) noexcept { return WriteCrLf(file, kPageHead); }

bool WritePageTail(std::FILE* file) noexcept { return WriteCrLf(file, kPageTail); }

// The row's own line ends are written directly as "\r\n" rather than through AppendCrLf, because
// the escaped values can contain no raw CR or LF. The one class goes on all three cells; in the
// address cell it is on an inner span.
bool WritePageRow(std::FILE* file, bool blocked, const char* time, const char* address,
                  const char* url) noexcept {
  try {
    const std::string_view cls = blocked ? kRedClass : kBlackClass;
    std::string out;
    out.reserve(512);
    out += "<tr>\r\n        <td bgcolor=\"#FBA931\" class=\"";
    out += cls;
    out += "\">";
    AppendHtmlEscaped(out, time != nullptr ? time : "");
    out += "</td>\r\n        <td bgcolor=\"#FBA931\"><span class=\"";
    out += cls;
    out += "\">";
    AppendHtmlEscaped(out, address != nullptr ? address : "");
    out += "</span></td>\r\n        <td bgcolor=\"#FBA931\" class=\"";
    out += cls;
    out += "\">&nbsp;";
    AppendHtmlEscaped(out, url != nullptr ? url : "");
    out += "</td>\r\n      </tr>\r\n";
    return std::fwrite(out.data(), 1, out.size(), file) == out.size();
  } catch (...) {
    return false;
  }
}

// A nullptr file gives -2 without a close. Otherwise the file is closed on every path, even after
// a failed write, so the caller must not use or close it again.
int WriteStartPage(std::FILE* file) noexcept {
  if (file == nullptr) return -2;
  // The && stops at the first failed write, so the later pieces are not attempted.
  bool ok = WritePageHead(file) && WriteCrLf(file, kStartPageRow) && WritePageTail(file);
  // fclose is placed left of && so that it runs even when a write failed; a failed close alone
  // also yields -2.
  ok = std::fclose(file) == 0 && ok;
  return ok ? 1 : -2;
}

}  // namespace qm
