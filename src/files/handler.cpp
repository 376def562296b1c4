/*
 * Holds the default size bound on extracted text and turns both result records into JSON, where an
 * absent optional becomes null while one that is present but empty stays an empty object or array.
 */
#include "files/handler.h"

#include "files/common.h"
#include "util/utf8.h"

namespace solvaren::files {

util::Result<ExtractResult> FileHandler::ExtractTextBounded(const std::string& path) const {
  auto r = ExtractText(path);
  if (!r || r->Text.size() <= kExtractLimit) return r;
  // cutBytes only supplies the length here, at or a little below the limit; the text is then
  // shortened in place.
  r->Text.resize(util::cutBytes(r->Text, kExtractLimit).size());
  if (r->Error.empty()) r->Error = std::string(kExtractCutError);
  return r;
}

util::OrderedJson toJson(const ExtractResult& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["text"] = r.Text;
  if (r.Metadata) {
    util::OrderedJson m = util::OrderedJson::object();
    for (const auto& [k, v] : *r.Metadata) m[k] = v;
    j["metadata"] = std::move(m);
  } else {
    j["metadata"] = nullptr;
  }
  j["error"] = r.Error;
  return j;
}

util::OrderedJson toJson(const PreviewResult& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["content"] = r.Content;
  j["format"] = r.Format;
  j["language"] = r.Language;
  if (r.Sheets) {
    j["sheets"] = *r.Sheets;
  } else {
    j["sheets"] = nullptr;
  }
  j["active_sheet"] = r.ActiveSheet;
  j["slides"] = r.Slides;
  j["truncated"] = r.Truncated;
  j["file_size"] = r.FileSize;
  j["error"] = r.Error;
  return j;
}

}  // namespace solvaren::files
