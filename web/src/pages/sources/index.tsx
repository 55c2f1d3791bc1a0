// 数据源: every outside source with its state, and a check of one security
// against every data capability.

import { Fragment, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { useWriteMutation } from "@/lib/write";
import { RefreshCwIcon } from "lucide-react";
import { apiGet, apiRequest } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import type { Meta } from "@/api/records";
import { useWatchlists } from "@/api/watchlists";
import { openUrl } from "@/lib/shell";
import { DASH, codeOf, fmtDateTime, fmtInt, fmtRelative } from "@/format";
import { cn } from "@/lib/utils";
import { useNavStore } from "@/stores/nav";
import { confirmDialog } from "@/widgets/confirm";
import { SymbolPicker } from "@/widgets/inputs";
import { EmptyState, FreshnessBadge, QueryView } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Skeleton } from "@/widgets/ui/misc";
import { Tip } from "@/widgets/ui/popover";
import { catalogSummary, checkSummary, retryMinutes, sourceCheckCount, sourceCheckItems, statusBadge, type CheckItem, type SourceEntry, type SymbolCheck } from "./logic";

function Badge({ status }: { status: string }) {
  const [text, cls] = statusBadge(status);
  return <span className={cn("inline-flex h-5 shrink-0 items-center rounded-sm border px-1.5 text-xs whitespace-nowrap", cls)}>{text}</span>;
}

