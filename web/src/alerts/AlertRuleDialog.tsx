// The one dialog that creates and edits the user's alert rules. The shell
// mounts a loader that pulls this chunk in on the first open; the form itself
// lives in ruleForm.ts so its rules are checked without a DOM.

import { useEffect, useMemo, useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiGet } from "@/api/client";
import { saveAlertRule } from "@/api/alerts";
import { useQuote } from "@/api/live";
import { useAlertUnreadStore } from "@/stores/alerts";
import { useNavStore } from "@/stores/nav";
import { useSettings } from "@/stores/settings";
import { checkNotificationPermission, requestNotificationPermission } from "@/notify/desktop";
import { fmtDuration } from "@/format";
import { useWrite } from "@/lib/write";
import { label } from "@/format/labels";
import { BoundedNumberInput, numberOfText, RefusedFieldsScope, RefusedNote, Segmented, SymbolPicker, useDebounced, useRefusedFields } from "@/widgets/inputs";
import { Button } from "@/widgets/ui/button";
import { Checkbox, Switch } from "@/widgets/ui/checkbox";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/widgets/ui/select";
import { ConditionRows } from "./ConditionRows";
import {
  COOLDOWNS,
  NEWS_MATCH_LABEL,
  PM_OP_LABEL,
  PRICE_OP_LABEL,
  SCOPE_LABEL,
  applyChange,
  changeType,
  errorsOf,
  initialForm,
  placeErrors,
  requestBody,
  saveBlocked,
  symbolAllowed,
  type AlertType,
  type DialogInitial,
  type RuleForm,
} from "./ruleForm";

interface SignalDef {
  id: string;
  name: string;
  description?: string;
}

const TYPES: AlertType[] = ["price", "indicator", "signal", "news", "pm"];

function Row({ title, children, errors }: { title: string; children: ReactNode; errors?: string[] }) {
  return (
    <div className="grid grid-cols-[4.5rem_1fr] items-start gap-2">
      <div className="pt-1 text-xs text-fg-muted">{title}</div>
      <div className="flex min-w-0 flex-col gap-1">
        {children}
        {errors?.map((m, i) => (
          <div key={i} role="alert" className="text-xs text-danger">
            {m}
          </div>
        ))}
      </div>
    </div>
  );
}

interface PmHit {
  id: string;
  question: string;
}

/** "搜索问题": prediction-market questions matching the typed text. */
function QuestionSearch({ onPick }: { onPick: (m: PmHit) => void }) {
  const [text, setText] = useState("");
  const q = useDebounced(text.trim(), 300);
  const hits = useQuery({
    queryKey: ["alerts-dialog", "pm-search", q],
    queryFn: async ({ signal }) => (await apiGet<PmHit[]>("/pm/markets", { q, limit: 20 }, signal)).data ?? [],
    enabled: q !== "",
    staleTime: 60_000,
  });
  return (
    <div className="flex flex-col gap-1">
      <Input aria-label="搜索问题" placeholder="搜索问题" value={text} onChange={(e) => setText(e.target.value)} />
      {q !== "" && (
        <div className="max-h-40 overflow-y-auto rounded border">
          {(hits.data ?? []).map((m) => (
            <button key={m.id} type="button" className="block w-full px-2 py-1 text-left text-xs hover:bg-bg-hover" onClick={() => onPick(m)}>
              {m.question}
            </button>
          ))}
          {hits.isSuccess && hits.data.length === 0 && <div className="px-2 py-1 text-xs text-fg-muted">没有找到</div>}
        </div>
      )}
    </div>
  );
}

function useSignalDefs(enabled: boolean) {
  return useQuery({
    queryKey: ["alerts-dialog", "signal-defs"],
    queryFn: async ({ signal }) => (await apiGet<SignalDef[]>("/screener/signals/defs", undefined, signal)).data ?? [],
    enabled,
    staleTime: 3_600_000,
  });
}

export default function AlertRuleDialog() {
  const dialog = useAlertUnreadStore((s) => s.dialog);
  const close = useAlertUnreadStore((s) => s.closeDialog);
  return (
    <Dialog open={dialog.open} onOpenChange={(o) => !o && close()}>
      {dialog.open && <RuleEditor initial={dialog.initial as DialogInitial | null} onClose={close} />}
    </Dialog>
  );
}

