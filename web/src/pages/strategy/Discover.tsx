// 挖掘: research ideas from the assistant (run in the AI sidebar), the
// catalogue of common strategy methods with a way into the generator, and the
// day's list of active open-source quantitative projects.

import { useQuery } from "@tanstack/react-query";
import { StarIcon } from "lucide-react";
import { useState } from "react";
import { apiGet } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { NOT_READY_TEXT, useAiReady } from "@/ai/config";
import { CostHint, ReadinessLink } from "@/ai/controls";
import { runInSidebar } from "@/ai/sidebar";
import { openUrl } from "@/lib/shell";
import type { components } from "@/lib/api-types";
import { cn } from "@/lib/utils";
import { readStored, writeStored } from "@/stores/storage";
import { confirmDialog } from "@/widgets/confirm";
import { ReasonTip } from "@/widgets/aiRun";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, QueryView, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Input } from "@/widgets/ui/input";
import { Tip } from "@/widgets/ui/popover";
import { fmtStamp } from "./resultsLogic";
import { useGenDialog } from "./StrategyGen";

type Methods = components["schemas"]["DiscoverMethods"];
type Repos = components["schemas"]["QuantRepos"];

const MARKET = "strategy.discover.market";
const FOCUS_LIMIT = 500;

function AskPanel() {
  const [market, setMarket] = useState<"cn" | "us">(() => (readStored<string>(MARKET, 1, "cn") === "us" ? "us" : "cn"));
  const [focus, setFocus] = useState("");
  const { ready, reason } = useAiReady();
  const tip = ready
    ? "把当前情绪温度、行业资金流向、下面的方法目录和 GitHub 热门量化项目交给 AI，推荐 4–6 个值得回测的思路（至少一半是下面没有列出的），每个都写好可以直接交给“AI 生成策略”的规则。结果显示在 AI 助手里"
    : reason
      ? NOT_READY_TEXT[reason]
      : undefined;
  return (
    <SectionCard title="让 AI 挖掘">
      <div className="flex flex-wrap items-center gap-2 text-xs">
        <Segmented
          size="xs"
          ariaLabel="市场"
          value={market}
          options={[
            { value: "cn", label: "A 股" },
            { value: "us", label: "美股" },
          ]}
          onChange={(m) => {
            setMarket(m);
            writeStored(MARKET, 1, m);
          }}
        />
        <Input
          aria-label="偏好"
          className="h-7 w-72 text-xs"
          maxLength={FOCUS_LIMIT}
          value={focus}
          placeholder="偏好（可不填），如：偏防御、持有一个月左右、只看大盘股"
          onChange={(e) => setFocus(e.target.value)}
        />
        <ReasonTip text={tip} focusable={!ready}>
          <Button size="sm" disabled={!ready} onClick={() => void runInSidebar("strategy_discover", { market, focus: focus.trim() })}>
            开始挖掘 <CostHint task="strategy_discover" />
          </Button>
        </ReasonTip>
        {!ready && <ReadinessLink reason={reason} />}
      </div>
    </SectionCard>
  );
}

