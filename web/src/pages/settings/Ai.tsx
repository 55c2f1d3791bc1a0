// Settings › AI: the model channel with its key or local tool and the check,
// the monthly budget, the model and effort of each task, the background AI
// switches, the personal-data switch and the month's usage.

import { useEffect, useState } from "react";
import { AlertTriangleIcon, CheckIcon } from "lucide-react";
import { useQueryClient } from "@tanstack/react-query";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { BILLING_TEXT, billingNote, channelBilling, useAiConfig, type AiConfig } from "@/ai/config";
import { useAiUsage, verifyAnthropicKey, type KeyCheck } from "@/ai/conversations";
import { fmtNumber, fmtUsd } from "@/format";
import { cn } from "@/lib/utils";
import { useWrite } from "@/lib/write";
import { useNavStore } from "@/stores/nav";
import { SETTING_DEFAULTS } from "@/stores/settings";
import { BarStrip } from "@/widgets/charts";
import { confirmDialog } from "@/widgets/confirm";
import { Button } from "@/widgets/ui/button";
import { Switch } from "@/widgets/ui/checkbox";
import { Input } from "@/widgets/ui/input";
import { Tip } from "@/widgets/ui/popover";
import { KeychainNote, NumberSetting, Panel, SecretField, SettingRow, useSecrets, useSettingsForm } from "./frame";

type Form = ReturnType<typeof useSettingsForm>;

export const CHANNELS = [
  { id: "api", label: "Anthropic API Key（按量付费）", secret: "anthropic_api_key" },
  { id: "subscription", label: "本机 Claude Code（Claude 订阅）" },
  { id: "codex", label: "本机 Codex（ChatGPT 订阅，实验）" },
  { id: "antigravity", label: "本机 Antigravity（Google 订阅，实验）" },
  { id: "deepseek", label: "DeepSeek API", secret: "deepseek_api_key" },
  { id: "zhipu", label: "智谱 API", secret: "zhipu_api_key" },
  { id: "local", label: "本地模型（Ollama / LM Studio）" },
] as const;

const KEY_PREFIX = "sk-ant-";
const EFFORTS = [
  ["low", "低"],
  ["medium", "中"],
  ["high", "高"],
  ["xhigh", "很高"],
  ["max", "最高"],
] as const;

const CHANNEL_NOTES: Record<string, string[]> = {
  subscription: [
    "通过本机已登录的 Claude Code 调用，用的是 Claude 订阅（Pro / Max）的额度，不按 token 收费，也不计入下面的月度预算。",
    "需要先安装 Claude Code，并在终端运行 claude 用订阅账号登录。检查登录状态不消耗额度。",
    "订阅额度有时间窗口限制，用完后要等额度恢复；网络走 Claude Code 自己的设置，不用本应用的代理。",
    "Claude Code 在这里不能读写文件、运行命令或联网，只能用本应用提供的只读数据工具。",
  ],
  codex: [
    "通过本机已登录的 Codex 命令行（codex）调用，用的是 ChatGPT 订阅的额度。需要先在终端运行 codex 登录。",
    "在空的临时目录、只读沙箱里运行，不保存会话、不加载你的 Codex 配置。",
    "支持数据工具：由本应用执行查询再把结果交回 Codex，每查一次都要重新调用一次 Codex，比 Claude 慢（一步约 20–60 秒）。",
    "实验功能：回答格式和速度可能和 Claude 不同，模型名留空用 Codex 默认模型。",
  ],
  antigravity: [
    "通过本机已登录的 Antigravity 命令行（agy）调用，用的是 Antigravity 账号的额度。检查登录状态会列出可用模型，不消耗额度。",
    "在沙箱里运行，不加载斜杠命令。支持数据工具：由本应用执行查询再把结果交回，每查一次都要重新调用一次 agy，一步约 20–45 秒。",
    "实验功能：模型名留空用 Antigravity 默认模型。",
  ],
  deepseek: [
    "在 DeepSeek 开放平台创建 API Key。验证只列出模型，不产生费用。",
    "支持数据工具。费用按 DeepSeek 自己的价格计，本应用不统计，月度预算不适用。",
  ],
  zhipu: [
    "在智谱开放平台创建 API Key。验证只列出模型，不产生费用。",
    "支持数据工具（取决于所选模型是否支持函数调用）。费用按智谱自己的价格计，本应用不统计，月度预算不适用。",
  ],
  local: [
    "连接本机的 OpenAI 兼容接口：Ollama 默认是 http://127.0.0.1:11434/v1，LM Studio 默认是 http://127.0.0.1:1234/v1；地址只能在本机。",
    "先启动模型服务并下载模型，再点“连接”列出模型。小模型可能不支持工具调用或输出格式不稳定。",
  ],
};