function RuleEditor({ initial, onClose }: { initial: DialogInitial | null; onClose: () => void }) {
  const settings = useSettings().data;
  const macOn = settings?.["alerts.channel_mac"] !== false;
  const feishuOn = settings?.["alerts.channel_feishu"] === true;
  const [form, setForm] = useState<RuleForm>(() => {
    const f = initialForm(initial, feishuOn);
    return f.nameTouched ? f : applyChange(f, {});
  });
  const defs = useSignalDefs(form.type === "signal");
  const signalNames = useMemo(() => Object.fromEntries((defs.data ?? []).map((d) => [d.id, d.name])), [defs.data]);
  const [errors, setErrors] = useState<Record<string, string[]>>({});
  const numbers = useRefusedFields();
  const [keyword, setKeyword] = useState("");
  const quote = useQuote(form.type === "price" ? form.symbol : null);
  const editing = form.id !== null;

  const change = (patch: Partial<RuleForm>) => setForm((f) => applyChange(f, patch, signalNames));
  // The signal names arrive after the first draw; the automatic name follows them.
  useEffect(() => setForm((f) => (f.nameTouched ? f : applyChange(f, {}, signalNames))), [signalNames]);

  const save = useWrite(async () => {
    if (form.channels.length === 0) {
      setErrors({ channels: ["至少选择一个渠道（桌面通知、飞书）"] });
      return;
    }
    try {
      await saveAlertRule(form.id, requestBody(form));
      onClose();
      toast.success("提醒已保存");
      if (form.channels.includes("mac")) {
        const granted = await checkNotificationPermission().catch(() => true);
        if (!granted) await requestNotificationPermission().catch(() => undefined);
      }
    } catch (e) {
      setErrors(placeErrors(errorsOf(e)));
    }
  });

  const rowsShown = form.type === "indicator" && !form.readOnlyCondition;
  const showsSymbol =
    form.type === "price" ||
    form.type === "indicator" ||
    (form.type === "news" && form.newsMatch === "symbol") ||
    (form.type === "signal" && form.scope === "symbol");

  return (
    <DialogContent className="max-w-lg" data-testid="alert-rule-dialog">
      <DialogHeader>
        <DialogTitle>{editing ? "编辑提醒" : "新建提醒"}</DialogTitle>
      </DialogHeader>
      <div className="flex max-h-[70vh] flex-col gap-3 overflow-y-auto">
        <Row title="类型">
          <Segmented
            ariaLabel="类型"
            value={form.type}
            onChange={(t) => setForm((f) => changeType(f, t, signalNames))}
            options={TYPES.map((t) => ({ value: t, label: label("alertType", t), disabled: editing && t !== form.type }))}
          />
        </Row>
        {form.type === "signal" && (
          <Row title="范围" errors={errors["rule.scope"]}>
            <Segmented ariaLabel="范围" value={form.scope} onChange={(v) => change({ scope: v })} options={Object.entries(SCOPE_LABEL).map(([value, l]) => ({ value, label: l }))} />
          </Row>
        )}
        {form.type === "pm" && (
          <Row title="对象" errors={errors["rule.market_id"]}>
            <Segmented
              ariaLabel="对象"
              value={form.radar ? "radar" : "market"}
              onChange={(v) => change(v === "radar" ? { radar: true, pmOp: "change" } : { radar: false })}
              options={[
                { value: "market", label: "指定市场" },
                { value: "radar", label: "突变雷达" },
              ]}
            />
            {!form.radar &&
              (form.marketId ? (
                <div className="flex items-center gap-2 text-sm">
                  {form.question || form.marketId}
                  {!editing && (
                    <Button size="xs" variant="ghost" onClick={() => change({ marketId: null, question: "" })}>
                      更换
                    </Button>
                  )}
                </div>
              ) : (
                <QuestionSearch onPick={(m) => change({ marketId: m.id, question: m.question })} />
              ))}
          </Row>
        )}
        {form.type === "news" && (
          <Row title="对象" errors={errors.news}>
            <Segmented ariaLabel="新闻对象" value={form.newsMatch} onChange={(v) => change({ newsMatch: v })} options={Object.entries(NEWS_MATCH_LABEL).map(([value, l]) => ({ value, label: l }))} />
            {form.newsMatch === "keywords" && (
              <div className="flex flex-wrap items-center gap-1">
                {form.keywords.map((k) => (
                  <span key={k} className="inline-flex items-center gap-1 rounded bg-bg-sunken px-1.5 text-xs">
                    {k}
                    <button type="button" aria-label={`删除 ${k}`} onClick={() => change({ keywords: form.keywords.filter((x) => x !== k) })}>
                      ×
                    </button>
                  </span>
                ))}
                <Input
                  className="h-6 w-32"
                  maxLength={20}
                  placeholder="输入后回车"
                  aria-label="关键词"
                  value={keyword}
                  onChange={(e) => setKeyword(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key !== "Enter") return;
                    e.preventDefault();
                    const t = keyword.trim();
                    if (t.length >= 1 && t.length <= 20 && !form.keywords.includes(t) && form.keywords.length < 20) {
                      change({ keywords: [...form.keywords, t] });
                      setKeyword("");
                    }
                  }}
                />
              </div>
            )}
          </Row>
        )}
        {showsSymbol && (
          <Row title="对象" errors={[...(errors.symbol ?? []), ...(symbolAllowed(form) ? [] : ["这类提醒不支持该市场的证券"])]}>
            <div className="flex items-center gap-2">
              <SymbolPicker value={form.symbol} onChange={(symbol, name) => change({ symbol, symbolName: name })} />
              {form.symbolName && <span className="text-sm">{form.symbolName}</span>}
              {form.type === "price" && quote?.price !== undefined && quote?.price !== null && (
                <span className="num text-xs text-fg-muted">
                  当前 {quote.price}
                  {typeof quote.change_pct === "number" ? `（${quote.change_pct.toFixed(2)}%）` : ""}
                </span>
              )}
            </div>
          </Row>
        )}
        <Row title="条件" errors={[...(errors.condition ?? []), ...(rowsShown ? [] : rowErrorLines(errors))]}>
          {/* Its number fields tell the form of text they refuse, each by its label. */}
          <RefusedFieldsScope fields={numbers}>
            <Condition form={form} change={change} defs={defs.data ?? []} errors={errors} />
          </RefusedFieldsScope>
        </Row>
        <Row title="名称" errors={errors.name}>
          <Input aria-label="名称" maxLength={50} value={form.name} onChange={(e) => change({ name: e.target.value })} />
        </Row>
        <Row title="渠道" errors={errors.channels}>
          <div className="flex flex-wrap items-center gap-3">
            {(["mac", "feishu"] as const).map((c) => {
              const on = c === "mac" ? macOn : feishuOn;
              return (
                <label key={c} className="flex items-center gap-1 text-sm">
                  <Checkbox
                    aria-label={label("channel", c)}
                    disabled={!on}
                    checked={form.channels.includes(c)}
                    onCheckedChange={(v) => change({ channels: v === true ? [...form.channels.filter((x) => x !== c), c] : form.channels.filter((x) => x !== c) })}
                  />
                  {label("channel", c)}
                  {!on && (
                    <button
                      type="button"
                      className="text-xs text-fg-muted underline"
                      onClick={() => {
                        onClose();
                        useNavStore.getState().navigate({ tab: "settings", sub: "alerts" });
                      }}
                    >
                      （在 设置 → 提醒渠道 中开启）
                    </button>
                  )}
                </label>
              );
            })}
          </div>
        </Row>
        <Row title="冷却" errors={errors.cooldown_sec}>
          <Select value={String(form.cooldown)} onValueChange={(v) => change({ cooldown: Number(v) })}>
            <SelectTrigger size="sm" className="w-32" aria-label="冷却">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              {[...COOLDOWNS, ...(COOLDOWNS.some(([s]) => s === form.cooldown) ? [] : [[form.cooldown, fmtDuration(form.cooldown * 1000)] as [number, string]])]
                .sort((a, b) => a[0] - b[0])
                .map(([s, l]) => (
                  <SelectItem key={s} value={String(s)}>
                    {l}
                  </SelectItem>
                ))}
            </SelectContent>
          </Select>
          <div className="text-xs text-fg-muted">同一对象触发后，这段时间内不再提醒</div>
        </Row>
        {editing && (
          <Row title="启用">
            <Switch aria-label="启用" checked={form.enabled} onCheckedChange={(v) => change({ enabled: v })} />
          </Row>
        )}
        {errors.bottom?.map((m, i) => (
          <div key={i} role="alert" className="text-xs text-danger">
            {m}
          </div>
        ))}
      </div>
      <RefusedNote fields={numbers} />
      <DialogFooter>
        <Button variant="outline" size="sm" onClick={onClose}>
          取消
        </Button>
        <Button size="sm" disabled={save.pending || saveBlocked(form) || numbers.blocked} onClick={() => void save()}>
          保存
        </Button>
      </DialogFooter>
    </DialogContent>
  );
}

