// Pure rules of the daily reports page: the kinds offered for generation, the
// shown title, the copied text and the push menu's channel states.

export interface ReportKind {
  market: "cn" | "us";
  type: "pre" | "post";
  label: string;
}

export const REPORT_KINDS: ReportKind[] = [
  { market: "cn", type: "pre", label: "A 股盘前" },
  { market: "cn", type: "post", label: "A 股盘后" },
  { market: "us", type: "post", label: "美股收盘" },
  { market: "us", type: "pre", label: "美股盘前" },
];

/** The title without a leading YYYY-MM-DD and the blanks after it. */
export const shownTitle = (title: string) => title.replace(/^\d{4}-\d{2}-\d{2}\s*/, "");

/** The copied Markdown: with a summary, "AI 摘要：" and the summary come first. */
export function copiedText(content: string, summary: string | null | undefined): string {
  return summary ? `AI 摘要：${summary}\n\n${content}` : content;
}

/** The channels that can be chosen, from the two channel settings. */
export function openChannels(settings: Record<string, unknown> | undefined): { mac: boolean; feishu: boolean } {
  return { mac: settings?.["alerts.channel_mac"] !== false, feishu: settings?.["alerts.channel_feishu"] === true };
}
