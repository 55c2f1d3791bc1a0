// Settings › 数据源与网络: the route of each outside source, a connectivity test
// of every source on its route, and the health of each source implementation.

import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { useWrite, useWriteMutation } from "@/lib/write";
import { toast } from "sonner";
import { apiGet, apiRequest } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { fmtDateTime, fmtDuration, fmtInt, fmtRelative, label } from "@/format";
import { describeError, sourceLabel } from "@/widgets/describeError";
import { Segmented } from "@/widgets/inputs";
import { FreshnessBadge } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Tip } from "@/widgets/ui/popover";
import { Clipped, SmallTable, td } from "./tableParts";
import { Panel, useSettingsForm } from "./frame";
import { hasProblem, sortHealth, testHints, withRoute, type Route, type TestResult } from "./networkRules";

interface SourceRoute {
  source: string;
  region: string;
  domains: string[];
  setting: string;
  effective: string;
}
interface NetworkState {
  sources?: SourceRoute[];
}
interface Health {
  impl_id: string;
  source: string;
  capabilities: string[];
  verified: boolean;
  state: string;
  consecutive_failures: number;
  last_success_at: string | null;
  avg_ms: number | null;
  calls: number;
  last_error: string | null;
  last_error_at: string | null;
}

const ROUTE_LABEL: Record<string, string> = { auto: "自动", direct: "直连", proxy: "代理" };
const REGION_LABEL: Record<string, string> = { cn: "国内", overseas: "海外" };
const TEST_STATUS: Record<string, string> = {
  ok: "正常",
  http_error: "HTTP 错误",
  timeout: "超时",
  proxy_error: "代理错误",
  dns_error: "域名解析失败",
  ssl_error: "证书错误",
  error: "其他错误",
};
const failed = (e: unknown) => toast.error(describeError(e).title);

function useNetwork() {
  return useQuery({
    queryKey: queryKeys.system.network(),
    queryFn: ({ signal }) => apiGet<NetworkState>("/system/network", undefined, signal),
    staleTime: 30_000,
  });
}

function RoutesPanel() {
  const form = useSettingsForm();
  const net = useNetwork();
  const rows = net.data?.data?.sources ?? [];
  const choose = (source: string, route: Route) =>
    form.write({ "network.routes": withRoute(form.values?.["network.routes"], source, route) }, undefined, () => {
      toast.success("网络设置已更新");
      invalidateKeys([queryKeys.system.network()]);
    });
  return (
    <Panel id="routes" title="各数据源的路线">
      <SmallTable headers={["数据源", "地区", "域名", "路线", "实际"]}>
          {rows.map((r) => (
            <tr key={r.source}>
              <td className={td}>{sourceLabel(r.source)}</td>
              <td className={td}>{REGION_LABEL[r.region] ?? r.region}</td>
              <td className={td}>
                <Clipped text={r.domains.join("、")} />
              </td>
              <td className={td}>
                <select
                  aria-label={`${sourceLabel(r.source)} 路线`}
                  className="h-6 rounded border bg-bg px-1"
                  value={((form.values?.["network.routes"] as Record<string, string> | undefined)?.[r.source] as Route | undefined) ?? "auto"}
                  onChange={(e) => choose(r.source, e.target.value as Route)}
                >
                  {(["auto", "direct", "proxy"] as const).map((v) => (
                    <option key={v} value={v}>
                      {ROUTE_LABEL[v]}
                    </option>
                  ))}
                </select>
              </td>
              <td className={td}>{ROUTE_LABEL[r.effective] ?? r.effective}</td>
            </tr>
          ))}
      </SmallTable>
      <p className="text-xs text-fg-muted">一般不需要修改。只有某个海外数据源可以直连、或某个国内数据源必须走代理时才改。</p>
    </Panel>
  );
}

