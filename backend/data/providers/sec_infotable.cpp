// The holdings of one 13F filing: the folder index, the primary document and
// the information table of the SEC archive, and a streaming reader of their
// namespaced XML that walks the one answer buffer without copying it (the
// tables of large managers run to tens of megabytes). Elements are matched by
// local name; no DTD is read and no entity is expanded beyond the predefined
// and numeric character references.
#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/misc_support.h"
#include "data/providers/sec.h"
#include "data/text.h"

namespace qx::sec {

namespace {

constexpr std::string_view kSource = "sec.infotable";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool ends_with_ci(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && iequals(s.substr(s.size() - tail.size()), tail);
}

std::string_view local_name(std::string_view qname) {
  auto colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool name_char(char c) {
  return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>');
}

// Walks a document and calls the handler's start(local, depth),
// text(raw, is_cdata) and end(depth). Fails with ParseError on malformed or
// truncated documents.
template <class Handler>
void walk_xml(std::string_view source, std::string_view doc, Handler& h) {
  std::vector<std::string_view> stack;
  bool seen_root = false;
  std::size_t i = 0;
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  auto fail = [&](std::string_view what) { misc::parse_fail(source, "xml", what); };
  while (i < doc.size()) {
    auto lt = doc.find('<', i);
    if (lt == std::string_view::npos) lt = doc.size();
    if (lt > i && !stack.empty()) h.text(doc.substr(i, lt - i), false);
    if (lt >= doc.size()) break;
    auto rest = doc.substr(lt);
    if (rest.substr(0, 4) == "<!--") {
      auto e = doc.find("-->", lt + 4);
      if (e == std::string_view::npos) fail("unterminated comment (truncated)");
      i = e + 3;
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      auto e = doc.find("]]>", lt + 9);
      if (e == std::string_view::npos) fail("unterminated CDATA section (truncated)");
      if (!stack.empty()) h.text(doc.substr(lt + 9, e - lt - 9), true);
      i = e + 3;
    } else if (rest.substr(0, 2) == "<?") {
      auto e = doc.find("?>", lt + 2);
      if (e == std::string_view::npos) fail("unterminated processing instruction (truncated)");
      i = e + 2;
    } else if (rest.substr(0, 2) == "<!") {
      // A document type declaration: skipped whole, internal subset included.
      std::size_t k = lt + 2;
      int bracket = 0;
      while (k < doc.size() && !(doc[k] == '>' && bracket == 0)) {
        if (doc[k] == '[') ++bracket;
        else if (doc[k] == ']') --bracket;
        ++k;
      }
      if (k >= doc.size()) fail("unterminated declaration (truncated)");
      i = k + 1;
    } else if (rest.substr(0, 2) == "</") {
      std::size_t k = lt + 2;
      while (k < doc.size() && name_char(doc[k])) ++k;
      auto name = doc.substr(lt + 2, k - lt - 2);
      auto gt = doc.find('>', k);
      if (gt == std::string_view::npos) fail("unterminated end tag (truncated)");
      if (stack.empty() || stack.back() != name)
        fail("end tag </" + std::string(name) + "> does not match the open element");
      stack.pop_back();
      h.end(stack.size());
      i = gt + 1;
    } else {
      std::size_t k = lt + 1;
      while (k < doc.size() && name_char(doc[k])) ++k;
      auto name = doc.substr(lt + 1, k - lt - 1);
      if (name.empty()) fail("a '<' that opens no element");
      if (stack.empty() && seen_root) fail("content after the document element");
      char quote = 0;
      while (k < doc.size()) {
        char c = doc[k];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
        ++k;
      }
      if (k >= doc.size()) fail("unterminated start tag (truncated)");
      bool empty_element = doc[k - 1] == '/';
      seen_root = true;
      h.start(local_name(name), stack.size());
      if (empty_element) {
        h.end(stack.size());
      } else {
        stack.push_back(name);
      }
      i = k + 1;
    }
  }
  if (!stack.empty()) fail("the document ends inside <" + std::string(stack.back()) + "> (truncated)");
  if (!seen_root) fail("no document element");
}

std::string clean_text(std::string_view raw, bool has_markup) {
  auto t = data::trim_text(raw);
  return has_markup ? std::string(data::trim_text(misc::decode_html_entities(t))) : std::string(t);
}

// One infoTable row's field by its path of local names.
enum Field { kIssuer, kTitle, kCusip, kValue, kShares, kShareType, kPutCall, kFields };

class InfoTableHandler {
 public:
  explicit InfoTableHandler(Table& t) : t_(t) {}

  void start(std::string_view local, std::size_t depth) {
    if (row_depth_ == kNone) {
      if (local == "infoTable") {
        row_depth_ = depth;
        for (auto& s : seen_) s = false;
        for (auto& v : value_) v.reset();
        shrs_seen_ = false;
      }
      return;
    }
    field_ = -1;
    if (depth == row_depth_ + 1) {
      in_shrs_ = false;
      int f = -1;
      if (local == "nameOfIssuer") f = kIssuer;
      else if (local == "titleOfClass") f = kTitle;
      else if (local == "cusip") f = kCusip;
      else if (local == "value") f = kValue;
      else if (local == "putCall") f = kPutCall;
      else if (local == "shrsOrPrnAmt" && !shrs_seen_) {
        shrs_seen_ = true;
        in_shrs_ = true;
      }
      take(f, depth);
    } else if (depth == row_depth_ + 2 && in_shrs_) {
      int f = local == "sshPrnamt" ? kShares : local == "sshPrnamtType" ? kShareType : -1;
      take(f, depth);
    }
  }
  void text(std::string_view raw, bool cdata) {
    if (field_ < 0) return;
    buf_.append(raw);
    if (!cdata && raw.find('&') != std::string_view::npos) markup_ = true;
  }
  void end(std::size_t depth) {
    if (row_depth_ == kNone) return;
    if (field_ >= 0 && depth == field_depth_) {
      auto v = clean_text(buf_, markup_);
      if (!v.empty()) value_[field_] = std::move(v);
      field_ = -1;
    }
    if (depth == row_depth_ + 1) in_shrs_ = false;
    if (depth == row_depth_) {
      emit();
      row_depth_ = kNone;
    }
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  void take(int f, std::size_t depth) {
    if (f < 0 || seen_[f]) return;
    seen_[f] = true;
    field_ = f;
    field_depth_ = depth;
    buf_.clear();
    markup_ = false;
  }
  static double decimal(const std::optional<std::string>& v) {
    if (!v) return nan_value();
    std::string s;
    for (char c : *v)
      if (c != ',') s += c;
    return data::to_num(s);
  }
  static std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  void emit() {
    auto& c = t_.columns();
    auto text_or_null = [](Column& col, std::optional<std::string>& v) {
      if (v) col.push_text(std::move(*v));
      else col.push_null();
    };
    text_or_null(c[0], value_[kIssuer]);
    text_or_null(c[1], value_[kTitle]);
    c[2].push_text(value_[kCusip] ? upper(std::move(*value_[kCusip])) : std::string());
    c[3].push(decimal(value_[kValue]));
    c[4].push(decimal(value_[kShares]));
    text_or_null(c[5], value_[kShareType]);
    c[6].push_text(value_[kPutCall] ? upper(std::move(*value_[kPutCall])) : std::string());
  }

  Table& t_;
  std::size_t row_depth_ = kNone;
  std::size_t field_depth_ = 0;
  int field_ = -1;
  bool seen_[kFields] = {};
  std::optional<std::string> value_[kFields];
  bool shrs_seen_ = false;
  bool in_shrs_ = false;
  std::string buf_;
  bool markup_ = false;
};

class AmendmentHandler {
 public:
  void start(std::string_view local, std::size_t depth) {
    if (!found_ && !active_ && local == "amendmentType") {
      active_ = true;
      depth_ = depth;
    }
  }
  void text(std::string_view raw, bool cdata) {
    if (!active_) return;
    buf_.append(raw);
    if (!cdata && raw.find('&') != std::string_view::npos) markup_ = true;
  }
  void end(std::size_t depth) {
    if (active_ && depth == depth_) {
      active_ = false;
      found_ = true;
      value_ = clean_text(buf_, markup_);
      for (auto& c : value_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  std::optional<std::string> value() const {
    return found_ && !value_.empty() ? std::optional<std::string>(value_) : std::nullopt;
  }

 private:
  bool active_ = false, found_ = false, markup_ = false;
  std::size_t depth_ = 0;
  std::string buf_, value_;
};

Table empty_holdings() {
  Table t = data::empty_table(HOLDING_COLUMNS);
  for (auto& c : t.columns())
    if (c.name != "value" && c.name != "shares") c = Column(c.name, ColType::Text);
  return t;
}

}  // namespace

FolderFiles pick_folder_files(const Json& index) {
  const Json& items = misc::member(misc::member(index, "directory"), "item");
  if (!items.is_array()) misc::parse_fail(kSource, "directory.item", "missing from the folder index");
  FolderFiles out;
  for (const auto& item : items) {
    auto name = misc::text_at(item, "name");
    if (!name || !ends_with_ci(*name, ".xml")) continue;
    if (iequals(*name, "primary_doc.xml")) out.has_primary = true;
    else if (!out.table) out.table = *name;
  }
  return out;
}

Table parse_infotable(std::string_view table_xml, std::optional<std::string_view> primary_xml) {
  Table t = empty_holdings();
  InfoTableHandler h(t);
  walk_xml(kSource, table_xml, h);
  if (primary_xml) {
    AmendmentHandler a;
    walk_xml("sec.infotable primary_doc.xml", *primary_xml, a);
    if (auto v = a.value()) t.attrs["amendment_type"] = *v;
  }
  return t;
}

RawAnswer fetch_infotable(const Json& params, const FetchContext& ctx) {
  auto options = sec_request_options(ctx, true);
  auto cik = misc::text_at(params, "cik");
  auto acc = misc::text_at(params, "accession");
  if (!cik || !acc) throw not_applicable_error("sec.infotable needs cik and accession");
  std::string digits;
  for (char c : *acc)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() != 18) throw not_applicable_error("sec.infotable: an accession has 18 digits: " + *acc);
  const std::string folder = archive_folder(*cik, *acc);
  auto index = misc::fetch(kSource, "sec", "GET", data::endpoint_url("sec.archives", folder + "index.json"), options);
  auto files = pick_folder_files(misc::parse_body(kSource, index.body));
  if (!files.table) throw ProviderError("ParseError", "no information table xml");

  Table raw(std::vector<Column>{Column("primary_doc", ColType::Text), Column("infotable", ColType::Text)});
  auto next = sec_request_options(ctx, false);
  next.max_body = MAX_FILING_BODY;
  if (files.has_primary) {
    auto p = misc::fetch(kSource, "sec", "GET", data::endpoint_url("sec.archives", folder + "primary_doc.xml"), next);
    raw.columns()[0].push_text(std::move(p.body));
  } else {
    raw.columns()[0].push_null();
  }
  auto info = misc::fetch(kSource, "sec", "GET", data::endpoint_url("sec.archives", folder + *files.table), next);
  raw.columns()[1].push_text(std::move(info.body));
  return raw;
}

std::optional<Table> normalize_infotable(const RawAnswer& raw, const Json&) {
  const auto* t = std::get_if<Table>(&raw);
  if (!t || t->rows() == 0 || !t->has("infotable") || t->col("infotable").is_null(0)) return empty_holdings();
  auto table_xml = *t->col("infotable").text(0);
  std::optional<std::string_view> primary;
  if (t->has("primary_doc") && !t->col("primary_doc").is_null(0)) primary = *t->col("primary_doc").text(0);
  return parse_infotable(table_xml, primary);
}

}  // namespace qx::sec
