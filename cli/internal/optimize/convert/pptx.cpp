/*
 * Converts a base64 PPTX into Markdown text plus images. One pass over the ZIP entries gathers
 * slide text, notes text, relationship links and media in whatever order the archive holds them;
 * sorting and matching wait until that pass ends, because a link may be read before or after the
 * parts it joins. Slides are then numbered by their sorted position, notes are assigned to those
 * positions, and the text is written with all slides first and the notes after them.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/convert/convert.h"
#include "optimize/convert/internal/package.h"
#include "optimize/convert/internal/xml.h"
#include "optimize/convert/internal/zip.h"

namespace vornami::convert {

namespace {

constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kNotesPrefix = "ppt/notesSlides/notesSlide";
constexpr std::string_view kNotesRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide";
constexpr std::string_view kSlideRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";

// Runs of a DrawingML paragraph joined by blanks, paragraphs with text by
// line feeds; text outside paragraphs is ignored.
class SlideText : public XmlHandler {
 public:
  void Start(std::string_view ns, std::string_view local, const char**) override {
    if (ns != kDrawingMLNamespace || local != "p") return;
    // The line feed is added when the next paragraph opens, and only if the last one had text.
    // "Hello", an empty paragraph and "Bye" therefore give "Hello\nBye" with no blank line
    // between.
    if (last_was_text_) text_ += '\n';
    last_was_text_ = false;
    in_paragraph_ = true;
    paragraph_has_text_ = false;
  }
  void End(std::string_view ns, std::string_view local) override {
    if (ns == kDrawingMLNamespace && local == "p") in_paragraph_ = false;
  }
  void Text(std::string_view text) override {
    if (!in_paragraph_) return;
    // Each piece loses its outer blanks and gets one blank before it, so "Hello " and "world"
    // become "Hello world". Pieces of blanks alone leave the state untouched.
    std::string_view piece = base::TrimSpaceView(text);
    if (piece.empty()) return;
    if (paragraph_has_text_) text_ += ' ';
    text_.append(piece);
    paragraph_has_text_ = true;
    last_was_text_ = true;
  }
  // Trimming removes the line feed left when the last paragraphs are empty.
  std::string Take() { return base::TrimSpace(text_); }

 private:
  std::string text_;
  bool in_paragraph_ = false;
  bool paragraph_has_text_ = false;
  bool last_was_text_ = false;
};

struct Part {
  std::string name;
  std::optional<int64_t> number;
  std::string text;
};

// Numbered parts by number, then the others by name.
void SortParts(std::vector<Part>& parts) {
  // Numbers are compared as integers, since by name "slide10.xml" would sort before "slide2.xml".
  // Equal numbers, as in "slide1.xml" and "slide01.xml", fall back to the name.
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    if (a.number.has_value() != b.number.has_value()) return a.number.has_value();
    if (a.number && *a.number != *b.number) return *a.number < *b.number;
    return a.name < b.name;
  });
}

// The text of one slide or notes part; fails only when the part cannot be
// read (a cap, or damage before any text). Malformed XML ends the text.
base::Result<std::string> extractPPTXSlideText(ZipReader& zip) {
  SlideText handler;
  // A malformed part keeps the text before the fault.
  if (auto st = StreamXml(zip, handler); !st && zip.CapExceeded()) return std::unexpected(st.error());
  return handler.Take();
}

}  // namespace

// A failure to step to the next entry, or an exceeded cap in a slide, notes or relationship part,
// ends the whole conversion with an error. An image that cannot be extracted is merely left out.
base::Result<BinaryConvertResult> ConvertPPTXToContent(std::string_view base64_text,
                                                       const Limits& limits) {
  auto zip = OpenPackage("pptx", base64_text, limits);
  if (!zip) return std::unexpected(zip.error());

  BinaryConvertResult out;
  std::vector<Part> slides, notes;
  // Relationship links: source part -> (type, target part).
  std::map<std::string, std::vector<Relationship>> links;
  for (;;) {
    auto more = (*zip)->Next();
    if (!more) return std::unexpected(base::Error::Wrap("pptx", more.error()));
    if (!*more) break;
    const std::string& name = (*zip)->Name();
    const bool slide = name.starts_with(kSlidePrefix) && name.ends_with(".xml");
    const bool note = name.starts_with(kNotesPrefix) && name.ends_with(".xml");
    if (slide || note) {
      auto text = extractPPTXSlideText(**zip);
      if (!text && (*zip)->CapExceeded()) return std::unexpected(base::Error::Wrap("pptx", text.error()));
      std::string_view prefix = slide ? kSlidePrefix : kNotesPrefix;
      // A part without text is still kept, so that an empty slide holds its place in the count.
      Part p{.name = name, .number = PartNumber(name, prefix), .text = text ? std::move(*text) : ""};
      (slide ? slides : notes).push_back(std::move(p));
    } else if ((name.starts_with("ppt/slides/_rels/") || name.starts_with("ppt/notesSlides/_rels/")) &&
               name.ends_with(".xml.rels")) {
      auto src = RelsSource(name);
      if (!src) continue;
      auto rels = ReadRelationships(**zip, *src);
      if (!rels) return std::unexpected(base::Error::Wrap("pptx", rels.error()));
      // Keyed by the full name of the source part, the same string as Part::name, which the
      // lookups below depend on.
      links[*src] = std::move(*rels);
    } else if (name.starts_with("ppt/media/") && out.Images.size() < kMaxImages) {
      if (auto img = extractZipImage(**zip)) out.Images.push_back(std::move(*img));
    }
  }

  SortParts(slides);
  SortParts(notes);
  // A notes part belongs to the slide that links to it (else the slide it
  // links back to); only then to the slide of its own number.
  std::map<std::string, int64_t, std::less<>> slide_position, notes_slide;
  // Positions count from 1 in sorted order, not by file number: with only slide1.xml and
  // slide3.xml present, the latter is slide 2. Fill this after SortParts.
  for (size_t i = 0; i < slides.size(); ++i) slide_position[slides[i].name] = static_cast<int64_t>(i) + 1;
  for (const auto& s : slides) {
    for (const auto& rel : links[s.name]) {
      // try_emplace keeps the first claim, so a notes part linked from two slides goes to the
      // earlier one.
      if (rel.Type == kNotesRelType) notes_slide.try_emplace(rel.Target, slide_position[s.name]);
    }
  }
  for (const auto& n : notes) {
    if (notes_slide.contains(n.name)) continue;
    for (const auto& rel : links[n.name]) {
      auto it = slide_position.find(rel.Target);
      // The target must also be a slide that was read; otherwise the search goes on to the next
      // link.
      if (rel.Type == kSlideRelType && it != slide_position.end()) {
        notes_slide.emplace(n.name, it->second);
        break;
      }
    }
  }
  // Holds pointers into notes, which must not be resized or reordered from here on.
  std::vector<std::pair<int64_t, const Part*>> numbered_notes;
  for (const auto& n : notes) {
    auto it = notes_slide.find(n.name);
    // With no link in either direction the number in the notes file name is used, or 0 if it has
    // none, which sorts before slide 1.
    int64_t slide = it != notes_slide.end() ? it->second : n.number.value_or(0);
    numbered_notes.emplace_back(slide, &n);
  }
  // Stable, so several notes on one slide stay in the order SortParts gave them.
  std::stable_sort(numbered_notes.begin(), numbered_notes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  for (size_t i = 0; i < slides.size(); ++i) {
    // Skipping leaves a gap in the headings: if slide 2 is empty, "Slide 1" is followed by "Slide
    // 3", in step with the positions used for notes.
    if (slides[i].text.empty()) continue;
    if (!out.Text.empty()) out.Text += "\n\n---\n\n";
    out.Text += fmt::format("## Slide {}\n\n{}", i + 1, slides[i].text);
  }
  for (const auto& [slide, part] : numbered_notes) {
    if (part->text.empty()) continue;
    if (!out.Text.empty()) out.Text += "\n\n";
    out.Text += fmt::format("**Notes (slide {}):** {}", slide, part->text);
  }
  // Images alone are enough for success; out.Text is then empty.
  if (out.Text.empty() && out.Images.empty()) return std::unexpected(KindError("pptx", "no text or images found"));
  return out;
}

}  // namespace vornami::convert
