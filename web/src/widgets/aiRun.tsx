// Two small pieces the pages that start AI tasks share: the line shown while
// a task runs (its status text, else the page's own wording), and the wrapper
// that carries a disabled button's reason as a tooltip.

import type { ReactElement } from "react";
import { Tip } from "./ui/popover";

export function RunningLine({ status, fallback, testId }: { status: string | null | undefined; fallback: string; testId?: string }) {
  return (
    <div className="flex items-center gap-2 text-xs text-fg-muted" data-testid={testId}>
      <span className="size-3 animate-spin rounded-full border-2 border-fg-subtle border-t-transparent" />
      {status || fallback}
    </div>
  );
}

/** A disabled button takes no pointer events: the tooltip sits on a wrapper the pointer and the keyboard reach. */
export function ReasonTip({ text, focusable, children }: { text: string | undefined; focusable: boolean; children: ReactElement }) {
  return (
    <Tip text={text}>
      <span tabIndex={focusable ? 0 : undefined}>{children}</span>
    </Tip>
  );
}