function MethodsPanel() {
  const q = useQuery({
    queryKey: queryKeys.strategy.discover("methods"),
    queryFn: async ({ signal }) => (await apiGet<Methods>("/strategies/discover/methods", undefined, signal)).data,
    staleTime: Infinity,
  });
  const [category, setCategory] = useState<string | null>(null);
  return (
    <SectionCard title="常见策略方法" actions={<span className="text-xs text-fg-muted">只是研究思路，需要回测验证</span>}>
      <QueryView
        query={q}
        render={(m) => (
          <div className="space-y-2">
            <div className="flex flex-wrap gap-1">
              {[null, ...m.categories].map((c) => (
                <Button key={c ?? ""} size="xs" variant={category === c ? "default" : "outline"} onClick={() => setCategory(c)}>
                  {c ?? "全部"}
                </Button>
              ))}
            </div>
            <div className="grid grid-cols-[repeat(auto-fill,minmax(320px,1fr))] gap-2">
              {m.items
                .filter((it) => category === null || it.category === category)
                .map((it) => (
                  <div key={it.id} className="flex flex-col gap-1 rounded border p-2 text-xs" data-testid="method-card">
                    <span className="w-fit rounded bg-bg-sunken px-1.5 text-fg-muted">{it.category}</span>
                    <div className="text-[13px] font-semibold">{it.name}</div>
                    <div className="text-fg-muted">{it.idea}</div>
                    <div className="rounded bg-bg-sunken p-1.5">{it.rules}</div>
                    <div>适合：{it.fits}</div>
                    <div>风险：{it.risks}</div>
                    <div className="text-fg-muted">出处：{it.ref}</div>
                    <Tip text="打开“AI 生成策略”，并把上面的规则填进描述框；可以先修改再生成">
                      <Button size="xs" variant="outline" className="mt-auto w-fit" onClick={() => useGenDialog.getState().show({ prefill: `${it.name}：${it.rules}` })}>
                        用 AI 生成
                      </Button>
                    </Tip>
                  </div>
                ))}
            </div>
          </div>
        )}
      />
    </SectionCard>
  );
}

async function openExternal(url: string) {
  if (await confirmDialog({ title: "在浏览器中打开？", description: url, confirmText: "打开" })) await openUrl(url).catch(() => undefined);
}

function ReposPanel() {
  const q = useQuery({
    queryKey: queryKeys.strategy.discover("github"),
    queryFn: async ({ signal }) => (await apiGet<Repos>("/strategies/discover/github", undefined, signal)).data,
    staleTime: 3_600_000,
  });
  const asOf = q.data?.as_of;
  return (
    <SectionCard
      title="GitHub 近期活跃的量化开源项目"
      actions={asOf ? <span className="text-xs text-fg-muted">{fmtStamp(asOf)} 更新，每天刷新一次</span> : null}
    >
      <p className="mb-2 text-xs text-fg-muted">按量化交易、算法交易、回测、交易策略等话题搜索最近 90 天有更新的项目，按星标排序。可以看看大家在研究什么方向。</p>
      <QueryView
        query={q}
        render={(r) =>
          r.error ? (
            <EmptyState title="暂时取不到 GitHub 数据" description={r.error} />
          ) : r.items.length === 0 ? (
            <EmptyState title="没有结果" />
          ) : (
            <table className="w-full table-fixed text-xs" data-testid="repo-table">
              <thead className="text-left text-fg-muted">
                <tr>
                  <th className="w-56 font-normal">项目</th>
                  <th className="w-20 font-normal">星标</th>
                  <th className="w-24 font-normal">语言</th>
                  <th className="font-normal">简介</th>
                  <th className="w-28 font-normal">最近更新</th>
                </tr>
              </thead>
              <tbody>
                {r.items.map((it) => {
                  const about = it.description || it.topics.join(" · ") || "—";
                  return (
                    <tr key={it.repo} className="border-t">
                      <td className="truncate py-1">
                        <button type="button" className="text-brand hover:underline" onClick={() => void openExternal(it.url)}>
                          {it.repo}
                        </button>
                      </td>
                      <td className="num">
                        <StarIcon className="mr-0.5 inline size-3" aria-hidden />
                        {(it.stars ?? 0).toLocaleString()}
                      </td>
                      <td>{it.language || "—"}</td>
                      <td className={cn("truncate")}>
                        <Tip text={[it.description, it.topics.join(" · ")].filter(Boolean).join("\n") || "—"}>
                          <span>{about}</span>
                        </Tip>
                      </td>
                      <td className="num">{it.pushed_at}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )
        }
      />
    </SectionCard>
  );
}

export function DiscoverPage() {
  return (
    <div className="space-y-3 p-3" data-testid="discover">
      <AskPanel />
      <MethodsPanel />
      <ReposPanel />
    </div>
  );
}
