// Settings › 数据源与网络: the proxy, the per-source routes, connectivity and
// health, the first backfill's scope, the SEC contact and the data source keys.

import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiGet } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import type { Meta } from "@/api/records";
import { Segmented } from "@/widgets/inputs";
import { FreshnessBadge } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Input } from "@/widgets/ui/input";
import { cn } from "@/lib/utils";
import { KeychainNote, Panel, SecretField, SettingRow, useSettingsForm } from "./frame";
import { NetworkPanels } from "./Network";

interface NetworkState {
  mode: string;
  proxy_source: string;
  proxy: string | null;
  direct_domain_count: number;
}

const PROXY_SOURCE: Record<string, string> = { env: "环境变量", system: "系统代理", manual: "手动", none: "未检测到" };
export const PROXY_FORMAT = "请填写 http 代理地址，带主机和端口，例如 http://127.0.0.1:7890（暂不支持 SOCKS）";

/** Whether a proxy address is an http(s) URL with a host. */
export function proxyUrlOk(text: string): boolean {
  try {
    const u = new URL(text.trim());
    return (u.protocol === "http:" || u.protocol === "https:") && u.hostname !== "";
  } catch {
    return false;
  }
}

/** Empty (no SEC requests), or 5–200 printable ASCII characters with an "@". */
export function secAgentOk(text: string): boolean {
  return text === "" || (text.length >= 5 && text.length <= 200 && /^[\x20-\x7e]+$/.test(text) && text.includes("@"));
}

function NetworkPanel() {
  const form = useSettingsForm();
  const net = useQuery({
    queryKey: queryKeys.system.network(),
    queryFn: async ({ signal }) => await apiGet<NetworkState>("/system/network", undefined, signal),
    staleTime: 30_000,
  });
  const stored = (form.values?.["network.proxy_mode"] as string) ?? "auto";
  const [mode, setMode] = useState<string | null>(null);
  const shownMode = mode ?? stored;
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const done = () => {
    toast.success("网络设置已更新");
    invalidateKeys([queryKeys.system.all()]);
  };
  const choose = (m: string) => {
    setMode(m);
    setError(null);
    if (m !== "manual") form.write({ "network.proxy_mode": m }, () => setMode(null), done);
  };
  const apply = () => {
    const t = (url ?? (form.values?.["network.proxy_url"] as string) ?? "").trim();
    if (!proxyUrlOk(t)) return setError(PROXY_FORMAT);
    setError(null);
    form.write({ "network.proxy_mode": "manual", "network.proxy_url": t }, undefined, done);
  };
  const n = net.data?.data;
  return (
    <Panel id="network" title="网络代理" actions={<FreshnessBadge meta={(net.data?.meta as Meta | undefined) ?? null} />}>
      <SettingRow title="代理模式">
        <Segmented
          ariaLabel="代理模式"
          value={shownMode}
          onChange={choose}
          options={[
            { value: "auto", label: "自动" },
            { value: "manual", label: "手动" },
            { value: "off", label: "关闭" },
          ]}
        />
      </SettingRow>
      <SettingRow title="代理地址" error={error}>
        <Input
          aria-label="代理地址"
          className={cn("num h-7 w-72 font-mono", error && "border-danger")}
          disabled={shownMode !== "manual"}
          placeholder="http://127.0.0.1:7890"
          value={url ?? ((form.values?.["network.proxy_url"] as string) || "")}
          onChange={(e) => setUrl(e.target.value)}
        />
        <Button size="sm" variant="outline" disabled={shownMode !== "manual"} onClick={apply}>
          应用
        </Button>
      </SettingRow>
      {n && (
        <div className="text-xs text-fg-muted">
          当前：{PROXY_SOURCE[n.proxy_source] ?? n.proxy_source} {n.proxy ?? ""} · 直连 {n.direct_domain_count} 个国内域名
        </div>
      )}
      {n && shownMode === "auto" && !n.proxy && (
        <div className="text-xs text-warn">
          没有检测到代理：美股、期权、SEC、Polymarket 和 AI 等海外服务可能无法访问。使用 Clash 等工具时请开启"系统代理"，或改为手动填写代理地址。
        </div>
      )}
      <p className="text-xs text-fg-muted">国内数据源走代理会被拒绝，海外数据源在国内一般需要代理。保持"自动检测"即可，不需要逐个设置。</p>
    </Panel>
  );
}

function SecAgent() {
  const form = useSettingsForm();
  const stored = (form.values?.["data.sec_user_agent"] as string) ?? "";
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const commit = () => {
    if (text === null) return;
    if (!secAgentOk(text)) return setError("格式：quibex/0.1 你的邮箱");
    setError(null);
    if (text !== stored) form.write({ "data.sec_user_agent": text });
    setText(null);
  };
  return (
    <SettingRow
      title="SEC User-Agent"
      description="SEC 要求访问 EDGAR 的程序在 User-Agent 里写明联系邮箱。这个值只用于访问 SEC 网站，不会发给 AI；留空则不访问 SEC，跟踪的投资机构 13F 持仓不可用。"
      settingKey="data.sec_user_agent"
      values={form.values}
      write={form.write}
      error={error}
    >
      <Input
        aria-label="SEC User-Agent"
        className={cn("h-7 w-72", error && "border-danger")}
        placeholder="quibex/0.1 you@example.com"
        value={text ?? stored}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") e.currentTarget.blur();
          else if (e.key === "Escape") {
            setText(null);
            setError(null);
          }
        }}
      />
    </SettingRow>
  );
}

export default function DataSection() {
  const form = useSettingsForm();
  return (
    <>
      <NetworkPanel />
      <NetworkPanels />
      <Panel id="backfill" title="历史数据回填">
        <SettingRow
          title="首次回填范围"
          description="首次启动时回填 A 股历史日线的范围。核心池是沪深300、中证500和自选股（约 800 只，约 10 分钟），其余股票在第一次打开时按需拉取；全部 A 股约 70 分钟。修改只影响之后开始的回填。"
          settingKey="data.cn_backfill_scope"
          values={form.values}
          write={form.write}
        >
          <Segmented
            ariaLabel="首次回填范围"
            value={(form.values?.["data.cn_backfill_scope"] as string) ?? "all"}
            onChange={(v) => form.write({ "data.cn_backfill_scope": v })}
            options={[
              { value: "core", label: "核心池（沪深300 + 中证500 + 自选）" },
              { value: "all", label: "全部 A 股" },
            ]}
          />
        </SettingRow>
      </Panel>
      <Panel id="sec" title="SEC User-Agent">
        <SecAgent />
      </Panel>
      <Panel id="keys" title="数据源密钥">
        <SecretField name="tushare_token" />
        <SecretField name="finnhub_api_key" />
        <SecretField name="openfigi_api_key" />
        <KeychainNote />
      </Panel>
    </>
  );
}
