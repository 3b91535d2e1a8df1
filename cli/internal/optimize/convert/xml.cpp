/*
 * Wraps expat as a push parser that reports elements and text to an XmlHandler. Feed takes the
 * document in chunks, and Finish closes it and returns the outcome. Character data gathers in
 * `pending` and is handed on as one run before the next start or end tag. After a failure Feed
 * takes no more input, and Finish reports the parser's error.
 */
#include "optimize/convert/internal/xml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace vornami::convert {

namespace {

constexpr char kNamespaceSep = '\x01';

// Both results are views into the parser's own string, so a handler must copy what it wants to
// keep beyond the callback.
void Split(const XML_Char* name, std::string_view& ns, std::string_view& local) {
  std::string_view full(name);
  size_t sep = full.find(kNamespaceSep);
  if (sep == std::string_view::npos) {
    ns = {};
    local = full;
  } else {
    ns = full.substr(0, sep);
    local = full.substr(sep + 1);
  }
}

}  // namespace

const char* FindAttr(const char** attrs, std::string_view local, std::string_view ns) {
  for (size_t i = 0; attrs != nullptr && attrs[i] != nullptr; i += 2) {
    std::string_view n, l;
    Split(attrs[i], n, l);
    // The namespace has to match as well: with an empty `ns`, only an attribute that has no
    // namespace is found.
    if (l == local && n == ns) return attrs[i + 1];
  }
  return nullptr;
}

struct XmlStream::Impl {
  XmlHandler& handler;
  XML_Parser parser = nullptr;
  std::string pending;  // character data not yet handed on
  bool failed = false;

  explicit Impl(XmlHandler& h) : handler(h) {}

  void Flush() {
    if (pending.empty()) return;
    handler.Text(pending);
    pending.clear();
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<Impl*>(data);
    // Flushing before the tag is reported lets the handler see text while its state still belongs
    // to the element that held it.
    self->Flush();
    std::string_view ns, local;
    Split(name, ns, local);
    self->handler.Start(ns, local, attrs);
  }
  static void OnEnd(void* data, const XML_Char* name) {
    auto* self = static_cast<Impl*>(data);
    self->Flush();
    std::string_view ns, local;
    Split(name, ns, local);
    self->handler.End(ns, local);
  }
  static void OnText(void* data, const XML_Char* s, int len) {
    // Expat may split one run of text over several calls, for instance at line breaks and
    // entities, so the pieces are joined here.
    static_cast<Impl*>(data)->pending.append(s, static_cast<size_t>(len));
  }

  base::Error Failure() const {
    return base::Error(fmt::format("xml: {} at line {}", XML_ErrorString(XML_GetErrorCode(parser)),
                                   XML_GetCurrentLineNumber(parser)),
                       base::ErrorCode::kInvalidArgument);
  }
};

XmlStream::XmlStream(XmlHandler& handler) : impl_(std::make_unique<Impl>(handler)) {
  impl_->parser = XML_ParserCreateNS(nullptr, kNamespaceSep);
  if (impl_->parser == nullptr) {
    impl_->failed = true;
    return;
  }
  XML_SetUserData(impl_->parser, impl_.get());
  XML_SetElementHandler(impl_->parser, &Impl::OnStart, &Impl::OnEnd);
  XML_SetCharacterDataHandler(impl_->parser, &Impl::OnText);
}

XmlStream::~XmlStream() {
  if (impl_->parser != nullptr) XML_ParserFree(impl_->parser);
}

bool XmlStream::Feed(std::string_view chunk) {
  if (impl_->failed) return false;
  while (!chunk.empty()) {
    // XML_Parse takes its length as an int, so a larger chunk is passed in slices.
    const size_t n = std::min<size_t>(chunk.size(), INT_MAX / 2);
    if (XML_Parse(impl_->parser, chunk.data(), static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) {
      impl_->failed = true;
      // Text read before the fault still counts.
      impl_->Flush();
      return false;
    }
    chunk.remove_prefix(n);
  }
  return true;
}

base::Status XmlStream::Finish() {
  // Tested first because Failure reads the error from the parser, which does not exist here.
  if (impl_->parser == nullptr) return base::Fail("xml: out of memory");
  if (!impl_->failed) {
    if (XML_Parse(impl_->parser, nullptr, 0, XML_TRUE) == XML_STATUS_OK) {
      impl_->Flush();
      return {};
    }
    impl_->failed = true;
    impl_->Flush();
  }
  return std::unexpected(impl_->Failure());
}

base::Status ParseXml(std::string_view text, XmlHandler& handler) {
  XmlStream s(handler);
  // The result can be ignored: a failure is remembered, and Finish returns it.
  s.Feed(text);
  return s.Finish();
}

}  // namespace vornami::convert