/** Row errors as lines, for when the rows themselves are not shown. */
function rowErrorLines(errors: Record<string, string[]>): string[] {
  return Object.entries(errors)
    .filter(([k]) => k.startsWith("row:"))
    .flatMap(([k, v]) => v.map((m) => `第 ${Number(k.slice(4)) + 1} 行：${m}`));
}

function Condition({
  form,
  change,
  defs,
  errors,
}: {
  form: RuleForm;
  change: (p: Partial<RuleForm>) => void;
  defs: SignalDef[];
  errors: Record<string, string[]>;
}) {
  // The form keeps its numbers as text; a field commits a number or, emptied, nothing.
  const number = (key: "priceValue" | "minScore" | "pmValue" | "minVolume") => ({
    value: numberOfText(form[key]),
    onChange: (v: number) => change({ [key]: String(v) }),
  });
  switch (form.type) {
    case "price":
      return (
        <div className="flex flex-wrap items-center gap-2">
          <Select value={form.priceOp} onValueChange={(v) => change({ priceOp: v as RuleForm["priceOp"] })}>
            <SelectTrigger size="sm" className="w-28" aria-label="条件">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              {Object.entries(PRICE_OP_LABEL).map(([v, l]) => (
                <SelectItem key={v} value={v}>
                  {l}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
          <BoundedNumberInput ariaLabel="数值" step={form.priceOp.startsWith("change") ? 0.1 : 0.01} className="h-8 w-28" {...number("priceValue")} />
          {form.priceOp.startsWith("change") && <span className="text-xs">%</span>}
          {form.priceOp === "change_pct_below" && <span className="text-xs text-fg-muted">（例如 -5 表示跌 5%）</span>}
        </div>
      );
    case "indicator":
      return (
        <div className="flex flex-col gap-1 text-sm">
          {form.readOnlyCondition ? (
            <div>
              {form.ruleText}
              <span className="text-fg-muted">（这个条件超出了简化编辑器的范围，保存时保持不变）</span>
            </div>
          ) : (
            <ConditionRows rows={form.rows} onChange={(rows) => change({ rows })} errors={errors} />
          )}
          <Segmented
            ariaLabel="触发"
            value={form.trigger}
            onChange={(v) => change({ trigger: v })}
            options={[
              { value: "edge", label: "条件刚满足时提醒" },
              { value: "level", label: "每天满足都提醒" },
            ]}
          />
          <div className="text-xs text-fg-muted">日线收盘后检查：A 股 15:50、港股 16:50、美股次日 07:00（北京时间）</div>
        </div>
      );
    case "news":
      return (
        <div className="flex flex-col gap-1 text-sm">
          {form.newsMatch === "important" ? (
            <div className="text-xs text-fg-muted">任何一条新闻被判定为重要时提醒</div>
          ) : (
            <label className="flex items-center gap-1">
              <Checkbox checked={form.importantOnly} onCheckedChange={(v) => change({ importantOnly: v === true })} />
              只要重要新闻
            </label>
          )}
          <div className="flex items-center gap-2">
            <span className="text-xs text-fg-muted">倾向</span>
            <Segmented
              ariaLabel="倾向"
              value={form.sentiment}
              onChange={(v) => change({ sentiment: v })}
              options={[
                { value: "any", label: "不限" },
                { value: "positive", label: "只要利好" },
                { value: "negative", label: "只要利空" },
              ]}
            />
          </div>
          {form.sentiment !== "any" && <div className="text-xs text-fg-muted">利好 / 利空由新闻 AI 打分判断（设置 → AI → 后台任务），没开启时不会提醒</div>}
        </div>
      );
    case "signal":
      return (
        <div className="flex flex-col gap-1 text-sm">
          {defs.map((d) => (
            <label key={d.id} className="flex items-center gap-1" title={d.description}>
              <Checkbox
                checked={form.signals.includes(d.id)}
                onCheckedChange={(v) => change({ signals: v === true ? [...form.signals, d.id] : form.signals.filter((x) => x !== d.id) })}
              />
              {d.id} {d.name}
            </label>
          ))}
          <div className="flex items-center gap-2">
            <span className="text-xs text-fg-muted">最低强度</span>
            <BoundedNumberInput ariaLabel="最低强度" min={0} max={1} step={0.1} className="h-8 w-20" {...number("minScore")} />
            <span className="text-xs text-fg-muted">每个信号的强度在 0.5–1 之间，0 表示不限</span>
          </div>
        </div>
      );
    case "pm": {
      const change_ = form.radar || form.pmOp === "change";
      return (
        <div className="flex flex-wrap items-center gap-2 text-sm">
          {form.radar ? (
            <span>概率变化 ≥</span>
          ) : (
            <Select value={form.pmOp} onValueChange={(v) => change({ pmOp: v })}>
              <SelectTrigger size="sm" className="w-28" aria-label="条件">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                {Object.entries(PM_OP_LABEL).map(([v, l]) => (
                  <SelectItem key={v} value={v}>
                    {l}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          )}
          <BoundedNumberInput ariaLabel="数值" min={1} max={change_ ? 100 : 99} integer className="h-8 w-20" {...number("pmValue")} />
          <span>{change_ ? "个百分点" : "%"}</span>
          {change_ && (
            <Segmented
              ariaLabel="窗口"
              value={form.window}
              onChange={(v) => change({ window: v })}
              options={[
                { value: "1h", label: "1 小时内" },
                { value: "1d", label: "1 天内" },
              ]}
            />
          )}
          {form.radar && (
            <>
              <span>24 小时成交额 ≥</span>
              <BoundedNumberInput ariaLabel="24 小时成交额" min={0} className="h-8 w-24" {...number("minVolume")} />
              <span>美元</span>
            </>
          )}
        </div>
      );
    }
  }
}
