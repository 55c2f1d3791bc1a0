// The assistant's output guard and outside-text handling. Everything a model
// writes passes the wording filter (trading directives become neutral words);
// every text from outside the system reaches a model only fenced in an
// external_data element with the prompt's own tags disarmed; and no secret is
// ever sent to a model.
//
// All functions are pure apart from scrub_secrets, which reads the process's
// registry of secret values (log::known_secrets); all are thread-safe. A
// StreamFilter belongs to one turn and is used from one thread at a time.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace qx::ai {

// One server-sent event of the assistant's streams: its name and payload.
struct SseEvent {
  std::string event;
  Json data;
};

struct Filtered {
  std::string text;
  int count = 0;  // replacements made
};

// Every word of the replacement table replaced, leftmost and longest first;
// replaced text is not scanned again.
Filtered filter_text(std::string_view text);

// The streaming form of filter_text: holds back at most the three characters
// that may begin a table word (and a word spanning the cut), announces every
// completed "## " line as a section.
class StreamFilter {
 public:
  std::vector<SseEvent> feed(std::string_view piece);
  // The held text, final (an unfinished last line may still be a section).
  std::vector<SseEvent> flush();
  int count() const { return count_; }
  int sections() const { return section_index_; }

 private:
  void emit(std::string_view text, bool final, std::vector<SseEvent>& out);
  std::string buf_;
  std::string line_;
  int count_ = 0;
  int section_index_ = 0;
};

// The prompt's own tags (external_data, data, task, page_context, user_query,
// validation_errors) disarmed: their "<" becomes "&lt;", any letter case,
// blanks and a slash between allowed; "<database>" and other tags stay.
std::string escape_tags(std::string_view text);
// Without control characters (tab, LF and CR stay) and without runs of
// empty lines (at most one empty line in a row).
std::string clean_external(std::string_view text);
// The outside text as an external_data element of the source (pm, lhb, news,
// notice, daily_report, user_selection, and the added event_calendar,
// institution and github); an unknown source is a programming error (std::logic_error).
std::string wrap_external(std::string_view source, std::string_view text);
// Vendor keys, bot webhook addresses, every registered secret value and the
// extra values (each at least 8 characters; longest first) replaced by
// "[已隐藏]".
std::string scrub_secrets(std::string_view text, const std::vector<std::string>& extra = {});

// The number of UTF-8 characters (code points) in text.
std::size_t utf8_length(std::string_view text);
// The first n characters of text (never cutting a character).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace qx::ai
