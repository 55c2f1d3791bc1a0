// The opportunity radar: three ready-made news alerts above a grid of signal
// sections read from the backend's stored data.

import { useQuery } from "@tanstack/react-query";
import { BellIcon } from "lucide-react";
import { toast } from "sonner";
import { saveAlertRule, useAlertRules } from "@/api/alerts";
import { apiGet } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { describeError } from "@/widgets/describeError";
import type { components } from "@/lib/api-types";
import { useWrite } from "@/lib/write";
import { SymbolLink } from "@/widgets/symbol";
import { useAlertUnreadStore } from "@/stores/alerts";
import { useNavStore } from "@/stores/nav";
import { useSetting } from "@/stores/settings";
import { EmptyState, QueryView, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Skeleton } from "@/widgets/ui/misc";
import { kindTone, NEWS_PRESETS, presetBody, presetOn, SECTION_TIPS, sectionTarget, type NewsPreset } from "./radarLogic";

type Radar = components["schemas"]["Radar"];
type RadarSection = components["schemas"]["RadarSection"];
type RadarItem = components["schemas"]["RadarItem"];

function useRadar() {
  return useQuery({
    queryKey: queryKeys.futures.radar(),
    queryFn: ({ signal }) => apiGet<Radar>("/opportunities/radar", undefined, signal),
    staleTime: 300_000,
  });
}

function PresetRow({ preset, on }: { preset: NewsPreset; on: boolean }) {
  const create = useWrite(async () => {
    try {
      await saveAlertRule(null, presetBody(preset));
      toast(`已开启：${preset.name}（桌面通知）`);
    } catch (e) {
      toast.error(describeError(e).title);
    }
  });
  return (
    <li className="flex items-center gap-2 py-1.5" data-testid={`preset-${preset.key}`}>
      <BellIcon className={on ? "size-4 shrink-0 text-brand" : "size-4 shrink-0 text-fg-muted"} aria-hidden />
      <div className="min-w-0 flex-1">
        <div className="text-[13px]">{preset.name}</div>
        <div className="text-xs text-fg-muted">{preset.description}</div>
      </div>
      {on ? (
        <span className="text-xs text-fg-muted">已开启</span>
      ) : (
        <Button size="sm" variant="outline" disabled={create.pending} onClick={() => void create()}>
          开启
        </Button>
      )}
    </li>
  );
}

function NewsAlerts() {
  const rules = useAlertRules();
  const scoring = useSetting("ai.background.news_scoring");
  return (
    <SectionCard
      title="重要消息提醒"
      actions={
        <Button size="sm" variant="ghost" onClick={() => useAlertUnreadStore.getState().openDialog({ type: "news" })}>
          自定义提醒…
        </Button>
      }
    >
      {scoring === false && (
        <div className="mb-2 rounded border border-warn px-3 py-2 text-xs text-warn" data-testid="scoring-off">
          利好 / 利空由“新闻 AI 打分”判断，目前没有开启，这些提醒暂时不会触发。可以在 设置 → AI → 后台任务 里开启（按批计费）。
        </div>
      )}
      <ul>
        {NEWS_PRESETS.map((p) => (
          <PresetRow key={p.key} preset={p} on={presetOn(p, rules.data)} />
        ))}
      </ul>
      <div className="pt-1 text-xs text-fg-muted">
        通知以系统通知弹出；要推送到飞书，在“我的 → 提醒中心”里编辑这条提醒并勾选飞书。
      </div>
    </SectionCard>
  );
}

function Item({ item }: { item: RadarItem }) {
  const symbol = item.symbol ?? null;
  return (
    <li className="py-1.5">
      <div className="flex min-w-0 items-baseline gap-2">
        {symbol && <SymbolLink symbol={symbol} name={item.name} />}
        <span className={`truncate ${symbol ? "text-xs" : "text-[13px]"} ${kindTone(item.kind)}`} title={item.title}>
          {item.title}
        </span>
        {item.watch && <span className="shrink-0 text-xs text-brand">自选</span>}
      </div>
      <div className="text-xs text-fg-muted">{item.detail}</div>
    </li>
  );
}

function Section({ section }: { section: RadarSection }) {
  const target = sectionTarget(section.key);
  const items = section.items ?? [];
  return (
    <SectionCard
      title={`${section.title}（${section.total}）`}
      actions={
        target && (
          <Button size="sm" variant="ghost" onClick={() => useNavStore.getState().navigate(target)}>
            详情
          </Button>
        )
      }
    >
      <div data-testid={`radar-${section.key}`}>
        <div className="pb-1 text-xs text-fg-muted">{SECTION_TIPS[section.key]}</div>
        {items.length === 0 ? (
          <div className="py-2 text-xs text-fg-muted">现在没有</div>
        ) : (
          <ul className="divide-y">
            {items.map((it, i) => (
              <Item key={`${it.kind}:${it.symbol ?? it.pm_id ?? it.name}:${i}`} item={it} />
            ))}
          </ul>
        )}
        {section.total > items.length && <div className="pt-1 text-xs text-fg-muted">只显示前 {items.length} 条</div>}
      </div>
    </SectionCard>
  );
}

export default function RadarView() {
  const radar = useRadar();
  return (
    <div className="flex flex-col gap-3 p-4" data-testid="opp-radar">
      <p className="text-xs text-fg-muted">
        把平时不会专门去看的信号汇总到一页：股票新高新低、期货持仓变化、海外投机资金持仓极端、预测市场概率突变、市场情绪极端。
        只读本地已经同步的数据，都只是观察线索，需要结合其他信息判断。
      </p>
      <NewsAlerts />
      <QueryView
        query={radar}
        skeleton={<Skeleton className="h-64 w-full" />}
        render={({ data }) => {
          const notes = (data.notes ?? []).join("；");
          if (!data.sections?.length) return <EmptyState title="暂时没有数据" description={notes || undefined} />;
          return (
            <>
              {notes && <div className="text-xs text-warn">{notes}</div>}
              <div className="grid gap-3" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(420px, 1fr))" }}>
                {data.sections.map((s) => (
                  <Section key={s.key} section={s} />
                ))}
              </div>
            </>
          );
        }}
      />
    </div>
  );
}
