// The event calendar: ids, titles and the macro rules over tables of cases;
// the writers, the query and the coming-soon sets over a real market
// database with stub sources; the watchlist's tags through its look-up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "services/market/screener_lookups.h"
#include "services/market/watchlists.h"
#include "services/screener/calendar.h"
#include "services/screener/tests/views_world.h"
#include "services/screener/views_install.h"

namespace qx::screener::calendar {
namespace {

using ::qx::Column;
using screener_test::china;
using screener_test::day;
using screener_test::dates;

// Dates are day numbers, so TODAY + 14 means fourteen calendar days later, weekends included.
const std::int32_t TODAY = day(2026, 10, 14);

TEST(CalendarRules, IdsLabelsAndDisclosurePeriods) {
  // The 24 are bytes, not characters: 6 for "macro:", 6 for the two Chinese characters, 1 for the
  // colon, 10 for the date and 1 for the last colon.
  EXPECT_EQ(event_id("macro", "中国", day(2026, 10, 1), "abc").substr(0, 24), "macro:中国:2026-10-01:");
  // SHA-1("abc") begins a9993e36.
  EXPECT_EQ(event_id("ipo", "123456", day(2026, 1, 2), "abc"), "ipo:123456:2026-01-02:a9993e36");

  // The last case, May 31, ends no quarter and must fall back to the generic label.
  struct Label {
    std::int32_t period;
    const char* label;
  } labels[] = {{day(2026, 3, 31), "一季报"}, {day(2026, 6, 30), "半年报"}, {day(2026, 9, 30), "三季报"},
                {day(2025, 12, 31), "年报"},  {day(2026, 5, 31), "定期报告"}};
  for (const auto& c : labels) EXPECT_EQ(period_label(c.period), c.label) << iso_date(c.period);

  // Through April 30 the annual report and the first quarter are both due, even on January 5 when
  // that quarter has not ended. From May 1 only the latest ended period remains.
  struct Periods {
    std::int32_t today;
    std::vector<std::int32_t> periods;
  } periods[] = {{day(2026, 1, 5), {day(2025, 12, 31), day(2026, 3, 31)}},
                 {day(2026, 4, 30), {day(2025, 12, 31), day(2026, 3, 31)}},
                 {day(2026, 5, 1), {day(2026, 3, 31)}},
                 {day(2026, 7, 1), {day(2026, 6, 30)}},
                 {day(2026, 6, 30), {day(2026, 3, 31)}},  // strictly before today
                 {day(2026, 12, 31), {day(2026, 9, 30)}}};
  for (const auto& c : periods) EXPECT_EQ(disclosure_periods(c.today), c.periods) << iso_date(c.today);
}

TEST(CalendarRules, MacroNoiseLevelsAndBaseTitles) {
  // Level and noise are checked apart because level 1 alone does not make an event noise: the
  // regional index has level 1 and is kept, while natural gas stocks are level 1 and noise.
  struct Level {
    const char* text;
    int level;
    bool noise;
  } levels[] = {{"美国：核心CPI月率", 3, false},      {"中国：官方制造业PMI", 3, false},
                {"美国：初请失业金人数", 2, false},  {"美国：EIA原油库存", 2, false},
                {"美国：EIA天然气库存", 1, true},    {"美国：API原油库存", 1, true},
                {"中国：某地区景气指数", 1, false},  {"美国：MBA30年期抵押贷款利率", 1, true}};
  for (const auto& c : levels) {
    EXPECT_EQ(macro_importance(c.text), c.level) << c.text;
    EXPECT_EQ(is_macro_noise(c.text), c.noise) << c.text;
  }
  // The cases cover both dash forms, half-width and full-width brackets, a trailing space, and a
  // change word that goes together with the unit behind it.
  struct Base {
    const char* title;
    const char* base;
  } bases[] = {{"美国：GDP年化季率-初值", "美国：GDP年化季率"},
               {"美国：GDP年化季率—终值", "美国：GDP年化季率"},
               {"美国：GDP年化季率（初值）", "美国：GDP年化季率"},
               {"美国：GDP年化季率(修正值)", "美国：GDP年化季率"},
               {"中国：外汇储备变动（亿美元）", "中国：外汇储备"},
               // A bracket that does not close at the end is part of the title.
               {"美国：CPI（季调）年率", "美国：CPI（季调）年率"},
               {"美国：零售销售月率 ", "美国：零售销售月率"}};
  for (const auto& c : bases) EXPECT_EQ(base_title(c.title), c.base) << c.title;
}

// Tests script the sources with answer and down, run the real writers against rt, and read the
// result back through stored or query.
class Calendar : public screener_test::World {
 protected:
  std::vector<std::string> capabilities() const override {
    return {"cn.earnings_schedule", "cn.unlocks", "cn.dividends_market", "cn.ipo", "macro.calendar",
            "us.calendar",          "cn.quote",   "us.quote",            "hk.quote"};
  }
  // One disclosure row whose first date is always October 20. Only the first change and the actual
  // date vary between calls; an absent one is pushed as null so that every column still has one
  // row.
  Table earnings(std::optional<std::int32_t> change1, std::optional<std::int32_t> actual) {
    Column c1("change1", ColType::Date), ac("actual_date", ColType::Date);
    if (change1) c1.push_int(*change1); else c1.push_null();
    if (actual) ac.push_int(*actual); else ac.push_null();
    Column c2("change2", ColType::Date), c3("change3", ColType::Date);
    c2.push_null();
    c3.push_null();
    return Table({Column::of_text("symbol", {"SH:600519"}), Column::of_text("name", {"贵州茅台"}),
                  dates("first_date", {day(2026, 10, 20)}), std::move(c1), std::move(c2), std::move(c3),
                  std::move(ac)});
  }
  // Callers index the row by number: 0 date, 1 title, 2 importance, 3 source, 4 payload.
  std::vector<db::Row> stored(std::string_view type) {
    return rt->duck->rows("SELECT date, title, importance, source, payload FROM events_calendar WHERE type = ? "
                          "ORDER BY date, title",
                          {type});
  }
  // Writes one event through replace_window with a window of a single day. An empty symbol stays
  // unset in the row, while the id then uses the country name in its place.
  void insert(const std::string& type, std::int32_t date, const std::string& symbol, const std::string& source,
              const std::string& title, const Json& payload = Json::object()) {
    EventRow r;
    r.type = type;
    r.date = date;
    if (!symbol.empty()) r.symbol = symbol;
    r.title = title;
    r.source = source;
    r.payload = payload;
    r.id = event_id(type, symbol.empty() ? "中国" : symbol, date, title);
    replace_window(*rt, type, source, date, date, {r}, std::vector<std::string>{"none"});
  }
};

TEST_F(Calendar, ARescheduledDisclosureKeepsOneRowAtItsLatestDate) {
  const std::int32_t period = day(2026, 9, 30);
  answer("cn.earnings_schedule", earnings(std::nullopt, std::nullopt));
  EXPECT_EQ(update_cn_earnings(*rt, period), 1);
  // The new date moves the event from October 20 to 25. An event id contains its date, so the old
  // row has to be removed and not merely overwritten; the single row below checks that.
  answer("cn.earnings_schedule", earnings(day(2026, 10, 25), std::nullopt));
  EXPECT_EQ(update_cn_earnings(*rt, period), 1);
  auto rows = stored("earnings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_int(), day(2026, 10, 25));
  EXPECT_EQ(rows[0][1].as_text(), "贵州茅台 披露 2026 年三季报");
  auto payload = parse_json(rows[0][4].as_text());
  EXPECT_EQ(payload["report_period"], "2026-09-30");
  EXPECT_EQ(payload["first_date"], "2026-10-20");
  // The null second and third changes leave no entries in the list.
  EXPECT_EQ(payload["changes"], Json::array({"2026-10-25"}));

  // The actual date wins over the announced change although it is two days earlier.
  answer("cn.earnings_schedule", earnings(day(2026, 10, 25), day(2026, 10, 23)));
  update_cn_earnings(*rt, period);
  rows = stored("earnings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_int(), day(2026, 10, 23));
}

TEST_F(Calendar, AFailingOneRequestSourceDeletesNothing) {
  // Both rows share symbol and day and differ in the holder type, so ids built from those two
  // alone would collide. The second ratio is missing, which must not drop its row.
  answer("cn.unlocks", Table({Column::of_text("symbol", {"SZ:000001", "SZ:000001"}),
                              Column::of_text("name", {"平安银行", "平安银行"}),
                              dates("date", {day(2026, 10, 20), day(2026, 10, 20)}),
                              Column::of_text("holder_type", {"首发原股东限售股份", "定向增发机构配售股份"}),
                              Column::of_f64("shares", {1e8, 2e7}), Column::of_f64("ratio_pct", {1.5, NAN})}));
  EXPECT_EQ(update_cn_unlocks(*rt, TODAY, TODAY + 92), 2);  // two holder types, two ids
  auto payload = parse_json(stored("unlock")[0][4].as_text());
  EXPECT_TRUE(payload.contains("ratio_pct"));
  // The exception has to come before anything in the window is deleted, so the two rows of the
  // successful run are still there afterwards.
  down("cn.unlocks");
  EXPECT_THROW(update_cn_unlocks(*rt, TODAY, TODAY + 92), QxError);
  EXPECT_EQ(stored("unlock").size(), 2u);
  // A dividend period that fails is skipped; the window is still replaced.
  EXPECT_EQ(update_cn_dividends(*rt, {day(2026, 6, 30)}, TODAY, TODAY + 92), 0);
}

TEST_F(Calendar, MacroVariantsAndNoiseAreDroppedAndImportanceRated) {
  Column time("time", ColType::Text);
  for (const char* t : {"20:30", "20:30", "22:00", "21:00", "09:30", "10:00"}) time.push_text(t);
  // Six rows, of which three survive: the two spellings of the GDP first estimate merge into one,
  // the natural gas stocks are noise, and the Japanese row is dropped although the same kind of
  // figure rates high elsewhere.
  answer("macro.calendar",
         Table({dates("date", std::vector<std::int32_t>(6, TODAY)), std::move(time),
                Column::of_text("region", {"美国", "美国", "美国", "美国", "中国", "日本"}),
                Column::of_text("event", {"GDP年化季率-初值", "GDP年化季率（初值）", "EIA天然气库存", "成屋销售总数",
                                          "某地区景气指数", "CPI年率"}),
                Column::of_f64("actual", {2.1, 2.1, NAN, NAN, NAN, NAN}),
                Column::of_f64("forecast", {NAN, NAN, NAN, NAN, NAN, NAN}),
                Column::of_f64("previous", {NAN, NAN, NAN, NAN, NAN, NAN})}));
  EXPECT_EQ(update_macro(*rt, TODAY, 1), 3);
  auto rows = stored("macro");
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, std::int64_t> importance;
  // Keyed by title because all rows share one date and would otherwise have to be found by their
  // title order.
  for (const auto& r : rows) importance[r[1].as_text()] = r[2].as_int();
  // The merged event keeps the full title with its suffix; the base title only serves to recognise
  // the duplicates.
  EXPECT_EQ(importance["美国：GDP年化季率-初值"], 3);
  EXPECT_EQ(importance["美国：成屋销售总数"], 2);
  EXPECT_EQ(importance["中国：某地区景气指数"], 1);

  QueryArgs a;
  a.today = TODAY;
  a.scope = "all";
  EXPECT_EQ(query(*rt, a).size(), 3u);
  a.scope = "key";
  auto key = query(*rt, a);
  ASSERT_EQ(key.size(), 2u);  // importance 1 only in scope all
  // Events of one day come in order of time: 20:30 stands before the home sales at 21:00.
  EXPECT_EQ(key[0].time, "20:30");
  EXPECT_EQ(key[0].payload.get()["actual"], 2.1);
  // The only Chinese event has importance 1, which the key scope leaves out, so the two filters
  // together give nothing.
  a.market = "cn";
  EXPECT_TRUE(query(*rt, a).empty());
}

TEST_F(Calendar, QueryRangesTypesScopesAndMarkets) {
  // One index member, one watched US stock and several symbols that are neither: the scopes below
  // are told apart by these roles.
  const auto members = Table({Column::of_text("symbol", {"SH:600519"})});
  rt->groups->replace_index_members("SH:000300", members);
  security("SH:600519", "cn", "贵州茅台");
  security("US:AAPL", "us", "苹果");
  watch("US:AAPL");
  insert("earnings", TODAY + 14, "SH:600519", "em", "贵州茅台 披露 2026 年三季报");
  // One day past the default window, so the first query finds five of the six events.
  insert("earnings", TODAY + 15, "SH:600000", "em", "浦发银行 披露 2026 年三季报");
  insert("dividend", TODAY + 1, "SZ:000002", "em", "万科A 除权除息");
  insert("earnings", TODAY + 2, "US:AAPL", "yahoo", "苹果 财报");
  insert("dividend", TODAY + 3, "US:MSFT", "yahoo", "US:MSFT 除息");
  insert("ipo", TODAY + 4, "", "em", "新股 申购", Json{{"name", "新股"}});

  QueryArgs a;
  a.today = TODAY;
  a.scope = "all";
  auto all = query(*rt, a);  // 15 days: today .. today + 14
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().date.days, TODAY + 14);
  EXPECT_EQ(all.back().name, "贵州茅台");

  a.start = TODAY;
  // A span of 93 days is refused, and the 92 days set further down are accepted.
  a.end = TODAY + 93;
  // Caught by hand because the message and the detail are checked too, not just the type.
  try {
    query(*rt, a);
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.message(), "日期跨度最多 92 天");
    EXPECT_EQ(e.detail_value()["end"], iso_date(TODAY + 93));
  }
  // An end before the start is an error, not an empty answer.
  a.end = TODAY - 1;
  EXPECT_THROW(query(*rt, a), QxError);
  a.end = TODAY + 92;
  EXPECT_EQ(query(*rt, a).size(), 6u);

  // Blanks around names, unknown names and empty parts are ignored, which leaves the three
  // earnings events.
  a.types = parse_types(" earnings , bogus,,");
  EXPECT_EQ(query(*rt, a).size(), 3u);
  // A list of only unknown names is a filter that matches nothing, whereas a blank list is no
  // filter at all.
  a.types = parse_types("bogus");
  EXPECT_TRUE(query(*rt, a).empty());
  EXPECT_EQ(parse_types(" , "), std::nullopt);

  a.types.reset();
  a.scope = "key";
  std::map<std::string, std::optional<std::int64_t>> seen;
  // The new share has no symbol, so its title serves as the key.
  for (const auto& e : query(*rt, a)) seen[e.symbol.value_or(e.title)] = e.importance;
  // Members, watchlist, new shares and every US event; not the other A-shares.
  EXPECT_EQ(seen.size(), 4u);
  // Importance follows the role of the stock: 3 when watched, 2 for an index member, 1 otherwise.
  EXPECT_EQ(seen["SH:600519"], 2);
  EXPECT_EQ(seen["US:AAPL"], 3);
  EXPECT_EQ(seen["US:MSFT"], 1);
  EXPECT_EQ(seen["新股 申购"], 1);

  a.market = "us";
  EXPECT_EQ(query(*rt, a).size(), 2u);
  // Only the watched stock is left, and being an index member does not help here.
  a.scope = "watchlist";
  a.market = "all";
  auto w = query(*rt, a);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].importance, 3);
}

