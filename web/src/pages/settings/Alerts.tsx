// Settings › 提醒渠道: the desktop and Feishu switches, the Feishu bot's
// secrets, channel tests, quiet hours and the daily reports' automatic push.

import { useEffect, useState } from "react";
import { testChannel } from "@/api/alerts";
import { label } from "@/format";
import { useWrite } from "@/lib/write";
import { checkNotificationPermission, requestNotificationPermission } from "@/notify/desktop";
import { describeError } from "@/widgets/describeError";
import { Button } from "@/widgets/ui/button";
import { Checkbox, Switch } from "@/widgets/ui/checkbox";
import { Input } from "@/widgets/ui/input";
import { Tip } from "@/widgets/ui/popover";
import { KeychainNote, Panel, SecretField, SettingRow, useSecrets, useSettingsForm } from "./frame";

// The backend keeps only custom-bot addresses of these two hosts (https, this path).
const WEBHOOK_PREFIXES = ["https://open.feishu.cn/open-apis/bot/v2/hook/", "https://open.larksuite.com/open-apis/bot/v2/hook/"];

export function webhookError(v: string): string | null {
  const t = v.trim();
  return WEBHOOK_PREFIXES.some((p) => t.startsWith(p) && t.length > p.length)
    ? null
    : `请粘贴飞书群机器人的 Webhook 地址，例如 ${WEBHOOK_PREFIXES[0]}…`;
}

const HHMM = /^([01]\d|2[0-3]):[0-5]\d$/;

export function quietReading(start: string, end: string): string {
  if (start === end) return "不启用";
  return start > end ? `每天 ${start} 到次日 ${end}（北京时间）` : `每天 ${start} 到 ${end}（北京时间）`;
}

const SLOTS: ReadonlyArray<[string, string]> = [
  ["cn_pre", "08:30"],
  ["cn_post", "16:50"],
  ["us_post", "07:15"],
];

function TestButton({ channel, text, okText, disabled }: { channel: string; text: string; okText: string; disabled?: boolean }) {
  const [result, setResult] = useState<string | null>(null);
  const run = useWrite(async () => {
    try {
      const r = (await testChannel(channel)) as { ok?: boolean; message?: string } | null;
      setResult(r?.ok ? okText : `发送失败：${r?.message ?? ""}`);
    } catch (e) {
      setResult(`发送失败：${describeError(e).title}`);
    }
  });
  return (
    <>
      <Button size="sm" variant="outline" disabled={run.pending || disabled} onClick={() => void run()}>
        {text}
      </Button>
      {result && <span className="text-xs text-fg-muted">{result}</span>}
    </>
  );
}

function Permission() {
  const [state, setState] = useState<"granted" | "denied" | "default" | null>(null);
  useEffect(() => {
    void checkNotificationPermission()
      .then((ok) => setState(ok ? "granted" : "default"))
      .catch(() => setState("default"));
  }, []);
  if (state === "granted") return <span className="text-xs text-brand">已允许 ✓</span>;
  if (state === "denied") return <span className="text-xs text-warn">已被拒绝：请在 系统设置 → 通知 中找到 quibex 并允许通知</span>;
  return (
    <>
      <span className="text-xs text-fg-muted">未允许</span>
      <Button size="sm" variant="outline" onClick={() => void requestNotificationPermission().then(setState, () => setState("denied"))}>
        请求权限
      </Button>
    </>
  );
}

function QuietHours({ form }: { form: ReturnType<typeof useSettingsForm> }) {
  const stored = (form.values?.["alerts.quiet_hours"] as { start?: string; end?: string } | undefined) ?? {};
  const [start, setStart] = useState<string | null>(null);
  const [end, setEnd] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const s = start ?? stored.start ?? "23:00";
  const e = end ?? stored.end ?? "07:30";
  const commit = () => {
    if (!HHMM.test(s) || !HHMM.test(e)) return setError("请输入 HH:MM");
    setError(null);
    if (s !== stored.start || e !== stored.end) form.write({ "alerts.quiet_hours": { start: s, end: e } });
    setStart(null);
    setEnd(null);
  };
  return (
    <SettingRow title="时段" description="免打扰时段内提醒照常记录，提醒中心的未读数照常更新，但不弹系统通知、不发飞书。" settingKey="alerts.quiet_hours" values={form.values} write={form.write} error={error}>
      <Input aria-label="开始" className="num h-7 w-20" value={s} onChange={(x) => setStart(x.target.value)} onBlur={commit} />
      <span className="text-xs">到</span>
      <Input aria-label="结束" className="num h-7 w-20" value={e} onChange={(x) => setEnd(x.target.value)} onBlur={commit} />
      <span className="text-xs text-fg-muted">{quietReading(stored.start ?? "23:00", stored.end ?? "07:30")}</span>
      <Button size="sm" variant="ghost" onClick={() => form.write({ "alerts.quiet_hours": { start: "00:00", end: "00:00" } })}>
        不启用
      </Button>
    </SettingRow>
  );
}

