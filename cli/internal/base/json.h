// JSON as the system writes and reads it.
//
// Writing: Writer emits compact JSON with the system's rules: strings escape
// <, >, & and U+2028/U+2029, invalid UTF-8 becomes U+FFFD, numbers take the
// shortest form that reads back to the same double (exponent form below 1e-6
// and from 1e21), non-finite numbers become null. Records write their members
// in declared order; objects built from maps write keys in byte order.
// Indent() turns compact output into the two-space indented file form.
//
// Reading: Raw keeps a sub-document's text (whitespace outside strings
// removed, everything else untouched) so unknown fields pass through.
// ScanObject splits an object into key -> Raw in one pass (last duplicate
// wins); ScanArray does the same for arrays. ObjectView reads an object into
// views of its text, for readers that keep only a few members. Generic
// values use nlohmann.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/key_index.h"

namespace vornami::base::json {

// A complete JSON value kept as compact text. Default-constructed Raw is empty
// (absent), which is distinct from the JSON literal null.
class Raw {
 public:
  Raw() = default;
  // Validates and compacts `text`; fails on anything but one complete value.
  static Result<Raw> Parse(std::string_view text);
  // Wraps text already known to be compact, valid JSON (our own writer's).
  static Raw Trusted(std::string text) { Raw r; r.Set(std::move(text)); return r; }
  static Raw Null() { return Trusted("null"); }

  // Copies share a text longer than this: it never changes, and a request's
  // contents are copied from stage to stage. A shorter one is copied, which
  // costs no more than sharing it.
  static constexpr size_t kSharedAbove = 255;
  Raw(const Raw&) = default;
  Raw& operator=(const Raw&) = default;
  // A moved-from Raw is empty and no longer checked.
  Raw(Raw&& other) noexcept
      : small_(std::move(other.small_)), shared_(std::move(other.shared_)),
        checked_(std::exchange(other.checked_, false)) {
    other.small_.clear();
  }
  Raw& operator=(Raw&& other) noexcept {
    if (this == &other) return *this;
    small_ = std::move(other.small_);
    other.small_.clear();
    shared_ = std::move(other.shared_);
    checked_ = std::exchange(other.checked_, false);
    return *this;
  }

  const std::string& text() const { return shared_ ? *shared_ : small_; }
  // Whether our own reader found the text valid and compact (Parse, and the
  // values the scanners and views hand out): reading it again then splits it
  // from its structure alone. Trusted text and the writer's are not.
  bool checked() const { return checked_; }
  bool empty() const { return text().empty(); }
  bool IsNull() const { return text() == "null"; }
  bool IsObject() const { return !empty() && text()[0] == '{'; }
  bool IsArray() const { return !empty() && text()[0] == '['; }
  bool IsString() const { return !empty() && text()[0] == '"'; }
  bool IsNumber() const;
  bool IsBool() const { return text() == "true" || text() == "false"; }

  friend bool operator==(const Raw& a, const Raw& b) { return a.text() == b.text(); }

