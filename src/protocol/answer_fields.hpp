#pragma once
// The header fields of an answer as they travel from the local hop to the response
// message: canonical names, in one piece of text with an entry per field, so a head of
// many fields costs two allocations rather than one or two per field, and the message
// writer reads them without a map being built in between.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"

namespace ferrox {

class AnswerFields {
 public:
  AnswerFields() = default;
  // The fields of a map, one per name, names as the map spells them.
  static AnswerFields of(const HeaderMap& map);

  // Adds a field; the name, a token, is made canonical on the way in.
  void add(std::string_view name, std::string_view value);
  // Takes `head` as the text that fields added with addAt lie in, replacing any fields;
  // room for `fields` entries.
  void assign(std::string_view head, std::size_t fields);
  // Adds the field that lies in that text at these offsets; its name, a token, is made
  // canonical where it lies.
  void addAt(std::size_t name, std::size_t nameSize, std::size_t value, std::size_t valueSize);
  // Orders the entries by name, as a map would (those of one name stay in the order they
  // came): the order the message writer emits them in. Entries added later go at the end.
  void order();
  void erase(std::string_view canonicalName);
  // Replaces the values of `canonicalName` with one, in its place in the order.
  void set(std::string_view canonicalName, std::string_view value);

  bool has(std::string_view canonicalName) const;
  // The values of `name` joined with ", ", in the order they came; nullopt when there is
  // none.
  std::optional<std::string> value(std::string_view canonicalName) const;
  bool empty() const { return entries_.empty(); }
  // The fields as a map, the values of one name joined with ", " in the order they came.
  HeaderMap toMap() const;
  void clear();

  // Calls `f(name, value)` for each name in order, with its values joined; `joined`
  // holds the joined text of a name given more than once. Needs order() first.
  template <class F>
  void forEachJoined(std::string& joined, F f) const {
    for (std::size_t i = 0; i < entries_.size();) {
      const std::string_view name = nameOf(entries_[i]);
      std::size_t next = i + 1;
      while (next < entries_.size() && nameOf(entries_[next]) == name) ++next;
      if (next == i + 1) {
        f(name, valueOf(entries_[i]));
      } else {
        joined.assign(valueOf(entries_[i]));
        for (std::size_t j = i + 1; j < next; ++j) {
          joined += ", ";
          joined += valueOf(entries_[j]);
        }
        f(name, std::string_view(joined));
      }
      i = next;
    }
  }
  // The bytes of the names and values, with 6 for each and 2 for each joint: what the
  // message writer needs room for.
  std::size_t jsonSize() const;

 private:
  struct Entry {
    std::uint32_t name;  // offsets into text_
    std::uint32_t nameSize;
    std::uint32_t value;
    std::uint32_t valueSize;
  };
  std::string_view nameOf(const Entry& e) const { return {text_.data() + e.name, e.nameSize}; }
  std::string_view valueOf(const Entry& e) const { return {text_.data() + e.value, e.valueSize}; }

  std::string text_;
  std::vector<Entry> entries_;
};

}  // namespace ferrox
