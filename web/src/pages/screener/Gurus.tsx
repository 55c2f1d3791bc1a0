// 大佬持仓: tracked US institutions and their 13F holdings, tracked shareholder
// keywords against A-share top-ten float holders with a browser of all
// holders by type, and the stocks several tracked institutions hold.

import { useEffect, useState } from "react";
import { Trash2Icon } from "lucide-react";
import { DASH, fmtInt, fmtMoney, fmtPct, label, marketToday } from "@/format";
import { cn } from "@/lib/utils";
import { useWrite } from "@/lib/write";
import { useNavStore } from "@/stores/nav";
import { useSettings } from "@/stores/settings";
import { confirmDialog } from "@/widgets/confirm";
import { describeError } from "@/widgets/describeError";
import { BoundedNumberInput, Segmented, useDebounced } from "@/widgets/inputs";
import { EmptyState, InfoTip, QueryView, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Switch } from "@/widgets/ui/checkbox";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/widgets/ui/select";
import { SymbolLink } from "@/widgets/symbol";
import {
  createGuru,
  searchUs,
  useCnHolders,
  useCnHolderTypes,
  useConsensus,
  useGuruHoldings,
  useGuruMutation,
  useGurus,
  useGuruSuggestions,
  verifyCik,
} from "./api";
import { quarterEnds } from "./logic";
import type { Guru, GuruHolding } from "./records";

type View = "us13f" | "cn_holder" | "consensus";
type Kind = "us13f" | "cn_holder";

function SecHint() {
  const settings = useSettings();
  const ua = settings.data?.["data.sec_user_agent"];
  if (!settings.data || (typeof ua === "string" && ua.trim() !== "")) return null;
  return (
    <div className="flex items-center gap-2 border-l-2 border-warn bg-bg-sunken px-3 py-2 text-xs" data-testid="sec-hint">
      <span className="flex-1">SEC 要求请求带上联系方式，请先在 设置 → 数据源与网络 填写 SEC User-Agent</span>
      <Button variant="outline" size="sm" className="h-6 text-xs" onClick={() => useNavStore.getState().navigate({ tab: "settings", sub: "data" })}>
        去设置
      </Button>
    </div>
  );
}

