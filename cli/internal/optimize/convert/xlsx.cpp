/*
 * Turns a base64-encoded spreadsheet package into Markdown tables, one per sheet that has cell
 * text. One ZipReader is walked three times: for the workbook and its relationships, for the
 * shared strings, and for the sheets, whose cells may hold just an index into those strings. Parts
 * are streamed as XML into handlers that keep only what later steps need, and a sheet's rows stay
 * sparse until WriteSheet pads them to full width. A byte budget shrinks as sheets are read, and
 * overdrawing it fails the whole conversion.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/convert/convert.h"
#include "optimize/convert/internal/package.h"
#include "optimize/convert/internal/xml.h"
#include "optimize/convert/internal/zip.h"

namespace vornami::convert {

namespace {

constexpr std::string_view kWorkbook = "xl/workbook.xml";
constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kSharedStringsType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";
// The spreadsheet's own bounds; cells outside them are ignored.
constexpr int64_t kMaxRows = 1048576;
constexpr int64_t kMaxColumns = 16384;
// Rows written per sheet, the header included.
constexpr int64_t kShownRows = 200;

base::Error Fail(std::string_view what) { return KindError("xlsx", what); }

struct SheetRef {
  std::string name;
  std::string rel_id;
};

// <sheets><sheet name="..." r:id="rId1"/></sheets> of the workbook.
class WorkbookHandler : public XmlHandler {
 public:
  void Start(std::string_view, std::string_view local, const char** attrs) override {
    if (local != "sheet") return;
    SheetRef s;
    if (const char* name = FindAttr(attrs, "name")) s.name = name;
    // The relationship id is namespaced (transitional or strict namespace).
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      std::string_view full(attrs[i]);
      size_t sep = full.find('\x01');
      // The name arrives as the namespace URI, the byte 1 and "id". An attribute without that
      // separator has no namespace, so a plain "id" is passed over.
      if (sep != std::string_view::npos && full.substr(sep + 1) == "id") s.rel_id = attrs[i + 1];
    }
    // Pushed even without a name or id: the position in this list is the index that later pairs a
    // sheet with its handler and its heading.
    sheets.push_back(std::move(s));
  }
  void End(std::string_view, std::string_view) override {}
  void Text(std::string_view) override {}
  std::vector<SheetRef> sheets;
};

// The shared-string table: every <si>'s text runs, phonetic runs left out.
// Kept in one pool, so a table of millions of tiny strings stays small.
class SharedStrings : public XmlHandler {
 public:
  void Start(std::string_view, std::string_view local, const char**) override {
    if (local == "si") {
      in_si_ = true;
      // Only the start offset is recorded, and an <si> without text gets one too; otherwise the
      // indexes held by cells would slip.
      starts_.push_back(pool_.size());
    } else if (local == "rPh") {
      ++in_phonetic_;
    } else if (local == "t") {
      in_t_ = true;
    }
  }
  void End(std::string_view, std::string_view local) override {
    if (local == "si") {
      in_si_ = false;
    } else if (local == "rPh") {
      --in_phonetic_;
    } else if (local == "t") {
      in_t_ = false;
    }
  }
  void Text(std::string_view text) override {
    if (in_si_ && in_t_ && in_phonetic_ == 0) pool_.append(text);
  }
  size_t size() const { return starts_.size(); }
  // String i ends where the next one starts, or at the end of the pool for the last. With "ab" and
  // "cde" the starts are 0 and 2, so at(1) covers bytes 2 to 5. The caller must keep i below
  // size(), and the view is good only while the pool is unchanged.
  std::string_view at(size_t i) const {
    size_t end = i + 1 < starts_.size() ? starts_[i + 1] : pool_.size();
    return std::string_view(pool_).substr(starts_[i], end - starts_[i]);
  }

 private:
  std::string pool_;
  std::vector<size_t> starts_;
  bool in_si_ = false, in_t_ = false;
  int in_phonetic_ = 0;
};

// "AB12" -> column 28 (1-based); 0 when the reference names no column.
int64_t ColumnOf(std::string_view ref) {
  // Letters are digits of a base-26 number without a zero: for "AB12", A gives 1, B gives 1 * 26 +
  // 2 = 28, and the "1" ends the loop.
  int64_t col = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + (c - 'A' + 1);
    // Stopping here keeps a long run of letters from overflowing; the value returned is one past
    // the bound, which Commit rejects.
    if (col > kMaxColumns) return kMaxColumns + 1;
  }
  return col;
}

// Returns 0 unless the whole text is a number of at least 1, so "12a", "0", "-3" and an
// overflowing number all count as no usable reference.
int64_t ParsePositive(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 1) return 0;
  return n;
}

// One sheet's rows as the reader sees them: rows and cells by their
// references, the first 200 rows kept (sparse), the last row and the widest
// row counted over the whole sheet. Only cells with text count.
class SheetHandler : public XmlHandler {
 public:
  // `budget`: the bytes of text the workbook's tables may still take.
  SheetHandler(const SharedStrings& strings, int64_t budget) : strings_(strings), budget_(budget) {}

  void Start(std::string_view, std::string_view local, const char** attrs) override {
    if (local == "row") {
      const char* r = FindAttr(attrs, "r");
      int64_t n = r != nullptr ? ParsePositive(r) : 0;
      // A row without a usable number follows the one before it; as row_ starts at 0, a first such
      // row is row 1.
      row_ = n > 0 ? n : row_ + 1;
      col_ = 0;
    } else if (local == "c") {
      const char* r = FindAttr(attrs, "r");
      int64_t c = r != nullptr ? ColumnOf(r) : 0;
      // Cells count on in the same way: after "C1", a cell without a reference lands in column 4.
      col_ = c > 0 ? c : col_ + 1;
      const char* t = FindAttr(attrs, "t");
      type_ = t != nullptr ? t : "";
      value_.clear();
      in_cell_ = true;
    } else if (in_cell_ && (local == "v" || local == "t")) {
      // Stored values and inline text both gather in value_, and several inline runs join into one
      // text. A formula's own text sits in another element and is not collected.
      in_value_ = true;
    } else if (in_cell_ && local == "rPh") {
      ++in_phonetic_;
    }
  }

  void End(std::string_view, std::string_view local) override {
    if (local == "v" || local == "t") {
      in_value_ = false;
    } else if (local == "rPh") {
      --in_phonetic_;
    } else if (local == "c" && in_cell_) {
      in_cell_ = false;
      Commit();
    }
  }

  void Text(std::string_view text) override {
    if (in_value_ && in_phonetic_ == 0) value_.append(text);
  }

  // Highest row number and column of the cells with text, including rows too far down to be kept.
  int64_t last_row = 0;
  int64_t width = 0;
  int64_t kept = 0;          // bytes of cell text kept
  bool over_budget = false;  // cells were left out to stay within the budget

  // The bytes WriteSheet will write.
  int64_t TableBytes() const {
    const int64_t shown = std::min(last_row, kShownRows);
    // Ten rows of four columns with 100 bytes of text come to 100 + 10 * 14 + 24 + 64 = 328. Blank
    // cells are charged too, so two cells far apart cost as much as the wide table they force.
    return kept + shown * (width * 3 + 2) + width * 6 + 64;
  }
  // Row number to (column, text) pairs, both counted from 1, in the order the cells were read.
  std::map<int64_t, std::vector<std::pair<int64_t, std::string>>> rows;  // rows 1..200

 private:
  void Commit() {
    // This must come before the extent is updated, because width later sizes the vector of cells
    // in WriteSheet.
    if (row_ > kMaxRows || col_ > kMaxColumns) return;
    std::string text;
    if (type_ == "s") {
      int64_t i = -1;
      std::string_view v = base::TrimSpaceView(value_);
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
      // An index that does not parse fully or lies outside the table leaves the text empty, and
      // the cell then counts as blank.
      if (ec == std::errc() && end == v.data() + v.size() && i >= 0 &&
          static_cast<size_t>(i) < strings_.size()) {
        text = strings_.at(static_cast<size_t>(i));
      }
    } else if (type_ == "b") {
      text = base::TrimSpaceView(value_) == "1" ? "TRUE" : "FALSE";
    } else {
      // Other types keep their stored text, so a number appears as the file holds it, without the
      // cell's display format.
      text = std::move(value_);
    }
    value_.clear();
    if (text.empty()) return;
    last_row = std::max(last_row, row_);
    width = std::max(width, col_);
    // The extent is already updated, so rows beyond the shown ones still count towards the
    // omitted-rows note and the table's width.
    if (row_ > kShownRows) return;
    kept += static_cast<int64_t>(text.size());
    // The size is added before the test and never taken back, so after one cell overruns the
    // budget, later ones in the shown rows are left out too.
    if (kept > budget_) {
      over_budget = true;
      return;
    }
    rows[row_].emplace_back(col_, std::move(text));
  }

  // Held by reference: the string table must outlive the handler.
  const SharedStrings& strings_;
  int64_t budget_;
  int64_t row_ = 0, col_ = 0;
  std::string type_, value_;
  bool in_cell_ = false, in_value_ = false;
  int in_phonetic_ = 0;
};

void WriteSheet(std::string& out, const SheetHandler& sheet) {
  const auto width = static_cast<size_t>(sheet.width);
  if (width == 0) return;
  std::vector<std::string> cells;
  const int64_t shown = std::min(sheet.last_row, kShownRows);
  for (int64_t r = 1; r <= shown; ++r) {
    // Starting from empty cells makes a row missing from the map print as a blank row, so table
    // rows keep their sheet positions.
    cells.assign(width, std::string());
    if (auto it = sheet.rows.find(r); it != sheet.rows.end()) {
      // If two cells name the same column, the later one wins. The index fits because width is the
      // largest column committed.
      for (const auto& [col, text] : it->second) cells[static_cast<size_t>(col - 1)] = text;
    }
    AppendMarkdownTableRow(out, cells, width);
    if (r == 1) AppendMarkdownTableRule(out, width);
  }
  if (sheet.last_row > kShownRows) {
    // Counted by row number, gaps included: a last row of 1000 reports 800.
    out += fmt::format("\n*({} more rows omitted)*\n", sheet.last_row - kShownRows);
  }
}

// One walk over the archive from its first entry, handing every entry to
// `visit`.
base::Status Visit(ZipReader& zip, const std::function<base::Status(ZipReader&)>& visit) {
  if (auto st = zip.Restart(); !st) return st;
  for (;;) {
    auto more = zip.Next();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto st = visit(zip); !st) return st;
  }
}

}  // namespace

base::Result<BinaryConvertResult> ConvertXLSXToText(std::string_view base64_text,
                                                    const Limits& limits) {
  auto opened = OpenPackage("xlsx", base64_text, limits);
  if (!opened) return std::unexpected(opened.error());
  ZipReader& zip_reader = **opened;

  // The workbook and its links, then the shared strings, then the sheets:
  // three walks, as parts may come in any order and sheets need the strings.
  std::optional<WorkbookHandler> workbook;
  std::vector<Relationship> rels;
  auto st = Visit(zip_reader, [&](ZipReader& zip) -> base::Status {
    if (zip.Name() == kWorkbook) {
      // Should the name occur twice, the handler starts afresh, so the sheets of the last such
      // entry are used.
      workbook.emplace();
      if (auto r = StreamXml(zip, *workbook); !r) return base::WrapFail(kWorkbook, r.error());
    } else if (zip.Name() == kWorkbookRels) {
      auto r = ReadRelationships(zip, kWorkbook);
      if (!r) return std::unexpected(r.error());
      rels = std::move(*r);
    }
    return {};
  });
  if (!st) return std::unexpected(base::Error::Wrap("xlsx", st.error()));
  if (!workbook) return std::unexpected(Fail("no workbook (xl/workbook.xml) in the archive"));
  if (workbook->sheets.empty()) return std::unexpected(Fail("the workbook has no sheets"));

  // Used when no relationship names a shared-strings part. If the part is absent, the table stays
  // empty and cells that index into it become blank.
  std::string strings_part = "xl/sharedStrings.xml";
  std::map<std::string, std::string, std::less<>> targets;  // relationship id -> part
  for (const auto& r : rels) {
    if (r.Type == kSharedStringsType) strings_part = r.Target;
    targets.emplace(r.Id, r.Target);
  }
  SharedStrings strings;
  st = Visit(zip_reader, [&](ZipReader& zip) -> base::Status {
    if (zip.Name() != strings_part) return {};
    if (auto r = StreamXml(zip, strings); !r) return base::WrapFail(strings_part, r.error());
    return {};
  });
  if (!st) return std::unexpected(base::Error::Wrap("xlsx", st.error()));

  std::map<std::string, size_t, std::less<>> sheet_of_part;
  for (size_t i = 0; i < workbook->sheets.size(); ++i) {
    auto it = targets.find(workbook->sheets[i].rel_id);
    // When two sheets point to the same part, the first keeps it; the other's slot stays empty and
    // is passed over in the output.
    if (it != targets.end()) sheet_of_part.try_emplace(it->second, i);
  }
  // One slot per sheet in workbook order, so the output follows that order however the archive
  // arranges its parts.
  std::vector<std::optional<SheetHandler>> sheets(workbook->sheets.size());
  int64_t budget = limits.MaxTextBytes;
  st = Visit(zip_reader, [&](ZipReader& zip) -> base::Status {
    auto it = sheet_of_part.find(zip.Name());
    if (it == sheet_of_part.end()) return {};
    auto& sheet = sheets[it->second].emplace(strings, budget);
    if (auto r = StreamXml(zip, sheet); !r) {
      // A breached size limit ends the conversion, unlike a damaged sheet, which only loses its
      // own table.
      if (zip.CapExceeded()) return r;
      sheets[it->second].reset();  // a sheet that cannot be read is skipped
      return {};
    }
    // Charged after the sheet is read, so the next handler is given only what is left.
    budget -= sheet.TableBytes();
    if (sheet.over_budget || budget < 0) {
      return base::Fail(fmt::format("the sheets' text grows beyond {} bytes", limits.MaxTextBytes),
                        base::ErrorCode::kInvalidArgument);
    }
    return {};
  });
  if (!st) return std::unexpected(base::Error::Wrap("xlsx", st.error()));

  BinaryConvertResult out;
  // Decided by the sheets listed in the workbook: one filled sheet among three still gets its
  // heading.
  const bool headings = workbook->sheets.size() > 1;
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (!sheets[i] || sheets[i]->last_row == 0) continue;
    if (!out.Text.empty()) out.Text += "\n\n";
    if (headings) out.Text += fmt::format("## Sheet: {}\n\n", workbook->sheets[i].name);
    WriteSheet(out.Text, *sheets[i]);
  }
  if (out.Text.empty()) return std::unexpected(Fail("no sheet has any cell text"));
  return out;
}

}  // namespace vornami::convert
