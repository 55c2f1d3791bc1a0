// The actions that change what the AI sidebar shows. Each of them stops a
// running answer first, and only after the user agreed to lose it.

import { useUiStore } from "@/stores/ui";
import { confirmDialog } from "@/widgets/confirm";
import { abortRun, getThread, isRunning, resetThread, setConversation, SIDEBAR_KEY, startTask } from "./threads";

/** Answers whether the sidebar may go on: true at once when nothing runs, else after the user agreed to stop it. */
export async function confirmStop(title: string, description: string): Promise<boolean> {
  if (!isRunning(SIDEBAR_KEY)) return true;
  if (!(await confirmDialog({ title, description, confirmText: "停止" }))) return false;
  await abortRun(SIDEBAR_KEY);
  return true;
}

export async function openConversation(id: string): Promise<void> {
  useUiStore.getState().setAiSidebar(true);
  if (getThread(SIDEBAR_KEY).conversationId === id) return;
  if (!(await confirmStop("停止当前回答？", "当前回答还在生成，打开其他对话会停止生成。"))) return;
  await resetThread(SIDEBAR_KEY);
  setConversation(SIDEBAR_KEY, id);
}

export async function newConversation(): Promise<void> {
  if (!(await confirmStop("开始新对话？", "当前回答还在生成，开始新对话会停止生成。"))) return;
  await resetThread(SIDEBAR_KEY);
}

export async function runInSidebar(task: string, params: unknown): Promise<void> {
  if (!(await confirmStop("停止当前回答？", "AI 助手里的回答还在生成，运行新任务会停止它。"))) return;
  useUiStore.getState().setAiSidebar(true);
  await startTask(SIDEBAR_KEY, task, params);
}
