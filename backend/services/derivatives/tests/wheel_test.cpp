// The wheel ledger's service over a real user database: a leg dated before
// the start moves it back while a deletion never does, same-date legs replay
// in id order, a closed cycle counts to its close, and two sales made at the
// same moment that each fit alone but not together: one is stored, the other
// refused, because check and write share one write transaction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "services/derivatives/wheel.h"

namespace qx::options {
namespace {

schemas::WheelLegIn leg_in(const char* type, const char* date, double qty, double price,
                           std::optional<double> strike = std::nullopt) {
  schemas::WheelLegIn in;
  in.type = type;
  in.date = IsoDate{*parse_iso_date(date)};
  in.qty = qty;
  in.price = price;
  in.strike = strike;
  return in;
}

class Wheel : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  Runtime rt;
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-wheel-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    db::migrate_sqlite(dir / "user.sqlite3");
    rt.sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    rt.clock = std::make_shared<ManualClock>(*parse_iso_time("2026-10-19T02:00:00Z"));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(Wheel, StartDatesOrderAndClosing) {
  WheelService w(rt);
  auto c = w.create("SH:510300", std::nullopt);
  EXPECT_EQ(c.started_at.iso(), "2026-10-19");
  EXPECT_EQ(c.summary.days, 1);
  EXPECT_THROW(w.create("SH:600519", std::nullopt), QxError);
  c = w.add_leg(c.id, leg_in("buy_stock", "2026-10-01", 10000, 4.0));
  EXPECT_EQ(c.started_at.iso(), "2026-10-01");
  EXPECT_EQ(c.summary.days, 18);
  // Same date: the new leg replays after the stored one.
  c = w.add_leg(c.id, leg_in("sell_stock", "2026-10-01", 10000, 4.1));
  EXPECT_DOUBLE_EQ(c.summary.shares_held, 0);
  EXPECT_NEAR(c.summary.realized_pnl, 1000, 1e-9);
  const std::int64_t first = c.legs[0].id;
  try {
    w.delete_leg(c.id, first);
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.message(), "减少的股数超过当前持股");
  }
  c = w.delete_leg(c.id, c.legs[1].id);
  c = w.delete_leg(c.id, first);
  EXPECT_EQ(c.started_at.iso(), "2026-10-01");  // never moved back by a deletion
  c = w.patch(c.id, std::string("closed"), std::nullopt, false);
  EXPECT_EQ(c.closed_at->iso(), "2026-10-19");
  EXPECT_EQ(c.summary.days, 18);
  c = w.patch(c.id, std::string("open"), std::nullopt, false);
  EXPECT_FALSE(c.closed_at);
  try {
    w.get(c.id + 100);
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.detail_value()["resource"], "wheel_cycle");
  }
}

TEST_F(Wheel, ConcurrentSalesCannotBothPass) {
  WheelService w(rt);
  auto c = w.create("SH:510050", std::nullopt);
  w.add_leg(c.id, leg_in("buy_stock", "2026-10-02", 100, 3.0));
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        try {
          WheelService(rt).add_leg(c.id, leg_in("sell_stock", "2026-10-03", 100, 3.1));
          ++ok;
        } catch (const QxError&) {
          ++refused;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    auto now = w.get(c.id);
    EXPECT_DOUBLE_EQ(now.summary.shares_held, 0);
    w.delete_leg(c.id, now.legs.back().id);  // back to 100 shares for the next round
  }
}

}  // namespace
}  // namespace qx::options