 private:
  friend struct CheckedRaw;
  void Set(std::string text) {
    if (text.size() <= kSharedAbove) {
      small_ = std::move(text);
    } else {
      shared_ = std::make_shared<const std::string>(std::move(text));
    }
  }
  std::string small_;
  std::shared_ptr<const std::string> shared_;
  bool checked_ = false;
};

// Top-level key -> raw value; iterates (and writes) in byte order.
using RawObject = std::map<std::string, Raw, std::less<>>;
// Key -> raw value in document order (duplicates resolved: last value wins,
// kept at the first key's position).
using RawMembers = std::vector<std::pair<std::string, Raw>>;

Result<RawObject> ScanObject(std::string_view text);
// One array member of the last object a reader scanned, kept so that the
// next object's can start from it: an agent resends its whole conversation
// with every turn.
struct KnownArray {
  std::string key;               // the top-level member it is for
  std::string text;              // its compact text; empty when it had none
  std::vector<size_t> ends;      // the offset in `text` just past each item
};
// ScanObject, with the same result and the same error. For a member named
// in `known` whose array starts with the same items, byte for byte, as the
// text kept for it, those items are taken as they stand, not checked again.
// Afterwards each entry holds its member as this object has it (nothing
// when the object has no array there, or one over kMaxCarriedBytes).
Result<RawObject> ScanObject(std::string_view text, std::vector<KnownArray>& known);
Result<RawMembers> ScanObjectOrdered(std::string_view text);
// Checks `text` like ScanObject and calls `visit` for every member in
// document order (duplicates included), with the key decoded and the value's
// text exactly as written. Copies nothing: for picking a few members out of
// a large object.
Status VisitMembers(std::string_view text,
                    const std::function<void(std::string_view key, std::string_view value)>& visit);
Result<std::vector<Raw>> ScanArray(std::string_view text);
// For text known to be valid and compact (a Raw's text, or a value inside
// one): the items of an array, or the members of an object (keys decoded,
// values as written, duplicates included), found from the structure alone,
// without validating again: for walking the same large values many times.
// False when the text is not an array (object) in compact form, after
// visiting what came before; the caller then reads it with ScanArray or
// VisitMembers. Never reads outside the text, whatever it holds.
bool VisitCompactItems(std::string_view text, const std::function<void(std::string_view item)>& visit);
bool VisitCompactMembers(std::string_view text,
                         const std::function<void(std::string_view key, std::string_view value)>& visit);
// For text known to be valid and compact: the items of an array of
// objects in one pass, member(key, value) for each member of an item (as
// VisitCompactMembers hands them out) and then item(text of the item).
// Walking each item after splitting the list would read every value twice.
// False (after visiting what came before) when the text is not an array of
// objects in compact form. Never reads outside the text, whatever it holds.
bool VisitCompactObjects(std::string_view text,
                         const std::function<void(std::string_view key, std::string_view value)>& member,
                         const std::function<void(std::string_view item)>& item);
// For text expected in compact form (a Raw's text, or a value inside one),
// read again and again as a request passes through: the results of
// ScanArray and ScanObject, found by a check that copies nothing and skips
// the work of compacting. Text that is not valid compact JSON is read by
// ScanArray (ScanObject) instead: same result, same error, whatever it holds.
Result<std::vector<Raw>> ScanCompactArray(std::string_view text);
Result<RawObject> ScanCompactObject(std::string_view text);
// A checked Raw's items (members) are found from its structure alone.
Result<std::vector<Raw>> ScanArray(const Raw& raw);
Result<RawObject> ScanObject(const Raw& raw);
// The items of a valid compact array as views of its text; false (items
// unspecified) when the text is anything else.
bool CompactItems(std::string_view text, std::vector<std::string_view>& items);
// CompactItems for text that our own reader has already checked (a member
// or item of a value it found valid and compact): the items are found from
// the structure alone, without checking again. Text that is not an array in
// compact form is read by CompactItems.
bool CheckedItems(std::string_view text, std::vector<std::string_view>& items);
// The first complete value of `text` (leading white space skipped), as a
// streaming decoder reads it: what follows is left unread.
Result<std::string_view> FirstValue(std::string_view text);

// An object's members as views into its text (which must outlive the view),
// found by key without building a map: for records, which read a few
// declared members of objects that may carry very many others. Duplicate
// keys are settled as ScanObject does. The text is limited to 2 GiB.
class ObjectView {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  ObjectView() = default;
  // Fails like ScanObject.
  static Result<ObjectView> Scan(std::string_view text);
  // The same for text expected in compact form, as ScanCompactObject.
  static Result<ObjectView> ScanCompact(std::string_view text);
  // The same for text our own reader has already checked, as CheckedItems:
  // the members are found from the structure alone.
  static Result<ObjectView> ScanChecked(std::string_view text);

