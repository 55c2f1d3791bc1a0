// The bar under the edit view: the validation state, the list of issues
// (click one to jump to it) and, for a valid block strategy, its rule summary,
// equivalent code and the conversion to code.

import { Suspense, lazy, memo, useState } from "react";
import { cn } from "@/lib/utils";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Skeleton } from "@/widgets/ui/misc";
import type { EditorIssue, Mode, ValidationResult } from "./logic";

const CodeViewer = lazy(() => import("./CodeEditor").then((m) => ({ default: m.CodeViewer })));

export function issuePrefix(i: EditorIssue): string {
  if (i.line !== null) return `第 ${i.line} 行：`;
  return i.path ? `${i.path}：` : "";
}

export const ValidationBar = memo(function ValidationBar({
  validating,
  result,
  issues,
  mode,
  refused,
  onJump,
  onConvert,
}: {
  validating: boolean;
  result: ValidationResult | null;
  issues: EditorIssue[];
  mode: Mode;
  /** Why a number field's text keeps the draft from being used (see useRefusedFields), or null. */
  refused: string | null;
  onJump: (i: EditorIssue) => void;
  onConvert: () => void;
}) {
  const [open, setOpen] = useState(false);
  const [summary, setSummary] = useState(false);
  const [codeOpen, setCodeOpen] = useState(false);
  const errors = issues.filter((i) => i.level === "error").length;
  const warnings = issues.length - errors;
  const blocksOk = mode === "blocks" && result !== null && errors === 0;
  return (
    <div className="shrink-0 border-t" data-testid="validation-bar">
      <div className="flex h-8 items-center gap-2 px-3 text-xs">
        <button type="button" className="flex items-center gap-1" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          校验：
          {refused ? (
            <span className="text-danger" data-testid="refused-fields">
              ✕ {refused}
            </span>
          ) : validating ? (
            <span>校验中…</span>
          ) : errors ? (
            <span className="text-danger">✕ {errors} 个错误</span>
          ) : result || issues.length ? (
            <span className="text-success">✓ 没有错误</span>
          ) : (
            <span>—</span>
          )}
          {warnings > 0 && <span className="text-warn">· {warnings} 条提醒</span>}
        </button>
        {blocksOk && (
          <div className="ml-auto flex gap-1">
            <Button variant="ghost" size="xs" onClick={() => setSummary((s) => !s)}>
              规则摘要
            </Button>
            <Button variant="ghost" size="xs" onClick={() => setCodeOpen(true)}>
              查看等价代码
            </Button>
            <Button variant="ghost" size="xs" onClick={onConvert}>
              转换为代码模式
            </Button>
          </div>
        )}
      </div>
      {open && issues.length > 0 && (
        <ul className="max-h-40 overflow-y-auto px-3 pb-2 text-xs" data-testid="issue-list">
          {issues.map((i, n) => (
            <li key={n}>
              <button
                type="button"
                className={cn("text-left hover:underline", i.level === "error" ? "text-danger" : "text-warn")}
                onClick={() => onJump(i)}
              >
                {issuePrefix(i)}
                {i.message}
              </button>
            </li>
          ))}
        </ul>
      )}
      {summary && blocksOk && (
        <ul className="px-3 pb-2 text-xs text-fg-muted">
          {result.description.map((d, n) => (
            <li key={n}>{d}</li>
          ))}
        </ul>
      )}
      <Dialog open={codeOpen} onOpenChange={setCodeOpen}>
        <DialogContent className="max-w-3xl">
          <DialogHeader>
            <DialogTitle>等价代码（只读）</DialogTitle>
          </DialogHeader>
          <Suspense fallback={<Skeleton className="h-[60vh] w-full" />}>
            <CodeViewer code={result?.code_preview ?? ""} height="60vh" />
          </Suspense>
        </DialogContent>
      </Dialog>
    </div>
  );
});
