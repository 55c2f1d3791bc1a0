// Model-written Markdown as selectable text: tables and footnotes, no images,
// outside links only after a question, raw HTML shown as text (an exact
// <sub> pair excepted) and citations of known references as buttons.

import { memo, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import type { PluggableList } from "unified";
import remarkGfm from "remark-gfm";
import { openUrl } from "@/lib/shell";
import { confirmDialog } from "@/widgets/confirm";
import { Tip } from "@/widgets/ui/popover";
import { isWebLink, remarkSafeText } from "./mdTransform";

export interface NewsRef {
  n: number;
  cluster_id?: string | null;
  title: string;
  published_at?: string | null;
}

/** The latest text, shown at most once every `ms` (the last one always in the end). */
export function useThrottled(text: string, ms = 100): string {
  const [shown, setShown] = useState(text);
  const last = useRef(0);
  useEffect(() => {
    const wait = last.current + ms - Date.now();
    if (wait <= 0) {
      last.current = Date.now();
      setShown(text);
      return;
    }
    const t = setTimeout(() => {
      last.current = Date.now();
      setShown(text);
    }, wait);
    return () => clearTimeout(t);
  }, [text, ms]);
  return shown;
}

export async function askOpen(url: string): Promise<void> {
  if (await confirmDialog({ title: "在浏览器中打开？", description: url, confirmText: "打开" })) await openUrl(url).catch(() => undefined);
}

export function AiMarkdown({
  text,
  references,
  onReference,
  streaming = false,
}: {
  text: string;
  references?: readonly NewsRef[];
  onReference?: (ref: NewsRef) => void;
  streaming?: boolean;
}) {
  // A streaming text is redrawn at most ten times a second; once it stops,
  // its last piece shows at once, before anything drawn below it can appear
  // and then be pushed down.
  const throttled = useThrottled(text);
  const shown = streaming ? throttled : text;
  const byN = useMemo(() => new Map((references ?? []).map((r) => [r.n, r])), [references]);
  const plugins = useMemo(() => [remarkGfm, remarkSafeText(new Set(byN.keys()))], [byN]);
  const components = useMemo<Components>(
    () => ({
      img: () => <span className="text-fg-muted">[图片已省略]</span>,
      a: ({ href, children }) =>
        isWebLink(href) ? (
          <button type="button" className="text-brand underline" onClick={() => void askOpen(href.trim())}>
            {children}
          </button>
        ) : (
          <span>{children as ReactNode}</span>
        ),
      // Columns share the width evenly from the header row on (a fixed
      // layout), so rows streaming in never widen a column and move the others.
      table: ({ node, children }) => (
        <div className="ai-md-table overflow-x-auto">
          <table style={{ minWidth: `${columnsOf(node) * TABLE_COLUMN_EM}em` }}>{children}</table>
        </div>
      ),
      button: ({ node, children }) => {
        const n = Number((node?.properties as Record<string, unknown> | undefined)?.dataRef);
        const ref = byN.get(n);
        if (!ref) return <span>{children as ReactNode}</span>;
        return (
          <Tip text={ref.title}>
            <button type="button" className="ai-ref" data-ref={n} onClick={() => onReference?.(ref)}>
              {children}
            </button>
          </Tip>
        );
      },
    }),
    [byN, onReference],
  );
  const blocks = useMemo(() => splitBlocks(shown), [shown]);
  return (
    <div className="ai-md select-text">
      {blocks.map((b, i) => (
        <MdBlock key={i} text={b} plugins={plugins} components={components} />
      ))}
    </div>
  );
}

// The narrowest a column gets before the table scrolls sideways.
const TABLE_COLUMN_EM = 6;

type HastNode = { type: string; tagName?: string; children?: HastNode[] };

/** The number of cells in a table's first row (its header). */
export function columnsOf(table: HastNode | undefined): number {
  const rows: HastNode[] = [];
  const find = (n: HastNode) => {
    for (const k of n.children ?? []) {
      if (rows.length) return;
      if (k.tagName === "tr") rows.push(k);
      else if (k.tagName === "thead" || k.tagName === "tbody") find(k);
    }
  };
  if (table) find(table);
  return Math.max(1, rows[0]?.children?.filter((c) => c.tagName === "th" || c.tagName === "td").length ?? 1);
}

const REHYPE_OPTIONS = { footnoteLabel: "脚注", footnoteBackLabel: "返回正文", footnoteLabelTagName: "h4" };

// One top-level block: while an answer streams only the last block changes,
// so the blocks before it are neither parsed nor drawn again.
const MdBlock = memo(function MdBlock({ text, plugins, components }: { text: string; plugins: PluggableList; components: Components }) {
  return (
    <Markdown remarkPlugins={plugins} remarkRehypeOptions={REHYPE_OPTIONS} components={components} skipHtml={false}>
      {text}
    </Markdown>
  );
});

/**
 * The text cut at blank lines outside fenced code into top-level blocks.
 * Footnotes tie a mark in one block to its note in another: a text with
 * footnotes stays whole.
 */
export function splitBlocks(text: string): string[] {
  if (/\[\^[^\]\n]+\]/.test(text)) return [text];
  const out: string[] = [];
  let cur: string[] = [];
  let fence: string | null = null;
  for (const line of text.split("\n")) {
    const f = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (f) fence = fence === null ? f[1][0] : f[1][0] === fence ? null : fence;
    cur.push(line);
    if (fence === null && line.trim() === "" && cur.some((l) => l.trim() !== "")) {
      out.push(cur.join("\n"));
      cur = [];
    }
  }
  if (cur.length) out.push(cur.join("\n"));
  return out;
}
