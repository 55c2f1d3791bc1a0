#include "data/providers/xls_reader.h"

#include <freexl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/router/capability.h"
#include "data/text.h"

namespace qx::data {
namespace {

// The library reads only from a path: the answer goes to a private file that
// lives for the call and is removed whatever happens.
class TempFile {
 public:
  explicit TempFile(std::string_view bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-xls-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file for a spreadsheet");
    path_ = tmpl;
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("cannot write a temporary spreadsheet");
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Workbook {
  const void* handle = nullptr;
  ~Workbook() {
    if (handle) freexl_close(handle);
  }
};

std::optional<std::string> cell_text(const FreeXL_CellValue& v) {
  switch (v.type) {
    case FREEXL_CELL_INT: return std::to_string(v.value.int_value);
    case FREEXL_CELL_DOUBLE: {
      double d = v.value.double_value;
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.15g", d);
      return std::string(buf);
    }
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME:
      if (v.value.text_value) {
        std::string t(trim_text(v.value.text_value));
        if (!t.empty()) return t;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

Table read_xls(std::string_view dataset, std::string_view bytes) {
  auto fail = [&](std::string_view what) { return ProviderError("ParseError", std::string(dataset) + ": " + std::string(what)); };
  if (bytes.size() < 8 || static_cast<unsigned char>(bytes[0]) != 0xD0 || static_cast<unsigned char>(bytes[1]) != 0xCF)
    throw fail("answer is not an Excel workbook");
  TempFile file(bytes);
  Workbook wb;
  if (freexl_open(file.path().c_str(), &wb.handle) != FREEXL_OK) throw fail("answer is not a readable Excel workbook");
  if (freexl_select_active_worksheet(wb.handle, 0) != FREEXL_OK) throw fail("workbook has no worksheet");
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (freexl_worksheet_dimensions(wb.handle, &rows, &cols) != FREEXL_OK) throw fail("worksheet has no dimensions");
  if (rows < 1 || cols < 1) throw fail("worksheet has no header row");
  std::vector<Column> out;
  for (unsigned short c = 0; c < cols; ++c) {
    FreeXL_CellValue v;
    std::string name;
    if (freexl_get_cell_value(wb.handle, 0, c, &v) == FREEXL_OK) name = cell_text(v).value_or("");
    if (name.empty()) name = "column" + std::to_string(c);
    out.emplace_back(name, ColType::Text);
  }
  for (unsigned int r = 1; r < rows; ++r) {
    for (unsigned short c = 0; c < cols; ++c) {
      FreeXL_CellValue v;
      if (freexl_get_cell_value(wb.handle, r, c, &v) != FREEXL_OK) throw fail("a cell cannot be read");
      auto t = cell_text(v);
      if (t) out[c].push_text(std::move(*t));
      else out[c].push_null();
    }
  }
  return Table(std::move(out));
}

}  // namespace qx::data
