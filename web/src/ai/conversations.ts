// Stored conversations and the AI queries around them: one conversation, the
// history lists, a task's stored reports, usage by month, deleting, the key
// check, and a conversation written out as Markdown.

import { useQuery } from "@tanstack/react-query";
import { apiGet, apiRequest } from "@/api/client";
import { isApiError } from "@/api/errors";
import { queryKeys } from "@/api/keys";
import { shouldRetry } from "@/api/queryClient";
import type { components } from "@/lib/api-types";

export type Conversation = components["schemas"]["Conversation"];
export type ConversationBrief = components["schemas"]["ConversationBrief"];
export type StoredMessage = components["schemas"]["ChatMessageView"];
export type AiUsage = components["schemas"]["AiUsage"];

/** A deleted conversation stays deleted; other failures are tried twice more. */
export function conversationRetry(failureCount: number, error: unknown): boolean {
  if (isApiError(error) && error.code === "NOT_FOUND") return false;
  return failureCount < 2 && (shouldRetry(failureCount, error) || !isApiError(error));
}

export function useConversation(id: string | null | undefined) {
  return useQuery({
    queryKey: queryKeys.ai.conversation(id ?? ""),
    queryFn: async ({ signal }) => (await apiGet<Conversation>(`/ai/conversations/${encodeURIComponent(id!)}`, undefined, signal)).data,
    enabled: !!id,
    staleTime: 0,
    retry: conversationRetry,
  });
}

export function useConversations() {
  return useQuery({
    queryKey: queryKeys.ai.conversations(),
    queryFn: async ({ signal }) => (await apiGet<ConversationBrief[]>("/ai/conversations", { limit: 50 }, signal)).data,
  });
}

/** The stored conversations of one task about one security, newest first. */
export function useTaskReports(task: string, symbol: string) {
  return useQuery({
    queryKey: queryKeys.ai.conversationsOf(task, symbol),
    queryFn: async ({ signal }) => (await apiGet<ConversationBrief[]>("/ai/conversations", { task, symbol, limit: 100 }, signal)).data,
    enabled: !!symbol,
  });
}

export function useAiUsage(month: string) {
  return useQuery({
    queryKey: queryKeys.ai.usage(month),
    queryFn: async ({ signal }) => (await apiGet<AiUsage>("/ai/usage", { month }, signal)).data,
    staleTime: 60_000,
  });
}

export async function deleteConversation(id: string): Promise<void> {
  await apiRequest("DELETE", `/ai/conversations/${encodeURIComponent(id)}`);
}

export type KeyCheck = components["schemas"]["VerifyResult"];

export async function verifyAnthropicKey(): Promise<KeyCheck> {
  return (await apiRequest<KeyCheck>("POST", "/secrets/anthropic_api_key/verify")).data;
}

/** The conversation as Markdown, for copying out. */
export function exportConversation(c: Pick<Conversation, "title" | "messages">): string {
  const parts = [`# ${c.title || "AI 对话"}`, "（AI 生成，仅供参考，不构成投资建议）"];
  c.messages.forEach((m, i) => {
    if (m.role === "user") {
      if (i > 0) parts.push("---");
      parts.push(`**问：** ${m.text}`);
    } else {
      parts.push(m.text);
    }
  });
  return parts.join("\n\n") + "\n";
}