function ConnectivityPanel() {
  const net = useNetwork();
  const test = useWriteMutation({
    mutationFn: async () => (await apiRequest<TestResult[]>("POST", "/system/sources/test")).data,
    onError: failed,
  });
  const overseas = new Set((net.data?.data?.sources ?? []).filter((s) => s.region === "overseas").map((s) => s.source));
  const results = test.data ?? [];
  return (
    <Panel
      id="connectivity"
      title="连通性测试"
      actions={
        <Button size="xs" variant="outline" disabled={test.isPending} onClick={() => test.mutate()}>
          {test.isPending ? "测试中…" : "开始测试"}
        </Button>
      }
    >
      {test.data && (
        <>
          <SmallTable headers={["数据源", "路线", "结果", "HTTP", "耗时", "说明"]}>
              {results.map((r, i) => (
                <tr key={`${r.source}-${i}`}>
                  <td className={td}>{sourceLabel(r.source)}</td>
                  <td className={td}>{ROUTE_LABEL[r.route] ?? r.route}</td>
                  <td className={`${td} ${r.status === "ok" ? "text-brand" : "text-warn"}`}>{TEST_STATUS[r.status] ?? r.status}</td>
                  <td className={`${td} num`}>{r.http_status ?? "—"}</td>
                  <td className={`${td} num`}>{fmtDuration(r.ms)}</td>
                  <td className={td}>{r.message ? <Clipped text={r.message} /> : ""}</td>
                </tr>
              ))}
          </SmallTable>
          {testHints(results, overseas).map((h) => (
            <p key={h} className="text-xs text-fg-muted">
              {h}
            </p>
          ))}
        </>
      )}
    </Panel>
  );
}

function HealthPanel() {
  const [filter, setFilter] = useState<"all" | "problem">("all");
  const [resetting, setResetting] = useState<string | null>(null);
  const q = useQuery({
    queryKey: queryKeys.system.sources(),
    queryFn: ({ signal }) => apiGet<Health[]>("/system/sources", undefined, signal),
    refetchInterval: 30_000,
  });
  const rows = sortHealth((q.data?.data ?? []).filter((h) => filter === "all" || hasProblem(h)));
  const reset = useWrite(async (id: string) => {
    setResetting(id);
    try {
      await apiRequest("POST", `/system/sources/${encodeURIComponent(id)}/reset`);
      invalidateKeys([queryKeys.system.sources(), queryKeys.system.status()]);
    } catch (e) {
      failed(e);
    } finally {
      setResetting(null);
    }
  }, (id) => id);
  return (
    <Panel
      id="sources"
      title="数据源健康"
      actions={
        <span className="flex items-center gap-2">
          <FreshnessBadge meta={q.data?.meta} compact />
          <Segmented ariaLabel="数据源健康筛选" value={filter} onChange={setFilter} options={[{ value: "all", label: "全部" }, { value: "problem", label: "有问题" }]} />
        </span>
      }
    >
      <SmallTable headers={["实现", "来源", "能力", "验证", "状态", "连续失败", "上次成功", "平均耗时", "调用", "上次错误", ""]}>
            {rows.map((h) => (
              <tr key={h.impl_id}>
                <td className={`${td} font-mono`}>{h.impl_id}</td>
                <td className={td}>{sourceLabel(h.source)}</td>
                <td className={td}>
                  <Clipped text={h.capabilities.join(", ")} width={160} />
                </td>
                <td className={td}>
                  {h.verified ? (
                    "✓"
                  ) : (
                    <Tip text="这个实现还没有通过 probe 验证，结果可能不稳定">
                      <span className="text-warn">待验证</span>
                    </Tip>
                  )}
                </td>
                <td className={`${td} ${h.state === "open" ? "text-danger" : h.state === "half_open" ? "text-warn" : ""}`}>{label("circuit", h.state)}</td>
                <td className={`${td} num`}>{fmtInt(h.consecutive_failures)}</td>
                <td className={td}>{h.last_success_at ? fmtRelative(h.last_success_at) : "—"}</td>
                <td className={`${td} num`}>{fmtDuration(h.avg_ms)}</td>
                <td className={`${td} num`}>{fmtInt(h.calls)}</td>
                <td className={td}>{h.last_error ? <Clipped text={`${h.last_error}（${fmtDateTime(h.last_error_at)}）`} width={180} /> : ""}</td>
                <td className={td}>
                  {hasProblem(h) && (
                    <Button size="xs" variant="outline" disabled={resetting === h.impl_id} onClick={() => void reset(h.impl_id)}>
                      重置
                    </Button>
                  )}
                </td>
              </tr>
            ))}
      </SmallTable>
    </Panel>
  );
}

export function NetworkPanels() {
  return (
    <>
      <RoutesPanel />
      <ConnectivityPanel />
      <HealthPanel />
    </>
  );
}