  // The members of `members` but the one keyed `leave_out`, found as
  // ScanCompact finds them in the text Writer::Object writes of them, without
  // writing it: the values' own texts are the views, and the map must outlive
  // the view. Nothing when that cannot be vouched for (a key beyond plain
  // ASCII, a value neither checked nor valid compact JSON, an object too
  // large to read): the caller then writes the object and reads the text.
  static std::optional<ObjectView> OfMembers(const RawObject& members, std::string_view leave_out = {});

  // The member with `key`, or npos.
  size_t Find(std::string_view key) const;
  // Member i's value as written (white space kept).
  std::string_view Written(size_t i) const;
  // Whether Written(i) is already in compact form.
  bool IsCompact(size_t i) const;
  // Member i's value in compact form.
  Raw Value(size_t i) const;
  // Key -> compact value of every member whose key `leave_out` does not name.
  RawObject ToObject(const std::vector<std::string_view>& leave_out = {}) const;

 private:
  // Offsets and sizes into the text; the top bits carry flags.
  struct Member {
    uint32_t key_begin;    // kDecoded: an index into keys_
    uint32_t key_size;     // kGone: a later member with this key took its place
    uint32_t value_begin;  // kLoose: the value is not in compact form
    uint32_t value_size;
  };
  static constexpr uint32_t kDecoded = 1u << 31, kGone = 1u << 31, kLoose = 1u << 31;

  // ScanCompact and ScanChecked: members found by walk(text, add), else
  // the text is read by fallback.
  template <class Walk>
  static Result<ObjectView> ScanWith(std::string_view text, Walk walk,
                                     Result<ObjectView> (*fallback)(std::string_view));

  std::string_view Key(size_t i) const;
  void Add(std::string_view key, bool decoded, std::string_view value, bool loose);
  // Settles duplicate keys.
  void BuildIndex();

  std::string_view text_;
  std::vector<Member> members_;
  // OfMembers: the members read, in place of text_ and members_.
  bool of_members_ = false;
  std::vector<const RawObject::value_type*> entries_;
  std::vector<std::string> keys_;  // keys written with escapes, decoded
  KeyIndex index_;

  friend struct RecordWalk;  // VisitRecords
};

// A list of records read in one walk: splitting the list and then walking
// each item again for its members went over every byte twice. Each item is
// handed to visit(item, members) as it is found, an object's members with
// it, found as ObjectView::ScanChecked finds them in the item (visit may read
// them or move them away); null for an item that is no object. `checked`:
// the text is a member or item of a value our own reader found valid and
// compact (as CheckedItems takes it); else it is expected in compact form
// and checked on the way (as CompactItems). With `items`, each item is also
// kept there as ScanArray keeps it.
// False, after visiting what came before, when the text is not an array in
// compact form or visit returns false: the caller then reads the list as
// before (split, then each item), for the same result or the same error.
// Never reads outside the text, whatever it holds.
using RecordVisit = std::function<bool(std::string_view item, ObjectView* members)>;
bool VisitRecords(std::string_view text, bool checked, const RecordVisit& visit,
                  std::vector<Raw>* items = nullptr);

// Typed readers of one raw value; they fail with a Go-like type error.
Result<std::string> DecodeString(std::string_view raw);
Result<double> DecodeDouble(std::string_view raw);
Result<int64_t> DecodeInt(std::string_view raw);
Result<bool> DecodeBool(std::string_view raw);
// Generic value (nlohmann); duplicate keys keep the last.
Result<nlohmann::json> DecodeValue(std::string_view raw);

// Appends `s` as a JSON string literal with the system's escapes.
void AppendString(std::string& out, std::string_view s);
std::string Quote(std::string_view s);
// Appends a number in the system's shortest form ("null" if not finite).
void AppendDouble(std::string& out, double v);
std::string FormatDouble(double v);

// Streaming writer of compact JSON; commas and colons are placed for you.
class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { out_.reserve(reserve); }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view v);
  // A string holding the standard base64 (padded) of `bytes`.
  Writer& Base64String(std::string_view bytes);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Emits a raw value; an empty Raw is written as null.
  Writer& RawValue(const Raw& v);
  // Emits text the caller guarantees is one valid compact JSON value.
  Writer& RawText(std::string_view v);
  // Generic value: objects with keys in byte order, numbers as above.
  Writer& Value(const nlohmann::json& v);
  Writer& Object(const RawObject& obj);

  // Key followed by a value, for records.
  Writer& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& Field(std::string_view key, int v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, long v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, long long v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, unsigned v) { return Key(key).Uint(v); }
  Writer& Field(std::string_view key, unsigned long v) { return Key(key).Uint(v); }
  Writer& Field(std::string_view key, unsigned long long v) { return Key(key).Uint(v); }
  Writer& Field(std::string_view key, double v) { return Key(key).Double(v); }
  Writer& Field(std::string_view key, const Raw& v) { return Key(key).RawValue(v); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  Raw TakeRaw() { return Raw::Trusted(std::move(out_)); }

 private:
  void Sep();
  std::string out_;
  bool need_comma_ = false;
};