// A repeated query may be answered from what an earlier one read; each kind
// of change the answer depends on, made after a read, shows in the next one.
TEST_F(Calendar, ARepeatedQueryShowsEveryChangeMadeAfterItsRead) {
  security("SH:600519", "cn", "贵州茅台");
  insert("earnings", TODAY + 1, "SH:600519", "em", "贵州茅台 披露");
  QueryArgs a;
  a.today = TODAY;
  // Title, current name and importance are joined into one string, so a stale value in any of them
  // breaks the comparison.
  auto answer = [&] {
    std::vector<std::string> out;
    for (const auto& e : query(*rt, a))
      out.push_back(e.title + "|" + e.name.value_or("") + "|" + std::to_string(e.importance.value_or(0)));
    return out;
  };
  using Rows = std::vector<std::string>;
  EXPECT_EQ(answer(), Rows{});  // neither a member nor watched
  // The second read gives a kept empty answer the chance to be served before the membership
  // changes.
  EXPECT_EQ(answer(), Rows{});
  const auto member = Table({Column::of_text("symbol", {"SH:600519"})});
  rt->groups->replace_index_members("SH:000300", member);
  EXPECT_EQ(answer(), Rows{"贵州茅台 披露|贵州茅台|2"});
  // No event changes here, only the watchlist, yet the importance must rise from 2 to 3.
  watch("SH:600519");
  EXPECT_EQ(answer(), Rows{"贵州茅台 披露|贵州茅台|3"});
  // Only the security's name changes; the stored title keeps the old wording, which shows that the
  // name is looked up separately.
  rt->securities->upsert(Table({Column::of_text("symbol", {"SH:600519"}), Column::of_text("name", {"茅台"})}),
                         {"symbol", "name"});
  EXPECT_EQ(answer(), Rows{"贵州茅台 披露|茅台|3"});
  insert("dividend", TODAY + 2, "SH:600519", "em", "茅台 除权除息");
  EXPECT_EQ(answer(), (Rows{"贵州茅台 披露|茅台|3", "茅台 除权除息|茅台|3"}));
  a.types = parse_types("earnings");  // other arguments are answers of their own
  EXPECT_EQ(answer(), Rows{"贵州茅台 披露|茅台|3"});
  a.types.reset();
  // Replacing the window with no rows deletes the earnings event, while the dividend stays because
  // the window covers one type only.
  replace_window(*rt, "earnings", "em", TODAY, TODAY + 30, {});
  EXPECT_EQ(answer(), Rows{"茅台 除权除息|茅台|3"});

  // A store without the table answers nothing rather than failing.
  rt->duck->execute("DROP TABLE events_calendar");
  // An end not asked for before, so no earlier answer fits and the query really meets the dropped
  // table.
  a.end = TODAY + 20;
  EXPECT_EQ(answer(), Rows{});
}