function CheckPanel({ onChecked }: { onChecked: (c: SymbolCheck | null) => void }) {
  const current = useNavStore((s) => s.symbol);
  const [symbol, setSymbol] = useState<string | null>(current || null);
  const groups = useWatchlists();
  const picks = [...new Map((groups.data ?? []).flatMap((g) => g.items ?? []).map((i) => [i.symbol, i] as const)).values()].slice(0, 12);
  const check = useWriteMutation({
    mutationFn: async (s: string) => (await apiRequest<SymbolCheck>("POST", `/system/sources/check/${encodeURIComponent(s)}`)).data,
    onSuccess: (c) => onChecked(c),
    onSettled: () => invalidateKeys([queryKeys.system.sourcesCatalog()]),
  });
  const run = (s: string) => {
    setSymbol(s);
    check.mutate(s);
  };
  const c = check.data;
  const sum = c ? checkSummary(c) : null;
  return (
    <section className="rounded-lg border bg-bg-elevated">
      <header className="flex items-center justify-between gap-2 border-b px-3 py-2">
        <h2 className="text-[13px] font-semibold">按个股检查</h2>
        <div className="flex items-center gap-2">
          <SymbolPicker value={symbol} onChange={(s) => setSymbol(s)} />
          <Button size="sm" disabled={!symbol || check.isPending} onClick={() => symbol && run(symbol)}>
            {check.isPending ? "检查中…" : `检查 ${symbol ? codeOf(symbol) : ""}`}
          </Button>
        </div>
      </header>
      <div className="flex flex-col gap-2 p-3 text-sm">
        {picks.length > 0 && (
          <div className="flex flex-wrap items-center gap-1 text-xs">
            <span className="text-fg-muted">自选：</span>
            {picks.map((p) => (
              <Button key={p.symbol} size="xs" variant="outline" disabled={check.isPending} className={cn(p.symbol === symbol && "border-brand")} onClick={() => run(p.symbol)}>
                {p.name ?? codeOf(p.symbol)}
              </Button>
            ))}
          </div>
        )}
        {check.isPending ? (
          <div className="text-fg-muted">正在逐项请求，通常需要 10–40 秒…</div>
        ) : check.isError ? (
          <div className="text-danger">{(check.error as Error).message}</div>
        ) : !c || !sum ? (
          <div className="text-fg-muted">选一只股票，逐项请求它的行情、财务、资金、新闻等数据，看哪些能拉到、哪些拉不到。</div>
        ) : (
          <>
            <div data-testid="check-summary" className={sum.complete ? "text-info" : "text-warn"}>
              {c.name || c.symbol}（{c.symbol}）· {fmtDateTime(c.checked_at)} · {sum.text}
            </div>
            <table className="w-full text-[13px]">
              <thead className="text-xs text-fg-muted">
                <tr>
                  <th className="text-left">数据</th>
                  <th className="text-left">结果</th>
                  <th className="text-left">接口</th>
                  <th className="text-right">条数</th>
                  <th className="text-right">耗时</th>
                </tr>
              </thead>
              <tbody>
                {c.items.map((i) => (
                  <tr key={i.capability} className="border-t border-border/60">
                    <td>
                      {i.label}
                      <div className="text-xs text-fg-subtle">{i.capability}</div>
                    </td>
                    <td>
                      {i.status === "ok" ? (
                        <span className="text-info">✓ 成功{i.stale ? "（缓存）" : ""}</span>
                      ) : i.status === "empty" ? (
                        <Tip text={i.error ?? ""}>
                          <span className="text-warn">○ 无数据</span>
                        </Tip>
                      ) : (
                        <Tip text={i.error ?? ""}>
                          <span className="text-danger">✗ 失败</span>
                        </Tip>
                      )}
                    </td>
                    <td className="font-mono text-xs">{i.impl_id || DASH}</td>
                    <td className="num text-right">{fmtInt(i.rows ?? null)}</td>
                    <td className="num text-right">{typeof i.ms === "number" ? `${Math.round(i.ms)} ms` : DASH}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        )}
      </div>
    </section>
  );
}

async function openAddress(url: string) {
  if (await confirmDialog({ title: "在浏览器中打开？", description: url, confirmText: "打开" })) await openUrl(url).catch(() => undefined);
}

function CatalogPanel({ check }: { check: SymbolCheck | null }) {
  const catalog = useQuery({
    queryKey: queryKeys.system.sourcesCatalog(),
    queryFn: async ({ signal }) => await apiGet<SourceEntry[]>("/system/sources/catalog", undefined, signal),
    refetchInterval: 30_000,
  });
  const [open, setOpen] = useState<string | null>(null);
  const list = catalog.data?.data ?? [];
  return (
    <section className="rounded-lg border bg-bg-elevated">
      <header className="flex items-center justify-between gap-2 border-b px-3 py-2">
        <h2 className="text-[13px] font-semibold">全部数据源</h2>
        <div className="flex items-center gap-2 text-xs text-fg-muted">
          <FreshnessBadge meta={(catalog.data?.meta as Meta | undefined) ?? null} />
          <span>{catalogSummary(list)}</span>
          <Button size="icon" variant="ghost" aria-label="刷新" onClick={() => void catalog.refetch()}>
            <RefreshCwIcon className={cn("size-3.5", catalog.isFetching && "animate-spin")} />
          </Button>
        </div>
      </header>
      <div className="p-3">
        <QueryView
          query={catalog}
          skeleton={<Skeleton className="h-64 w-full" />}
          isEmpty={(d) => !(d?.data ?? []).length}
          empty={<EmptyState title="没有数据源" />}
          render={() => (
            // Short cells stay on one line; a narrow window scrolls the table sideways instead.
            <div className="overflow-x-auto">
            <table className="w-full text-[13px]">
              <thead className="text-xs whitespace-nowrap text-fg-muted">
                <tr>
                  <th />
                  <th className="text-left">数据源</th>
                  <th className="text-left">地址</th>
                  <th className="text-left">费用</th>
                  <th className="text-left">当前状态</th>
                  <th className="text-left">提供的数据</th>
                  <th className="text-left">最后拉取</th>
                  <th className="text-right">最后条数</th>
                  <th className="text-right">
                    <Tip text="正常 / 失败 / 全部接口">
                      <span>接口</span>
                    </Tip>
                  </th>
                  {check && <th className="text-right">个股检查</th>}
                </tr>
              </thead>
              <tbody>
                {list.map((s) => {
                  const labels = [...new Set((s.items ?? []).map((i) => i.label))].join("、");
                  const cc = sourceCheckCount(s, check);
                  return (
                    <Fragment key={s.source}>
                      <tr className="cursor-pointer border-t border-border/60 hover:bg-bg-hover" onClick={() => setOpen(open === s.source ? null : s.source)}>
                        <td className="w-4 text-fg-muted">{open === s.source ? "▾" : "▸"}</td>
                        <td>
                          {s.name}
                          {s.access && <div className="text-xs text-fg-subtle">{s.access}</div>}
                          {s.hint && <div className="text-xs text-warn">部分服务器拒绝连接，可能是 IP 被限制</div>}
                        </td>
                        <td>
                          {s.url ? (
                            <button
                              type="button"
                              className="text-brand underline"
                              onClick={(e) => {
                                e.stopPropagation();
                                void openAddress(s.url!);
                              }}
                            >
                              {s.url.replace(/^https?:\/\//, "")}
                            </button>
                          ) : (
                            DASH
                          )}
                        </td>
                        <td className="whitespace-nowrap">{s.free ? "免费" : "付费"}</td>
                        <td className="whitespace-nowrap">
                          <Badge status={s.status} />
                        </td>
                        <td className="max-w-64">
                          <Tip text={labels}>
                            <span className="line-clamp-2">{labels || DASH}</span>
                          </Tip>
                        </td>
                        <td className="whitespace-nowrap">
                          {s.last_success_at ? (
                            <Tip text={fmtDateTime(s.last_success_at)}>
                              <span>{fmtRelative(s.last_success_at)}</span>
                            </Tip>
                          ) : (
                            DASH
                          )}
                        </td>
                        <td className="num text-right">{fmtInt(s.last_rows ?? null)}</td>
                        <td className="num text-right whitespace-nowrap">
                          <span className="text-info">{s.ok_count ?? 0}</span> / <span className="text-danger">{s.error_count ?? 0}</span> / {s.capability_count ?? (s.items ?? []).length}
                        </td>
                        {check && <td className={`num text-right whitespace-nowrap ${cc ? (cc.ok === cc.total ? "text-info" : "text-warn") : ""}`}>{cc ? `${cc.ok} / ${cc.total} 项可用` : DASH}</td>}
                      </tr>
                      {open === s.source && (
                        <tr>
                          <td />
                          <td colSpan={check ? 9 : 8} className="pb-2 text-xs">
                            {s.hint && (
                              <div className="mb-1 rounded border border-warn p-2 text-warn">
                                {s.hint}
                                {(s.no_fallback ?? []).length > 0 && <div>这些数据没有其他来源，恢复前暂时取不到：{s.no_fallback!.join("、")}</div>}
                              </div>
                            )}
                            {s.note && <div className="mb-1 text-fg-muted">说明：{s.note}</div>}
                            <ItemsTable entry={s} check={check} />
                          </td>
                        </tr>
                      )}
                    </Fragment>
                  );
                })}
              </tbody>
            </table>
            </div>
          )}
        />
        <p className="mt-2 text-xs text-fg-muted">
          状态按最近一次请求判断：正常 = 最近一次成功；最近失败 = 最近一次请求出错；已熔断 = 连续失败 3 次，10 分钟内不再请求；未使用 = 启动以来和历史记录里都没有请求过。 最后拉取时间和条数会保存到本地，重启后仍能看到。点击一行展开每个接口的详情。
        </p>
      </div>
    </section>
  );
}

/** One cell of a source's interface row for the last symbol check. */
function CheckCell({ item }: { item: CheckItem | undefined }) {
  if (!item) return <>{DASH}</>;
  if (item.status === "ok") return <span className="text-info">✓ {fmtInt(item.rows ?? null)} 条</span>;
  if (item.status === "empty")
    return (
      <Tip text={item.error ?? ""}>
        <span className="text-warn">○ 无数据</span>
      </Tip>
    );
  return <span className="text-danger">✗ {item.error ? item.error.slice(0, 40) : "失败"}</span>;
}

/** A source's interfaces: order among fallbacks, state, last answer and, after a check, how each fared. */
function ItemsTable({ entry, check }: { entry: SourceEntry; check: SymbolCheck | null }) {
  const checked = sourceCheckItems(entry, check);
  return (
    <table className="w-full">
      <thead className="text-fg-muted">
        <tr>
          {["数据", "接口", "状态", "最后成功拉取", "最后条数", "耗时", "最近错误", ...(check ? ["个股检查"] : [])].map((h) => (
            <th key={h} className="text-left font-normal whitespace-nowrap">
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {(entry.items ?? []).map((i) => {
          const error = i.last_error ? `${fmtDateTime(i.last_error_at)} ${i.last_error}` : null;
          return (
            <tr key={i.impl_id + i.capability} className="align-top">
              <td>
                {i.label}
                <div className="text-fg-subtle">
                  {i.capability}
                  {i.fallback_of ? ` · 第 ${i.priority ?? "?"} 顺位` : " · 没有其他来源"}
                </div>
              </td>
              <td className="font-mono">{i.impl_id}</td>
              <td className="whitespace-nowrap">
                <Badge status={i.status} />
                {i.refused && <span className="ml-1 text-warn">被拒绝连接</span>}
                {typeof i.cooldown_sec === "number" && <span className="ml-1 text-fg-muted">约 {retryMinutes(i.cooldown_sec)} 分钟后再试</span>}
              </td>
              <td>
                {i.last_success_at ? (
                  <Tip text={fmtDateTime(i.last_success_at)}>
                    <span>{fmtRelative(i.last_success_at)}</span>
                  </Tip>
                ) : (
                  DASH
                )}
              </td>
              <td className="num">{fmtInt(i.last_rows ?? null)}</td>
              <td className="num">{typeof i.last_ms === "number" ? `${Math.round(i.last_ms)} ms` : DASH}</td>
              <td className="max-w-64">
                {error ? (
                  <Tip text={error}>
                    <span className="block truncate">{error}</span>
                  </Tip>
                ) : (
                  DASH
                )}
              </td>
              {check && (
                <td>
                  <CheckCell item={checked.get(i.capability)} />
                </td>
              )}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

export default function SourcesPage() {
  const [check, setCheck] = useState<SymbolCheck | null>(null);
  return (
    <div className="h-full overflow-y-auto p-4" data-testid="page-sources">
      <div className="flex flex-col gap-4">
        <CheckPanel onChecked={setCheck} />
        <CatalogPanel check={check} />
      </div>
    </div>
  );
}