const CHECK_LABEL: Record<string, string> = {
  subscription: "检查登录状态",
  codex: "检查登录状态",
  antigravity: "检查登录状态",
  local: "连接",
  api: "验证",
  deepseek: "验证并列出模型",
  zhipu: "验证并列出模型",
};

type Channels = Record<string, Record<string, string>>;

/** The channels setting with one field of one channel replaced; every other entry stays as stored. */
export function withChannelField(current: unknown, channel: string, field: string, value: string): Channels {
  const base = (current && typeof current === "object" ? current : SETTING_DEFAULTS["ai.channels"]) as Channels;
  return { ...base, [channel]: { ...(base[channel] ?? {}), [field]: value } };
}

/** The current month and the eleven before it in China time, newest first. */
export function usageMonths(now = new Date()): string[] {
  const [y, m] = new Intl.DateTimeFormat("en-CA", { timeZone: "Asia/Shanghai", year: "numeric", month: "2-digit" })
    .format(now)
    .split("-")
    .map(Number);
  return Array.from({ length: 12 }, (_, i) => {
    const total = y * 12 + (m - 1) - i;
    return `${Math.floor(total / 12)}-${String((total % 12) + 1).padStart(2, "0")}`;
  });
}

/** A text field that writes on leaving it, when changed. */
function BlurField({ label, value, placeholder, onCommit }: { label: string; value: string; placeholder?: string; onCommit: (v: string) => void }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <Input
      aria-label={label}
      className="h-7 w-72"
      value={text}
      placeholder={placeholder}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => text.trim() !== value && onCommit(text.trim())}
    />
  );
}

