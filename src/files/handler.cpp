#include "files/handler.h"

namespace solvaren::files {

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
