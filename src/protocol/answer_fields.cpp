#include "protocol/answer_fields.hpp"

#include <algorithm>
#include <span>

namespace ferrox {

AnswerFields AnswerFields::of(const HeaderMap& map) {
  AnswerFields fields;
  // Taken as they are: the map's own order, and its names as it spells them.
  for (const auto& [name, value] : map) {
    const auto at = static_cast<std::uint32_t>(fields.text_.size());
    fields.text_ += name;
    fields.text_ += value;
    fields.entries_.push_back({at, static_cast<std::uint32_t>(name.size()),
                               static_cast<std::uint32_t>(at + name.size()),
                               static_cast<std::uint32_t>(value.size())});
  }
  return fields;
}

void AnswerFields::clear() {
  text_.clear();
  entries_.clear();
}

void AnswerFields::assign(std::string_view head, std::size_t fields) {
  // Room for what the parser adds after the head (Content-Length, Content-Encoding).
  text_.reserve(head.size() + 128);
  text_.assign(head);
  entries_.clear();
  entries_.reserve(fields + 4);
}

void AnswerFields::addAt(std::size_t name, std::size_t nameSize, std::size_t value,
                         std::size_t valueSize) {
  // The canonical form, as canonicalHeaderName makes it of a token.
  bool upper = true;
  for (char& c : std::span(text_.data() + name, nameSize)) {
    const auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned>((u | 0x20) - 'a') < 26)
      c = static_cast<char>(upper ? u & ~0x20 : u | 0x20);
    upper = u == '-';
  }
  entries_.push_back({static_cast<std::uint32_t>(name), static_cast<std::uint32_t>(nameSize),
                      static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(valueSize)});
}

void AnswerFields::add(std::string_view name, std::string_view value) {
  const std::size_t at = text_.size();
  text_ += name;
  text_ += value;
  addAt(at, name.size(), at + name.size(), value.size());
}

bool AnswerFields::has(std::string_view canonicalName) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return nameOf(e) == canonicalName; });
}

std::optional<std::string> AnswerFields::value(std::string_view canonicalName) const {
  std::optional<std::string> joined;
  for (const Entry& e : entries_) {
    if (nameOf(e) != canonicalName) continue;
    if (joined) {
      *joined += ", ";
      *joined += valueOf(e);
    } else {
      joined.emplace(valueOf(e));
    }
  }
  return joined;
}

HeaderMap AnswerFields::toMap() const {
  HeaderMap map;
  for (const Entry& e : entries_) {
    auto [it, inserted] = map.try_emplace(std::string(nameOf(e)), valueOf(e));
    if (!inserted) {
      it->second += ", ";
      it->second += valueOf(e);
    }
  }
  return map;
}

void AnswerFields::order() {
  // Most names differ in their first byte, which is compared before the rest.
  auto before = [this](const Entry& a, const Entry& b) {
    const auto x = static_cast<unsigned char>(a.nameSize ? text_[a.name] : 0);
    const auto y = static_cast<unsigned char>(b.nameSize ? text_[b.name] : 0);
    return x != y ? x < y : nameOf(a) < nameOf(b);
  };
  // A head has a few dozen fields at most, as a rule: an insertion sort, which allocates
  // nothing, unless it has many.
  if (entries_.size() > 64) {
    std::stable_sort(entries_.begin(), entries_.end(), before);
    return;
  }
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    const Entry e = entries_[i];
    std::size_t j = i;
    for (; j > 0 && before(e, entries_[j - 1]); --j) entries_[j] = entries_[j - 1];
    entries_[j] = e;
  }
}

void AnswerFields::erase(std::string_view canonicalName) {
  std::erase_if(entries_, [&](const Entry& e) { return nameOf(e) == canonicalName; });
}

void AnswerFields::set(std::string_view canonicalName, std::string_view value) {
  erase(canonicalName);
  add(canonicalName, value);
  // Into its place: the entries before it are in order.
  std::size_t j = entries_.size() - 1;
  const Entry e = entries_[j];
  for (; j > 0 && nameOf(e) < nameOf(entries_[j - 1]); --j) entries_[j] = entries_[j - 1];
  entries_[j] = e;
}

std::size_t AnswerFields::jsonSize() const {
  std::size_t n = 0;
  for (const Entry& e : entries_) n += e.nameSize + e.valueSize + 8;
  return n;
}

}  // namespace ferrox