function Table({ head, children }: { head: string[]; children: React.ReactNode }) {
  return (
    <table className="w-full text-xs">
      <thead className="text-fg-muted">
        <tr>
          {head.map((h) => (
            <th key={h} className="py-1 pr-2 text-left font-normal">
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

const T = ({ children, right }: { children: React.ReactNode; right?: boolean }) => <td className={cn("border-t py-1 pr-2", right && "num text-right")}>{children}</td>;

function Holdings({ guru, kind }: { guru: Guru; kind: Kind }) {
  const [period, setPeriod] = useState<string | null>(null);
  const q = useGuruHoldings(guru.id, period);
  // A newly added investor has no filings stored yet (no period at all):
  // nothing failed, so this is an empty state; the holdings arrive with the
  // next sync.
  const noHoldings = q.data !== undefined && q.data.data.period === null;
  return (
    <SectionCard title={q.data?.data.guru.name ?? guru.name ?? "持仓"} meta={q.data?.meta}>
      {noHoldings ? (
        <EmptyState title="还没有持仓数据" description={kind === "us13f" ? "下次同步 13F 持仓后显示在这里" : "下次同步股东数据后显示在这里"} />
      ) : (
      <QueryView
        query={q}
        render={({ data: h }) => {
          const noChange = h.holdings.length > 0 && h.holdings.every((x) => x.change_type === "hold" && !x.shares_change_pct);
          const name = (x: GuruHolding) => (
            <>
              {x.symbol ? <SymbolLink symbol={x.symbol} name={x.issuer} /> : x.issuer}
              {x.put_call === "PUT" && <span className="text-fg-muted"> 认沽期权</span>}
              {x.put_call === "CALL" && <span className="text-fg-muted"> 认购期权</span>}
            </>
          );
          return (
            <div className="space-y-2">
              {h.periods.length > 0 && (
                <span className="inline-flex items-center gap-1.5 text-xs">
                  报告期
                  <Select value={period ?? h.period ?? undefined} onValueChange={setPeriod}>
                    <SelectTrigger size="sm" aria-label="报告期" className="text-xs">
                      <SelectValue />
                    </SelectTrigger>
                    <SelectContent>
                      {h.periods.map((p) => (
                        <SelectItem key={p} value={p}>
                          {p}
                        </SelectItem>
                      ))}
                    </SelectContent>
                  </Select>
                </span>
              )}
              <div className="border-l-2 border-warn bg-bg-sunken px-3 py-1.5 text-xs">
                {h.delay_note}
                {h.filed_date ? ` · 提交日期 ${h.filed_date}` : ""}
              </div>
              {noChange && <div className="text-xs text-fg-muted">没有上一期数据，无法比较变动</div>}
              {h.holdings.length === 0 ? (
                <EmptyState title="这个报告期暂无数据" />
              ) : (
                <Table head={["名称", ...(kind === "cn_holder" ? ["股东全称"] : []), "代码", "类别", "市值", "股数", "占比", "变动", "股数变动"]}>
                  {h.holdings.map((x, i) => (
                    <tr key={`${x.cusip ?? x.ticker ?? x.issuer}:${i}`}>
                      <T>{name(x)}</T>
                      {kind === "cn_holder" && <T>{x.holder_name || DASH}</T>}
                      <T>{x.ticker || DASH}</T>
                      <T>{x.title || DASH}</T>
                      <T right>{fmtMoney(x.value, h.currency)}</T>
                      <T right>{fmtInt(x.shares)}</T>
                      <T right>{x.weight_ratio === null ? DASH : fmtPct(x.weight_ratio * 100, 2, false)}</T>
                      <T>
                        {label("holderChange", x.change_type)}
                        {kind === "cn_holder" && x.change_type === "exit" && <InfoTip text="可能只是跌出了前十大流通股东" />}
                      </T>
                      <T right>{fmtPct(x.shares_change_pct)}</T>
                    </tr>
                  ))}
                </Table>
              )}
            </div>
          );
        }}
      />
      )}
    </SectionCard>
  );
}

// The dialogs' names of the fields the gurus routes name in a refusal.
const US_FIELD_NAMES = { q: "搜索机构", name: "显示名称", key: "CIK" };
const KEYWORD_FIELD_NAMES = { name: "显示名称", key: "股东名称关键词" };

function AddInstitution({ open, onClose, onAdded }: { open: boolean; onClose: () => void; onAdded: (g: Guru) => void }) {
  const suggestions = useGuruSuggestions(open);
  const [text, setText] = useState("");
  const [display, setDisplay] = useState("");
  const [searching, setSearching] = useState(false);
  const [hits, setHits] = useState<Array<{ cik: string; name: string }> | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [picked, setPicked] = useState<{ cik: string; name: string } | null>(null);
  const [check, setCheck] = useState<"idle" | "checking" | "ok" | "failed">("idle");
  const [confirmed, setConfirmed] = useState<{ cik: string; name: string } | null>(null);
  const search = async (q: string) => {
    if (q.trim().length < 2) return;
    setSearching(true);
    setErr(null);
    try {
      setHits(await searchUs(q.trim()));
    } catch (e) {
      setErr(describeError(e, US_FIELD_NAMES).message || describeError(e, US_FIELD_NAMES).title);
    } finally {
      setSearching(false);
    }
  };
  const choose = async (h: { cik: string; name: string }) => {
    setPicked(h);
    setCheck("checking");
    setConfirmed(null);
    try {
      const c = await verifyCik(h.cik);
      setConfirmed(c);
      setCheck("ok");
      setDisplay((d) => d || c.name);
    } catch {
      setCheck("failed");
    }
  };
  const add = useWrite(async () => {
    if (!confirmed) return;
    try {
      onAdded(await createGuru({ kind: "us13f", name: display.trim() || confirmed.name, key: confirmed.cik }));
      onClose();
    } catch (e) {
      setErr(describeError(e, US_FIELD_NAMES).message || describeError(e, US_FIELD_NAMES).title);
    }
  });
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>添加机构</DialogTitle>
        </DialogHeader>
        <div className="space-y-3 text-xs">
          <div>
            <div className="mb-1 text-fg-muted">推荐（点击自动搜索）</div>
            <div className="flex flex-wrap gap-1.5">
              {(suggestions.data?.data ?? [])
                .filter((s) => s.kind === "us13f" && !s.verified)
                .map((s) => (
                  <Button
                    key={s.name}
                    variant="outline"
                    size="sm"
                    className="h-6 text-xs"
                    onClick={() => {
                      setText(s.name);
                      setDisplay(s.name);
                      void search(s.name);
                    }}
                  >
                    {s.name}
                  </Button>
                ))}
            </div>
          </div>
          <div>
            <div className="mb-1">搜索机构（英文名称或 CIK）</div>
            <div className="flex gap-2">
              <Input
                maxLength={80}
                placeholder="如 ARK Investment、Bridgewater"
                value={text}
                onChange={(e) => setText(e.target.value)}
                onKeyDown={(e) => e.key === "Enter" && void search(text)}
              />
              <Button size="sm" disabled={text.trim().length < 2 || searching} onClick={() => void search(text)}>
                {searching ? "搜索中…" : "搜索"}
              </Button>
            </div>
          </div>
          {err && <div className="text-danger">{err}</div>}
          {hits !== null &&
            (hits.length === 0 ? (
              <div className="text-fg-muted">没有找到，换个写法试试（SEC 只收录英文名称）</div>
            ) : (
              <div className="flex max-h-40 flex-col gap-1 overflow-y-auto">
                {hits.map((h) => (
                  <button
                    key={h.cik}
                    type="button"
                    className={cn("flex justify-between rounded-sm border px-2 py-1 text-left hover:bg-bg-hover", picked?.cik === h.cik && "border-brand text-brand")}
                    onClick={() => void choose(h)}
                  >
                    <span>{h.name}</span>
                    <span className="num text-fg-muted">{h.cik}</span>
                  </button>
                ))}
              </div>
            ))}
          {check === "checking" && <div className="text-fg-muted">正在确认 13F 报告…</div>}
          {check === "failed" && picked && <div className="text-danger">{picked.name} 没有可用的 13F 报告，换一个试试</div>}
          {check === "ok" && confirmed && (
            <>
              <div>
                已确认：{confirmed.name}（CIK {confirmed.cik}）有 13F 报告。
              </div>
              <label className="block">
                <div className="mb-1">显示名称</div>
                <Input maxLength={80} value={display} onChange={(e) => setDisplay(e.target.value)} />
              </label>
            </>
          )}
        </div>
        <DialogFooter>
          <Button variant="outline" size="sm" onClick={onClose}>
            取消
          </Button>
          <Button size="sm" disabled={check !== "ok" || add.pending} onClick={() => void add()}>
            确认添加
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function AddKeyword({ open, onClose, onAdded }: { open: boolean; onClose: () => void; onAdded: (g: Guru) => void }) {
  const [name, setName] = useState("");
  const [keyword, setKeyword] = useState("");
  const [err, setErr] = useState<string | null>(null);
  const add = useWrite(async () => {
    try {
      onAdded(await createGuru({ kind: "cn_holder", name: name.trim() || keyword.trim(), key: keyword.trim() }));
      setName("");
      setKeyword("");
      onClose();
    } catch (e) {
      setErr(describeError(e, KEYWORD_FIELD_NAMES).message || describeError(e, KEYWORD_FIELD_NAMES).title);
    }
  });
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>添加股东关键词</DialogTitle>
        </DialogHeader>
        <div className="space-y-3 text-xs">
          <label className="block">
            <div className="mb-1">显示名称</div>
            <Input maxLength={80} value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <label className="block">
            <div className="mb-1">股东名称关键词（匹配十大流通股东的名称）</div>
            <Input maxLength={80} value={keyword} onChange={(e) => setKeyword(e.target.value)} />
          </label>
          {err && <div className="text-danger">{err}</div>}
        </div>
        <DialogFooter>
          <Button variant="outline" size="sm" onClick={onClose}>
            取消
          </Button>
          <Button size="sm" disabled={keyword.trim() === "" || add.pending} onClick={() => void add()}>
            添加
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function InvestorList({ kind }: { kind: Kind }) {
  const q = useGurus(kind);
  const mutation = useGuruMutation();
  const [selected, setSelected] = useState<number | null>(null);
  const [adding, setAdding] = useState(false);
  const list = q.data?.data ?? [];
  const current = list.find((g) => g.id === selected) ?? null;
  useEffect(() => {
    if (selected === null && list.length > 0) setSelected(list[0].id);
  }, [selected, list]);
  const us = kind === "us13f";
  return (
    <div className="flex gap-3">
      <div className="w-72 shrink-0">
        <SectionCard title={us ? "机构" : "跟踪的股东关键词"} meta={q.data?.meta}>
          <QueryView
            query={q}
            isEmpty={(a) => a.data.length === 0}
            empty={<EmptyState title="还没有添加" />}
            render={() => (
              <ul className="space-y-1" data-testid="guru-list">
                {list.map((g) => (
                  <li key={g.id} className={cn("flex items-center gap-1.5 rounded-sm px-1 py-1", g.id === selected && "bg-bg-active")}>
                    <button type="button" className="min-w-0 flex-1 text-left text-xs" onClick={() => setSelected(g.id)}>
                      <div className="truncate">{g.name}</div>
                      <div className="truncate text-fg-subtle">
                        {g.latest_period ?? "暂无数据"}
                        {g.total_value !== null && ` · ${us ? `${fmtMoney(g.total_value)} 美元` : fmtMoney(g.total_value)}`}
                        {g.n_holdings !== null && ` · ${g.n_holdings} 只`}
                      </div>
                    </button>
                    <Switch aria-label="启用" checked={g.enabled} onCheckedChange={(c) => mutation.mutate({ kind: "patch", id: g.id, enabled: c })} />
                    <Button
                      variant="ghost"
                      size="sm"
                      aria-label="删除"
                      className="h-6 px-1 text-fg-muted"
                      onClick={async () => {
                        if (await confirmDialog({ title: `删除"${g.name}"？`, description: "已经下载的持仓数据会保留。", confirmText: "删除", danger: true }))
                          mutation.mutate({ kind: "delete", id: g.id });
                      }}
                    >
                      <Trash2Icon className="size-3.5" />
                    </Button>
                  </li>
                ))}
              </ul>
            )}
          />
          <Button variant="outline" size="sm" className="mt-2 h-7 w-full text-xs" onClick={() => setAdding(true)}>
            {us ? "添加机构" : "添加关键词"}
          </Button>
        </SectionCard>
      </div>
      <div className="min-w-0 flex-1">
        {current ? (
          <Holdings key={current.id} guru={current} kind={kind} />
        ) : (
          <SectionCard title="持仓">
            <EmptyState title={us ? "选择左侧的机构" : "选择左侧的关键词"} />
          </SectionCard>
        )}
      </div>
      {us ? (
        <AddInstitution open={adding} onClose={() => setAdding(false)} onAdded={(g) => setSelected(g.id)} />
      ) : (
        <AddKeyword open={adding} onClose={() => setAdding(false)} onAdded={(g) => setSelected(g.id)} />
      )}
    </div>
  );
}

function HolderBrowser() {
  const periods = quarterEnds(marketToday("cn"));
  const [period, setPeriod] = useState(periods[0]);
  const [type, setType] = useState("__all");
  const [text, setText] = useState("");
  const name = useDebounced(text, 300);
  const types = useCnHolderTypes(period);
  const q = useCnHolders({ holder_type: type === "__all" ? null : type, q: name.trim(), report_date: period });
  return (
    <SectionCard
      title="按股东类型筛选"
      meta={q.data?.meta}
      actions={
        <div className="flex items-center gap-2 text-xs">
          股东类型
          <Select value={type} onValueChange={setType}>
            <SelectTrigger size="sm" aria-label="股东类型" className="text-xs">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value="__all">全部类型</SelectItem>
              {[...(types.data?.data ?? [])]
                .sort((a, b) => b.count - a.count)
                .map((t) => (
                  <SelectItem key={t.holder_type} value={t.holder_type}>
                    {t.holder_type}（{t.count}）
                  </SelectItem>
                ))}
            </SelectContent>
          </Select>
          报告期
          <Select value={period} onValueChange={setPeriod}>
            <SelectTrigger size="sm" aria-label="报告期" className="text-xs">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              {periods.map((p) => (
                <SelectItem key={p} value={p}>
                  {p}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
          <Input aria-label="股东名称" placeholder="股东名称" className="h-7 w-40 text-xs" value={text} onChange={(e) => setText(e.target.value)} />
        </div>
      }
    >
      <QueryView
        query={q}
        isEmpty={(a) => a.data.length === 0}
        empty={<EmptyState title="这个报告期暂无数据" />}
        render={(a) => (
          <div className="max-h-[480px] overflow-y-auto">
            <Table head={["股东名称", "类型", "股票", "持股数", "变动", "变动股数", "流通市值", "报告期"]}>
              {a.data.map((r, i) => (
                <tr key={`${r.holder_name}:${r.symbol}:${i}`}>
                  <T>{r.holder_name}</T>
                  <T>{r.holder_type || DASH}</T>
                  <T>
                    <SymbolLink symbol={r.symbol} name={r.name} />
                  </T>
                  <T right>{fmtInt(r.shares)}</T>
                  <T>{label("holderChange", r.change_type)}</T>
                  <T right>{fmtInt(r.change_shares)}</T>
                  <T right>{fmtMoney(r.float_mv)}</T>
                  <T>{r.report_date}</T>
                </tr>
              ))}
            </Table>
          </div>
        )}
      />
    </SectionCard>
  );
}

function Consensus() {
  const [min, setMin] = useState(2);
  const q = useConsensus(min);
  return (
    <SectionCard
      title="多家机构共同持有"
      meta={q.data?.meta}
      actions={
        <span className="inline-flex items-center gap-1.5 text-xs">
          至少
          <BoundedNumberInput value={min} onChange={setMin} min={2} max={10} integer ariaLabel="至少几家机构" className="w-14" />
          家机构持有
        </span>
      }
    >
      <QueryView
        query={q}
        isEmpty={(a) => a.data.length === 0}
        empty={<EmptyState title="没有符合条件的股票" />}
        render={(a) => (
          <Table head={["股票", "持有机构数", "机构", "合计市值", "新进", "增持", "减持"]}>
            {a.data.map((r, i) => (
              <tr key={`${r.symbol ?? r.issuer}:${i}`}>
                <T>
                  {r.symbol ? <SymbolLink symbol={r.symbol} name={r.issuer} /> : r.issuer}
                  {r.ticker && <span className="ml-1 text-fg-subtle">{r.ticker}</span>}
                </T>
                <T right>{r.n_gurus}</T>
                <T>
                  <span title={r.gurus.join("，")} className="line-clamp-1">
                    {r.gurus.join("，")}
                  </span>
                </T>
                <T right>{fmtMoney(r.total_value, "USD")}</T>
                <T right>{fmtInt(r.n_new)}</T>
                <T right>{fmtInt(r.n_add)}</T>
                <T right>{fmtInt(r.n_reduce)}</T>
              </tr>
            ))}
          </Table>
        )}
      />
    </SectionCard>
  );
}

export function GurusPage() {
  const [view, setView] = useState<View>("us13f");
  return (
    <div className="space-y-3">
      <Segmented
        ariaLabel="视图"
        value={view}
        options={[
          { value: "us13f", label: "美股 13F" },
          { value: "cn_holder", label: "A 股股东" },
          { value: "consensus", label: "共同持有" },
        ]}
        onChange={setView}
      />
      {view !== "cn_holder" && <SecHint />}
      {view === "us13f" && (
        <>
          <InvestorList kind="us13f" />
          <p className="text-xs text-fg-subtle">国会议员交易没有可靠的免费数据源，暂不提供。</p>
        </>
      )}
      {view === "cn_holder" && (
        <>
          <InvestorList kind="cn_holder" />
          <HolderBrowser />
        </>
      )}
      {view === "consensus" && <Consensus />}
    </div>
  );
}
