// Small office packages for the reader tests, written with the package's own zip writer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "files/zip.h"

namespace solvaren::files::test {

inline void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  auto bytes = buildZip(entries);
  if (!bytes) throw std::runtime_error(bytes.error().message);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
    throw std::runtime_error("writing " + path);
  }
  ::close(fd);
}

// An entry made of a head, a piece repeated `times` and a tail, streamed into the archive so
// that a huge entry costs the test no memory.
struct RepeatedEntry {
  std::string name;
  std::string head, piece, tail;
  size_t times = 0;
};
inline void writeRepeatedZip(const std::string& path, const std::vector<RepeatedEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("opening " + path);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, AE_IFREG);
    archive_entry_set_perm(ae, 0644);
    archive_entry_set_size(ae, static_cast<la_int64_t>(e.head.size() + e.piece.size() * e.times + e.tail.size()));
    archive_write_header(a, ae);
    archive_write_data(a, e.head.data(), e.head.size());
    for (size_t i = 0; i < e.times; ++i) archive_write_data(a, e.piece.data(), e.piece.size());
    archive_write_data(a, e.tail.data(), e.tail.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A Word package whose body is the given inner XML of <w:body>.
inline std::string wordXml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         body + "</w:body></w:document>";
}
inline void writeDocx(const std::string& path, const std::string& documentXml) {
  writeZip(path, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", documentXml}});
}

inline std::string slideXml(const std::vector<std::string>& paragraphs) {
  std::string ps;
  for (const auto& p : paragraphs) ps += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  return "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>" +
         ps + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

}  // namespace solvaren::files::test
