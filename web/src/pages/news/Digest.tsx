// The news feed's AI digest: the button in the toolbar and the folding panel
// with the digest of the past 24 hours, whose citations open the cited
// story in the detail column.

import { useQueryClient } from "@tanstack/react-query";
import { apiGet } from "@/api/client";
import { queryKeys } from "@/api/keys";
import type { NewsRef } from "@/ai/AiMarkdown";
import { AiThreadView } from "@/ai/AiThreadView";
import { AiTaskButton } from "@/ai/controls";
import { useThread } from "@/ai/threads";
import type { NewsItem } from "./records";

type Scope = "all" | "watchlist";

const runKeyOf = (scope: Scope) => `news_digest:${scope}`;

export function DigestButton({ scope, onStart }: { scope: Scope; onStart: () => void }) {
  const thread = useThread(runKeyOf(scope));
  return (
    <span onClickCapture={onStart}>
      <AiTaskButton
        runKey={runKeyOf(scope)}
        task="news_digest"
        params={{ hours: 24, scope }}
        label={thread.conversationId ? "重新生成 AI 要点" : "AI 要点"}
        size="xs"
      />
    </span>
  );
}

export function DigestPanel({ scope, open, setOpen, onItem }: { scope: Scope; open: boolean; setOpen: (o: boolean) => void; onItem: (item: NewsItem) => void }) {
  const runKey = runKeyOf(scope);
  const thread = useThread(runKey);
  const qc = useQueryClient();
  if (!thread.conversationId && !thread.run && !thread.last) return null;
  const openRef = async (ref: NewsRef) => {
    if (!ref.cluster_id) return;
    const items = await qc.fetchQuery({
      queryKey: queryKeys.news.cluster(ref.cluster_id),
      queryFn: async ({ signal }) => (await apiGet<NewsItem[]>(`/news/clusters/${encodeURIComponent(ref.cluster_id!)}`, undefined, signal)).data,
      staleTime: 60_000,
    });
    if (items[0]) onItem(items[0]);
  };
  return (
    <div className="border-b" data-testid="news-digest">
      <button type="button" className="w-full px-3 py-1.5 text-left text-xs font-semibold" aria-expanded={open} onClick={() => setOpen(!open)}>
        AI 要点（过去 24 小时）
      </button>
      {open ? (
        <div className="flex max-h-[40vh] flex-col overflow-y-auto px-3 pb-2">
          <AiThreadView
            runKey={runKey}
            embedded
            hideFirstUser
            onReference={(r) => void openRef(r)}
            notEnoughDataText={scope === "watchlist" ? "自选股过去 24 小时的新闻太少，暂时无法生成要点" : "过去 24 小时的新闻太少，暂时无法生成要点"}
          />
          <p className="text-[11px] text-fg-muted">AI 生成，仅供参考，不构成投资建议</p>
        </div>
      ) : null}
    </div>
  );
}
