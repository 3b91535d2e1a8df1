// The converters on realistic documents of two sizes, eight times apart: a
// fetched web page (navigation, articles with links and emphasis, lists,
// tables, code), a long Word document and a workbook of shared strings. The
// time per byte should stay flat from the small to the large one.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "optimize/convert/convert.h"
#include "testutil/documents.h"

namespace vornami::convert {
namespace {

// Adds whole articles until the page reaches the wanted size and then closes it, so the result
// ends up somewhat larger than asked. Style, script, navigation, footer and HTML comments are in
// it because the converter has to drop them.
std::string Page(size_t bytes) {
  std::string html =
      "<!DOCTYPE html><html><head><title>Release notes</title>"
      "<style>body{font:14px sans-serif}.nav a{margin:0 4px}</style>"
      "<script>window.dataLayer=[];function track(){}</script></head><body>"
      "<header><nav class=\"nav\"><a href=\"/\">Home</a><a href=\"/docs\">Docs</a>"
      "<a href=\"/blog\">Blog</a></nav></header><main>";
  for (int i = 0; html.size() < bytes; ++i) {
    // The numbers vary with i so that the articles are not identical: for i = 8 the p50 row reads
    // 41 and 34, and the command uses 1 job. The pipe in the "p50 | ms" cells makes the converter
    // escape it for the Markdown table.
    html += fmt::format(
        "<article id=\"a{0}\"><h2>Version 1.{0}</h2>"
        "<p>This release changes the <strong>cache layer</strong> and the "
        "<a href=\"https://example.test/issues/{0}\">retry policy</a>; see the "
        "<em>migration notes</em> before upgrading from 1.{1}.</p>"
        "<ul><li>Faster start-up on cold caches</li><li>Fewer allocations per request</li>"
        "<li><code>--jobs</code> defaults to the number of cores</li></ul>"
        "<table><thead><tr><th>Metric</th><th>Before</th><th>After</th></tr></thead>"
        "<tbody><tr><td>p50 | ms</td><td>{2}</td><td>{3}</td></tr>"
        "<tr><td>p99 | ms</td><td>{4}</td><td>{5}</td></tr></tbody></table>"
        "<pre><code>vornami run --model local:small --jobs {6}\n</code></pre>"
        "<!-- generated --></article>\n",
        i, i > 0 ? i - 1 : 0, 40 + i % 7, 31 + i % 5, 220 + i % 13, 180 + i % 11, i % 8 + 1);
  }
  html += "</main><footer><p>Copyright and links</p></footer></body></html>";
  return html;
}

// The size aimed at is that of the document XML, not of the base64 archive returned.
std::string Docx(size_t bytes) {
  std::vector<std::string> paragraphs;
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    paragraphs.push_back(fmt::format(
        "Paragraph {} of the design note: the scheduler hands each task to the least loaded "
        "worker and records the decision with its reasons & inputs.",
        i));
    size += paragraphs.back().size() + 120;  // the run and paragraph markup around it
  }
  return base::EncodeBase64(testutil::MakeDocx(testutil::DocxDocumentXML(paragraphs)));
}

// Order numbers are unique while customers and parts repeat, which gives the shared strings both
// kinds. Row i = 1000 holds SO-001000, Customer 3, Part 83 and 1000.00. At 160 bytes a row, 1 MiB
// takes 6554 rows, of which the converter writes at most 200.
std::string Xlsx(size_t bytes) {
  testutil::XlsxSheet sheet{.name = "Orders", .rows = {{"Order", "Customer", "Item", "Amount"}}};
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    sheet.rows.push_back({fmt::format("SO-{:06}", i), fmt::format("Customer {}", i % 997),
                          fmt::format("Part {}", i % 131), fmt::format("{}.{:02}", i % 5000, i % 100)});
    size += 160;  // the row's cells and their shared strings
  }
  return base::EncodeBase64(testutil::MakeXlsx({sheet}));
}

using Maker = std::string (*)(size_t);

// Each document made once per maker and size.
const std::string& Cached(size_t bytes, Maker make) {
  // A std::map never moves its entries, so a reference handed out earlier stays valid when another
  // document is added.
  static std::map<std::pair<Maker, size_t>, std::string> cache;
  auto it = cache.find({make, bytes});
  if (it == cache.end()) it = cache.emplace(std::pair(make, bytes), make(bytes)).first;
  return it->second;
}

// The page is fetched before the loop, so building it is not timed.
void BM_HTMLToMarkdown(benchmark::State& state) {
  const std::string& page = Cached(static_cast<size_t>(state.range(0)), Page);
  for (auto _ : state) benchmark::DoNotOptimize(ConvertHTMLToMarkdown(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_ConvertDOCXToContent(benchmark::State& state) {
  const std::string& doc = Cached(static_cast<size_t>(state.range(0)), Docx);
  // The loop throws its results away, so a failing conversion would pass for a very fast one; this
  // untimed call reports it instead.
  if (auto r = ConvertDOCXToContent(doc); !r) state.SkipWithError(r.error().message().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(ConvertDOCXToContent(doc));
  // Counts the base64 text the converter receives, not the size asked of the maker.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ConvertXLSXToText(benchmark::State& state) {
  const std::string& book = Cached(static_cast<size_t>(state.range(0)), Xlsx);
  if (auto r = ConvertXLSXToText(book); !r) state.SkipWithError(r.error().message().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(ConvertXLSXToText(book));
  // The rate refers to the base64 input here too, so it compares the two workbook sizes but not
  // one format with another.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * book.size()));
}

// Pages are refused above 4 MiB, so they compare 384 KiB with 3 MiB.
BENCHMARK(BM_HTMLToMarkdown)->Arg(384 << 10)->Arg(3 << 20)->Unit(benchmark::kMillisecond);
// 1 MiB against 8 MiB of document XML.
BENCHMARK(BM_ConvertDOCXToContent)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertXLSXToText)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::convert
