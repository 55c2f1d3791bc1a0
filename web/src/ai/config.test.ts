import { describe, expect, it } from "vitest";
import { aiReadiness, costEstimate, type AiConfig } from "./config";

const base = {
  ready: true,
  budget_usd: 10,
  month_cost_usd: 1,
  tasks: [
    { task: "stock_report", est_cost_usd: 0.2, est_cost_usd_by_mode: { deep: 0.9 } },
    { task: "screen", est_cost_usd: null },
  ],
} as unknown as AiConfig;

describe("aiReadiness", () => {
  it.each([
    { name: "not loaded", cfg: undefined, want: { ready: false, reason: "loading" } },
    { name: "no channel", cfg: { ...base, ready: false }, want: { ready: false, reason: "no_key" } },
    { name: "zero budget", cfg: { ...base, budget_usd: 0 }, want: { ready: false, reason: "budget" } },
    { name: "budget reached", cfg: { ...base, month_cost_usd: 10 }, want: { ready: false, reason: "budget" } },
    { name: "ready", cfg: base, want: { ready: true, reason: null } },
  ])("$name", ({ cfg, want }) => {
    expect(aiReadiness(cfg as AiConfig | undefined)).toEqual(want);
  });
});

describe("costEstimate", () => {
  it.each([
    { task: "stock_report", mode: "deep", want: 0.9 },
    { task: "stock_report", mode: "quick", want: 0.2 },
    { task: "stock_report", mode: undefined, want: 0.2 },
    { task: "screen", mode: undefined, want: null },
    { task: "unknown", mode: undefined, want: null },
  ])("$task $mode", ({ task, mode, want }) => {
    expect(costEstimate(base, task, mode)).toBe(want);
  });
});