function ChannelPanel({ form }: { form: Form }) {
  const qc = useQueryClient();
  const provider = String(form.values?.["ai.provider"] ?? "api");
  const channels = form.values?.["ai.channels"] as Channels | undefined;
  const chan = CHANNELS.find((c) => c.id === provider) ?? CHANNELS[0];
  const secret = "secret" in chan ? chan.secret : null;
  const secrets = useSecrets();
  const keySet = secret ? !!secrets.data?.find((s) => s.name === secret)?.is_set : true;
  const [check, setCheck] = useState<KeyCheck | null>(null);
  const refresh = () => setTimeout(() => void invalidateKeys([queryKeys.ai.all()], qc), 300);
  const writeField = (field: string, v: string) => {
    form.write({ "ai.channels": withChannelField(channels, provider, field, v) }, undefined, refresh);
  };
  const runCheck = useWrite(async () => {
    try {
      setCheck(await verifyAnthropicKey());
    } catch {
      setCheck({ ok: false, message: "验证失败", models: null });
    }
  });
  const models = check?.models ?? null;
  const model = channels?.[provider]?.model ?? "";
  return (
    <Panel id="key" title="AI 通道">
      <SettingRow title="调用方式">
        <select
          aria-label="调用方式"
          className="h-7 w-72 rounded border bg-bg px-2 text-[13px]"
          value={provider}
          onChange={(e) => {
            setCheck(null);
            form.write({ "ai.provider": e.target.value });
          }}
        >
          {CHANNELS.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
      </SettingRow>
      {secret ? (
        <SecretField
          name={secret}
          placeholder={provider === "api" ? `${KEY_PREFIX}…` : "API Key"}
          check={provider === "api" ? (v) => (v.trim().startsWith(KEY_PREFIX) ? null : `Anthropic API Key 以 ${KEY_PREFIX} 开头`) : undefined}
          onChanged={() => {
            setCheck(null);
            invalidateKeys([queryKeys.ai.all()], qc);
          }}
        />
      ) : null}
      {provider === "local" ? (
        <SettingRow title="接口地址">
          <BlurField label="接口地址" value={channels?.local?.base_url ?? ""} onCommit={(v) => writeField("base_url", v)} />
        </SettingRow>
      ) : null}
      {provider !== "api" && provider !== "subscription" ? (
        <SettingRow title="模型">
          {models?.length ? (
            <select aria-label="选择模型" className="h-7 w-72 rounded border bg-bg px-2 text-[13px]" value={model} onChange={(e) => writeField("model", e.target.value)}>
              <option value="">选择模型</option>
              {models.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          ) : (
            <BlurField
              label="模型"
              value={model}
              placeholder={provider === "codex" || provider === "antigravity" ? "留空用默认模型" : "先点下面的验证 / 连接列出模型"}
              onCommit={(v) => writeField("model", v)}
            />
          )}
        </SettingRow>
      ) : null}
      {keySet ? (
        <div className="flex items-center gap-2 text-xs">
          <Button size="sm" variant="outline" disabled={runCheck.pending} onClick={() => void runCheck()}>
            {CHECK_LABEL[provider]}
          </Button>
          {check ? (
            <span className={cn("flex items-center gap-1", check.ok ? "text-brand" : "text-warn")} role="status">
              {check.ok ? <CheckIcon className="size-3.5" /> : <AlertTriangleIcon className="size-3.5" />}
              {check.message}
            </span>
          ) : null}
          {check && !check.ok && secret ? (
            <Button size="xs" variant="ghost" onClick={() => useNavStore.getState().navigate({ tab: "settings", sub: "data", params: { section: "network" } })}>
              去检查网络
            </Button>
          ) : null}
        </div>
      ) : null}
      {provider === "api" ? (
        <>
          <p className="text-xs text-fg-muted">在 Anthropic 控制台（Console）的 API Keys 页面创建。验证不产生费用。</p>
          <KeychainNote />
        </>
      ) : (
        <>
          <ul className="ml-4 list-disc text-xs text-fg-muted">
            {(CHANNEL_NOTES[provider] ?? []).map((n) => (
              <li key={n}>{n}</li>
            ))}
          </ul>
          {secret ? <KeychainNote /> : null}
        </>
      )}
    </Panel>
  );
}

export function budgetTone(share: number): string {
  return share >= 1 ? "bg-danger" : share >= 0.8 ? "bg-warn" : "bg-brand";
}

function BudgetPanel({ form, config }: { form: Form; config: AiConfig | undefined }) {
  const budget = Number(form.values?.["ai.monthly_budget_usd"] ?? 50);
  const used = config?.month_cost_usd ?? 0;
  const share = budget > 0 ? used / budget : 0;
  return (
    <Panel id="budget" title="费用与预算">
      <SettingRow title="本月已用">
        <span className="text-[13px]">{fmtUsd(used)}</span>
      </SettingRow>
      <NumberSetting title="每月预算" settingKey="ai.monthly_budget_usd" min={0} max={10000} step={1} unit="美元" form={form} />
      {budget > 0 ? (
        <div className="flex items-center gap-2 text-xs" data-testid="ai-budget-bar">
          <div className="h-2 w-48 overflow-hidden rounded bg-bg-sunken">
            <div className={cn("h-full", budgetTone(share))} style={{ width: `${Math.min(100, share * 100)}%` }} />
          </div>
          {Math.round(share * 100)}%
        </div>
      ) : (
        <p className="text-xs text-warn">AI 功能已停用</p>
      )}
      <p className="text-xs text-fg-muted">{billingNote(config ?? { provider: "api", metered: true })}</p>
    </Panel>
  );
}

function costCell(config: AiConfig, t: AiConfig["tasks"][number]): string {
  const billing = channelBilling(config);
  if (billing !== "metered") return BILLING_TEXT[billing];
  const byMode = t.est_cost_usd_by_mode;
  if (t.task === "stock_report" && byMode && typeof byMode.standard === "number") {
    return `约 ${fmtUsd(byMode.standard)}` + (typeof byMode.debate === "number" ? ` · 辩论约 ${fmtUsd(byMode.debate)}` : "");
  }
  if (typeof t.est_cost_usd === "number") return `约 ${fmtUsd(t.est_cost_usd)}` + (t.task === "news_scoring" ? " / 批（20 条）" : "");
  return "—";
}

function ModelsPanel({ form, config }: { form: Form; config: AiConfig }) {
  const models = (form.values?.["ai.models"] ?? {}) as Record<string, string>;
  const efforts = (form.values?.["ai.effort"] ?? {}) as Record<string, string>;
  const reset = async () => {
    if (await confirmDialog({ title: "全部恢复默认？", description: "每个任务的模型和 effort 都会恢复默认值。", confirmText: "恢复" })) {
      form.write({ "ai.models": {}, "ai.effort": {} });
    }
  };
  return (
    <Panel
      id="models"
      title="每个任务的模型"
      actions={
        <Button size="xs" variant="ghost" onClick={() => void reset()}>
          全部恢复默认
        </Button>
      }
    >
      {config.provider !== "api" && config.provider !== "subscription" ? (
        <p className="text-xs text-warn">当前通道所有任务都使用“AI 通道”里选的模型，这里的模型和 effort 只对 Claude 通道生效。</p>
      ) : null}
      <table className="w-full text-[13px]">
        <thead>
          <tr className="text-left text-xs text-fg-muted">
            <th className="py-1 font-normal">任务</th>
            <th className="py-1 font-normal">模型</th>
            <th className="py-1 font-normal">effort</th>
            <th className="py-1 font-normal">单次约</th>
          </tr>
        </thead>
        <tbody>
          {config.tasks.map((t) => {
            const effort = efforts[t.task] ?? t.effort;
            return (
              <tr key={t.task} className="border-t align-top">
                <td className="py-1 pr-2">{t.label}</td>
                <td className="py-1 pr-2">
                  <select
                    aria-label={`${t.label} 模型`}
                    className="h-7 rounded border bg-bg px-1"
                    value={models[t.task] ?? t.model}
                    onChange={(e) => form.write({ "ai.models": { ...models, [t.task]: e.target.value } })}
                  >
                    {config.models.map((m) => (
                      <option key={m.model} value={m.model}>
                        {m.label}
                      </option>
                    ))}
                  </select>
                </td>
                <td className="py-1 pr-2">
                  <select
                    aria-label={`${t.label} effort`}
                    className="h-7 rounded border bg-bg px-1"
                    value={effort}
                    onChange={(e) => form.write({ "ai.effort": { ...efforts, [t.task]: e.target.value } })}
                  >
                    {EFFORTS.map(([v, l]) => (
                      <option key={v} value={v}>
                        {l}
                      </option>
                    ))}
                  </select>
                  {effort === "xhigh" || effort === "max" ? <div className="text-xs text-warn">更慢、费用更高</div> : null}
                </td>
                <td className="py-1 text-xs text-fg-muted">{costCell(config, t)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <p className="text-xs text-fg-muted">默认使用 Claude Opus 5.5（新闻打分用 Haiku 5.5）。effort 越高思考越多、越慢、越贵，大多数任务不需要调高。</p>
    </Panel>
  );
}

const BACKGROUND = [
  { key: "ai.background.news_scoring", name: "新闻 AI 打分", task: "news_scoring" },
  { key: "ai.background.daily_summary", name: "日报 AI 总结", task: "daily_summary" },
] as const;

function SwitchRow({ title, checked, disabled, tip, note, onChange }: { title: string; checked: boolean; disabled?: boolean; tip?: string; note?: string; onChange: (on: boolean) => void }) {
  const sw = <Switch aria-label={title} checked={checked} disabled={disabled} onCheckedChange={onChange} />;
  return (
    <SettingRow title={title}>
      {tip ? (
        <Tip text={tip}>
          <span tabIndex={0}>{sw}</span>
        </Tip>
      ) : (
        sw
      )}
      {note ? <span className="text-xs text-fg-muted">{note}</span> : null}
    </SettingRow>
  );
}

function BackgroundPanel({ form, config, ready }: { form: Form; config: AiConfig | undefined; ready: boolean }) {
  return (
    <Panel id="background" title="后台 AI">
      {BACKGROUND.map((b) => {
        const daily = config?.background_daily_usd?.[b.task];
        const billing = config ? channelBilling(config) : "metered";
        const spend = billing === "local" ? "会持续占用本机的模型服务" : "会持续消耗所选通道的额度或费用";
        const note = billing !== "metered" ? `开启后${spend}` : typeof daily === "number" ? `开启后每天约 ${fmtUsd(daily)}` : undefined;
        const cost = billing !== "metered" ? `，${spend}` : typeof daily === "number" ? `，每天约 ${fmtUsd(daily)}` : "";
        return (
          <SwitchRow
            key={b.key}
            title={b.name}
            checked={form.values?.[b.key] === true}
            disabled={!ready}
            tip={!ready ? "先在上面配置 AI 通道" : undefined}
            note={note}
            onChange={async (on) => {
              if (on && !(await confirmDialog({ title: `开启${b.name}？`, description: `开启后会在后台持续调用 AI${cost}，可以随时关闭。`, confirmText: "开启" }))) return;
              form.write({ [b.key]: on });
            }}
          />
        );
      })}
      <p className="text-xs text-fg-muted">后台 AI 默认关闭。手动点“AI 要点”“AI 总结”等按钮不受这两个开关影响。</p>
    </Panel>
  );
}

function PrivacyPanel({ form }: { form: Form }) {
  return (
    <Panel id="privacy" title="数据与隐私">
      <SwitchRow
        title="允许 AI 助手读取持仓和判断记录"
        checked={form.values?.["ai.tools_personal_data"] === true}
        onChange={async (on) => {
          if (
            on &&
            !(await confirmDialog({ title: "允许 AI 助手读取持仓和判断记录？", description: "开启后，AI 助手回答问题需要时，会把这些数据发送给 Anthropic。", confirmText: "允许" }))
          )
            return;
          form.write({ "ai.tools_personal_data": on });
        }}
      />
      <ul className="ml-4 list-disc text-xs text-fg-muted">
        <li>AI 功能会把相关的行情数据、新闻和你的问题发送给 Anthropic 处理。持仓和判断记录只有在你允许或主动发起复盘时才会发送。</li>
        <li>关闭时，只有你在 我的 → 决策复盘 里主动点“AI 复盘”，才会发送判断记录。</li>
        <li>API Key 等密钥、SEC User-Agent、文件路径和系统用户名永远不会发送给 AI。</li>
      </ul>
    </Panel>
  );
}

type Row = { key: string; calls: number; input_tokens: number; output_tokens: number; cost_usd: number };

function UsageTable({ title, rows, labelOf }: { title: string; rows: Row[]; labelOf: (k: string) => string }) {
  const n = (v: number) => fmtNumber(Math.round(v), 0);
  return (
    <table className="w-full text-xs">
      <thead>
        <tr className="text-left text-fg-muted">
          {[title, "调用次数", "输入 token", "输出 token", "费用"].map((h) => (
            <th key={h} className="py-1 font-normal">
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr key={r.key} className="border-t">
            <td className="py-1">{labelOf(r.key)}</td>
            <td>{n(r.calls)}</td>
            <td>{n(r.input_tokens)}</td>
            <td>{n(r.output_tokens)}</td>
            <td>{fmtUsd(r.cost_usd)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function UsagePanel({ config }: { config: AiConfig | undefined }) {
  const months = usageMonths();
  const [month, setMonth] = useState(months[0]);
  const usage = useAiUsage(month);
  const u = usage.data;
  const empty = u && !u.by_day.length && !u.by_task.length && u.total_cost_usd === 0;
  return (
    <Panel
      id="usage"
      title="用量"
      actions={
        <select aria-label="月份" className="h-7 rounded border bg-bg px-1 text-xs" value={month} onChange={(e) => setMonth(e.target.value)}>
          {months.map((m) => (
            <option key={m}>{m}</option>
          ))}
        </select>
      }
    >
      {!u ? (
        <p className="text-xs text-fg-muted">{usage.isError ? "用量读取失败" : "加载中…"}</p>
      ) : empty ? (
        <p className="text-xs text-fg-muted">这个月还没有 AI 调用</p>
      ) : (
        <>
          <p className="text-[13px]">
            {u.month} 合计 {fmtUsd(u.total_cost_usd)} / 预算 {fmtUsd(u.budget_usd)}
          </p>
          <BarStrip bars={u.by_day.map((d) => ({ label: d.key, value: d.cost_usd, tone: "flat" }))} height={180} format={fmtUsd} />
          <div className="grid grid-cols-2 gap-3">
            <UsageTable title="任务" rows={u.by_task} labelOf={(k) => config?.tasks.find((t) => t.task === k)?.label ?? k} />
            <UsageTable title="模型" rows={u.by_model} labelOf={(k) => config?.models.find((m) => m.model === k)?.label ?? k} />
          </div>
        </>
      )}
    </Panel>
  );
}

export default function AiSettings() {
  const form = useSettingsForm();
  const config = useAiConfig();
  const ready = config.data?.ready === true;
  return (
    <>
      <ChannelPanel form={form} />
      <BudgetPanel form={form} config={config.data} />
      {config.data ? <ModelsPanel form={form} config={config.data} /> : null}
      <BackgroundPanel form={form} config={config.data} ready={ready} />
      <PrivacyPanel form={form} />
      <UsagePanel config={config.data} />
    </>
  );
}