export default function AlertsSection() {
  const form = useSettingsForm();
  const { values, write } = form;
  const secrets = useSecrets();
  const hasHook = secrets.data?.find((x) => x.name === "feishu_webhook")?.is_set === true;
  const macOn = values?.["alerts.channel_mac"] !== false;
  const feishuOn = values?.["alerts.channel_feishu"] === true;
  const push = (values?.["reports.auto_push"] as Record<string, string[]> | undefined) ?? {};
  const feishuSwitch = (
    <Switch aria-label="启用飞书" checked={feishuOn} disabled={!feishuOn && !hasHook} onCheckedChange={(v) => write({ "alerts.channel_feishu": v })} />
  );
  return (
    <>
      <Panel id="mac" title={label("channel", "mac")}>
        <SettingRow title="启用" description="关闭后提醒照常记录，只是不弹通知。" settingKey="alerts.channel_mac" values={values} write={write}>
          <Switch aria-label={`启用 ${label("channel", "mac")}`} checked={macOn} onCheckedChange={(v) => write({ "alerts.channel_mac": v })} />
        </SettingRow>
        <SettingRow title="系统通知权限" description="开发运行时系统可能不显示通知，以打包后的应用为准。">
          <Permission />
        </SettingRow>
        <SettingRow title="测试" description="不受开关和免打扰影响。">
          <TestButton channel="mac" text="发送测试通知" okText="已发送测试通知" />
        </SettingRow>
      </Panel>
      <Panel id="feishu" title={`${label("channel", "feishu")}机器人`}>
        <SettingRow title="启用" settingKey="alerts.channel_feishu" values={values} write={write}>
          {!feishuOn && !hasHook ? (
            <Tip text="先保存 Webhook 地址">
              <span>{feishuSwitch}</span>
            </Tip>
          ) : (
            feishuSwitch
          )}
          {feishuOn && !hasHook && <span className="text-xs text-warn">已开启，但没有设置 Webhook 地址，推送会失败</span>}
        </SettingRow>
        <p className="text-xs text-fg-muted">Webhook 地址也是密钥：拿到地址的人可以往群里发消息，不要分享。</p>
        <SecretField name="feishu_webhook" placeholder={`${WEBHOOK_PREFIXES[0]}…`} check={webhookError} />
        <p className="text-xs text-fg-muted">签名密钥（可选）：机器人开启了'签名校验'时填写</p>
        <SecretField name="feishu_secret" />
        <SettingRow title="测试" description="如果机器人开启了'自定义关键词'安全设置，请把 quibex 设为关键词（每条消息都以'【quibex】'开头）。">
          <TestButton channel="feishu" text="发送测试消息" okText="已发送，请到飞书群里查看" disabled={!hasHook} />
        </SettingRow>
        <KeychainNote />
      </Panel>
      <Panel id="quiet" title="免打扰">
        <QuietHours form={form} />
      </Panel>
      <Panel id="push" title="日报自动推送">
        <div role="table" className="flex flex-col gap-1 text-sm">
          {SLOTS.map(([slot, time]) => (
            <div role="row" key={slot} className="flex items-center gap-4">
              <span className="w-40">
                {label("reportSlot", slot)}（{time}）
              </span>
              {(["mac", "feishu"] as const).map((ch) => {
                const on = ch === "mac" ? macOn : feishuOn;
                const list = push[slot] ?? [];
                const box = (
                  <Checkbox
                    aria-label={`${label("reportSlot", slot)} ${label("channel", ch)}`}
                    disabled={!on}
                    checked={list.includes(ch)}
                    onCheckedChange={(v) => {
                      const rest = list.filter((x) => x !== ch);
                      write({ "reports.auto_push": { ...push, [slot]: v === true ? [...rest, ch] : rest } });
                    }}
                  />
                );
                return (
                  <label key={ch} className="flex items-center gap-1">
                    {on ? box : <Tip text="先在上面开启这个渠道"><span>{box}</span></Tip>}
                    {label("channel", ch)}
                  </label>
                );
              })}
            </div>
          ))}
        </div>
        <p className="text-xs text-fg-muted">日报生成后自动推送。开启了日报 AI 总结时，会等总结完成再推送（最多 2 分钟）。</p>
      </Panel>
    </>
  );
}