TEST_F(Calendar, SoonSetsReachTheWatchlistTags) {
  security("SH:600519", "cn", "贵州茅台");
  security("SZ:000002", "cn", "万科A");
  watch("SH:600519");
  watch("SZ:000002");
  // Seven days ahead is the last day that counts as soon, and the dividend at eight days falls
  // just outside.
  insert("earnings", TODAY + 7, "SH:600519", "em", "贵州茅台 披露");
  insert("dividend", TODAY + 8, "SZ:000002", "em", "万科A 除权除息");
  EXPECT_EQ(soon_symbols(*rt, {"SH:600519", "SZ:000002"}, "earnings", TODAY), std::set<std::string>{"SH:600519"});
  EXPECT_TRUE(soon_symbols(*rt, {"SH:600519", "SZ:000002"}, "dividend", TODAY).empty());
  EXPECT_TRUE(soon_symbols(*rt, {}, "earnings", TODAY).empty());

  // Installs the look-up through which the watchlist service gets its tags, so it has to precede
  // the quotes call.
  install_views();
  clock->set(china(TODAY, 7, 30));  // 23:30 the day before in UTC: the China date counts
  WatchlistService service(*rt);
  std::map<std::string, std::vector<std::string>> tags;
  for (const auto& row : service.quotes(1).rows) tags[row.symbol] = row.tags;
  // Counted from the UTC date, one day earlier, the disclosure would be eight days away and the
  // tag would be missing.
  EXPECT_EQ(tags["SH:600519"], std::vector<std::string>{"earnings_soon"});
  EXPECT_TRUE(tags["SZ:000002"].empty());
}

}  // namespace
}  // namespace qx::screener::calendar
