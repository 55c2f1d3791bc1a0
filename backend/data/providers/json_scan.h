// A strict pull reader of JSON text for the large answers (CFTC reports,
// Tencent bar histories): it walks the one body buffer without building a
// document, hands out string views where a value holds no escapes, and fails
// loudly (ProviderError "ParseError" naming the source and the byte offset)
// on malformed or truncated text.
//
// Callers: the CFTC and Tencent providers and their benchmark.
// Thread-safety: an instance belongs to one thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qx::misc {

class JsonScan {
 public:
  enum class Kind { Object, Array, String, Scalar };

  JsonScan(std::string_view source, std::string_view text) : source_(source), s_(text) {}

  // The kind of the next value (blanks skipped); fails at the end of the text.
  Kind next();
  // Consumes c (after blanks) when it is next; false otherwise.
  bool consume(char c);
  // Consumes c (after blanks) or fails.
  void expect(char c);
  // The next string's content: a view into the text when it has no escapes,
  // else the decoded text in `buf` (and a view of it).
  std::string_view string(std::string& buf);
  // The next number, true, false or null, as written.
  std::string_view scalar();
  // Skips the next value whole.
  void skip();
  // Fails unless only blanks remain.
  void finish();
  // Members of an object: call after expect('{'); true while another member
  // follows (its key then read with string()); consumes the closing brace.
  bool next_member(bool first);
  // Elements of an array: call after expect('['); true while another element
  // follows; consumes the closing bracket.
  bool next_element(bool first);

  [[noreturn]] void fail(std::string_view what) const;

 private:
  void blanks();
  std::string_view source_;
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace qx::misc
