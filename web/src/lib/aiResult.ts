// What a page reads from an AI task: the one line it shows for a failed run
// (a task's own refusal of what the model produced, its codes and wording
// given by the page, else the title the error's code reads as, followed by
// the message when it adds to it), and the newest result of a kind in a
// stored conversation.

import { ApiError } from "@/api/errors";
import { describeError } from "@/widgets/describeError";

export interface RunFailure {
  code: string;
  message: string;
  detail?: Record<string, unknown> | null;
}

export function aiFailureText(error: RunFailure, invalid: { codes: readonly string[]; text: (message: string) => string }): string {
  if (invalid.codes.includes(error.code)) return invalid.text(error.message);
  const d = describeError(new ApiError(error.code, error.message, 0, error.detail ?? null));
  return d.title === error.message || !error.message ? d.title : `${d.title}：${error.message}`;
}

/** The not-ready reason whose link follows a failure ("去设置" or "调整预算"), if any. */
export function failureReadiness(code: string): "no_key" | "budget" | null {
  if (code === "AI_KEY_MISSING") return "no_key";
  if (code === "AI_BUDGET_EXCEEDED") return "budget";
  return null;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/** The data of the newest assistant message whose result is of the kind; null when there is none. */
export function newestResult(messages: ReadonlyArray<{ role: string; result: unknown }> | null | undefined, kind: string): unknown {
  for (const m of [...(messages ?? [])].reverse()) {
    if (m.role !== "assistant" || !isObj(m.result)) continue;
    if (m.result.kind === kind) return m.result.data ?? null;
  }
  return null;
}
