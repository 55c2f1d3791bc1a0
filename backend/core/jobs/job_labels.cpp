#include "core/jobs/job_labels.h"

namespace qx::jobs {

const std::array<std::pair<std::string_view, std::string_view>, kJobLabelCount> JOB_LABELS{{
    {"cn_symbols", "A 股代码表"},
    {"jpkr_eod", "日韩指数日线"},
    {"cn_calendar", "A 股交易日历"},
    {"cn_groups", "A 股板块与指数成分"},
    {"cn_backfill", "A 股历史日线回填"},
    {"cn_eod", "A 股收盘数据"},
    {"cn_index_eod", "A 股指数日线"},
    {"cn_valuation", "A 股估值历史"},
    {"cn_flows", "A 股资金流"},
    {"cn_zt", "涨停池与情绪温度"},
    {"sentiment_backfill", "情绪温度历史回补"},
    {"cn_lhb", "龙虎榜"},
    {"cn_margin", "融资融券"},
    {"cn_holders", "股东数据"},
    {"cn_cyq_em", "东财筹码指标"},
    {"cn_fin", "业绩报告"},
    {"cn_events", "事件日历"},
    {"hot_snap", "讨论热度快照"},
    {"us_groups", "美股成分与行业"},
    {"us_eod", "美股日线"},
    {"hk_eod", "港股日线"},
    {"cf_eod", "期货日线"},
    {"us13f", "13F 持仓"},
    {"options_snap", "期权链快照"},
    {"news_poll", "新闻采集"},
    {"news_scoring", "新闻 AI 打分"},
    {"features", "选股特征"},
    {"signals", "主力异动与策略选股"},
    {"signal_stats", "信号历史命中率"},
    {"features_backfill", "选股特征回补"},
    {"perf_backfill", "预设策略净值回补"},
    {"signals_backfill", "信号历史回补"},
    {"paper", "模拟盘"},
    {"alerts_eod", "指标类提醒"},
    {"report_pre", "盘前日报"},
    {"report_post", "盘后日报"},
    {"decisions_eval", "决策复盘"},
    {"cleanup", "数据清理与备份"},
    {"cn_backfill_one", "单只股票历史回填"},
    {"us_backfill", "美股单只历史回填"},
    {"hk_backfill", "港股单只历史回填"},
    {"gl_backfill", "国际大宗单只历史回填"},
    {"cf_backfill", "期货主连单只历史回填"},
    {"backtest", "回测"},
    {"report", "报告生成"},
    {"cf_basis", "期货基差"},
    {"gl_eod", "国际大宗日线"},
    {"cot", "COT 持仓报告"},
    {"pm_snap", "Polymarket 快照"},
}};

std::string job_label(std::string_view kind) {
  for (const auto& [k, label] : JOB_LABELS)
    if (k == kind) return std::string(label);
  return std::string(kind);
}

}  // namespace qx::jobs