// Lists built anew from pieces, marked checked.
//
// A step that edits a few items of a large checked list writes the list
// anew; marked checked, it is not validated again by every later reader.
// The mark is given only where it is sound: an item found in checked text
// is valid compact JSON as it is; anything else is checked on its own with
// the compact checker (cheap for the small pieces a step writes itself).

// An item of a list as VisitCompactObjects(const Raw&, ...) finds it: its
// text (a view of the list's, which must outlive it), and whether the list
// was checked.
class ListItem {
 public:
  // Text of unknown standing: a CheckedListWriter checks it.
  explicit ListItem(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  bool checked() const { return checked_; }
  // A Raw of the item's text, checked when the item is.
  Raw ToRaw() const;

 private:
  friend struct ListItemOf;
  std::string_view text_;
  bool checked_ = false;
};

// VisitCompactObjects over a Raw's text, each item handed out as a
// ListItem, checked when `list` is.
bool VisitCompactObjects(const Raw& list,
                         const std::function<void(std::string_view key, std::string_view value)>& member,
                         const std::function<void(const ListItem& item)>& item);
// The same, but before each item `taken(rest)` may claim an item the caller
// knows already (`rest` runs from the item's first byte to the list's
// closing bracket) and give its length: that item's members are not walked,
// and it goes to `item` straight away. A caller that knows the text of an
// object and finds `rest` starting with it knows the item: a valid object
// ends where its text does. The length must be the whole item's; one that
// does not end at a closing brace before a comma or the list's end fails
// the walk, and no length makes it read outside the text.
bool VisitCompactObjects(const Raw& list,
                         const std::function<void(std::string_view key, std::string_view value)>& member,
                         const std::function<void(const ListItem& item)>& item,
                         const std::function<size_t(std::string_view rest)>& taken);

// Writes "[" + items joined by "," + "]", the bytes Writer writes of the
// same items (an empty Raw is null), and marks the list checked when every
// item is vouched for: a checked ListItem, or a checked Raw too small to
// reach the depth limit one level down, as it is; any other text when the
// compact checker finds it one valid compact value. Otherwise the list is
// left unmarked and later readers check it in full.
class CheckedListWriter {
 public:
  CheckedListWriter() { out_.push_back('['); }
  explicit CheckedListWriter(size_t reserve) {
    out_.reserve(reserve);
    out_.push_back('[');
  }
  CheckedListWriter& Add(const Raw& item);
  CheckedListWriter& Add(const ListItem& item);
  // The list; the writer starts a new one.
  Raw Take();

 private:
  void Append(std::string_view text, bool vouched);
  std::string out_;
  bool first_ = true;
  bool checked_ = true;
};

// Generic value to compact text with the writer's rules.
std::string Marshal(const nlohmann::json& v);
// Compact JSON to the two-space indented form (Go's MarshalIndent layout).
std::string Indent(std::string_view compact, std::string_view indent = "  ");

}  // namespace vornami::base::json
