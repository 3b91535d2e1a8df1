// Random and mutated documents through every converter, for a few seconds,
// under the sanitizers: a converter may refuse anything, but must never
// crash, hang or read out of bounds.
//
// VORNAMI_FUZZ_SECONDS (default 3) and VORNAMI_FUZZ_SEED repeat or extend a
// run; the seed is printed.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "optimize/convert/convert.h"
#include "testutil/documents.h"

namespace vornami::convert {
namespace {

using Rng = std::mt19937_64;

uint64_t EnvNumber(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : def;
}

size_t Below(Rng& rng, size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); }

// Byte-level damage: flips, cuts, inserted noise, a repeated slice.
std::string Mutate(Rng& rng, std::string s) {
  const int edits = 1 + static_cast<int>(Below(rng, 8));
  for (int e = 0; e < edits && !s.empty(); ++e) {
    switch (Below(rng, 5)) {
      case 0:
        s[Below(rng, s.size())] ^= static_cast<char>(1 + Below(rng, 255));
        break;
      case 1:
        s.resize(Below(rng, s.size()));
        break;
      case 2: {
        std::string noise(1 + Below(rng, 16), '\0');
        for (auto& c : noise) c = static_cast<char>(rng());
        s.insert(Below(rng, s.size() + 1), noise);
        break;
      }
      case 3: {
        const size_t from = Below(rng, s.size()), n = Below(rng, std::min<size_t>(s.size() - from, 64));
        s.insert(Below(rng, s.size() + 1), s.substr(from, n));
        break;
      }
      default:
        s.erase(Below(rng, s.size()), Below(rng, 32));
        break;
    }
  }
  return s;
}

// Markup-level damage: stray, unbalanced and nested tags and entities.
std::string MutateMarkup(Rng& rng, std::string s) {
  static const char* kPieces[] = {"<",       ">",        "</",     "/>",      "&",         "&amp;",
                                  "&#x0;",   "&nbsp;",   "<p>",    "</p>",    "<div>",     "</div>",
                                  "<b>",     "</b>",     "<table>", "<tr>",   "<td>",      "</td>",
                                  "<!--",    "-->",      "<![CDATA[", "]]>",  "<a:p>",     "</a:p>",
                                  "<w:p>",   "</w:p>",   "<c r=\"XFD9\" t=\"s\"><v>7</v></c>",
                                  "<svg>",   "<script>", "<pre>",  "<li>",    "\xff\xfe",  "\"",
                                  "<?xml version=\"1.0\"?>", "<!DOCTYPE x [<!ENTITY e \"&e;\">]>"};
  const int edits = 1 + static_cast<int>(Below(rng, 12));
  for (int e = 0; e < edits; ++e) {
    const std::string piece = Below(rng, 4) == 0 ? std::string(1, static_cast<char>(rng()))
                                                  : kPieces[Below(rng, std::size(kPieces))];
    const size_t repeat = Below(rng, 10) == 0 ? 1 + Below(rng, 200) : 1;
    std::string run;
    for (size_t k = 0; k < repeat; ++k) run += piece;
    s.insert(Below(rng, s.size() + 1), run);
  }
  return Below(rng, 3) == 0 ? Mutate(rng, s) : s;
}

// One document kind: a sample (as package parts, or as bytes for a PDF) and
// its converter, true when it gave a result.
struct Kind {
  testutil::ZipEntries parts;
  std::string pdf;
  std::function<bool(const std::string&)> convert;
};

TEST(ConvertersFuzz, RandomAndMutatedDocumentsNeverCrash) {
  const uint64_t seed = EnvNumber("VORNAMI_FUZZ_SEED", std::random_device()());
  const auto budget = std::chrono::seconds(EnvNumber("VORNAMI_FUZZ_SECONDS", 3));
  std::printf("fuzz seed %llu\n", static_cast<unsigned long long>(seed));
  Rng rng(seed);

  // Small caps keep each run short; the caps themselves are tested apart.
  const Limits small{.MaxMemberBytes = 1 << 20, .MaxTotalBytes = 4 << 20, .MaxTextBytes = 1 << 20};
  const std::vector<Kind> kinds = {
      {testutil::DocxParts(testutil::DocxDocumentXML(
                               {"Title", "", "Body & more"},
                               "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"),
                           {{"word/media/image1.png", testutil::TinyPNG()}}),
       "", [&](const std::string& b64) { return ConvertDOCXToContent(b64, small).has_value(); }},
      {testutil::PptxParts({{.paragraphs = {"One", "Two"}}, {.paragraphs = {"Three"}, .notes = "n"}},
                           {{"ppt/media/image1.png", testutil::TinyPNG()}}),
       "", [&](const std::string& b64) { return ConvertPPTXToContent(b64, small).has_value(); }},
      {testutil::XlsxParts({{.name = "A", .rows = {{"h1", "h2"}, {"x|y", "z"}}}, {.name = "B", .rows = {{"b"}}}}),
       "", [&](const std::string& b64) { return ConvertXLSXToText(b64, small).has_value(); }},
      {{}, testutil::MakePDF({"Page one", "Page two"}),
       [](const std::string& b64) { return ConvertPDFToText(b64).has_value(); }},
  };

  const std::string page =
      "<!DOCTYPE html><html><body><nav>n</nav><h1>T</h1><p>a <b>b</b> <a href='/x'>c</a></p>"
      "<table><tr><th>h</th><th>i</th></tr><tr><td>1</td><td>2</td></tr></table>"
      "<ul><li>x<ol><li>y</li></ol></li></ul><pre><code>z</code></pre><blockquote>q</blockquote></body></html>";

  uint64_t runs = 0, converted = 0;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (runs < 50 || std::chrono::steady_clock::now() < deadline) {
    ++runs;
    const Kind& kind = kinds[Below(rng, kinds.size())];
    const bool pdf = kind.parts.empty();
    std::string doc;
    switch (Below(rng, 4)) {
      case 0:  // noise, sometimes dressed as a zip or a PDF
        doc.resize(Below(rng, 4096));
        for (auto& c : doc) c = static_cast<char>(rng());
        if (Below(rng, 2) == 0) doc.insert(0, Below(rng, 2) == 0 ? "PK\x03\x04" : "%PDF-1.4\n");
        break;
      case 1:  // the file damaged
        doc = Mutate(rng, pdf ? kind.pdf : testutil::MakeZip(kind.parts, Below(rng, 2) == 0));
        break;
      default: {  // a sound package around damaged parts, so the readers see them
        if (pdf) {
          doc = MutateMarkup(rng, kind.pdf);
          break;
        }
        testutil::ZipEntries parts = kind.parts;
        for (auto& [name, data] : parts) {
          if ((name.ends_with(".xml") || name.ends_with(".rels")) && Below(rng, 2) == 0) {
            data = MutateMarkup(rng, data);
          }
        }
        doc = testutil::MakeZip(parts, Below(rng, 2) == 0);
        break;
      }
    }
    std::string text = base::EncodeBase64(doc);
    if (Below(rng, 8) == 0) text = Mutate(rng, text);  // damaged base64 too
    if (kind.convert(text)) ++converted;

    std::string html = Below(rng, 3) == 0 ? Mutate(rng, page) : MutateMarkup(rng, page);
    (void)ConvertHTMLToMarkdown(html);
  }
  std::printf("fuzz runs %llu, converted %llu\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(converted));
  EXPECT_GT(converted, 0u);  // the mutations leave some documents readable
}

}  // namespace
}  // namespace vornami::convert
